// The Excel workbook engine on workbooks written by the tests: its class and form, the sheet
// selection of the navigation (sheet numbers, names, ~$ files, identifiers after a reorder),
// raw and typed previews, loading with header rows, load schemas, dates and the lenient way
// with its log lines, formulas, the refusals of damaged files, the real workbooks of spreadsheet
// programs and one converted by LibreOffice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/connection.hpp"
#include "sqlengines/excel.hpp"
#include "support/file_engine_env.hpp"
#include "workbook/packages.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives the tests a short way from cell texts to an opened engine: a workbook is written into the
// data folder, an engine is made over that folder, and its navigation, columns or load error come
// back in a form that is easy to compare. The engine reads whatever workbooks the folder holds, so
// tests that reuse the folder remove or overwrite earlier files first. Log checks depend on order
// too: the pending lines are taken and dropped just before the step whose lines matter.
class ExcelEngine : public test::FileEngineTest {
  protected:
    // Options without a root_path get the whole data folder; a test that wants a single workbook
    // passes its path instead. The cast gives a null pointer if the factory builds another class,
    // so a wrong class shows up at the first use.
    std::shared_ptr<EngineConnectionExcelFast> excel(Json options = Json::object()) {
        if (!options.contains("root_path")) options["root_path"] = data_files().string();
        return std::dynamic_pointer_cast<EngineConnectionExcelFast>(
            file_engine(excel_engine_class(), options));
    }
    // A workbook in the data folder with one sheet per (name, rows), each row of texts and
    // numbers: a text that reads as a number is written as one.
    void workbook(
        const std::string& file,
        const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>>& sheets) {
        lxw_workbook* book = workbook_new((data_files() / file).c_str());
        for (const auto& [name, rows] : sheets) {
            lxw_worksheet* sheet = workbook_add_worksheet(book, name.c_str());
            for (std::size_t r = 0; r < rows.size(); ++r) {
                for (std::size_t c = 0; c < rows[r].size(); ++c) {
                    const std::string& text = rows[r][c];
                    // An empty text writes no cell at all, not an empty string. A row of {""} is
                    // therefore a gap in the sheet, and leading empty texts move the first used
                    // column to the right.
                    if (text.empty()) continue;
                    char* end = nullptr;
                    const double number = std::strtod(text.c_str(), &end);
                    // A text counts as a number only if strtod consumed all of it: "1.5" ends at
                    // the terminator and is written as 1.5, while "v1" stops at its first letter
                    // and stays text. Words strtod accepts, such as "nan" or "inf", would become
                    // numbers too.
                    if (*end == '\0') {
                        worksheet_write_number(sheet, r, c, number, nullptr);
                    } else {
                        worksheet_write_string(sheet, r, c, text.c_str(), nullptr);
                    }
                }
            }
        }
        test::close_workbook(book);
    }
    // Flattens each navigation item to "table,sheet,file" and keeps the engine's order, so one
    // string such as "b_Jan,Jan,b.xlsx" checks the table name and its source together.
    static std::vector<std::string> nav_of(EngineConnectionExcelFast& engine) {
        std::vector<std::string> out;
        for (const core::NavItem& item : engine.get_preview_nav())
            out.push_back(item.at("table").get<std::string>() + "," +
                          item.at("sheet").get<std::string>() + "," +
                          item.at("file").get<std::string>());
        return out;
    }
    // Opens the engine and hands back the HttpError, or nothing when the load succeeds. Exceptions
    // of other types pass through and fail the test.
    static std::optional<util::HttpError> load_error(EngineConnectionExcelFast& engine) {
        try {
            engine.open();
        } catch (const util::HttpError& error) {
            return error;
        }
        return std::nullopt;
    }
    // Lists a loaded table's columns in table order as quoted name:TYPE texts joined by bars, as
    // in "id:BIGINT"|"name:VARCHAR". The table name is put in double quotes, so its letter case
    // and odd characters survive in the SQL.
    static std::string column_types(core::Connection& engine, const std::string& table) {
        return rows_of(
            engine, "SELECT column_name || ':' || column_type FROM (DESCRIBE \"" + table + "\")");
    }
};

TEST(ExcelEngineClass, DeclaresItsNameExtensionsKeyAndForm) {
    const core::EngineClass engine = excel_engine_class();
    EXPECT_EQ(engine.class_name, "EngineConnectionExcelFast");
    EXPECT_EQ(engine.name, "excel");
    EXPECT_EQ(engine.display_name, "Excel Files");
    EXPECT_EQ(engine.icon_file, "excel.svg");
    EXPECT_THAT(engine.extensions, ElementsAre("xlsx", "xlsm"));
    EXPECT_TRUE(engine.have_preview);
    // sheet_id and sheet_name are in this list, while header_row and schema are form options that
    // are not.
    EXPECT_THAT(engine.key_options,
                ElementsAre("host", "port", "database", "db_schema", "root_path", "path_pattern",
                            "sheet_id", "sheet_name"));
    const auto form = engine.custom_option_description();
    std::vector<std::string> names;
    for (const auto& option : form) names.push_back(option.name);
    EXPECT_THAT(names, ElementsAre("root_path", "path_pattern", "include_subdirectories", "cache",
                                   "load_to_memory", "sheet_id", "sheet_name", "header_row",
                                   "infer_schema_length", "schema"));
    // The form is checked by position: 5 is sheet_id, 8 is infer_schema_length and 9 is schema, as
    // in the name list above. A new option placed before them shifts these indexes.
    EXPECT_EQ(form[5].display_name, "Номера листов");
    // The default is the text "0", not a number. The navigation test below shows that it selects
    // all sheets.
    EXPECT_EQ(util::to_json(form[5].default_value), "0");
    EXPECT_EQ(form[8].display_name, "Максимальное количество строк для определения типа");
    EXPECT_EQ(util::to_json(form[8].default_value), 100);
    EXPECT_TRUE(form[9].hidden);
}

