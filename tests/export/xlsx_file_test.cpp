// Excel result files, read back from their zip container: what each kind of value becomes, the
// number formats that show dates and times, text that never turns into a formula or a link, long
// texts, results longer than a sheet, and the values Excel cannot hold.

#include "data/xlsx_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "data/batch_builder.hpp"
#include "export/export_helpers.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace vexa::data {
namespace {

using test::SheetCell;
using test::sql_stream;
using test::ZipFile;

// Sheets are numbered from 1 within the container, and the result maps a cell reference such as B2
// to its content. A cell that was not written has no entry in the map.
std::map<std::string, SheetCell> cells_of(const std::filesystem::path& path, int sheet = 1) {
    return test::sheet_cells(
        ZipFile(path).entry("xl/worksheets/sheet" + std::to_string(sheet) + ".xml"));
}

std::map<std::string, SheetCell> cells_of_sql(const std::string& sql) {
    vexa::test::TempDir folder;
    // The connection has to outlive the stream made from it below. The cells are read back before
    // the folder goes out of scope.
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path path = folder / "out.xlsx";
    write_xlsx_file(*sql_stream(connection, sql), path);
    return cells_of(path);
}

// Texts are expected inline in the sheet, not as an index into a shared table, so a cell can be
// compared without a second lookup. A number carries no type mark, which is why its first field is
// empty.
SheetCell text(const std::string& value) { return {"inlineStr", value, false}; }
SheetCell number(const std::string& value) { return {"", value, false}; }

// The number format code that the cell `ref` of Sheet1 shows its value through; empty for the
// general format.
std::string number_format_of(const std::filesystem::path& path, const std::string& ref) {
    const ZipFile zip(path);
    const std::string sheet = zip.entry("xl/worksheets/sheet1.xml");
    // The closing quote belongs to the search, so that A1 does not also match A10.
    const std::size_t at = sheet.find("<c r=\"" + ref + "\"");
    if (at == std::string::npos) return "no cell";
    // The search stops at the end of the opening tag. Without this limit a cell with no style
    // would pick up the style of the next cell.
    const std::string head = sheet.substr(at, sheet.find('>', at) - at);
    const std::string style = test::between(head, " s=\"", "\"");
    if (style.empty()) return {};
    // The style's entry of cellXfs names a numFmtId, which numFmts spells out.
    const std::string styles = zip.entry("xl/styles.xml");
    // The part is cut out first because a style file can hold xf entries in other lists too, and
    // the style number counts within cellXfs alone.
    std::string xfs = test::between(styles, "<cellXfs", "</cellXfs>");
    std::size_t xf = 0;
    // The style number counts from 0, so the loop searches style + 1 times: style 2 needs three
    // steps. Starting at xf + 1 moves past the entry just found.
    for (int i = 0; i <= std::stoi(style); ++i) xf = xfs.find("<xf ", xf + 1);
    const std::string id = test::between(xfs.substr(xf), "numFmtId=\"", "\"");
    const std::string fmt = "<numFmt numFmtId=\"" + id + "\"";
    const std::size_t code = styles.find(fmt);
    // An id without a spelled-out format is reported by its number, so a mismatch shows in the
    // test output instead of reading like the general format.
    if (code == std::string::npos) return "built-in " + id;
    return test::xml_unescape(test::between(styles.substr(code), "formatCode=\"", "\""));
}

TEST(XlsxFile, EachKindOfValueBecomesItsCell) {
    const auto cells = cells_of_sql(
        "SELECT 42::BIGINT AS n, 2.5::DOUBLE AS x, 'Привет' AS s, true AS b, NULL::INTEGER AS "
        "nothing, 'nan'::DOUBLE AS nan, 'inf'::DOUBLE AS inf, '\\x01'::BLOB AS raw, "
        "1.25::DECIMAL(10,2) AS money, 170141183460469231731687303715884105727::HUGEINT AS huge");
    // The list has no E2, F2, G2 or H2: null, NaN, infinity and bytes leave no cell at all, and
    // comparing whole maps checks this. The 39-digit integer becomes a number cut to 16 digits,
    // and the boolean is a cell of type b with the value 1.
    const std::map<std::string, SheetCell> expected = {
        {"A1", text("n")},       {"B1", text("x")},
        {"C1", text("s")},       {"D1", text("b")},
        {"E1", text("nothing")}, {"F1", text("nan")},
        {"G1", text("inf")},     {"H1", text("raw")},
        {"I1", text("money")},   {"J1", text("huge")},
        {"A2", number("42")},    {"B2", number("2.5")},
        {"C2", text("Привет")},  {"D2", {"b", "1", false}},
        {"I2", number("1.25")},  {"J2", number("1.701411834604692E+38")},
    };
    EXPECT_EQ(cells, expected);
}

TEST(XlsxFile, TextStaysTextThatNeverRunsAsAFormulaOrALink) {
    const auto cells = cells_of_sql(
        "SELECT * FROM (VALUES ('=1+1'), ('{=SUM(A1:A2)}'), "
        "('https://example.com/x'), ('mailto:a@b.c'), ('@cmd'), ('0042'), "
        "('<&>')) t(s)");
    const std::vector<std::string> values = {
        "=1+1", "{=SUM(A1:A2)}", "https://example.com/x", "mailto:a@b.c", "@cmd", "0042", "<&>"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Row 1 holds the column name, so value i stands in row i + 2. The type is compared along
        // with the text: 0042 must not become the number 42, nor =1+1 a formula.
        EXPECT_EQ(cells.at("A" + std::to_string(i + 2)), text(values[i])) << values[i];
    }
}

TEST(XlsxFile, AnEmptyTextIsNoCell) {
    const auto cells = cells_of_sql("SELECT '' AS a, 'x' AS b");
    // In the sheet an empty text therefore looks the same as a null. The neighbour has to stay in
    // column B and must not move into the gap.
    EXPECT_EQ(cells.count("A2"), 0U);
    EXPECT_EQ(cells.at("B2"), text("x"));
}

TEST(XlsxFile, DatesAndTimesAreSerialNumbersShownAsDatesAndTimes) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path path = folder / "out.xlsx";
    write_xlsx_file(
        *sql_stream(connection,
                    "SELECT DATE '2024-01-05' AS d, TIMESTAMP '2024-01-05 12:00:00' AS ts, "
                    "TIME '06:00:00' AS tm, INTERVAL 36 HOUR AS span, DATE '1900-02-28' AS early, "
                    "DATE '1900-03-01' AS later, TIMESTAMP_NS '2024-01-05 18:00:00.000000001' AS "
                    "ns, 'x' AS s, 7 AS n"),
        path);
    const auto cells = cells_of(path);
    // The whole part counts days and the fraction is the time of day: noon adds 0.5, and 06:00
    // alone is 0.25. The span of 36 hours is 1.5 days.
    EXPECT_EQ(cells.at("A2"), number("45296"));
    EXPECT_EQ(cells.at("B2"), number("45296.5"));
    EXPECT_EQ(cells.at("C2"), number("0.25"));
    EXPECT_EQ(cells.at("D2"), number("1.5"));
    EXPECT_EQ(cells.at("E2"), number("59"));  // Excel's own 29 February 1900 lies between
    EXPECT_EQ(cells.at("F2"), number("61"));
    // The extra nanosecond leaves no trace in the number: 18:00 is exactly 0.75 of a day.
    EXPECT_EQ(cells.at("G2"), number("45296.75"));

