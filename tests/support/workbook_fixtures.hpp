#pragma once
// The real workbooks of the shared fixtures (written by Excel and other spreadsheet programs, with
// LibreOffice's readings of them), read in place, never changed. They live beside the checkout,
// not in it; a test that needs them fails where they are missing.

#include <filesystem>
#include <string>

namespace vexa::test {

//! The folder shared/fixtures/workbooks (holding files/ and readings/) beside the source tree or
//! up to two levels further up (a worktree); empty when there is none.
std::filesystem::path real_workbooks();

//! The fixture workbook `name` ("date.xlsb") in real_workbooks()'s files/. Throws
//! std::runtime_error when it is missing.
std::filesystem::path workbook_fixture(const std::string& name);

}  // namespace vexa::test

//! Fails the test where there are no real workbooks.
#define VEXA_NEEDS_REAL_WORKBOOKS()                      \
    ASSERT_FALSE(::vexa::test::real_workbooks().empty()) \
        << "the real workbooks of shared/fixtures are missing beside the checkout"