TEST_F(ExcelEngine, TheNavigationSelectsSheetsByIdentifierOrName) {
    workbook("a.xlsx", {{"Sheet1", {{"x"}, {"1"}}}});
    workbook("b.xlsx", {{"Jan", {{"x"}, {"1"}}}, {"Feb", {{"x"}, {"2"}}}});
    // This file starts with ~$, and none of the expected lists has an item from it.
    workbook("~$b.xlsx", {{"Lock", {{"x"}}}});
    struct Case {
        Json options;
        std::vector<std::string> items;
    };
    // A workbook with one selected sheet gives a table named after the file alone; with several,
    // the sheet name is added. For "2, 7" the space is accepted and 7 matches nothing: a.xlsx has
    // no sheet 2 and drops out, and b.xlsx keeps only Feb, so its table is plain "b". With "1,2"
    // b.xlsx keeps both sheets and gives b_Jan and b_Feb, while a.xlsx still gives "a".
    const std::vector<Case> cases{
        {Json::object(), {"a,Sheet1,a.xlsx", "b_Jan,Jan,b.xlsx", "b_Feb,Feb,b.xlsx"}},
        {{{"sheet_id", "0"}}, {"a,Sheet1,a.xlsx", "b_Jan,Jan,b.xlsx", "b_Feb,Feb,b.xlsx"}},
        {{{"sheet_id", ""}}, {"a,Sheet1,a.xlsx", "b_Jan,Jan,b.xlsx", "b_Feb,Feb,b.xlsx"}},
        {{{"sheet_id", "2"}}, {"b,Feb,b.xlsx"}},
        {{{"sheet_id", "1,2"}}, {"a,Sheet1,a.xlsx", "b_Jan,Jan,b.xlsx", "b_Feb,Feb,b.xlsx"}},
        {{{"sheet_id", "2, 7"}}, {"b,Feb,b.xlsx"}},
        {{{"sheet_name", "Feb"}}, {"b,Feb,b.xlsx"}},
        {{{"sheet_name", "Feb,Jan"}}, {"b_Feb,Feb,b.xlsx", "b_Jan,Jan,b.xlsx"}},
        {{{"sheet_name", "Mar"}}, {}},
        // The numbers win over a name.
        {{{"sheet_id", "1"}, {"sheet_name", "Feb"}}, {"a,Sheet1,a.xlsx", "b,Jan,b.xlsx"}},
    };
    // Files come in the file set's order (the folder's listing order), each file's sheets in
    // the order of the selection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        // The comparison ignores order because a directory listing promises none. The order of
        // sheets within one workbook is checked separately below.
        EXPECT_THAT(nav_of(*excel(c.options)), ::testing::UnorderedElementsAreArray(c.items));
    }
    // With a single file the order is fixed: workbook order without a selection, and the order of
    // the given names for "Feb,Jan".
    const auto b_only = excel({{"root_path", (data_files() / "b.xlsx").string()}});
    EXPECT_THAT(nav_of(*b_only), ElementsAre("b_Jan,Jan,b.xlsx", "b_Feb,Feb,b.xlsx"));
    EXPECT_THAT(nav_of(*excel({{"root_path", (data_files() / "b.xlsx").string()},
                               {"sheet_name", "Feb,Jan"}})),
                ElementsAre("b_Feb,Feb,b.xlsx", "b_Jan,Jan,b.xlsx"));
    // A part that is no number, or an empty part after a trailing comma, is an error. This differs
    // from a number without a matching sheet, which is passed over here.
    EXPECT_THROW((void)excel({{"sheet_id", "1,x"}})->get_preview_nav(), util::ValueError);
    EXPECT_THROW((void)excel({{"sheet_id", "3,"}})->get_preview_nav(), util::ValueError);
}

