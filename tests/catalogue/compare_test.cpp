// The comparison of two data sets on real files written by the tests: SQLite databases through
// stored connections, CSV files and xlsx workbooks through file links. Columns (deleted,
// inserted, retyped), rows (inserted, deleted, replaced, reordered), cells (missing numbers and
// texts), the budget of differences, workbook formulas, the previews, the refusals, and the
// loads a comparison makes and releases.

#include "catalogue/compare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "catalogue/compare_cells.hpp"
#include "catalogue/connection_settings.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sqlengines/csv.hpp"
#include "sqlengines/duckdb.hpp"
#include "sqlengines/excel.hpp"
#include "sqlengines/file_duckdb.hpp"
#include "sqlengines/sqlite.hpp"
#include "state_database.hpp"
#include "support/file_engine_env.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"
#include "workbook/packages.hpp"

namespace vexa::catalogue::compare {
namespace {

using Json = nlohmann::ordered_json;
using models::CompareOptions;
using models::CompareSource;
using models::DataLink;
using models::FileLink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Flattens one difference into six fields joined by spaces: type, column, row1, row2, value1,
// value2. A field that is not set reads "-", so a changed cell gives "value_changed k 1 1 r1 q1"
// and an inserted row "row_insert - 1 1 - -". Values are not quoted, so a value with spaces in it
// runs into the next one.
std::string text_of(const models::CompareResultItem& item) {
    const auto opt = [](const auto& v) -> std::string {
        if (!v) return "-";
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
            return *v;
        } else {
            // The branch is chosen at compile time because std::to_string takes no std::string; a
            // plain if would not compile for the text fields.
            return std::to_string(*v);
        }
    };
    return std::string(util::enum_text(item.type)) + " " + opt(item.column) + " " + opt(item.row1) +
           " " + opt(item.row2) + " " + opt(item.value1) + " " + opt(item.value2);
}

// Fixture for comparisons over real files. The helpers sqlite, csv and workbook write a source
// below data_files() and the first two return a link to it; compare and status_of run compare_data
// and turn its outcome into texts or a status code; load_keys and loaded look at what a comparison
// left behind in the memory cache.
class CompareTest : public test::FileEngineTest {
  protected:
    // The base set-up runs first, then the engines used by the stored connections ("sqlite",
    // "duckdb") and by the linked CSV and xlsx files are registered.
    void SetUp() override {
        FileEngineTest::SetUp();
        sqlengines::register_csv();
        sqlengines::register_duckdb();
        sqlengines::register_excel();
        sqlengines::register_sqlite();
    }

    //! A stored SQLite connection to the database `file` after `sql` ran on it, and the link to
    //! its `table`.
    DataLink sqlite(const std::string& file, const std::string& sql,
                    const std::string& table = "t") {
        const std::string path = (data_files() / file).string();
        {
            // The writing connection lives in this block alone, so it is gone before a comparison
            // opens the same file.
            auto conn = sqlite::SqliteConnection::open(path);
            std::size_t from = 0;
            // Runs the text up to each semicolon as one statement. What follows the last semicolon
            // is not run, so a script has to end with one, and no text literal in it may contain
            // one.
            for (std::size_t end; (end = sql.find(';', from)) != std::string::npos; from = end + 1)
                conn.run(sql.substr(from, end - from));
            // The rows have to be committed before another connection to the file can read them.
            conn.commit();
        }
        // The key follows from the file name, so refusals can be checked literally: "none.db" is
        // stored as "sqlite-none.db".
        const std::string key = "sqlite-" + file;
        // A second call for the same file runs its SQL but does not store the connection again.
        if (!stored_.contains(key)) {
            store_connection(key, "sqlite", {{"database", path}});
            stored_.insert(key);
        }
        return {key, table};
    }
    // The link carries the path alone: neither a setting key nor a sheet name is set.
    FileLink csv(const std::string& file, const std::string& text) {
        write_file(data_files() / file, text);
        return {.path = (data_files() / file).string()};
    }
    // Returns the differences as texts in the order compare_data reports them, so expectations
    // built on it check the order as well as the content.
    static std::vector<std::string> compare(const CompareSource& id1, const CompareSource& id2,
                                            CompareOptions options = {}) {
        models::CompareResult result;
        // compare_data fills the caller's object and returns a reference to it; comparing
        // addresses shows that it is not a copy.
        EXPECT_EQ(&compare_data(id1, id2, options, result), &result);
        std::vector<std::string> out;
        for (const auto& item : result.items) out.push_back(text_of(item));
        return out;
    }
    // Gives the status code a refused comparison carries, or 200 when nothing is thrown.
    // Exceptions other than the two caught here pass through and fail the test.
    static int status_of(const CompareSource& id1, const CompareSource& id2,
                         std::string* detail = nullptr) {
        models::CompareResult result;
        try {
            (void)compare_data(id1, id2, {}, result);
        } catch (const util::HttpError& error) {
            // The detail of an HttpError is a JSON value, and get throws if it is not a string, so
            // this also checks its type.
            if (detail) *detail = error.detail().get<std::string>();
            return error.status_code();
        } catch (const util::KnownError& error) {
            if (detail) *detail = error.message();
            return error.status_code();
        }
        return 200;
    }

