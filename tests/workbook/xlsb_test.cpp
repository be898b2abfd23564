// The xlsb reader on real workbooks written by Excel (their LibreOffice readings in
// tests/data/workbooks are the second opinion on each value): the sheet table with its chart
// sheet, RK integers and reals, booleans, error values, shared and special texts, dates of both
// date systems, and damaged copies.
#include "workbook/xlsb.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/workbook_fixtures.hpp"
#include "zip/archive.hpp"

namespace vexa::workbook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each row as "index: text|text|...", the cells as the sheet shows them.
std::vector<std::string> shown(XlsbWorkbook& book, const std::string& sheet) {
    std::vector<std::string> out;
    for (const SheetEntry& entry : book.sheets()) {
        if (entry.name != sheet) continue;
        for (const Row& row : book.read_rows(entry)) {
            std::string line = std::to_string(row.index) + ":";
            for (const Cell& cell : row.cells) line += " " + cell_text(cell, book.date_system());
            out.push_back(line);
        }
    }
    return out;
}

std::vector<CellKind> kinds(XlsbWorkbook& book, std::size_t sheet, std::size_t row) {
    const std::vector<Row> rows = book.read_rows(book.sheets().at(sheet));
    std::vector<CellKind> out;
    for (const Cell& cell : rows.at(row).cells) out.push_back(cell.kind);
    return out;
}

TEST(Xlsb, TheSheetTableListsChartSheetsAsSuch) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    XlsbWorkbook book(test::workbook_fixture("pyxlsb_test_chart_sheet.xlsb"));
    std::vector<std::string> names;
    std::vector<bool> charts;
    for (const SheetEntry& entry : book.sheets()) {
        names.push_back(entry.name);
        charts.push_back(entry.chart);
    }
    EXPECT_THAT(names, ElementsAre("Sheet1", "Chart1", "Sheet3"));
    EXPECT_THAT(charts, ElementsAre(false, true, false));
    EXPECT_THAT(shown(book, "Sheet3"), ElementsAre("0: Sheet3 A1"));
}

TEST(Xlsb, CellsOfEveryKindReadAsExcelWroteThem) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    for (const char* file : {"pyxlsb_test.xlsb", "pyxlsb_test_1904.xlsb"}) {
        SCOPED_TRACE(file);
        XlsbWorkbook book(test::workbook_fixture(file));
        const bool d1904 = std::string(file).find("1904") != std::string::npos;
        EXPECT_EQ(book.date_system(), d1904 ? DateSystem::d1904 : DateSystem::d1900);
        // Whole numbers and reals (RK and real records), booleans, errors, then dates, times
        // and date-times by their number formats; the 1904 copy holds the same moments.
        const std::string stamp = d1904 ? "2017-12-27 18:06:00" : "2017-12-27 18:08:00";
        EXPECT_THAT(
            shown(book, "Test"),
            ElementsAre("0: A B A B", "1: 1 42.1337 -1 -42.1337 1 42.1337 -1 -42.1337",
                        "2: TRUE FALSE TRUE FALSE", "3: #DIV/0! #REF! #DIV/0! #REF!",
                        "4: 2017-12-27 18:06:00 " + stamp + " 2017-12-27 18:06:00 " + stamp));
        EXPECT_THAT(kinds(book, 0, 3), ElementsAre(CellKind::error, CellKind::error,
                                                   CellKind::error, CellKind::error));
        EXPECT_THAT(kinds(book, 0, 4),
                    ElementsAre(CellKind::date, CellKind::time, CellKind::datetime, CellKind::date,
                                CellKind::time, CellKind::datetime));
    }
}

TEST(Xlsb, DatesOfBothSystemsAndSpecialTextsReadBack) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    for (const char* file : {"date.xlsb", "date_1904.xlsb"}) {
        SCOPED_TRACE(file);
        XlsbWorkbook book(test::workbook_fixture(file));
        // 255:10:10 is an elapsed-time format: a span of ten days and more, whatever the date
        // system, as the xlsx reader reads it.
        EXPECT_THAT(shown(book, "Sheet1"),
                    ElementsAre("0: 2021-01-01 15", "1: 2021-01-02 16", "2: 10 days, 15:10:10 17"));
    }
    XlsbWorkbook issues(test::workbook_fixture("issues.xlsb"));
    EXPECT_THAT(shown(issues, "spc_chrs"), ElementsAre("0: &", "1: <", "2: >", "3: aaa ' aaa",
                                                       "4: \"", "5: ☺", "6: ֍", "7: àâéêèçöïî«»"));
    EXPECT_THAT(shown(issues, "issue2"), ElementsAre("0: 1 a", "1: 2 b", "2: 3 c"));
    // A sheet whose first row is empty starts at its second.
    EXPECT_THAT(shown(issues, "Sheet1"), ElementsAre("1: 0"));
}

TEST(Xlsb, FilesThatAreNoWorkbookAreRefused) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    // An encrypted workbook is a compound file, not a zip package.
    EXPECT_THROW(XlsbWorkbook(test::workbook_fixture("pass_protected.xlsb")), zip::BadZipFile);
    EXPECT_THROW(XlsbWorkbook("/nonexistent/book.xlsb"), util::FileNotFoundError);
}

}  // namespace
}  // namespace vexa::workbook