// A workbook whose sheet table lists Feb (sheetId 2) before Jan (sheetId 1), as after a reorder.
void reordered_workbook(const std::filesystem::path& path) {
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
    // The cells hold inline strings, so the package needs no shared strings part. Each sheet has
    // the header "month" in A1 and one value in A2.
    auto sheet = [&](const std::string& value) {
        return "<worksheet xmlns=\"" + ns +
               "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\">"
               "<is><t>month</t></is></c></row><row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>" +
               value + "</t></is></c></row></sheetData></worksheet>";
    };
    // One sheet target is relative and the other starts at the package root, so both path forms
    // have to lead to their part. The relationship ids connect Feb to sheet2.xml and Jan to
    // sheet1.xml, against the listing order.
    test::write_package(
        path,
        {{"_rels/.rels", "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"r\" Type=\"" +
                             rel +
                             "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
         {"xl/workbook.xml",
          "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel +
              "\"><sheets><sheet name=\"Feb\" sheetId=\"2\" r:id=\"rId2\"/>"
              "<sheet name=\"Jan\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
              "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
              rel + "/worksheet\" Target=\"/xl/worksheets/sheet2.xml\"/></Relationships>"},
         {"xl/worksheets/sheet1.xml", sheet("January")},
         {"xl/worksheets/sheet2.xml", sheet("February")}});
}

TEST_F(ExcelEngine, SheetIdentifiersFollowTheWorkbookPartInPreviewAndLoadAlike) {
    reordered_workbook(data_files() / "r.xlsx");
    // The sheet names come in the order the workbook part lists them, not by sheetId.
    EXPECT_THAT(EngineConnectionExcelFast::get_file_sheets((data_files() / "r.xlsx").string()),
                ElementsAre("Feb", "Jan"));
    // Identifier 2 is Feb, although Feb stands first in the list. Counting positions would pick
    // Jan, and reading the wrong part would give "January", so the next two checks catch either
    // mistake.
    const auto engine = excel({{"sheet_id", "2"}});
    EXPECT_THAT(nav_of(*engine), ElementsAre("r,Feb,r.xlsx"));
    EXPECT_EQ(rows_of(*engine, "SELECT month FROM r"), "\"February\"");
    const auto all = excel();
    EXPECT_EQ(rows_of(*all, "SELECT * FROM r_Jan UNION ALL SELECT * FROM r_Feb"),
              "\"January\"|\"February\"");
}

TEST_F(ExcelEngine, LoadingNamesTablesAfterTheFileAndTheSelectedSheets) {
    workbook("Book.xlsx", {{"Data", {{"id", "name"}, {"1", "a"}, {"2", "b"}}},
                           {"Totals", {{"sum"}, {"3"}}},
                           {"Notes", {{"note"}, {"x"}}}});
    workbook("~$Book.xlsx", {{"Lock", {{"x"}}}});
    struct Case {
        Json options;
        const char* tables;
    };
    // An empty sheet_id loads one table named plainly "Book", whereas the navigation lists every
    // sheet for the same option. "1,3" leaves Totals out and adds the sheet names, because two
    // sheets remain.
    const Case cases[] = {
        {Json::object(), "\"Book_Data\"|\"Book_Notes\"|\"Book_Totals\""},
        {{{"sheet_id", "2"}}, "\"Book\""},
        {{{"sheet_id", "1,3"}}, "\"Book_Data\"|\"Book_Notes\""},
        {{{"sheet_id", ""}}, "\"Book\""},
        {{{"sheet_name", "Totals"}}, "\"Book\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        const auto engine = excel(c.options);
        EXPECT_EQ(rows_of(*engine, "SELECT table_name FROM duckdb_tables() ORDER BY 1"), c.tables);
    }
    // The plain name "Book" hides which sheet was loaded, so the value 3 from Totals proves that
    // it was the second one.
    EXPECT_EQ(rows_of(*excel({{"sheet_id", "2"}}), "SELECT * FROM Book"), "3");
    // Loading is stricter than the navigation: a number without a sheet, or two names in one
    // option, refuses the load with status 400.
    for (const Json& refused : {Json{{"sheet_id", "1,9"}}, Json{{"sheet_name", "Data,Totals"}}}) {
        SCOPED_TRACE(refused.dump());
        const auto error = load_error(*excel(refused));
        // The test has to stop here when there was no error, since the next line reads through the
        // optional.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status_code(), 400);
    }
}

TEST_F(ExcelEngine, HeaderRowsSchemasAndTypesShapeTheTable) {
    // The row of {""} between 2 and 3 lies inside the used range and loads as a row of nulls. The
    // two at the end write no cells, so the table stops at the row of 3.
    workbook("h.xlsx", {{"S",
                         {{"Report of the month"},
                          {""},
                          {"id", "", "id", "score", "when"},
                          {"1", "a", "10", "1.5", "x"},
                          {"2", "", "20", "2", ""},
                          {""},
                          {"3", "c", "30", "2.5", "y"},
                          {""},
                          {""}}}});
    // header_row counts from zero, so 2 is the row with "id" and the title above it is dropped.
    // The blank heading in the second column becomes column_2, counted from one, and the second
    // "id" becomes id_duplicated_0.
    const auto engine = excel({{"header_row", 2}});
    EXPECT_EQ(column_types(*engine, "h"),
              "\"id:BIGINT\"|\"column_2:VARCHAR\"|\"id_duplicated_0:BIGINT\"|\"score:DOUBLE\"|"
              "\"when:VARCHAR\"");
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM h"),
              // The rows road shows an integer column with a null as floats.
              "1.0,\"a\",10.0,1.5,\"x\"|2.0,null,20.0,2.0,null|null,null,null,null,null|3.0,\"c\","
              "30.0,2.5,\"y\"");

    // A schema picks columns by index and gives them its own names, so the headings no longer
    // matter. Index 3 is "score", and only the two listed columns are loaded.
    const Json schema = Json::array({Json{{"name", "A"}, {"index", 0}, {"dtype", "int"}},
                                     Json{{"name", "C"}, {"index", 3}, {"dtype", "string"}}});
    const auto imposed = excel({{"header_row", 2}, {"schema", schema}});
    EXPECT_EQ(column_types(*imposed, "h"), "\"A:BIGINT\"|\"C:VARCHAR\"");
    // Read as a string, the number 2 gives "2" and not "2.0", while 1.5 keeps its fraction.
    EXPECT_EQ(rows_of(*imposed, "SELECT * FROM h"), "1.0,\"1.5\"|2.0,\"2\"|null,null|3.0,\"2.5\"");
    // Without a header row the sheet's first row is data under the schema's names.
    const auto first = excel({{"schema", Json::array({Json{{"name", "T"}, {"index", 0}}})}});
    EXPECT_EQ(rows_of(*first, "SELECT T FROM h LIMIT 1"), "\"Report of the month\"");
}

TEST_F(ExcelEngine, DatesTimesBooleansAndErrorsLoadAsTheirOwnTypes) {
    lxw_workbook* book = workbook_new((data_files() / "d.xlsx").c_str());
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    lxw_format* date = workbook_add_format(book);
    // A date in a workbook is a plain number, and its cell's number format marks it as one. The
    // three formats here lead to DATE, TIMESTAMP and TIME in turn.
    format_set_num_format(date, "dd.mm.yyyy");
    lxw_format* stamp = workbook_add_format(book);
    format_set_num_format(stamp, "yyyy-mm-dd hh:mm");
    lxw_format* clock = workbook_add_format(book);
    format_set_num_format(clock, "hh:mm:ss");
    const char* heads[] = {"day", "moment", "clock", "flag", "ratio"};
    for (int c = 0; c < 5; ++c) worksheet_write_string(sheet, 0, c, heads[c], nullptr);
    lxw_datetime day = {2024, 2, 29, 0, 0, 0};
    lxw_datetime moment = {2024, 2, 29, 18, 30, 0};
    // With no date part, only the fraction of a day is stored, which together with the clock
    // format gives a TIME.
    lxw_datetime time = {0, 0, 0, 6, 5, 4};
    worksheet_write_datetime(sheet, 1, 0, &day, date);
    worksheet_write_datetime(sheet, 1, 1, &moment, stamp);
    worksheet_write_datetime(sheet, 1, 2, &time, clock);
    worksheet_write_boolean(sheet, 1, 3, 1, nullptr);
    // libxlsxwriter does not calculate. The cell stores the given result 0 beside the formula, so
    // the load shows 0.0 and no division error.
    worksheet_write_formula_num(sheet, 1, 4, "=1/0", nullptr, 0);
    // Only "ratio" has a value in this row. The other columns get nulls and still keep the types
    // learned from the row above.
    worksheet_write_number(sheet, 2, 4, 0.25, nullptr);
    test::close_workbook(book);
    const auto engine = excel();
    EXPECT_EQ(column_types(*engine, "d"),
              "\"day:DATE\"|\"moment:TIMESTAMP\"|\"clock:TIME\"|\"flag:BOOLEAN\"|\"ratio:DOUBLE\"");
    EXPECT_EQ(
        rows_of(*engine, "SELECT * FROM d"),
        "\"2024-02-29\",\"2024-02-29T18:30:00\",\"06:05:04\",true,0.0|null,null,null,null,0.25");
    // The next engine reads the same folder, so the first workbook is removed to leave e.xlsx
    // alone there.
    std::filesystem::remove(data_files() / "d.xlsx");

    // libxlsxwriter writes no error results; a sheet written part by part has them. An error is
    // none in a column of numbers and its name in a column of texts.
    test::write_sheet_package(
        data_files() / "e.xlsx",
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>2</v></c></row>"
        "<row r=\"3\"><c r=\"A3\" t=\"e\"><v>#N/A</v></c><c r=\"B3\" "
        "t=\"e\"><v>#DIV/0!</v></c></row>",
        {"n", "t", "x"});
    const auto errors = excel();
    EXPECT_EQ(column_types(*errors, "e"), "\"n:BIGINT\"|\"t:VARCHAR\"");
    EXPECT_EQ(rows_of(*errors, "SELECT * FROM e"), "1.0,\"x\"|null,\"#DIV/0!\"");
}

TEST_F(ExcelEngine, ACellTheTypedWayCannotHoldLoadsTheWorkbookTheLenientWay) {
    std::vector<std::vector<std::string>> rows{{"n", "t"}};
    // Types are learned from the first 100 rows by default, and these 150 rows of integers fill
    // that sample. The heading is in row 1 and the numbers in rows 2 to 151, so the text added
    // after them lands in A152, where it contradicts the integer type already chosen.
    for (int i = 0; i < 150; ++i) rows.push_back({std::to_string(i), "v" + std::to_string(i)});
    rows.push_back({"not a number", "last"});
    workbook("late.xlsx", {{"S", rows}});
    (void)new_log_lines();
    const auto engine = excel();
    EXPECT_EQ(column_types(*engine, "late"), "\"n:VARCHAR\"|\"t:VARCHAR\"");
    // 150 numbers and one text make 151 rows. The longest value is "not a number" with 12
    // characters, so the late text arrived whole and not as a null.
    EXPECT_EQ(rows_of(*engine, "SELECT count(*), max(length(n)) FROM late"), "151,12");
    const std::vector<std::string> lines = new_log_lines();
    const std::string path = (data_files() / "late.xlsx").string();
    // Compares whole lines, so the level and the full path must match exactly.
    auto logged = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(logged("INFO failed to load " + path));
    EXPECT_TRUE(logged("INFO try to load file using xlsx2csv"));
    bool told = false;
    for (const std::string& line : lines) told = told || line.find("A152") != std::string::npos;
    EXPECT_TRUE(told) << "the log names the cell";

    // With every row examined the typed way learns the text and needs no second way.
    (void)new_log_lines();
    // 0 lifts the limit on examined rows, so the text in A152 is seen before the column's type is
    // settled.
    const auto all_rows = excel({{"infer_schema_length", 0}});
    EXPECT_EQ(column_types(*all_rows, "late"), "\"n:VARCHAR\"|\"t:VARCHAR\"");
    for (const std::string& line : new_log_lines())
        EXPECT_THAT(line, ::testing::Not(HasSubstr("xlsx2csv")));
}

TEST_F(ExcelEngine, ASheetIsReadFromItsFirstUsedCell) {
    // A sheet's frame starts at its first used row and column: the load, the raw preview and
    // the typed preview (header_row and the columns' indexes) all count from there.
    std::vector<std::vector<std::string>> long_rows{{"", "", "a", "b"}};
    for (int i = 0; i < 150; ++i) long_rows.push_back({"", "", std::to_string(i), "v"});
    // The last row alone uses column A. Although the data sits in C and D, the frame starts at A
    // and gains two columns without headings.
    long_rows.push_back({"late note"});
    // `types` and `data` describe the loaded table, `preview` the columns seen before loading.
    // Both are held against the same sheet, so a difference in where they start counting shows up.
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> rows;
        Json options;
        const char* types;
        const char* data;  // of `select`
        const char* select;
        std::vector<std::string> preview;  // the typed preview's columns, name@index
    };
    // Index 1 is the second column of the frame. In the case that uses it the frame starts at
    // sheet column C, so the index means column D, the one headed "b".
    const Json schema = Json::array({Json{{"name", "B"}, {"index", 1}, {"dtype", "string"}}});
    // Traced for the note case: "note" in B1 makes B the first column, and the header row has
    // nothing there. The load names that column column_1, the preview reports a null name at index
    // 0, and "a" moves to index 1. In the title case the empty row above does not count, so
    // header_row 1 is the third sheet row.
    const std::vector<Case> cases = {
        {"a table at C3",
         {{},
          {},
          {"", "", "city", "qty", "share"},
          {"", "", "Tver", "7", "22.2222"},
          {"", "", "Omsk", "12", "0.5"}},
         Json::object(),
         R"("city:VARCHAR"|"qty:BIGINT"|"share:DOUBLE")",
         R"("Tver",7,22.2222|"Omsk",12,0.5)",
         "*",
         {"city@0", "qty@1", "share@2"}},
        {"header_row counts from the first used row",
         {{}, {"", "title"}, {"", "a", "b"}, {"", "1", "x"}},
         {{"header_row", 1}},
         R"("a:BIGINT"|"b:VARCHAR")",
         R"(1,"x")",
         "*",
         {"a@0", "b@1"}},
        {"the schema's index counts from the first used column",
         {{}, {"", "", "a", "b"}, {"", "", "1", "x"}},
         {{"header_row", 0}, {"schema", schema}},
         R"("B:VARCHAR")",
         R"("x")",
         "*",
         {"a@0", "b@1"}},
        {"rows above the header reach further left",
         {{"", "note"}, {"", "", "a"}, {"", "", "1"}},
         {{"header_row", 1}},
         R"("column_1:VARCHAR"|"a:BIGINT")",
         "null,1",
         "*",
         {"null@0", "a@1"}},
        {"a cell below the sampled rows reaches further left",
         long_rows,
         Json::object(),
         R"("column_1:VARCHAR"|"column_2:VARCHAR"|"a:BIGINT"|"b:VARCHAR")",
         R"(151,1,"late note",150)",
         "count(*), count(column_1), max(column_1), count(a)",
         {"null@0", "null@1", "a@2", "b@3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Files from the case before must be gone, so that table t comes only from the workbook
        // written next.
        std::filesystem::remove_all(data_files());
        workbook("t.xlsx", {{"S", c.rows}});
        (void)new_log_lines();
        const auto engine = excel(c.options);
        std::vector<std::string> preview;
        for (const core::PreviewColumn& column : engine->get_preview_data("t").schema) {
            // The name is a value that may be null. A column without a heading holds no string, so
            // get_if gives a null pointer and the text "null" stands for it.
            const auto* name = column.name.get_if<std::string>();
            preview.push_back((name ? *name : "null") + "@" + std::to_string(column.index));
        }
        EXPECT_EQ(preview, c.preview);
        EXPECT_EQ(column_types(*engine, "t"), c.types);
        // The long case selects aggregates in place of 151 rows: 151 rows in all, one value in
        // column_1, which is "late note", and 150 in "a".
        EXPECT_EQ(rows_of(*engine, std::string("SELECT ") + c.select + " FROM t"), c.data);
        // The typed way holds every case; none needs the lenient one.
        for (const std::string& line : new_log_lines())
            EXPECT_THAT(line, ::testing::Not(HasSubstr("xlsx2csv")));
    }
    // The raw preview's first row is the first used row, from the first used column.
    workbook("t.xlsx", {{"S", cases[0].rows}});
    const auto engine = excel();
    const core::Rows rows = engine->get_raw_preview(engine->get_preview_nav().at(0), 10);
    // The limit is 10, but only the heading and two data rows come back. The two empty rows above
    // the table are not counted.
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_THAT(rows[0],
                ElementsAre(data::Value("city"), data::Value("qty"), data::Value("share")));
}

TEST_F(ExcelEngine, PreviewsShowTheFirstRowsAsTheWorkbookHoldsThem) {
    workbook("p.xlsx", {{"S", {{"id", "name"}, {"1", "Ann"}}}});
    const auto engine = excel();
    const auto nav = engine->get_preview_nav();
    ASSERT_EQ(nav.size(), 1U);
    // Asking for more rows than the sheet has returns just the existing ones, here 2 of 3, without
    // padding.
    const core::Rows rows = engine->get_raw_preview(nav[0], 3);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_THAT(rows[0], ElementsAre(data::Value("id"), data::Value("name")));
    // The raw preview gives the number cell as the floating value 1.0 and does not turn it into an
    // integer.
    EXPECT_THAT(rows[1], ElementsAre(data::Value(1.0), data::Value("Ann")));
    const core::PreviewData typed = engine->get_preview_data("p");
    ASSERT_EQ(typed.schema.size(), 2U);
    EXPECT_EQ(typed.schema[0].name, data::Value("id"));
    EXPECT_EQ(typed.schema[1].dtype, models::DType::string);
    // The catalogue answers from the preview while nothing is loaded.
    EXPECT_FALSE(engine->is_loaded());
    EXPECT_THAT(engine->get_tables_preview(), ElementsAre("p"));
    // A copied item is changed, so its table and file stay valid and only the sheet is missing.
    // The error has to name that sheet.
    core::NavItem missing = nav[0];
    missing.insert_or_assign("sheet", "Gone");
    try {
        (void)engine->get_raw_preview(missing, 3);
        // FAIL records the failure and returns from the test. It throws nothing, so the handler
        // below does not see it.
        FAIL() << "no error";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 400);
        EXPECT_THAT(error.what(), HasSubstr("Gone"));
    }
}

TEST_F(ExcelEngine, FormulasOfATableComeFromItsSheet) {
    lxw_workbook* book = workbook_new((data_files() / "f.xlsx").c_str());
    lxw_worksheet* values = workbook_add_worksheet(book, "Values");
    worksheet_write_number(values, 0, 0, 1, nullptr);
    lxw_worksheet* sums = workbook_add_worksheet(book, "Sums");
    // Row 4 and column 2 count from zero, which makes the cell C5. The leading equals sign is not
    // part of the formula that comes back.
    worksheet_write_formula(sums, 4, 2, "=SUM(A1:A4)", nullptr);
    test::close_workbook(book);
    const auto engine = excel();
    EXPECT_TRUE(engine->extract_formulas("f_Values").items.empty());
    const auto formulas = engine->extract_formulas("f_Sums");
    ASSERT_EQ(formulas.items.size(), 1U);
    EXPECT_EQ(formulas.items[0].first, "C5");
    EXPECT_EQ(formulas.items[0].second, "SUM(A1:A4)");
    EXPECT_TRUE(engine->extract_formulas("f").items.empty());  // several sheets: no plain name

    // The package replaces f.xlsx. Its unclosed element comes after a complete formula in A1, yet
    // the result is empty: formulas found before the fault are not handed out.
    test::write_sheet_package(data_files() / "f.xlsx",
                              "<row r=\"1\"><c r=\"A1\"><f>1+1</f><v>2</v></c><broken></row>");
    (void)new_log_lines();
    EXPECT_TRUE(excel()->extract_formulas("f").items.empty());
    bool logged = false;
    // Only the start of the line is compared, because what follows it is not fixed by this test.
    for (const std::string& line : new_log_lines())
        logged = logged || line.starts_with("INFO Error parsing excel xml ");
    EXPECT_TRUE(logged);
}

TEST_F(ExcelEngine, EachFormulaIsLoggedAfterTheSheetIsRead) {
    // B2 defines shared formula 0 and B3 refers to it, receiving the text A2*2 unshifted. C3
    // refers to id 1, which nothing defines, and is logged with None. The last formula stands
    // outside any cell.
    test::write_sheet_package(
        data_files() / "g.xlsx",
        "<row r=\"2\"><c r=\"B2\"><f t=\"shared\" ref=\"B2:B3\" si=\"0\">A2*2</f><v>2</v></c>"
        "</row><row r=\"3\"><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>4</v></c>"
        "<c r=\"C3\"><f t=\"shared\" si=\"1\"/></c></row><f>7*6</f>");
    (void)new_log_lines();
    const auto formulas = excel()->extract_formulas("g");
    // B2, B3 and C3 are counted, even though C3 has no formula text. The formula outside a cell is
    // logged but gives no item.
    EXPECT_EQ(formulas.items.size(), 3U);
    const std::vector<std::string> lines = new_log_lines();
    const auto parsed = std::find(lines.begin(), lines.end(), "DEBUG tree parsed");
    // Must stop the test when the line is missing, because the list below starts one past it and
    // would run beyond the end.
    ASSERT_NE(parsed, lines.end());
    // The list runs to the last log line, so it fixes the order and also fails on any extra line
    // after the parse.
    EXPECT_THAT(
        std::vector<std::string>(parsed + 1, lines.end()),
        ElementsAre("DEBUG define shared formula A2*2 id=0", "DEBUG got formula A2*2 at B2",
                    "DEBUG referenced shared formula A2*2 id=0", "DEBUG got formula A2*2 at B3",
                    "DEBUG referenced shared formula None id=1", "DEBUG got formula None at C3",
                    "DEBUG got formula 7*6 but no cell",
                    "DEBUG exit EngineConnectionExcelFast.extract_formulas"));

    // A part that cannot be read to its end logs no formula.
    test::write_sheet_package(data_files() / "g.xlsx",
                              "<row r=\"1\"><c r=\"A1\"><f>1+1</f></c><broken></row>");
    (void)new_log_lines();
    EXPECT_TRUE(excel()->extract_formulas("g").items.empty());
    for (const std::string& line : new_log_lines())
        EXPECT_THAT(line, ::testing::Not(HasSubstr("got formula")));
}

TEST_F(ExcelEngine, DamagedWorkbooksAndZipBombsAreRefusedWith400) {
    workbook("good.xlsx", {{"S", {{"a"}, {"1"}}}});
    std::string bytes;
    {
        // The inner block closes the stream before the file is removed.
        std::ifstream in(data_files() / "good.xlsx", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::remove(data_files() / "good.xlsx");
    // A zip archive keeps its directory at the end, so cutting the last 100 bytes leaves the sheet
    // data largely in place but takes away what is needed to find it.
    std::ofstream(data_files() / "cut.xlsx", std::ios::binary)
        << bytes.substr(0, bytes.size() - 100);
    for (const char* file : {"cut.xlsx", "bomb.xlsx"}) {
        SCOPED_TRACE(file);
        if (std::string(file) == "bomb.xlsx") {
            std::filesystem::remove(data_files() / "cut.xlsx");
            // 40u << 20 is 41,943,040 spaces, about 40 MiB, which compress to a tiny part. The
            // file stays small on disk and grows only when it is unpacked.
            test::write_sheet_package(data_files() / "bomb.xlsx", std::string(40u << 20, ' '));
        }
        const auto engine = excel();
        try {
            (void)engine->get_raw_preview(engine->get_preview_nav().at(0), 10);
            // The preview has to refuse only the cut file. The large one may pass here, but if it
            // throws, the status must be 400 as well. The navigation call is inside the try, so an
            // error may come from either step.
            if (std::string(file) == "cut.xlsx") FAIL() << "no error";
        } catch (const util::HttpError& error) {
            EXPECT_EQ(error.status_code(), 400);
        }
        // A new engine is used, so the load does not depend on what the preview attempt left
        // behind. Both files must be refused at this step.
        const auto error = load_error(*excel());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status_code(), 400);
    }
}

TEST_F(ExcelEngine, RealWorkbooksListPreviewAndLoadOrAreRefusedWith400) {
    const std::filesystem::path real = test::real_workbooks();
    VEXA_NEEDS_REAL_WORKBOOKS();
    for (const auto& entry : std::filesystem::directory_iterator(real / "files")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".xlsx" && ext != ".xlsm") continue;
        SCOPED_TRACE(entry.path().filename().string());
        // Encrypted workbooks are told apart by the start of their file name alone, so a new one
        // in the folder needs the same prefix.
        const bool encrypted = entry.path().filename().string().starts_with("pass_protected");
        const auto engine = excel({{"root_path", entry.path().string()}});
        try {
            // An encrypted file is expected to throw on this call, which is why the check after it
            // can say the file is not encrypted.
            const auto sheets = EngineConnectionExcelFast::get_file_sheets(entry.path().string());
            EXPECT_FALSE(encrypted);
            EXPECT_FALSE(sheets.empty());
            for (const core::NavItem& item : engine->get_preview_nav())
                (void)engine->get_raw_preview(item, 50);
            const auto error = load_error(*engine);
            // The message is built only when the check fails, and then an error exists, so reading
            // through the optional is valid.
            EXPECT_FALSE(error) << error->what();
        } catch (const util::HttpError& error) {
            // A file without the prefix that ends up here counts as a failure, with the error's
            // text as the message.
            EXPECT_TRUE(encrypted) << error.what();
            EXPECT_EQ(error.status_code(), 400);
        }
    }
}

TEST_F(ExcelEngine, RealWorkbooksShowTheValuesLibreOfficeShows) {
    const std::filesystem::path real = test::real_workbooks();
    VEXA_NEEDS_REAL_WORKBOOKS();
    struct Case {
        const char* file;
        const char* sheet;
        std::size_t row, column;
        data::Value value;
    };
    // Rows and columns count from zero within the preview. The 1904 file tests the other date
    // epoch: the two day counts differ by 1462, so a reader that ignored the setting would be
    // about four years off.
    const Case cases[] = {
        {"date.xlsx", "Sheet1", 0, 0, data::Value(util::Date::from_civil(2021, 1, 1))},
        {"date_1904.xlsx", "Sheet1", 1, 0, data::Value(util::Date::from_civil(2021, 1, 2))},
        {"errors.xlsx", "Feuil1", 0, 0, data::Value("#DIV/0!")},
        {"errors.xlsx", "Feuil1", 2, 0, data::Value("#VALUE!")},
        {"richtext-namespaced.xlsx", "Sheet1", 0, 0, data::Value("inline string\nLine 2\nLine 3")},
        {"richtext-namespaced.xlsx", "Sheet1", 0, 7, data::Value("shared string\nLine 2\nLine 3")},
        {"encoded_entities.xlsx", "Sheet1", 0, 0, data::Value("&")},
        {"inlineStr_cdata.xlsx", "Sheet1", 0, 0, data::Value("Hello CDATA")},
        {"nonstandard-xml-ns-prefix.xlsx", "Sheet1", 2, 1, data::Value(4.0)},
        {"strict_iso_paths.xlsx", "ml_out", 0, 0, data::Value("Item")},
        {"minimal_package.xlsx", "Sheet1", 0, 0, data::Value("ARREST BOOKINGS for 01/30/17")},
        {"empty_shared_string_value.xlsx", "Sheet1", 1, 0, data::Value("Alice")},
        {"empty_shared_string_value.xlsx", "Sheet1", 1, 1, data::Value()},
        {"date_iso.xlsx", "Sheet", 1, 0,
         data::Value(util::DateTime::from_parts(util::Date::from_civil(2021, 1, 1),
                                                util::Time::from_civil(10, 10, 10)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.row) + ":" +
                     std::to_string(c.column));
        const auto engine = excel({{"root_path", (real / "files" / c.file).string()}});
        // The first item supplies the file and table, and only the sheet is replaced. The preview
        // can thus be pointed at a sheet by name, whichever one the navigation lists first.
        core::NavItem item = engine->get_preview_nav().at(0);
        item.insert_or_assign("sheet", c.sheet);
        const core::Rows rows = engine->get_raw_preview(item, 10);
        // Both sizes are asserted before indexing, so a short preview ends the test with a message
        // and does not read past the end.
        ASSERT_GT(rows.size(), c.row);
        ASSERT_GT(rows[c.row].size(), c.column);
        EXPECT_EQ(rows[c.row][c.column], c.value);
    }
}

TEST_F(ExcelEngine, AWorkbookConvertedByLibreOfficeAndAnXlsmLoadCellForCell) {
    // A machine without soffice on its path fails this test; it is not skipped.
    ASSERT_EQ(std::system("command -v soffice > /dev/null 2>&1"), 0) << "no LibreOffice";
    const std::filesystem::path csv = data_files() / "converted.csv";
    std::ofstream(csv) << "id,name,amount\n1,Анна,1.5\n2,Bob,2.25\n";
    // HOME points into the data folder, so LibreOffice keeps its profile there and not in the
    // user's own. The command changes into the folder first, because the input is named without a
    // path and the result is written to the current folder.
    const std::string command = "cd '" + data_files().string() + "' && HOME='" +
                                data_files().string() +
                                "' soffice --headless --infilter=CSV:44,34,76 --convert-to xlsx "
                                "converted.csv > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove(csv);
    workbook("macro.xlsm", {{"M", {{"k"}, {"7"}}}});
    const auto engine = excel();
    // Each workbook has one sheet, so both tables carry just the file's stem. The ids appear as 1
    // and 2, not 1.0 and 2.0, because the column has no null.
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM converted"), "1,\"Анна\",1.5|2,\"Bob\",2.25");
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM macro"), "7");
}

}  // namespace
}  // namespace vexa::sqlengines