    //! A workbook `file` with one sheet per (name, cells), each cell (row, column, text): a
    //! text "=formula|value" is a formula with its computed value, a text that reads as a
    //! number is a number, anything else a text.
    void workbook(
        const std::string& file,
        const std::vector<std::pair<std::string, std::vector<std::tuple<int, int, std::string>>>>&
            sheets) {
        // libxlsxwriter assembles the file when the workbook is closed; until close_workbook runs
        // below there is nothing to compare.
        lxw_workbook* book = workbook_new((data_files() / file).c_str());
        for (const auto& [name, cells] : sheets) {
            lxw_worksheet* sheet = workbook_add_worksheet(book, name.c_str());
            // Rows and columns count from 0 as in libxlsxwriter, so (1, 1) is the cell B2 and row
            // 0 holds the headers.
            for (const auto& [row, column, text] : cells) {
                char* end = nullptr;
                // strtod leaves end at the first character it could not read: at the terminator
                // for "1", at the 'a' for "1a", which therefore stays a text.
                const double number = std::strtod(text.c_str(), &end);
                if (text.starts_with("=")) {
                    // Splits "=A2*2|2" into the formula "=A2*2" and its result 2. The bar is
                    // required: without it std::stod would be given the text from its "=" on and
                    // throw.
                    const std::size_t bar = text.find('|');
                    // libxlsxwriter does not calculate formulas, so the result is stored beside
                    // the formula; otherwise a reader of the values would find 0.
                    worksheet_write_formula_num(sheet, row, column, text.substr(0, bar).c_str(),
                                                nullptr, std::stod(text.substr(bar + 1)));
                } else if (!text.empty() && *end == '\0') {
                    // An empty text also leaves end at the terminator, hence the check for it; it
                    // is written as a text, not as the number 0.
                    worksheet_write_number(sheet, row, column, number, nullptr);
                } else {
                    worksheet_write_string(sheet, row, column, text.c_str(), nullptr);
                }
            }
        }
        test::close_workbook(book);
    }

    //! The load keys of comparisons that the log names so far.
    std::set<std::string> load_keys() const {
        // A set, because one key may be named on several log lines. The log is read from its
        // start, so keys of earlier comparisons in the same test are included.
        std::set<std::string> out;
        const std::string text = log();
        const std::regex key("compare-load-[0-9]+");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), key);
             it != std::sregex_iterator(); ++it)
            out.insert(it->str());
        return out;
    }
    //! Whether the memory cache holds a load under `key` (of a CSV file connection).
    bool loaded(const std::string& key, const std::string& file) {
        // Asks through a second engine, built with options that load into the cached memory
        // database, and does not load anything itself before asking.
        Json options = {{"root_path", (data_files() / file).string()},
                        {"path_pattern", "*.*"},
                        {"load_to_memory", true},
                        {"cache", true}};
        models::ConnectionParams params = test::connection_params("csv", options);
        // The engine gets the key taken from the log, so is_loaded answers for the load the
        // comparison made under that key.
        util::assign(params, &models::ConnectionParams::connection_key, key);
        const auto engine = std::dynamic_pointer_cast<sqlengines::EngineConnectionDuckDBFile>(
            test::build(sqlengines::csv_engine_class(), params));
        return engine->is_loaded();
    }

    // Keys this test has already stored; sqlite() looks here before storing a connection.
    std::set<std::string> stored_;
};

