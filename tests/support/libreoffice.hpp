#pragma once
// Workbooks opened by another program: LibreOffice, headless, converts a written workbook to CSV
// texts that show each cell as a spreadsheet user sees it (its number format applied). Nothing
// here uses the test framework.

#include <filesystem>
#include <string>

namespace vexa::test {

//! The CSV texts that LibreOffice makes of the sheets of `workbook`, in the order of their file
//! names, each after a line "--- <file name>". Works inside `folder` (a private profile and the
//! converted files stay there, for the caller's temporary folder to remove). Throws
//! std::runtime_error when soffice cannot run or fails.
[[nodiscard]] std::string libreoffice_csv(const std::filesystem::path& folder,
                                          const std::filesystem::path& workbook);

}  // namespace vexa::test