    // The number alone does not tell a date from a quantity, so the format has to. The span in D2
    // has none and shows as the plain number 1.5, and the heading, the text and the integer stay
    // in the general format as well.
    const std::vector<std::pair<std::string, std::string>> formats = {
        {"A2", "yyyy-mm-dd"}, {"B2", "yyyy-mm-dd hh:mm:ss"}, {"C2", "hh:mm:ss"}, {"D2", ""},
        {"E2", "yyyy-mm-dd"}, {"G2", "yyyy-mm-dd hh:mm:ss"}, {"H2", ""},         {"I2", ""},
        {"A1", ""},
    };
    for (const auto& [ref, format] : formats) EXPECT_EQ(number_format_of(path, ref), format) << ref;
}

TEST(XlsxFile, ABatchOfOnlyDateTimesStaysDateTimes) {
    // With no other column beside it, the whole batch is of one type, and the value still has to
    // become a day number.
    const auto cells = cells_of_sql("SELECT TIMESTAMP '2024-01-05 12:00:00' AS ts");
    EXPECT_EQ(cells.at("A2"), number("45296.5"));
}

TEST(XlsxFile, LongTextsAreCutToExcelsLength) {
    // Characters, not bytes: each "я" is two bytes.
    const auto cells = cells_of_sql("SELECT repeat('я', 40000) AS s, repeat('a', 32767) AS t");
    std::string expected;
    for (int i = 0; i < 32767; ++i) expected += "я";
    // The expected text has 65534 bytes. A cut by bytes would leave about half of the characters.
    EXPECT_EQ(cells.at("A2").value, expected);
    EXPECT_EQ(cells.at("B2").value.size(), 32767U);
}