// The second SQLite row has a NULL in a REAL column. Missing numbers count as different when the
// cells of paired rows are compared, yet equal rows are matched as wholes first, so a table still
// equals itself.
TEST_F(CompareTest, TheSameTableAgainstItselfHasNoDifferences) {
    const DataLink shop = sqlite("shop.db",
                                 "CREATE TABLE t (id INTEGER, name TEXT, price REAL);"
                                 "INSERT INTO t VALUES (1, 'a', 1.5), (2, NULL, NULL);");
    EXPECT_THAT(compare(shop, shop), IsEmpty());
    const FileLink file = csv("a.csv", "id,name\n1,x\n2,y\n");
    EXPECT_THAT(compare(file, file), IsEmpty());
}

// Column a exists in the first table alone, d in the second alone, and c in both with different
// types. Column b has one name and type at both places and gives no item.
TEST_F(CompareTest, ColumnsDeletedRetypedAndInsertedInTheirOrder) {
    const DataLink one = sqlite("one.db",
                                "CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER);"
                                "INSERT INTO t VALUES (1, 2, 3);");
    const DataLink two = sqlite("two.db",
                                "CREATE TABLE t (c REAL, b INTEGER, d TEXT);"
                                "INSERT INTO t VALUES (3.5, 2, 'x');");
    // The values 3 and 3.5 of c give no value_changed: a retyped column is reported once and left
    // out of the row comparison, which here rests on b with 2 on both sides.
    EXPECT_THAT(compare(one, two),
                ElementsAre("col_delete a - - - -", "type_changed c - - int float",
                            "col_insert d - - - -"));
    // Without a common column of one type: column differences only, no row query.
    const DataLink three = sqlite("three.db",
                                  "CREATE TABLE t (z TEXT);"
                                  "INSERT INTO t VALUES ('q');");
    EXPECT_THAT(compare(one, three), ElementsAre("col_delete a - - - -", "col_delete b - - - -",
                                                 "col_delete c - - - -", "col_insert z - - - -"));
}

// Row numbers count from 0 without the header. For inserts and deletes row1 is the position in the
// first source and row2 the one in the second, so both are filled even though the row exists on
// one side.
TEST_F(CompareTest, RowsInsertedDeletedAndReplaced) {
    const std::string base = "k,v\nr0,0\nr1,1\nr2,2\n";
    struct Case {
        const char* name;
        std::string other;
        std::vector<std::string> items;
    };
    // In the last case r0 and r1 keep their relative order and match. r2 is then inserted before
    // them at 0 and 0, and deleted at position 2 of the first source, which lies at 3, the end, in
    // the second.
    const std::vector<Case> cases = {
        {"an inserted row", "k,v\nr0,0\nx,9\nr1,1\nr2,2\n", {"row_insert - 1 1 - -"}},
        {"a deleted row", "k,v\nr0,0\nr2,2\n", {"row_delete - 1 1 - -"}},
        {"two cells of one row",
         "k,v\nr0,0\nq1,5\nr2,2\n",
         {"value_changed k 1 1 r1 q1", "value_changed v 1 1 1 5"}},
        {"two rows against three: pairs, then an insert",
         "k,v\nr0,0\nx,1\ny,1\nz,7\n",
         {"value_changed k 1 1 r1 x", "value_changed k 2 2 r2 y", "value_changed v 2 2 2 1",
          "row_insert - 3 3 - -"}},
        {"the same rows in another order",
         "k,v\nr2,2\nr0,0\nr1,1\n",
         {"row_insert - 0 0 - -", "row_delete - 2 3 - -"}},
    };
    const FileLink one = csv("base.csv", base);
    // Each case is written to a file of its own and compared with the one base file; the name of
    // the case appears when it fails.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const FileLink other = csv("other" + std::to_string(k) + ".csv", cases[k].other);
        EXPECT_EQ(compare(one, other), cases[k].items) << cases[k].name;
    }
}

// The inserts come one item per row, not as a range. row1 stays 0, the one position an empty
// source has, while row2 counts 0, 1, 2.
TEST_F(CompareTest, AnEmptySourceAgainstThreeRows) {
    const FileLink none = csv("none.csv", "k,v\n");
    const FileLink three = csv("three.csv", "k,v\na,b\nc,d\ne,f\n");
    EXPECT_THAT(compare(none, three), ElementsAre("row_insert - 0 0 - -", "row_insert - 0 1 - -",
                                                  "row_insert - 0 2 - -"));
}

