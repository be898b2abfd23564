#pragma once
// The real workbooks of tests/data/workbooks (written by Excel and other spreadsheet programs,
// with LibreOffice's readings of them), read in place, never changed.

#include <filesystem>
#include <string>

namespace vexa::test {

//! The folder tests/data/workbooks of the source tree (holding files/ and readings/).
std::filesystem::path real_workbooks();

//! The fixture workbook `name` ("date.xlsb") in real_workbooks()'s files/. Throws
//! std::runtime_error when it is missing.
std::filesystem::path workbook_fixture(const std::string& name);

}  // namespace vexa::test

//! Fails the test where the real workbooks are missing (a damaged checkout).
#define VEXA_NEEDS_REAL_WORKBOOKS()                                                      \
    ASSERT_TRUE(std::filesystem::is_directory(::vexa::test::real_workbooks() / "files")) \
        << "the real workbooks of tests/data/workbooks are missing from the checkout"
