#include "support/workbook_fixtures.hpp"

#include <stdexcept>

namespace vexa::test {

std::filesystem::path real_workbooks() {
    std::filesystem::path dir = std::filesystem::path(VEXA_SOURCE_DIR).parent_path();
    for (int level = 0; level < 3; ++level, dir = dir.parent_path()) {
        const auto candidate = dir / "shared" / "fixtures" / "workbooks";
        if (std::filesystem::is_directory(candidate / "files")) return candidate;
    }
    return {};
}

std::filesystem::path workbook_fixture(const std::string& name) {
    const std::filesystem::path folder = real_workbooks();
    const std::filesystem::path file = folder / "files" / name;
    if (folder.empty() || !std::filesystem::exists(file)) {
        throw std::runtime_error("the fixture workbook " + name + " is missing");
    }
    return file;
}

}  // namespace vexa::test