// The keys b and c differ, so the second rows are not matched as wholes and are compared cell by
// cell. Both n cells are NULL and are reported as "nan nan"; both s cells are NULL too and give no
// item.
TEST_F(CompareTest, MissingNumbersNeverEqualMissingTextsDo) {
    const DataLink one = sqlite("n1.db",
                                "CREATE TABLE t (k TEXT, n REAL, s TEXT);"
                                "INSERT INTO t VALUES ('a', 1.5, 'x'), ('b', NULL, NULL);");
    const DataLink two = sqlite("n2.db",
                                "CREATE TABLE t (k TEXT, n REAL, s TEXT);"
                                "INSERT INTO t VALUES ('a', 1.5, 'x'), ('c', NULL, NULL);");
    EXPECT_THAT(compare(one, two),
                ElementsAre("value_changed k 1 1 b c", "value_changed n 1 1 nan nan"));
}

TEST_F(CompareTest, TheBudgetCutsTheRowDifferences) {
    // The recursive query counts i from 0 to 2499, which makes 2500 rows. It must stay free of
    // semicolons, since sqlite() splits its script at them.
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) ";
    const DataLink one = sqlite("b1.db",
                                "CREATE TABLE t (i INTEGER, a TEXT, b TEXT);"
                                "INSERT INTO t " +
                                    rows + "SELECT i, 'a' || i, 'b' || i FROM n;");
    const DataLink two = sqlite("b2.db",
                                "CREATE TABLE t (i INTEGER, a TEXT, b TEXT);"
                                "INSERT INTO t " +
                                    rows + "SELECT i, 'x' || i, 'y' || i FROM n;");
    // 2500 rows with two changed cells each: the first 1000 of the 5000 differences.
    const std::vector<std::string> items = compare(one, two);
    ASSERT_EQ(items.size(), 1000u);
    EXPECT_EQ(items.front(), "value_changed a 0 0 a0 x0");
    // Each row gives two items, a and then b, while i is equal. The 1000 items therefore cover 500
    // rows, 0 to 499, and the last one is column b of row 499.
    EXPECT_EQ(items.back(), "value_changed b 499 499 b499 y499");
    // Column differences use up a budget of 2: all of them, then one row item.
    const DataLink three = sqlite("b3.db",
                                  "CREATE TABLE t (i INTEGER, c TEXT, d TEXT, e TEXT);"
                                  "INSERT INTO t VALUES (7, 'c', 'd', 'e');");
    EXPECT_THAT(
        compare(one, three, {.result_limit = 2}),
        ElementsAre("col_delete a - - - -", "col_delete b - - - -", "col_insert c - - - -",
                    "col_insert d - - - -", "col_insert e - - - -", "row_delete - 0 0 - -"));
}

TEST_F(CompareTest, WorkbookFormulasAddedChangedAndRemoved) {
    // The same values in both; only the formulas behind them differ.
    workbook("w1.xlsx", {{"S",
                          {{0, 0, "n"},
                           {0, 1, "m"},
                           {1, 0, "1"},
                           {1, 1, "=A2*2|2"},
                           {2, 0, "1"},
                           {2, 1, "=A2+1|2"}}}});
    // Against w1, B2 has another formula, A3 has become a formula and B3 a plain number. The
    // stored results are the same, so no value_changed is expected.
    workbook("w2.xlsx", {{"S",
                          {{0, 0, "n"},
                           {0, 1, "m"},
                           {1, 0, "1"},
                           {1, 1, "=A2+A2|2"},
                           {2, 0, "=A2|1"},
                           {2, 1, "2"}}}});
    const FileLink one{.path = (data_files() / "w1.xlsx").string()};
    const FileLink two{.path = (data_files() / "w2.xlsx").string()};
    // The column field holds the cell's address, and formulas are written without their "=". An
    // added formula stands in the first value field just as a removed one does. Changed formulas
    // come first here, then the removed and the added one.
    const std::vector<std::string> formulas = {"formula_changed B2 - - A2*2 A2+A2",
                                               "formula_removed B3 - - A2+1 -",
                                               "formula_added A3 - - A2 -"};
    EXPECT_EQ(compare(one, two), formulas);
    // Formulas are never cut by the budget.
    EXPECT_EQ(compare(one, two, {.result_limit = 0}), formulas);
    // A workbook against a CSV file: no formula comparison.
    const FileLink plain = csv("x.csv", "n,m\n1,2\n1,2\n");
    EXPECT_THAT(compare(one, plain), IsEmpty());
}

