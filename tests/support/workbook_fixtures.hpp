#pragma once
// The real workbooks of the shared fixtures (written by Excel and other spreadsheet programs, with
// LibreOffice's readings of them), read in place, never changed. They live beside the checkout,
// not in it: a checkout elsewhere has none, and the tests that read them are skipped there.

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

//! Skips the test where there are no real workbooks.
#define VEXA_NEEDS_REAL_WORKBOOKS() \
    if (::vexa::test::real_workbooks().empty()) GTEST_SKIP() << "no real workbooks here"
