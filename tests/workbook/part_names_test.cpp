// Part names of a workbook package compared without regard to letter case, as the packaging
// conventions say, in both readers: real workbooks whose entries were renamed (a shared-texts
// part named otherwise than its relationship, every name in capitals) read as the originals.
#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"
#include "support/workbook_fixtures.hpp"
#include "util/ascii.hpp"
#include "workbook/packages.hpp"
#include "workbook/xlsb.hpp"
#include "workbook/xlsx.hpp"
#include "zip/archive.hpp"

namespace vexa::workbook {
namespace {

namespace fs = std::filesystem;

// A copy of the package `source` at `target` with each entry renamed by `rename`.
void copy_renamed(const fs::path& source, const fs::path& target,
                  const std::function<std::string(const std::string&)>& rename) {
    zip::Archive archive(source);
    std::vector<std::pair<std::string, std::string>> parts;
    for (const std::string& name : archive.names())
        parts.emplace_back(rename(name), archive.read(name, 64 << 20));
    test::write_package(target, parts);
}

// Every cell of every sheet, as the sheets show them.
std::string xlsx_cells(const fs::path& path) {
    Workbook book(path);
    std::string out;
    for (const SheetEntry& entry : book.sheets()) {
        out += "[" + entry.name + "]";
        if (entry.chart) continue;
        SheetReader reader = book.read_sheet(entry.name);
        Row row;
        while (reader.next(row)) {
            for (const Cell& cell : row.cells) out += cell_text(cell, book.date_system()) + "|";
            out += "\n";
        }
    }
    return out;
}

std::string xlsb_cells(const fs::path& path) {
    XlsbWorkbook book(path);
    std::string out;
    for (const SheetEntry& entry : book.sheets()) {
        out += "[" + entry.name + "]";
        if (entry.chart) continue;
        for (const Row& row : book.read_rows(entry)) {
            out += std::to_string(row.index) + ":";
            for (const Cell& cell : row.cells) out += cell_text(cell, book.date_system()) + "|";
            out += "\n";
        }
    }
    return out;
}

TEST(PartNames, AreFoundWhateverTheirLettersCase) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    const test::TempDir dir;
    struct Renaming {
        const char* what;
        std::function<std::string(const std::string&)> rename;
    };
    const Renaming renamings[] = {
        // The relationship names sharedStrings.xml, the entry is xl/SharedStrings.xml.
        {"shared texts",
         [](const std::string& name) {
             return name.starts_with("xl/sharedStrings.") ? "xl/SharedStrings" + name.substr(16)
                                                          : name;
         }},
        // Every part, the package's and the workbook's relationships included.
        {"every name in capitals", [](const std::string& name) { return util::ascii_upper(name); }},
    };
    struct Book {
        const char* file;
        std::function<std::string(const fs::path&)> cells;
        const char* shown;  // a text of the shared texts part that the cells must show
    };
    const Book books[] = {{"issues.xlsx", xlsx_cells, "ab|"},
                          {"issues.xlsb", xlsb_cells, "ab|"},
                          {"richtext-namespaced.xlsx", xlsx_cells, "shared string"}};
    for (const Book& book : books) {
        const fs::path original = test::workbook_fixture(book.file);
        const std::string expected = book.cells(original);
        ASSERT_NE(expected.find(book.shown), std::string::npos) << book.file;
        for (const Renaming& renaming : renamings) {
            SCOPED_TRACE(std::string(book.file) + ", " + renaming.what);
            const fs::path copy = dir.path() / (std::string("renamed-") + book.file);
            copy_renamed(original, copy, renaming.rename);
            try {
                EXPECT_EQ(book.cells(copy), expected);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
    }
}

TEST(PartNames, APartMissingInEveryCaseIsStillRefused) {
    const test::TempDir dir;
    const fs::path path = dir.path() / "no-sheet.xlsx";
    test::write_sheet_package(path, "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    copy_renamed(path, dir.path() / "lost.xlsx", [](const std::string& name) {
        return name == "xl/worksheets/sheet1.xml" ? "xl/worksheets/sheet1x.xml" : name;
    });
    Workbook book(dir.path() / "lost.xlsx");
    EXPECT_THROW((void)book.read_sheet("Sheet1"), FormatError);
}

}  // namespace
}  // namespace vexa::workbook