TEST_F(CompareTest, TwoSheetsOfOneWorkbookAgainstEachOther) {
    // The sheets differ in two places: B2 is a formula with the result 2 in First and the number 2
    // in Second, and the last key is b in one and c in the other.
    workbook("two.xlsx",
             {{"First",
               {{0, 0, "k"}, {0, 1, "f"}, {1, 0, "a"}, {1, 1, "=1+1|2"}, {2, 0, "b"}, {2, 1, "2"}}},
              {"Second",
               {{0, 0, "k"}, {0, 1, "f"}, {1, 0, "a"}, {1, 1, "2"}, {2, 0, "c"}, {2, 1, "2"}}}});
    const std::string path = (data_files() / "two.xlsx").string();
    const FileLink first{.path = path, .sheet_name = "First"};
    const FileLink second{.path = path, .sheet_name = "Second"};
    // Row items come before formula items. The row number 1 counts data rows from 0, while the
    // address B2 counts sheet rows from 1 with the header, so B2 belongs to data row 0.
    EXPECT_THAT(compare(first, second),
                ElementsAre("value_changed k 1 1 b c", "formula_removed B2 - - 1+1 -"));
    // With the sources swapped the two values change places and the removed formula becomes an
    // added one.
    EXPECT_THAT(compare(second, first),
                ElementsAre("value_changed k 1 1 c b", "formula_added B2 - - 1+1 -"));
}

TEST_F(CompareTest, TheSheetOfTheLinkWinsOverTheStoredSetting) {
    // The values are "1a" and "1b" so that workbook() writes them as texts and each one names its
    // sheet.
    workbook("s.xlsx", {{"A", {{0, 0, "k"}, {1, 0, "1a"}}}, {"B", {{0, 0, "k"}, {1, 0, "1b"}}}});
    models::NewConnectionSettings sheet_a;
    sheet_a.name = "sheet A";
    sheet_a.engine = "excel";
    sheet_a.custom_options = {{"sheet_name", "A"}};
    const std::string setting = connection_settings::settings_new(sheet_a);
    const std::string path = (data_files() / "s.xlsx").string();
    // This link names no sheet, so the sheet A of the stored setting applies; the next link has
    // the same setting and a sheet name of its own.
    const FileLink by_setting{.path = path, .setting_key = setting};
    const FileLink sheet_b{.path = path, .setting_key = setting, .sheet_name = "B"};
    // Reading 1b on the second side shows that the link's sheet B was used although the setting
    // says A.
    EXPECT_THAT(compare(by_setting, sheet_b), ElementsAre("value_changed k 0 0 1a 1b"));
    // A setting that does not exist loads with the defaults: the first sheet.
    const FileLink unknown{.path = path, .setting_key = "no such setting"};
    // Sheet A comes first in the workbook, so the default and the setting lead to the same data.
    EXPECT_THAT(compare(unknown, by_setting), IsEmpty());
    // A setting whose parameters are no JSON ends the comparison as an unexpected error.
    state_db()->exec("UPDATE connection_settings SET params = 'not json' WHERE setting_key = :k",
                     {{"k", setting}});
    models::CompareResult result;
    // The parse error reaches the caller unchanged. status_of would not catch it, so compare_data
    // is called directly.
    EXPECT_THROW((void)compare_data(by_setting, sheet_b, {}, result), nlohmann::json::parse_error);
}

