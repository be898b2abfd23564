// The workbook reader on workbooks written by libxlsxwriter and by the tests part by part, read
// back cell for cell: sheet tables, texts, numbers, booleans, dates and times by their number
// formats, sparse rows, large sheets read whole by several threads as they read in order, formulas
// with shared groups, and the refusals of damaged, oversized and out-of-range content.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"
#include "util/text_forms.hpp"
#include "workbook/packages.hpp"
#include "workbook/xlsx.hpp"
#include "xml/issue.hpp"
#include "zip/archive.hpp"

namespace vexa::workbook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The rows of a sheet as texts: cells joined by "|", each "<kind letter>:<text>".
std::vector<std::string> sheet_rows(Workbook& book, const std::string& sheet,
                                    std::size_t limit = 100) {
    std::vector<std::string> out;
    SheetReader reader = book.read_sheet(sheet);
    Row row;
    // The limit is tested before reader.next, so once it is reached no further row is asked for,
    // and a failure deeper in the sheet goes unseen by this helper.
    while (out.size() < limit && reader.next(row)) {
        std::string line;
        for (std::size_t j = 0; j < row.cells.size(); ++j) {
            if (j > 0) line += "|";
            // Indexed by the numeric value of CellKind: empty, number, text, boolean, error, date,
            // time, date-time. The letters follow the order of that enumeration, so a kind added
            // or moved there needs the same change here.
            static constexpr const char* k_letters = "-ntbeDTS";
            line += k_letters[static_cast<int>(row.cells[j].kind)];
            // A cell without content stays a bare "-", which is how the tests tell a filled gap
            // from a cell holding an empty-looking text.
            if (!row.cells[j].empty()) line += ":" + cell_text(row.cells[j], book.date_system());
        }
        // A row without cells is pushed as an empty string, so skipped rows can be counted in the
        // expected lists.
        out.push_back(line);
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so each has its own directory and file
// names may repeat between tests.
class XlsxReader : public ::testing::Test {
  protected:
    std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }
    test::TempDir dir_;
};

TEST_F(XlsxReader, ReadsTheSheetTableInWorkbookOrderWithHiddenAndRenamedSheets) {
    lxw_workbook* book = workbook_new(path("sheets.xlsx").c_str());
    workbook_add_worksheet(book, "Данные");
    lxw_worksheet* hidden = workbook_add_worksheet(book, "Hidden one");
    worksheet_hide(hidden);
    workbook_add_worksheet(book, "Totals");
    // libxlsxwriter assembles the package on closing, so the file can be read only after this
    // call.
    test::close_workbook(book);

    const Workbook reader(path("sheets.xlsx"));
    std::vector<std::string> seen;
    // Each sheet becomes name#id, with an h behind it when hidden, so one comparison covers order,
    // ids and visibility.
    for (const SheetEntry& entry : reader.sheets())
        seen.push_back(entry.name + "#" + std::to_string(entry.sheet_id) +
                       (entry.hidden ? "h" : ""));
    EXPECT_THAT(seen, ElementsAre("Данные#1", "Hidden one#2h", "Totals#3"));
    // Looked up by sheet id, not by position: the three sheets carry ids 1 to 3, so 4 is the first
    // id that finds nothing and gives null.
    EXPECT_EQ(reader.find_sheet_id(3)->name, "Totals");
    EXPECT_EQ(reader.find_sheet_id(4), nullptr);
    EXPECT_EQ(reader.find_sheet("totals"), nullptr);  // names are exact
}

TEST_F(XlsxReader, DecodesEveryKindOfCellByItsFormat) {
    lxw_workbook* book = workbook_new(path("kinds.xlsx").c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Kinds");
    // A custom format puts its code into the workbook, and the kind of the cell has to be worked
    // out from the letters of that code.
    auto format = [&](const char* code) {
        lxw_format* f = workbook_add_format(book);
        format_set_num_format(f, code);
        return f;
    };
    // A built-in format is stored as a bare id without a code, so the reader must know the kind
    // that belongs to the id.
    auto builtin = [&](std::uint8_t id) {
        lxw_format* f = workbook_add_format(book);
        format_set_num_format_index(f, id);
        return f;
    };
    lxw_datetime moment = {2024, 3, 5, 13, 45, 30.0};
    lxw_datetime day = {2024, 3, 5, 0, 0, 0.0};
    // With a zero date only the time of day is written, a fraction below one: 7:15 is 7.25 / 24,
    // about 0.302.
    lxw_datetime clock = {0, 0, 0, 7, 15, 0.0};
    worksheet_write_string(sheet, 0, 0, "text", nullptr);
    worksheet_write_number(sheet, 0, 1, 1.5, nullptr);
    worksheet_write_number(sheet, 0, 2, 42, nullptr);
    worksheet_write_boolean(sheet, 0, 3, 1, nullptr);
    worksheet_write_boolean(sheet, 0, 4, 0, nullptr);
    worksheet_write_string(sheet, 0, 5, "00123", nullptr);  // a number stored as text
    worksheet_write_datetime(sheet, 1, 0, &day, builtin(14));
    worksheet_write_datetime(sheet, 1, 1, &moment, builtin(22));
    worksheet_write_datetime(sheet, 1, 2, &clock, builtin(20));
    worksheet_write_datetime(sheet, 1, 3, &day, format("dd.mm.yyyy"));
    worksheet_write_datetime(sheet, 1, 4, &moment, format("yyyy-mm-dd hh:mm:ss"));
    // The bracketed locale prefix must not hide the time codes behind it. The cell still shows
    // 07:15:00 and no AM, since the text follows the kind of the cell and not the pattern of its
    // format.
    worksheet_write_datetime(sheet, 1, 5, &clock, format("[$-409]h:mm AM/PM"));
    // Letters inside quotes, brackets and escapes are no date codes.
    worksheet_write_number(sheet, 2, 0, 45000, format("0 \"days\""));
    // The d of Red stands inside brackets; taken for a day code, it would turn 45000 into a date.
    worksheet_write_number(sheet, 2, 1, 45000, format("[Red]0.00"));
    worksheet_write_number(sheet, 2, 2, 45000, format("0\\d"));
    // Brackets around h are the exception to the rule above: they mean elapsed time. 1.25 days
    // read as 1 day, 6:00:00, not as 06:00 with the day lost.
    worksheet_write_number(sheet, 2, 3, 1.25, format("[h]:mm"));
    // With no hour or second code near it, m means the month, so this is a date: serial 45000 is
    // 2023-03-15.
    worksheet_write_number(sheet, 2, 4, 45000, format("mmm"));
    worksheet_write_string(sheet, 3, 0, "Привет, мир", nullptr);
    test::close_workbook(book);

    Workbook reader(path("kinds.xlsx"));
    EXPECT_THAT(
        sheet_rows(reader, "Kinds"),
        ElementsAre("t:text|n:1.5|n:42|b:TRUE|b:FALSE|t:00123",
                    "D:2024-03-05|S:2024-03-05 13:45:30|T:07:15:00|D:2024-03-05|"
                    "S:2024-03-05 13:45:30|T:07:15:00",
                    "n:45000|n:45000|n:45000|T:1 day, 6:00:00|D:2023-03-15", "t:Привет, мир"));
}

TEST_F(XlsxReader, CountsDatesFromNineteenHundredOrNineteenFourAsTheWorkbookSays) {
    const std::filesystem::path files = test::real_workbooks() / "files";
    VEXA_NEEDS_REAL_WORKBOOKS();
    // Both files show the same days from different serials: 2021-01-01 is 44197 counted from 1900
    // and 42735 counted from 1904, 1462 days apart. Reading one with the system of the other would
    // shift each date by about four years.
    for (const char* name : {"date.xlsx", "date_1904.xlsx"}) {
        SCOPED_TRACE(name);
        Workbook reader(files / name);
        const auto rows = sheet_rows(reader, "Sheet1");
        // Stops the test here when rows are lacking, since the next lines index the first two.
        ASSERT_GE(rows.size(), 2U);
        EXPECT_EQ(rows[0], "D:2021-01-01|n:15");
        EXPECT_EQ(rows[1], "D:2021-01-02|n:16");
    }
    EXPECT_EQ(Workbook(files / "date_1904.xlsx").date_system(), DateSystem::d1904);
    EXPECT_EQ(Workbook(files / "date.xlsx").date_system(), DateSystem::d1900);
}

TEST(WorkbookValues, SerialsBecomeDatesOfEitherSystem) {
    struct Case {
        double serial;
        DateSystem system;
        const char* expected;
    };
    // Serials 59 and 61 lie on either side of 60, which Excel gives to a 29 February 1900 that
    // never was. Up to 59 the days count from 1899-12-31, from 61 on from 1899-12-30; with a
    // single base one of the two cases would be a day off. In the 1904 system day zero is itself a
    // date.
    const Case cases[] = {
        {1, DateSystem::d1900, "1900-01-01 00:00:00"},
        {59, DateSystem::d1900, "1900-02-28 00:00:00"},
        {61, DateSystem::d1900, "1900-03-01 00:00:00"},
        {45356.5, DateSystem::d1900, "2024-03-05 12:00:00"},
        {0, DateSystem::d1904, "1904-01-01 00:00:00"},
        {43830.25, DateSystem::d1904, "2024-01-01 06:00:00"},
        // Excel keeps milliseconds: a serial of 13:00 stored short of it still reads 13:00.
        {0.5416666666, DateSystem::d1900, "1899-12-31 13:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        // The text form would show a fraction of a second if one were left. 0.5416666666 of a day
        // is about six microseconds short of 13:00, so without rounding to milliseconds the last
        // case would read 12:59:59 and a fraction.
        EXPECT_EQ(util::py_str(serial_to_datetime(c.serial, c.system)), c.expected);
    }
}

TEST(WorkbookValues, FormatCodesAreDatesOnlyForCodesOutsideQuotesAndBrackets) {
    struct Case {
        const char* code;
        FormatKind kind;
    };
    // The letter m is the hard one: a month in "mmm yy" and "d/m", but minutes in "h:mm" and
    // "mm:ss", where an hour or second stands beside it. The E of "0.00E+00" is an exponent, and
    // the later section of "0;[Red]\"yes\"" is held to the same rules as the first.
    const Case cases[] = {
        {"General", FormatKind::number},
        {"0.00", FormatKind::number},
        {"0.00E+00", FormatKind::number},
        {"#,##0 \"руб.\"", FormatKind::number},
        {"\"dd\" 0", FormatKind::number},
        {"[Red]#,##0", FormatKind::number},
        {"yyyy-mm-dd", FormatKind::date},
        {"mmm yy", FormatKind::date},
        {"d/m", FormatKind::date},
        {"h:mm", FormatKind::time},
        {"[h]:mm:ss", FormatKind::time},
        {"mm:ss", FormatKind::time},
        {"dd.mm.yyyy hh:mm", FormatKind::datetime},
        {"[$-F800]dddd, mmmm dd, yyyy", FormatKind::date},
        {"0;[Red]\"yes\"", FormatKind::number},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(custom_format_kind(c.code), c.kind);
    }
    // These ids are judged without any code text. FormatKind::number is also the answer for a
    // format that is no date at all, such as 49.
    EXPECT_EQ(builtin_format_kind(14), FormatKind::date);
    EXPECT_EQ(builtin_format_kind(22), FormatKind::datetime);
    EXPECT_EQ(builtin_format_kind(46), FormatKind::time);
    EXPECT_EQ(builtin_format_kind(49), FormatKind::number);
}

TEST_F(XlsxReader, FillsSkippedCellsAndRowsAndGoesOnWhereReferencesAreMissing) {
    // The second row has no number and takes the one after row 2. Its first two cells have no
    // reference and start at column A, E4 jumps to column E, and the cell after it goes on at F.
    test::write_sheet_package(
        path("sparse.xlsx"),
        "<row r=\"2\"><c r=\"C2\" t=\"s\"><v>0</v></c></row>"
        "<row><c><v>1</v></c><c><v>2</v></c><c r=\"E4\"><v>5</v></c><c><v>6</v></c></row>"
        "<row r=\"6\"><c r=\"B6\" t=\"inlineStr\"><is><r><t>rich </t></r><r><t>text</t></r>"
        "<rPh><t>phonetic</t></rPh></is></c><c r=\"C6\" t=\"e\"><v>#N/A</v></c>"
        "<c r=\"D6\" t=\"str\"><f>A1</f><v>result</v></c></row>",
        {"shared_x000D_line"});
    Workbook reader(path("sparse.xlsx"));
    // Traced: row 1 is absent and comes as an empty row; C2 is preceded by two gaps; row 3 has
    // gaps at C and D; rows 4 and 5 are absent. In row 6 the two rich runs are joined while the
    // phonetic text is left out, and the formula cell gives its stored result.
    EXPECT_THAT(sheet_rows(reader, "Sheet1"),
                ElementsAre("", "-|-|t:shared\rline", "n:1|n:2|-|-|n:5|n:6", "", "",
                            "-|t:rich text|e:#N/A|t:result"));
}

TEST_F(XlsxReader, ReadsThirtyThousandRowsInOrder) {
    lxw_workbook* book = workbook_new(path("long.xlsx").c_str());
    // Without a name libxlsxwriter calls the first sheet Sheet1, the name asked for below.
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    for (lxw_row_t r = 0; r < 30000; ++r) {
        worksheet_write_number(sheet, r, 0, r, nullptr);
        worksheet_write_string(sheet, r, 1, ("row " + std::to_string(r)).c_str(), nullptr);
    }
    test::close_workbook(book);
    Workbook reader(path("long.xlsx"));
    SheetReader rows = reader.read_sheet("Sheet1");
    Row row;
    std::int64_t count = 0;
    while (rows.next(row)) {
        // Assertions that end the test are used in this loop, so a shift by one row gives a single
        // failure and not one for each row after it.
        ASSERT_EQ(row.index, count);
        ASSERT_EQ(row.cells.size(), 2U);
        ASSERT_EQ(row.cells[0].number, static_cast<double>(count));
        ASSERT_EQ(row.cells[1].text, "row " + std::to_string(count));
        ++count;
    }
    EXPECT_EQ(count, 30000);
}

// Every row of the sheet as "index:kind:text|...", and the failure that ended the reading.
struct Reading {
    // Holds the rows delivered before a failure too, so two readings can be compared up to the
    // point where they broke off.
    std::vector<std::string> rows;
    // Empty when the sheet was read to its end.
    std::string failure;
};

// Catches any standard exception and keeps its message, so a failing reading becomes a value that
// can be compared with another. The result is declared outside the try block, or the rows read so
// far would be lost.
Reading read_every_row(const std::filesystem::path& path, bool whole) {
    Reading out;
    try {
        Workbook book(path);
        SheetReader reader = book.read_sheet("Sheet1", whole);
        Row row;
        while (reader.next(row)) {
            // The row's own index leads the line: rows that come in the right order but with wrong
            // numbers would otherwise compare equal.
            std::string line = std::to_string(row.index) + ":";
            for (const Cell& cell : row.cells)
                line += std::to_string(static_cast<int>(cell.kind)) +
                        cell_text(cell, book.date_system()) + "|";
            out.rows.push_back(std::move(line));
        }
    } catch (const std::exception& error) {
        out.failure = error.what();
    }
    return out;
}

TEST_F(XlsxReader, ALargeSheetReadWholeGivesTheRowsReadInOrder) {
    // Parts this large are read by several threads when every row is wanted; whatever the part
    // holds, the rows and the failure are those of reading it in order.
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    constexpr int k_rows = 60000;
    const auto rows = [](const std::function<std::string(int)>& row) {
        std::string out;
        for (int r = 1; r <= k_rows; ++r) out += row(r);
        return out;
    };
    // The shared text index is r % 2, so the package needs two shared texts. The row ends in
    // "</row>" and a line break, seven characters that the CDATA case below cuts off again.
    const auto plain = [](int r) {
        const std::string n = std::to_string(r);
        return "<row r=\"" + n + "\" spans=\"1:4\"><c r=\"A" + n + "\"><v>" + n +
               "</v></c><c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string(r % 2) +
               "</v></c><c r=\"C" + n + "\" t=\"inlineStr\"><is><t>text &amp; " + n +
               "</t></is></c><c r=\"D" + n + "\"><v>1.5</v></c></row>\n";
    };
    struct Case {
        const char* what;
        std::string sheet;  // the whole part
        bool fails;
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    // The dimension covers 30000 rows while twice as many follow, so it is no measure of the data.
    // What is passed as after lands behind sheetData.
    const auto worksheet = [&](const std::string& data,
                               const std::string& after = "<pageMargins left=\"0.7\"/>") {
        return head + "<worksheet xmlns=\"" + ns + "\"><dimension ref=\"A1:D30000\"/><sheetData>" +
               data + "</sheetData>" + after + "</worksheet>";
    };
    // Elements named row of another vocabulary after the data, more than a piece of them.
    std::string foreign_rows = "<extLst><ext uri=\"{urn:other}\"><list xmlns=\"urn:other\">";
    // These share only the local name with the rows of the sheet; their default namespace is
    // urn:other. At about 16 bytes each they come to some 1.6 million bytes.
    for (int i = 0; i < 100000; ++i) foreign_rows += "<row a=\"" + std::to_string(i) + "\"/>";
    foreign_rows += "</list></ext></extLst>";
    const std::vector<Case> cases = {
        {"plain rows", worksheet(rows(plain)), false},
        {"rows and cells without references", worksheet(rows([&](int r) {
             // Only the first row carries a number. The number of each later one follows from how
             // many rows came before it, which a piece of the sheet taken by itself cannot tell.
             return r == 1 ? plain(r)
                           : "<row><c><v>" + std::to_string(r) +
                                 "</v></c><c t=\"s\"><v>1</v></c><c t=\"inlineStr\"><is><t>no "
                                 "reference here, and some more text</t></is></c></row>";
         })),
         false},
        {"rows out of order and with gaps", worksheet(rows([&](int r) {
             // Multiples of 1000 are tested first and go back to half their number (7000 becomes
             // 3500); other multiples of 7 go three ahead, so 14 becomes 17 and is followed by 15.
             const int n = r % 1000 == 0 ? r / 2 : r % 7 == 0 ? r + 3 : r;
             std::string row = plain(r);
             const std::string from = "<row r=\"" + std::to_string(r) + "\"";
             // Only the number of the row is exchanged. The cells keep their references, so the
             // row numbered 17 holds A14 to D14, and the case still expects no failure.
             return "<row r=\"" + std::to_string(n) + "\"" + row.substr(from.size());
         })),
         false},
        {"names with a prefix",
         head + "<x:worksheet xmlns:x=\"" + ns + "\"><x:sheetData>" + rows([](int r) {
             // With the prefix the bytes "<row" occur nowhere in the part, so row starts cannot be
             // found by that text alone.
             const std::string n = std::to_string(r);
             return "<x:row r=\"" + n + "\"><x:c r=\"A" + n + "\"><x:v>" + n +
                    "</x:v></x:c><x:c r=\"B" + n +
                    "\" t=\"inlineStr\"><x:is><x:t>padding padding "
                    "padding padding padding padding</x:t></x:is></x:c></x:row>";
         }) + "</x:sheetData></x:worksheet>",
         false},
        {"CDATA holding a row's start tag", worksheet(rows([&](int r) {
             std::string row = plain(r);
             // Drops the closing tag and line break of the plain row to slip in a fifth cell. Its
             // CDATA text looks like a row start but is character data, so no row may begin there.
             return row.substr(0, row.size() - 7) +
                    "<c t=\"inlineStr\"><is><t><![CDATA[a <row r=\"1\"> b]]></t></is></c></row>";
         })),
         false},
        {"a comment holding a row's start tag",
         worksheet(rows([&](int r) { return "<!-- <row r=\"1\"> -->" + plain(r); })), false},
        {"rows longer than a piece", worksheet(rows([&](int r) {
             // Six rows, 9000 to 54000, each hold a text of 3 << 19 = 1572864 characters, so a
             // stretch of that length may contain no row start at all.
             if (r % 9000 != 0) return plain(r);
             const std::string n = std::to_string(r);
             return "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>" +
                    std::string(std::size_t{3} << 19, 'x') + "</t></is></c></row>";
         })),
         false},
        {"elements named row after the data", worksheet(rows(plain), foreign_rows), false},
        {"a missing shared text deep inside", worksheet(rows([&](int r) {
             // The package has two shared texts, so index 99 fails, but only after 19999 good
             // rows.
             return r == 20000 ? "<row r=\"20000\"><c r=\"A20000\" t=\"s\"><v>99</v></c></row>"
                               : plain(r);
         })),
         true},
        {"XML damaged deep inside", worksheet(rows([&](int r) {
             // The cell is never closed, so the end tag of the row does not match the open
             // element.
             return r == 20000 ? "<row r=\"20000\"><c r=\"A20000\"><v>1</v></row>" : plain(r);
         })),
         true},
        {"more rows than Excel has", worksheet(rows([&](int r) {
             // Row 20000 claims number 1048575. The next one, without a number, is 1048576, the
             // last that Excel has, and the one after it is the first too many. The failure thus
             // depends on counting on from an earlier row.
             return r == 20000  ? "<row r=\"1048575\"><c><v>1</v></c></row>"
                    : r > 20000 ? "<row><c><v>2</v></c></row>"
                                : plain(r);
         })),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Guards the test itself: if a case shrank below 4718592 bytes, the comparison might no
        // longer exercise the reading by several threads.
        ASSERT_GT(c.sheet.size(), std::size_t{9} << 19);
        // The helper takes only the content of sheetData, while the cases bring a whole part with
        // its own prefix or trailing elements. So a package with an empty sheet is written first
        // and its sheet part exchanged.
        test::write_sheet_package(path("big.xlsx"), "", {"even", "odd"});
        // The sheet part of that package, replaced by the case's own.
        std::vector<std::pair<std::string, std::string>> parts;
        {
            // The inner block ends the life of the archive before the package is written again
            // under the same path.
            zip::Archive archive(path("big.xlsx"));
            for (const std::string& name : archive.names())
                parts.emplace_back(name, name == "xl/worksheets/sheet1.xml"
                                             ? c.sheet
                                             : archive.read(name, 1 << 20));
        }
        test::write_package(path("big.xlsx"), parts);
        const Reading ordered = read_every_row(path("big.xlsx"), false);
        const Reading whole = read_every_row(path("big.xlsx"), true);
        // Checked against the expectation of the case first; otherwise two readings that fail
        // alike would pass the comparisons below.
        EXPECT_EQ(ordered.failure.empty(), !c.fails) << ordered.failure;
        // The failing cases break at row 20000 or soon after, so this many rows must have been
        // delivered before the error.
        EXPECT_GT(ordered.rows.size(), 19000U);
        EXPECT_EQ(whole.failure, ordered.failure);
        // Ends the test on differing lengths, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(whole.rows.size(), ordered.rows.size());
        for (std::size_t i = 0; i < ordered.rows.size(); ++i)
            ASSERT_EQ(whole.rows[i], ordered.rows[i]) << "row " << i;
    }
}

TEST_F(XlsxReader, ReadsFormulasWithSharedAndArrayGroups) {
    test::write_sheet_package(
        path("formulas.xlsx"),
        "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>SUM(A1:A4)</f><v>1</v></c></row>"
        "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2:B4\" si=\"0\">A2*2</f><v>0</v></c>"
        "<c r=\"C2\"><f t=\"shared\" si=\"1\"/><v>0</v></c></row>"
        "<row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>0</v></c>"
        "<c r=\"C3\"><f t=\"shared\" ref=\"C3:C4\" si=\"1\">A3+1</f><v>0</v></c></row>"
        "<row r=\"4\"><c r=\"B4\"><f t=\"shared\" si=\"0\"/><v>0</v></c>"
        "<c r=\"D4\"><f t=\"array\" ref=\"D4:D6\">A1:A3*2</f><v>2</v></c></row>"
        "<row r=\"5\"><c r=\"D5\"><v>4</v></c></row>");
    Workbook reader(path("formulas.xlsx"));
    const FormulaMap formulas = reader.read_formulas("Sheet1");
    std::vector<std::string> seen;
    for (const auto& [ref, text] : formulas.items)
        seen.push_back(ref + "=" + text.value_or("None"));
    // B3 and B4 give the text of their group as it stands at B2, with references not moved: A2*2,
    // not A3*2. C2 uses group 1 before C3 defines it and so has no text. D5 lies in the range of
    // the array but has no formula element, so it is not listed.
    EXPECT_THAT(seen, ElementsAre("B1=SUM(A1:A4)", "B2=A2*2", "C2=None", "B3=A2*2", "C3=A3+1",
                                  "B4=A2*2", "D4=A1:A3*2"));
}

TEST_F(XlsxReader, WritesArrayFormulasOfLibxlsxwriterOnceAtTheirFirstCell) {
    lxw_workbook* book = workbook_new(path("array.xlsx").c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    worksheet_write_number(sheet, 0, 0, 1, nullptr);
    worksheet_write_formula(sheet, 0, 1, "=A1*2", nullptr);
    // The range is C1:C3, given as first row, first column, last row, last column from zero. The
    // braces and the equals sign are not part of the formula read back.
    worksheet_write_array_formula(sheet, 0, 2, 2, 2, "{=A1:A3*2}", nullptr);
    test::close_workbook(book);
    Workbook reader(path("array.xlsx"));
    std::vector<std::string> seen;
    for (const auto& [ref, text] : reader.read_formulas("Sheet1").items)
        seen.push_back(ref + "=" + text.value_or("None"));
    EXPECT_THAT(seen, ElementsAre("B1=A1*2", "C1=A1:A3*2"));
}

TEST_F(XlsxReader, RefusesContentOutOfRangeOrDamaged) {
    struct Case {
        const char* name;
        std::string sheet_data;
        const char* message;
    };
    std::string wide = "<row r=\"1\">";
    // The bound is inclusive, which makes 16385 cells, one more than a row may have. None has a
    // reference, so the limit has to be noticed by counting.
    for (int j = 0; j <= 16384; ++j) wide += "<c><v>1</v></c>";
    wide += "</row>";
    // An empty message marks the cases where the XML parser itself must refuse; the others name a
    // piece of the FormatError text. XFE is the column right after XFD, and 1048577 the row right
    // after the last.
    const Case cases[] = {
        {"column past XFD", "<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>", "XFE1"},
        {"too many cells", wide, "16384 columns"},
        {"row past the last", "<row r=\"1048577\"><c><v>1</v></c></row>", "1048577"},
        {"missing shared text", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>7</v></c></row>",
         "shared text"},
        {"not well-formed", "<row r=\"1\"><c r=\"A1\"><v>1</c></row>", ""},
        {"an entity", "<row r=\"1\"><c r=\"A1\" t=\"str\"><v>&xxe;</v></c></row>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_sheet_package(path("bad.xlsx"), c.sheet_data);
        // Built outside the try block: opening the package must succeed, and the refusal has to
        // come from reading the sheet.
        Workbook reader(path("bad.xlsx"));
        try {
            (void)sheet_rows(reader, "Sheet1", 10);
            ADD_FAILURE() << "read without an error";
        } catch (const FormatError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        } catch (const xml::XMLSyntaxError&) {
            // A syntax error is accepted only for the cases with an empty message, so a range
            // error reported as bad XML fails here.
            EXPECT_STREQ(c.message, "");
        }
    }
}

TEST_F(XlsxReader, DocumentTypesOfASheetOrItsSharedTextsAreNeverUsed) {
    const test::SilentListener listener;
    const std::string secret = path("secret.txt").string();
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before any workbook is read.
    std::ofstream(secret) << "SECRET";
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
    // Two external entities, one naming a local file and one the listener, so use of either would
    // show: the first by its text, the second by a connection.
    const std::string external = "<!DOCTYPE x [<!ENTITY file SYSTEM \"file://" + secret +
                                 "\"><!ENTITY net SYSTEM \"" + url + "/e\">]>";
    // Here the document type itself also points to the listener, so merely loading the external
    // subset would be noticed.
    const std::string subset =
        "<!DOCTYPE x SYSTEM \"" + url + "/dtd\" [<!ENTITY file SYSTEM \"file://" + secret + "\">]>";
    // Each level holds ten references to the one below, so l9 stands for 10^9 copies of "lol",
    // three thousand million characters if it were ever expanded.
    std::string laughs = "<!DOCTYPE x [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>";
    struct Case {
        const char* name;
        std::string sheet_prolog, shared_prolog, sheet_data;
        std::vector<std::string> shared;
    };
    const Case cases[] = {
        {"entities in a value",
         external,
         "",
         "<row r=\"1\"><c r=\"A1\" t=\"str\"><v>&file;&net;</v></c></row>",
         {}},
        {"an entity in an inline text",
         external,
         "",
         "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&file;</t></is></c></row>",
         {}},
        {"an entity in an attribute", external, "", "<row r=\"&file;\"><c><v>1</v></c></row>", {}},
        {"entities in the shared texts",
         "",
         external,
         "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>",
         {"&file;&net;"}},
        {"an external subset",
         subset,
         subset,
         "<row r=\"1\"><c r=\"A1\" t=\"str\"><v>a&file;</v></c><c t=\"s\"><v>0</v></c></row>",
         {"b&file;"}},
        {"nested entities in a value",
         laughs,
         "",
         "<row r=\"1\"><c r=\"A1\" t=\"str\"><v>&l9;</v></c></row>",
         {}},
        {"nested entities in the shared texts",
         "",
         laughs,
         "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>",
         {"&l9;"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_sheet_package(path("dtd.xlsx"), c.sheet_data, c.shared, {}, c.sheet_prolog,
                                  c.shared_prolog);
        // The clock covers opening as well as reading, so an expansion in either would run past
        // the five seconds allowed.
        const auto start = std::chrono::steady_clock::now();
        // Not inside the try block: even where the document type sits in the shared texts, opening
        // must pass and the error come from reading the sheet.
        Workbook reader(path("dtd.xlsx"));
        try {
            const std::vector<std::string> rows = sheet_rows(reader, "Sheet1");
            ADD_FAILURE() << "read without an error: " << ::testing::PrintToString(rows);
        } catch (const xml::XMLSyntaxError& error) {
            // The entity is never declared for the parser, so it is never expanded.
            EXPECT_THAT(error.what(), HasSubstr("not defined"));
            // The content of the file must not reach the caller by way of an error message either.
            for (const xml::Issue& issue : error.issues())
                EXPECT_THAT(issue.message, ::testing::Not(HasSubstr("SECRET")));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // Asked once after all the cases, so one connection made by any of them fails the test.
    EXPECT_FALSE(listener.was_reached());
}

TEST_F(XlsxReader, RefusesFilesThatAreNoWorkbookOrCutShortOrAZipBomb) {
    lxw_workbook* book = workbook_new(path("whole.xlsx").c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    for (lxw_row_t r = 0; r < 2000; ++r) worksheet_write_number(sheet, r, 0, r, nullptr);
    test::close_workbook(book);
    std::string bytes;
    {
        std::ifstream in(path("whole.xlsx"), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A zip archive has its directory at the end, so the first half of the file lacks it and is
    // refused on opening.
    std::ofstream(path("cut.xlsx"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::ofstream(path("text.xlsx"), std::ios::binary) << "just some text";
    test::write_package(path("no_workbook.xlsx"), {{"hello.txt", "hi"}});
    // Forty megabytes of blanks inside the sheet's data: a few kilobytes packed.
    test::write_sheet_package(path("bomb.xlsx"), std::string(40u << 20, ' '));

    for (const char* name : {"cut.xlsx", "text.xlsx"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Workbook{path(name)}, zip::BadZipFile);
    }
    // A sound zip archive without workbook parts is a FormatError, not a BadZipFile: the container
    // is fine and its content is not.
    EXPECT_THROW(Workbook{path("no_workbook.xlsx")}, FormatError);
    // Opening must still succeed here; the refusal comes only when the sheet is unpacked.
    Workbook bomb(path("bomb.xlsx"));
    EXPECT_THROW((void)sheet_rows(bomb, "Sheet1"), zip::BadZipFile);
    Workbook whole(path("whole.xlsx"));
    EXPECT_THROW((void)whole.read_sheet("Sheet2"), FormatError);
}

TEST(CellReferences, ParseWithinExcelsRange) {
    struct Case {
        const char* ref;
        // Column first, then row, both counted from zero; nullopt where the reference must be
        // refused.
        std::optional<std::pair<std::int64_t, std::int64_t>> at;
    };
    // XFD is 24 * 676 + 6 * 26 + 4 = 16384, thus index 16383. Fourteen letters Z would exceed 64
    // bits, so such a reference must be refused and not wrap round to a valid column. Rows start
    // at 1, which rules out A0.
    const Case cases[] = {
        {"A1", std::pair{0, 0}},
        {"B7", std::pair{1, 6}},
        {"$AA$10", std::pair{26, 9}},
        {"XFD1048576", std::pair{16383, 1048575}},
        {"XFE1", std::nullopt},
        {"A1048577", std::nullopt},
        {"A0", std::nullopt},
        {"1A", std::nullopt},
        {"ZZZZZZZZZZZZZZ1", std::nullopt},
        {"A", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        const auto parsed = parse_cell_ref(c.ref);
        // Ends the test if only one side has a value, so the expected pair can be dereferenced
        // below.
        ASSERT_EQ(parsed.has_value(), c.at.has_value());
        if (parsed) {
            EXPECT_EQ(std::pair(parsed->column, parsed->row), *c.at);
        }
    }
    // One pass from the left: _x000D_ becomes a carriage return and _x005F_ an underscore. The
    // x0041_ after it is then plain text and must not be decoded together with that new
    // underscore. _x12 is too short for an escape and stays.
    EXPECT_EQ(decode_escapes("a_x000D__x005F_x0041_b_x12"), "a\r_x0041_b_x12");
}

}  // namespace
}  // namespace vexa::workbook
