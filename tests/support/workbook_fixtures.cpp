/*
 * Builds fixture paths from the compile-time macro VEXA_SOURCE_DIR and checks that a named
 * workbook exists, so a missing one is reported by name.
 */
#include "support/workbook_fixtures.hpp"

#include <stdexcept>

namespace vexa::test {

std::filesystem::path real_workbooks() {
    return std::filesystem::path(VEXA_SOURCE_DIR) / "tests" / "data" / "workbooks";
}

std::filesystem::path workbook_fixture(const std::string& name) {
    const std::filesystem::path file = real_workbooks() / "files" / name;
    if (!std::filesystem::exists(file)) {
        throw std::runtime_error("the fixture workbook " + name + " is missing");
    }
    return file;
}

}  // namespace vexa::test