TEST_F(CompareTest, ADuckdbTableAgainstItsCsvCopy) {
    const std::string db = (data_files() / "t.duckdb").string();
    const std::string copy = (data_files() / "t.csv").string();
    {
        // The block ends the writing connection before the stored connection opens the database
        // file.
        duck::Connection duck(duck::open_database(db));
        // Fifty rows with ids 0 to 49. Dividing by 7 gives amounts with long fractions, which must
        // still be equal after being written to CSV and read back.
        duck.execute(
            "CREATE TABLE t AS SELECT i::BIGINT AS id, i * 1.5 / 7 AS amount, 'name_' || i AS "
            "name, TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND AS ts, i % 2 = 0 AS flag "
            "FROM range(50) r(i)");
        // The copy differs from the table in one cell, the name in row 7, which is x instead of
        // name_7.
        duck.execute(
            "COPY (SELECT id, amount, CASE WHEN id = 7 THEN 'x' ELSE name END AS name, "
            "ts, flag FROM t ORDER BY id) TO '" +
            copy + "' (HEADER)");
    }
    store_connection("duck", "duckdb", {{"database", db}});
    // The CSV file's date-times load as texts, which both name "str": compared, never equal to
    // the table's date-times.
    const std::vector<std::string> items = compare(DataLink{"duck", "t"}, FileLink{.path = copy});
    // The 51 items are one ts difference for each of the 50 rows plus the changed name.
    ASSERT_EQ(items.size(), 51u);
    // Both sides print alike although they are unequal, because one is a date-time and the other a
    // text.
    EXPECT_EQ(items[0], "value_changed ts 0 0 2024-01-01 00:00:00 2024-01-01 00:00:00");
    // Rows 0 to 6 give one item each, at indexes 0 to 6. In row 7 the column name comes before ts,
    // so its item is at index 7.
    EXPECT_EQ(items[7], "value_changed name 7 7 name_7 x");
    // Without ts in the table the column exists in the CSV file alone and becomes an inserted
    // column. The other columns now match whole rows, and the changed name is the one cell left.
    duck::Connection(duck::open_database(db)).execute("ALTER TABLE t DROP COLUMN ts");
    EXPECT_THAT(compare(DataLink{"duck", "t"}, FileLink{.path = copy}),
                ElementsAre("col_insert ts - - - -", "value_changed name 7 7 name_7 x"));
}

TEST_F(CompareTest, PreviewsShowEveryColumnOfBothTables) {
    const FileLink one = csv("p1.csv", "a,b\n1,x\n2,y\n3,z\n");
    const FileLink two = csv("p2.csv", "a,c\n1,u\n");
    models::CompareResult result;
    (void)compare_data(one, two, {.include_preview = true, .preview_size = 2}, result);
    // Column b has no counterpart in the second file but is still part of the preview; the
    // previews are not reduced to the common columns.
    EXPECT_EQ(util::to_json(result.meta1).dump(),
              R"([{"column_name":"a","data_type":"int"},{"column_name":"b","data_type":"str"}])");
    // The preview size of 2 cuts the three rows of the first file to two; the second file has a
    // single row and shows it.
    EXPECT_EQ(Json(result.data1).dump(), R"([[1,"x"],[2,"y"]])");
    EXPECT_EQ(Json(result.data2).dump(), R"([[1,"u"]])");
    // With default options the preview fields stay empty, which is why a fresh result is used
    // here.
    models::CompareResult plain;
    (void)compare_data(one, two, {}, plain);
    EXPECT_TRUE(plain.meta1.empty() && plain.data1.empty() && plain.meta2.empty() &&
                plain.data2.empty());
}

TEST_F(CompareTest, RefusalsNameTheSourceAndTheCause) {
    const DataLink shop = sqlite("r.db", "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1);");
    // Creating and dropping a table leaves a valid database file without tables, a different case
    // from a missing table beside existing ones, tested further down.
    const DataLink empty_db = sqlite("none.db", "CREATE TABLE x (a INTEGER); DROP TABLE x;", "t");
    std::string detail;
    EXPECT_EQ(status_of(shop, empty_db, &detail), 404);
    // The message names the connection key and the table of the link that had no data.
    EXPECT_EQ(detail, "No data found in connection_key='sqlite-none.db' table_name='t'");
    EXPECT_EQ(status_of(DataLink{"nobody", "t"}, shop, &detail), 404);
    EXPECT_EQ(detail, "Connection not found");
    EXPECT_EQ(status_of(FileLink{.path = (data_files() / "gone.csv").string()}, shop, &detail),
              404);
    EXPECT_EQ(detail, "File not found");
    const FileLink odd = csv("notes.unknownext", "x\n");
    // The file exists, so the refusal concerns its extension alone and is a 400, not the 404 given
    // for the missing file.
    EXPECT_EQ(status_of(odd, shop, &detail), 400);
    EXPECT_EQ(detail, "Unknown extension: unknownext");
    // A table that is not there: the metadata run fails.
    EXPECT_EQ(status_of(shop, DataLink{shop.connection_key, "missing"}, &detail), 404);
    // The number in the message is the position of the link in the call, here the second; the next
    // check has the failing link first.
    EXPECT_THAT(detail, ::testing::StartsWith("Error loading source 2 metadata: "));
    // A name from the request stays one identifier.
    EXPECT_EQ(status_of(DataLink{shop.connection_key, "t\" UNION SELECT 1 --"}, shop, &detail),
              404);
    EXPECT_THAT(detail, ::testing::StartsWith("Error loading source 1 metadata: "));
}

