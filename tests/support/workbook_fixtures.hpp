#pragma once
// The real workbooks of the shared fixtures (written by Excel and other spreadsheet programs),
// read in place, never changed.

#include <filesystem>
#include <string>

namespace vexa::test {

//! The fixture workbook `name` ("date.xlsb"): the folder shared/fixtures/workbooks/files found
//! beside the source tree or one level above it. Throws std::runtime_error when it is missing.
std::filesystem::path workbook_fixture(const std::string& name);

}  // namespace vexa::test
