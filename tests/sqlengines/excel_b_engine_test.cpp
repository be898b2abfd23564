// The Excel binary engine on real xlsb workbooks: its class and form, the reading of the sheet
// option, the sheet selection (positions without chart sheets, names, lists, entries twice,
// entries the workbook lacks), table names, the frames' columns and types, and copies cut short
// or with a record length changed, which fail with status 400.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "models/common.hpp"
#include "sqlengines/engine_checks.hpp"
#include "sqlengines/excel_b.hpp"
#include "support/file_engine_env.hpp"
#include "support/workbook_fixtures.hpp"
#include "util/c_handle.hpp"
#include "util/error.hpp"
#include "zip/archive.hpp"

namespace vexa::sqlengines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Writes a copy of the package `source` to `target` in which the entry `part` holds what
// `change` makes of its bytes.
void copy_changed(const fs::path& source, const fs::path& target, const std::string& part,
                  const std::function<void(std::string&)>& change) {
    // Entries are copied in the order of the source's names. If no entry is called `part`,
    // `change` never runs and the result is an unchanged copy, so callers must give the exact path
    // inside the package.
    zip::Archive archive(source);
    int error = 0;
    // Until it is released, the handle discards the unfinished package, which covers the early
    // returns of the assertions below.
    util::CHandle<zip_t*, zip_discard> out(
        zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    // A failed ASSERT leaves only this function; the calling test goes on with whatever is at
    // `target`.
    ASSERT_TRUE(out);
    std::vector<std::string> contents;
    // The reservation is required, not a matter of speed. libzip keeps the pointers given to
    // zip_source_buffer() and reads them only in zip_close(), so a reallocation of `contents`
    // could move short strings and leave those pointers dangling.
    contents.reserve(archive.names().size());
    for (const std::string& name : archive.names()) {
        contents.push_back(archive.read(name, std::size_t{64} << 20));
        // The change has to come before the source is made, because the pointer and the size are
        // taken at that moment.
        if (name == part) change(contents.back());
        zip_source_t* bytes =
            zip_source_buffer(out.get(), contents.back().data(), contents.back().size(), 0);
        ASSERT_GE(zip_file_add(out.get(), name.c_str(), bytes, ZIP_FL_OVERWRITE), 0);
    }
    // zip_close() writes the package, reading the buffers in `contents`, and frees the handle when
    // it succeeds. Releasing first keeps the wrapper from discarding it a second time.
    ASSERT_EQ(zip_close(out.release()), 0);
}

// Tests put workbooks into data_files(), and engine() always points the connection at that folder.
// A test therefore decides what is loaded by what it copies there before opening.
class ExcelBinaryEngine : public test::FileEngineTest {
  protected:
    // A connection on a copy of the fixture `name` (alone in the data folder).
    std::shared_ptr<EngineConnectionExcelBinary> workbook(const std::string& name,
                                                          Json options = Json::object()) {
        fs::copy_file(test::workbook_fixture(name), data_files() / name,
                      fs::copy_options::overwrite_existing);
        return engine(std::move(options));
    }
    std::shared_ptr<EngineConnectionExcelBinary> engine(Json options = Json::object()) {
        // Set last, so it replaces any root_path that a test passes.
        options["root_path"] = data_files().string();
        return std::dynamic_pointer_cast<EngineConnectionExcelBinary>(
            file_engine(excel_binary_engine_class(), options));
    }
    static std::string describe(core::Connection& engine, const std::string& table) {
        // Gives one "name:type" text per column. The table name is put between quotes without
        // escaping, so it must not contain a double quote itself.
        return rows_of(
            engine, "SELECT column_name || ':' || column_type FROM (DESCRIBE \"" + table + "\")");
    }
    static std::vector<std::string> tables(EngineConnectionExcelBinary& engine) {
        std::vector<std::string> names = test::texts(engine.get_tables(false));
        // Sorted so that tests can compare with fixed lists; expected names must be written in
        // sorted order too.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(ExcelBinaryEngineClass, DeclaresItsNameExtensionAndForm) {
    const core::EngineClass engine = excel_binary_engine_class();
    test::expect_engine_class(engine, {.class_name = "EngineConnectionExcelBinary",
                                       .name = "excel_binary",
                                       .display_name = "Excel Binary Files (.xlsb)",
                                       .icon_file = "excel.svg",
                                       .dialect = "duckdb",
                                       .kind = models::ConnectionKind::local,
                                       .extensions = {"xlsb"}});
    const auto form = engine.custom_option_description();
    // The size is asserted first, because the range below starts at the sixth option and would be
    // invalid on a shorter form. Only that last option is compared here.
    ASSERT_EQ(form.size(), 6U);
    test::expect_option_form(
        {form.begin() + 5, form.end()},
        {{"sheet_name",
          "Strings are used for sheet names. Integers are used in zero-indexed sheet positions \n"
          "    (chart sheets do not count as a sheet position). Lists of strings/integers are "
          "used to request multiple \n    sheets. Specify None to get all worksheets..",
          models::OptionValueType::str_, std::string("0")}});
}

TEST_F(ExcelBinaryEngine, TheSheetOptionReadsAsPositionsNamesAndLists) {
    struct Case {
        Json value;
        Json sheet_name;
    };
    // A comma makes a list, and parts that read as integers become positions, even with a blank in
    // front: "0, 2" gives 0 and 2. Names keep their blanks, so "Data, Totals" asks for " Totals",
    // and an empty part stays as an empty name. "None" remains a text.
    const std::vector<Case> cases = {
        {"0", 0},
        {"2", 2},
        {"Data", "Data"},
        {"None", "None"},
        {" 2", 2},
        {3, 3},
        {"Data,Totals", Json::array({"Data", "Totals"})},
        {"0,2", Json::array({0, 2})},
        {"0, 2", Json::array({0, 2})},
        {"Data, Totals", Json::array({"Data", " Totals"})},
        {"Data,", Json::array({"Data", ""})},
        {"a,,b", Json::array({"a", "", "b"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // The comparison is between Json values, so the number 0 and the text "0" count as
        // different.
        EXPECT_EQ(Json(engine({{"sheet_name", c.value}})->get_pandas_params().at("sheet_name")),
                  c.sheet_name);
    }
}

TEST_F(ExcelBinaryEngine, TheFirstSheetLoadsIntoATableNamedLikeTheFile) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    const auto engine = workbook("pyxlsb_test.xlsb");
    EXPECT_THAT(tables(*engine), ElementsAre("pyxlsb_test"));
    // The first row names the columns; columns of mixed kinds hold the texts the cells show.
    EXPECT_EQ(describe(*engine, "pyxlsb_test"),
              R"("A:VARCHAR"|"B:VARCHAR"|"A.1:VARCHAR"|"B.1:VARCHAR"|"Unnamed: 4:VARCHAR"|)"
              R"("Unnamed: 5:VARCHAR"|"Unnamed: 6:DOUBLE"|"Unnamed: 7:DOUBLE")");
    // Column "A" mixes a number, a boolean, an error and a date, so each becomes text: "1",
    // "TRUE", "#DIV/0!", "2017-12-27". "Unnamed: 6" holds only a number and empty cells, so it
    // stays numeric with nulls.
    EXPECT_EQ(rows_of(*engine,
                      "SELECT \"A\", \"B\", \"Unnamed: 4\", \"Unnamed: 6\" FROM "
                      "pyxlsb_test"),
              R"("1","42.1337","1",-1.0|"TRUE","FALSE",null,null|)"
              R"("#DIV/0!","#REF!",null,null|"2017-12-27","18:06:00","18:06:00",null)");
}

TEST_F(ExcelBinaryEngine, ColumnsOfOneKindKeepIt) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    const auto dates = workbook("date_1904.xlsb");
    // The dates of a 1904 workbook; a span of days among dates makes a date-time column.
    EXPECT_EQ(describe(*dates, "date_1904"), R"("2021-01-01:TIMESTAMP"|"15:BIGINT")");
    // The sheet's first row became the column names "2021-01-01" and "15", so only the two rows
    // after it are data.
    EXPECT_EQ(rows_of(*dates, "SELECT \"2021-01-01\"::VARCHAR, \"15\" FROM date_1904"),
              R"("2021-01-02 00:00:00",16|"1904-01-11 15:10:10",17)");
    // Removes the first workbook so that the next engine finds only issues.xlsb in the folder.
    fs::remove(data_files() / "date_1904.xlsb");
    const auto issues = workbook("issues.xlsb", {{"sheet_name", "issue2"}});
    EXPECT_EQ(describe(*issues, "issues"), R"("1:BIGINT"|"a:VARCHAR")");
    EXPECT_EQ(rows_of(*issues, "SELECT * FROM issues"), R"(2,"b"|3,"c")");
}

TEST_F(ExcelBinaryEngine, SheetsAreSelectedByPositionNameOrList) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    fs::copy_file(test::workbook_fixture("issues.xlsb"), data_files() / "issues.xlsb");
    // A single entry gives a table named like the file; a list appends each entry as it was
    // written, so "0,2" gives "issues_0" and "issues_2". An entry repeated in a list gives one
    // table, not two. A sheet without data rows, such as issue5, still gets its table.
    struct Case {
        std::string sheet_name;
        std::vector<std::string> tables;
        std::string query;  // on the first table
        std::string rows;
    };
    // Sheets: datatypes, issue2, Sheet1, issue5, issue6, spc_chrs.
    const std::vector<Case> cases = {
        {"issue5", {"issues"}, "SELECT * FROM issues", ""},
        {"1", {"issues"}, "SELECT count(*) FROM issues", "2"},
        {"issue2,spc_chrs",
         {"issues_issue2", "issues_spc_chrs"},
         "SELECT count(*) FROM issues_spc_chrs",
         "7"},
        {"0,2", {"issues_0", "issues_2"}, "SELECT count(*) FROM issues_0", "5"},
        {"issue2,issue2", {"issues_issue2"}, "SELECT count(*) FROM issues_issue2", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet_name);
        const auto connection = engine({{"sheet_name", c.sheet_name}});
        EXPECT_EQ(tables(*connection), c.tables);
        EXPECT_EQ(rows_of(*connection, c.query), c.rows);
    }
    struct Missing {
        std::string sheet_name;
        std::string message;
    };
    // Positions start at 0, so with six worksheets 5 is the last valid one and "6" is refused. The
    // blank after a comma is part of the name, which is why ' spc_chrs' is not found although
    // spc_chrs exists.
    const std::vector<Missing> missing = {
        {"nope", "Worksheet named 'nope' not found"},
        {"6", "Worksheet index 6 is invalid, 6 worksheets found"},
        {"issue2, spc_chrs", "Worksheet named ' spc_chrs' not found"},
        {"issue2,", "Worksheet named '' not found"},
    };
    for (const Missing& m : missing) {
        SCOPED_TRACE(m.sheet_name);
        try {
            // The error is raised by open(), so building the engine with a wrong sheet is not
            // enough to see it.
            engine({{"sheet_name", m.sheet_name}})->open();
            ADD_FAILURE() << "no error";
        } catch (const util::ValueError& error) {
            EXPECT_EQ(error.what(), m.message);
        }
    }
}

TEST_F(ExcelBinaryEngine, ChartSheetsTakeNoPosition) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    fs::copy_file(test::workbook_fixture("pyxlsb_test_chart_sheet.xlsb"),
                  data_files() / "charts.xlsb");
    // Position 1 lands on a worksheet whose only content is the text "Sheet3 A1". That cell
    // becomes the column name, which leaves a table with one column and no rows.
    EXPECT_EQ(rows_of(*engine({{"sheet_name", "1"}}), "SELECT * FROM charts"), "");
    EXPECT_EQ(describe(*engine({{"sheet_name", "1"}}), "charts"), R"("Sheet3 A1:DOUBLE")");
    // A chart sheet cannot be reached by its name either; it is treated like a missing worksheet.
    EXPECT_THROW(engine({{"sheet_name", "Chart1"}})->open(), util::ValueError);
}

TEST_F(ExcelBinaryEngine, DamagedCopiesFailWithStatus400) {
    VEXA_NEEDS_REAL_WORKBOOKS();
    const fs::path source = test::workbook_fixture("pyxlsb_test.xlsb");
    const std::string whole = [&] {
        std::ifstream in(source, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // `write` puts a damaged workbook at the given path, and `detail` is a part of the message
    // that must come back.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> write;
        std::string detail;
    };
    const std::string sheet = "xl/worksheets/sheet1.bin";
    const std::vector<Case> cases = {
        {"cut short",
         [&](const fs::path& to) {
             // A zip package keeps its directory of entries at the end, so the first half alone
             // cannot be opened as an archive.
             std::ofstream(to, std::ios::binary) << whole.substr(0, whole.size() / 2);
         },
         "zip"},
        {"a cell record shorter than its fields",
         [&](const fs::path& to) {
             copy_changed(source, to, sheet, [](std::string& bytes) {
                 // The first RK cell of column A: type 2, length 12, column 0.
                 const std::size_t at = bytes.find(std::string("\x02\x0c\x00\x00\x00\x00", 6));
                 ASSERT_NE(at, std::string::npos);
                 // The length drops from 12 to 5, while the bytes that follow stay as they were.
                 // The record then covers the four bytes of the column and just one more, too few
                 // for a cell with a value.
                 bytes[at + 1] = '\x05';
             });
         },
         "damaged record of type 2"},
        {"a record longer than the part",
         [&](const fs::path& to) {
             copy_changed(source, to, sheet, [](std::string& bytes) {
                 // The length 6 is given explicitly, because the pattern contains zero bytes and
                 // would otherwise end at the first of them.
                 const std::size_t at = bytes.find(std::string("\x02\x0c\x00\x00\x00\x00", 6));
                 ASSERT_NE(at, std::string::npos);
                 // Record lengths take seven bits from each byte, lowest first, and a set high bit
                 // means that another byte follows. FF FF 7F is thus 127 + 127 * 128 + 127 * 16384
                 // = 2,097,151, far beyond the end of the sheet part.
                 bytes.replace(at + 1, 1, "\xff\xff\x7f");
             });
         },
         "is cut short"},
        {"a sheet part cut short",
         [&](const fs::path& to) {
             // Only the entry is halved and the package around it is rebuilt, so the failure comes
             // from reading the records and not from the archive.
             copy_changed(source, to, sheet,
                          [](std::string& bytes) { bytes.resize(bytes.size() / 2); });
         },
         "is cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, so the folder never holds the copy of an earlier
        // case as well.
        c.write(data_files() / "book.xlsb");
        try {
            engine()->open();
            // Reached only if open() accepts the damaged file; an exception of a type other than
            // HttpError also fails the test.
            ADD_FAILURE() << "no error";
        } catch (const util::HttpError& error) {
            EXPECT_EQ(error.status_code(), 400);
            EXPECT_THAT(error.detail().get<std::string>(), HasSubstr(c.detail));
        }
    }
}

}  // namespace
}  // namespace vexa::sqlengines