// Follows the cached loads through three outcomes: a comparison that succeeds, one that fails
// halfway, and one that needs two loads at once.
TEST_F(CompareTest, EachFileGetsALoadOfItsOwnReleasedWhateverTheOutcome) {
    const FileLink file = csv("own.csv", "k\na\n");
    const DataLink shop = sqlite("own.db", "CREATE TABLE t (k TEXT); INSERT INTO t VALUES ('a');");
    EXPECT_THAT(compare(file, shop), IsEmpty());
    std::set<std::string> keys = load_keys();
    // One key, because only the CSV side is loaded from a file link; the SQLite side is a stored
    // connection.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_FALSE(loaded(*keys.begin(), "own.csv"));
    // Failing at source 2's metadata, after source 1's file was loaded.
    EXPECT_EQ(status_of(file, DataLink{shop.connection_key, "missing"}), 404);
    for (const std::string& key : load_keys()) EXPECT_FALSE(loaded(key, "own.csv")) << key;
    // Two files at once get two keys; the keys given back are lent again.
    EXPECT_THAT(compare(file, file), IsEmpty());
    keys = load_keys();
    // Three comparisons needed four loads in total, but the log names two keys: the single load of
    // the first two runs and one of the last pair share a key.
    EXPECT_EQ(keys.size(), 2u);
    for (const std::string& key : keys) EXPECT_FALSE(loaded(key, "own.csv")) << key;
}

// Both comparisons load the same file at the same time. Each has a different partner and so a
// different expected answer, which makes a mix-up of their loads visible.
TEST_F(CompareTest, TwoComparisonsOfOneFileAtOnce) {
    const FileLink shared = csv("shared.csv", "k\na\nb\nc\n");
    const FileLink left = csv("left.csv", "k\na\nx\nc\n");
    const FileLink right = csv("right.csv", "k\na\nb\n");
    for (int round = 0; round < 5; ++round) {
        // std::launch::async gives each comparison its own thread; a deferred call would run
        // inside get(), one after the other.
        auto first = std::async(std::launch::async, [&] { return compare(shared, left); });
        auto second = std::async(std::launch::async, [&] { return compare(shared, right); });
        EXPECT_THAT(first.get(), ElementsAre("value_changed k 1 1 b x"));
        EXPECT_THAT(second.get(), ElementsAre("row_delete - 2 2 - -"));
    }
}

// Cells of paired rows, as loaded.
TEST(CompareCells, EqualityAndTextOfCells) {
    using data::Value;
    // One pair of cells, the kind of column they are compared as, and whether they count as equal.
    struct Case {
        Value x;
        Value y;
        CellKind kind;
        bool equal;
    };
    // Numbers are compared by value across integer, float and decimal: Decimal{150, 2} is 1.50 and
    // equals 1.5. NaN and missing values are unequal to themselves as numbers, and missing
    // date-times are too. A missing text equals another missing text but not the text "None",
    // although both print as None.
    const Case cases[] = {
        {Value(std::int64_t{1}), Value(1.0), CellKind::number, true},
        {Value(1.0), Value(std::int64_t{1}), CellKind::number, true},
        {Value(std::int64_t{1}), Value(1.5), CellKind::number, false},
        {Value(data::Decimal{150, 2}), Value(1.5), CellKind::number, true},
        {Value(data::Decimal{100, 2}), Value(std::int64_t{1}), CellKind::number, true},
        {Value(std::nan("")), Value(std::nan("")), CellKind::number, false},
        {Value(), Value(), CellKind::number, false},
        {Value(), Value(), CellKind::text, true},
        {Value(), Value("None"), CellKind::text, false},
        {Value("a"), Value("a "), CellKind::text, false},
        {Value("A"), Value("a"), CellKind::text, false},
        {Value(data::Timestamp{{1000, std::nullopt}, 0}),
         Value(data::Timestamp{{1000, std::nullopt}, 0}), CellKind::datetime, true},
        {Value(data::Timestamp{{1000, std::nullopt}, 0}),
         Value(data::Timestamp{{1000, std::nullopt}, 1}), CellKind::datetime, false},
        {Value(), Value(), CellKind::datetime, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cells_equal(c.x, c.y, c.kind), c.equal)
            << cell_text(c.x, c.kind) << " / " << cell_text(c.y, c.kind);
    }
    // The kind decides how a missing value prints: "nan" in a number column, "None" in a text
    // column.
    EXPECT_EQ(cell_text(Value(), CellKind::number), "nan");
    EXPECT_EQ(cell_text(Value(), CellKind::text), "None");
    EXPECT_EQ(cell_text(Value(std::nan("")), CellKind::number), "nan");
    EXPECT_EQ(cell_text(Value(1.0), CellKind::number), "1.0");
    EXPECT_EQ(cell_text(Value(true), CellKind::other), "True");
    // The count is in microseconds: 1'000'000 prints as one second after the epoch.
    EXPECT_EQ(cell_text(Value(data::Timestamp{{1'000'000, std::nullopt}, 0}), CellKind::datetime),
              "1970-01-01 00:00:01");
}

