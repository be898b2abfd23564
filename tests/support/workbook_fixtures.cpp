#include "support/workbook_fixtures.hpp"

#include <stdexcept>

namespace vexa::test {

std::filesystem::path workbook_fixture(const std::string& name) {
    const std::filesystem::path source = VEXA_SOURCE_DIR;
    for (const std::filesystem::path& base :
         {source.parent_path(), source.parent_path().parent_path()}) {
        const std::filesystem::path file = base / "shared/fixtures/workbooks/files" / name;
        if (std::filesystem::exists(file)) return file;
    }
    throw std::runtime_error("the fixture workbook " + name + " is missing");
}

}  // namespace vexa::test