TEST(XlsxFile, AResultLongerThanASheetGoesOnInTheNextWithTheNamesAgain) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path path = folder / "out.xlsx";
    // The last argument limits a sheet to 3 rows of data, not counting the names, so 7 rows spread
    // as 3, 3 and 1.
    write_xlsx_file(*sql_stream(connection, "SELECT i FROM range(7) t(i)", 3), path, 3);
    const std::vector<std::string> names = ZipFile(path).names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "xl/worksheets/sheet3.xml"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "xl/worksheets/sheet4.xml"), 0);
    const std::map<std::string, SheetCell> first = {
        {"A1", text("i")}, {"A2", number("0")}, {"A3", number("1")}, {"A4", number("2")}};
    const std::map<std::string, SheetCell> third = {{"A1", text("i")}, {"A2", number("6")}};
    EXPECT_EQ(cells_of(path, 1), first);
    // The names take row 1 again, so A4 is the third value of the second sheet: it holds 3, 4 and
    // 5.
    EXPECT_EQ(cells_of(path, 2).at("A4"), number("5"));
    EXPECT_EQ(cells_of(path, 3), third);
    EXPECT_NE(ZipFile(path).entry("xl/workbook.xml").find("name=\"Sheet3\""), std::string::npos);
}

TEST(XlsxFile, ASheetHoldsExcelsRowsAndNoMore) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path path = folder / "out.xlsx";
    // No limit is given, so Excel's own applies: 1048576 rows with the names included, which
    // leaves 1048575 for data. One row of this result has to move on to a second sheet.
    write_xlsx_file(*sql_stream(connection, "SELECT i % 2 = 1 AS odd FROM range(1048576) t(i)"),
                    path);
    const ZipFile zip(path);
    EXPECT_NE(zip.entry("xl/worksheets/sheet1.xml").find("<dimension ref=\"A1:A1048576\"/>"),
              std::string::npos);
    // The row that moves on is i = 1048575, an odd number, so its cell is true.
    const std::map<std::string, SheetCell> second = {{"A1", text("odd")},
                                                     {"A2", {"b", "1", false}}};
    EXPECT_EQ(test::sheet_cells(zip.entry("xl/worksheets/sheet2.xml")), second);
}

TEST(XlsxFile, AResultThatFillsASheetExactlyNeedsNoSecond) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path path = folder / "out.xlsx";
    // Six rows fill two sheets of 3 exactly. The next sheet may be started only once a further row
    // is there, or a third would appear with nothing but names. No batch size is given, so the
    // split must not depend on batches ending where sheets do.
    write_xlsx_file(*sql_stream(connection, "SELECT i FROM range(6) t(i)"), path, 3);
    const std::vector<std::string> names = ZipFile(path).names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "xl/worksheets/sheet2.xml"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "xl/worksheets/sheet3.xml"), 0);
}

TEST(XlsxFile, AResultWithoutRowsHoldsItsNames) {
    const std::map<std::string, SheetCell> expected = {{"A1", text("a")}, {"B1", text("b")}};
    // The names cannot wait for a first row, since none comes. An empty workbook would fail this
    // comparison.
    EXPECT_EQ(cells_of_sql("SELECT 1 AS a, 'x' AS b WHERE false"), expected);
}

TEST(XlsxFile, ValuesExcelCannotHoldFailTheExportAndLeaveNoFile) {
    struct Case {
        const char* sql;
        const char* message;
    };
    // In the first case the column n could be written, so the message also shows that the right
    // column is named. The other two cover nested values, each with its own wording.
    for (const Case& c : {
             Case{"SELECT 1 AS n, TIMESTAMPTZ '2024-01-05 10:00:00+03' AS tz",
                  "Excel cannot hold date-times with a time zone: the column tz"},
             Case{"SELECT [1, 2] AS pair", "Excel cannot hold lists: the column pair"},
             Case{"SELECT {'k': 1} AS rec", "Excel cannot hold mappings: the column rec"},
         }) {
        // Each case gets a new folder, so the check for a leftover file cannot be misled by an
        // earlier case.
        vexa::test::TempDir folder;
        duck::Connection connection = test::utc_connection();
        const std::filesystem::path path = folder / "out.xlsx";
        try {
            write_xlsx_file(*sql_stream(connection, c.sql), path);
            ADD_FAILURE() << c.sql;
        } catch (const util::TypeError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // A failed export leaves nothing at the path, unlike the JSON export, which keeps the rows
        // written before the error.
        EXPECT_FALSE(std::filesystem::exists(path)) << c.sql;
    }
}

TEST(XlsxFile, AWorkbookThatCannotBeCreatedFails) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    // The parent folder does not exist. This failure has its own type, WorkbookError, apart from
    // the TypeError for values that do not fit.
    EXPECT_THROW(write_xlsx_file(*sql_stream(connection, "SELECT 1 AS a"), folder / "no" / "x"),
                 WorkbookError);
}

}  // namespace
}  // namespace vexa::data