// Row hashes: equal rows with nulls in the same places agree, whatever batch they are in;
// numbers by value; different cells differ.
TEST(CompareCells, RowHashesFollowTheTypedCells) {
    // Builds a batch with an int64 column a and a string column b, in which std::nullopt stands
    // for a null. Both lists need the same length, one entry per row.
    const auto batch = [](std::vector<std::optional<std::int64_t>> ints,
                          std::vector<std::optional<std::string>> texts) {
        data::Column a(data::make_type(data::TypeId::int64));
        data::Column b(data::make_type(data::TypeId::string));
        for (const auto& v : ints) v ? a.append(*v) : a.append_null();
        for (const auto& v : texts) v ? b.append_text(*v) : b.append_null();
        std::vector<data::Column> columns;
        columns.push_back(std::move(a));
        columns.push_back(std::move(b));
        return data::Batch::make({"a", "b"}, std::move(columns));
    };
    std::vector<data::Batch> one;
    one.push_back(batch({1, std::nullopt, 3}, {"x", std::nullopt, "x"}));
    // The second side splits its rows into batches of one and three, so its rows 1 to 3 lie in the
    // second batch while the first side has its rows in one.
    std::vector<data::Batch> two;
    two.push_back(batch({1}, {"x"}));
    two.push_back(batch({std::nullopt, 3, 1}, {std::nullopt, "y", std::nullopt}));
    const SideRows rows1(std::move(one));
    const SideRows rows2(std::move(two));
    // The second side's rows in order are (1, x), (null, null), (3, y) and (1, null); the indexes
    // below run across both batches.
    const auto h1 = rows1.hashes();
    const auto h2 = rows2.hashes();
    ASSERT_EQ(h2.size(), 4u);
    EXPECT_EQ(h1[0], h2[0]);
    EXPECT_EQ(h1[1], h2[1]);  // nulls in the same places
    EXPECT_NE(h1[2], h2[2]);  // 'x' against 'y'
    EXPECT_NE(h1[0], h2[3]);  // 'x' against a null
    // Row 2 of the whole side is the second row of the second batch, so the lookup has to cross
    // the batch boundary; column 1 is b.
    EXPECT_EQ(rows2.cell(2, 1), data::Value("y"));
    EXPECT_EQ(rows2.kind(0), CellKind::number);
    // The same numbers as floats hash alike.
    data::Column f(data::make_type(data::TypeId::float64));
    f.append(1.0);
    data::Column i(data::make_type(data::TypeId::int64));
    i.append(std::int64_t{1});
    std::vector<data::Column> fc;
    fc.push_back(std::move(f));
    std::vector<data::Column> ic;
    ic.push_back(std::move(i));
    std::vector<data::Batch> fb;
    fb.push_back(data::Batch::make({"n"}, std::move(fc)));
    std::vector<data::Batch> ib;
    ib.push_back(data::Batch::make({"n"}, std::move(ic)));
    // Hashes must agree wherever cells_equal calls numbers equal, as for 1 and 1.0; otherwise
    // equal rows would not be matched.
    EXPECT_EQ(SideRows(std::move(fb)).hashes(), SideRows(std::move(ib)).hashes());
}

}  // namespace
}  // namespace vexa::catalogue::compare
