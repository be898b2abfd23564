// The HTML engine on pages written by the tests: its class and form, table names and header
// rules, spans, nested tables, the match pattern (one table chosen, a pattern that backtracks
// without end, one that does not compile), a table DuckDB cannot take, and pages without tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "models/common.hpp"
#include "sqlengines/engine_checks.hpp"
#include "sqlengines/html.hpp"
#include "sqlengines/html_reader.hpp"
#include "support/file_engine_env.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Three tables: a head of its own, a leading row of th cells, no header at all.
constexpr const char* k_sales = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Sales</title></head><body>
<h1>Продажи</h1>
<table>
  <thead><tr><th>Город</th><th>Сумма</th><th>Доля</th><th>План</th></tr></thead>
  <tbody>
    <tr><td>Москва</td><td>1,234</td><td>0.5</td><td>True</td></tr>
    <tr><td>Тверь</td><td>7</td><td>N/A</td><td>false</td></tr>
  </tbody>
</table>
<table>
  <tr><th>id</th><th>note</th><th>id</th></tr>
  <tr><td>1</td><td>first<br>line</td><td>10</td></tr>
  <tr><td>2</td><td>   many    blanks  </td><td></td></tr>
  <tr style="display: none"><td>3</td><td>hidden</td><td>30</td></tr>
</table>
<table>
  <tr><td>x</td><td>1.5</td></tr>
  <tr><td>y</td></tr>
</table>
</body></html>
)";

// Each test writes its pages into the data directory and then builds an engine over it. Tables are
// named after the page and a number, so sales.html gives sales_1, sales_2 and so on.
class HtmlEngine : public test::FileEngineTest {
  protected:
    // Binary mode keeps the line ends exactly as the test wrote them. The stream is a temporary,
    // so the file is complete and closed before an engine reads it; an existing page is
    // overwritten.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(data_files() / name, std::ios::binary) << text;
    }
    // Reads the whole data directory unless the test names a directory of its own.
    std::shared_ptr<EngineConnectionHTML> html(Json options = Json::object()) {
        if (!options.contains("root_path")) options["root_path"] = data_files().string();
        return std::dynamic_pointer_cast<EngineConnectionHTML>(
            file_engine(html_engine_class(), options));
    }
    // DESCRIBE is used as a subquery so that each column comes back as one text of the form
    // name:type. The table name is quoted, but a quote inside it is not escaped.
    static std::string describe(core::Connection& engine, const std::string& table) {
        return rows_of(
            engine, "SELECT column_name || ':' || column_type FROM (DESCRIBE \"" + table + "\")");
    }
    // Sorted, so the tests do not depend on the order in which the engine lists its tables.
    static std::vector<std::string> tables(EngineConnectionHTML& engine) {
        std::vector<std::string> names = test::texts(engine.get_tables(false));
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(HtmlEngineClass, DeclaresItsNameExtensionsAndForm) {
    const core::EngineClass engine = html_engine_class();
    test::expect_engine_class(engine, {.class_name = "EngineConnectionHTML",
                                       .name = "html",
                                       .display_name = "HTML Tables",
                                       .icon_file = "html.svg",
                                       .dialect = "duckdb",
                                       .kind = models::ConnectionKind::local,
                                       .extensions = {"html", "htm"}});
    const auto form = engine.custom_option_description();
    // Has to be an ASSERT: with fewer than five options, begin() + 5 below would step past the
    // end. Only the last option, the match pattern, is compared in this test.
    ASSERT_EQ(form.size(), 6U);
    test::expect_option_form(
        {form.begin() + 5, form.end()},
        {{"match",
          "The set of tables containing text matching this regex or string will be returned.",
          models::OptionValueType::str_, std::string(".+")}});
}

TEST_F(HtmlEngine, EveryTableOfAPageIsNumberedAndTyped) {
    write("sales.html", k_sales);
    const auto engine = html();
    // The pattern is handed on even when no option was given; ".+" fits any table that has some
    // text.
    EXPECT_EQ(engine->get_pandas_params(), (util::JsonObject{{"match", ".+"}}));
    EXPECT_THAT(tables(*engine), ElementsAre("sales_1", "sales_2", "sales_3"));

    EXPECT_EQ(describe(*engine, "sales_1"),
              R"("Город:VARCHAR"|"Сумма:BIGINT"|"Доля:DOUBLE"|"План:BOOLEAN")");
    // The comma is dropped from "1,234", N/A is read as null, and both True and false are taken as
    // booleans in spite of their different case.
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM sales_1"),
              R"("Москва",1234,0.5,true|"Тверь",7,null,false)");

    // Leading th cells make the header; a repeated name gets ".1"; a line break and runs of
    // blanks become one blank; the hidden row is left out; an empty cell is null.
    EXPECT_EQ(describe(*engine, "sales_2"), R"("id:BIGINT"|"note:VARCHAR"|"id.1:DOUBLE")");
    // The second id column holds 10 and an empty cell. A null among whole numbers makes the column
    // DOUBLE, so 10 comes back as 10.0, while the first id column has no gap and stays BIGINT.
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM sales_2"),
              R"(1,"first line",10.0|2,"many blanks",null)");

    // Without header rows the columns are numbered; a short row is filled with nulls.
    EXPECT_EQ(describe(*engine, "sales_3"), R"("0:VARCHAR"|"1:DOUBLE")");
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM sales_3"), R"("x",1.5|"y",null)");
}

TEST_F(HtmlEngine, CommasSeparateThousandsAsTheDataFrameReaderHasThem) {
    // Each case is one column: a body text that is a sign, digits with a digit before each
    // comma, a fraction and an exponent loses its commas, whatever else its column holds; the
    // header keeps its own.
    struct Case {
        // Holds exactly two texts, one for each body row; the loop that builds the page reads both
        // by index.
        std::vector<const char*> texts;
        const char* type;
        const char* values;
    };
    // In "1,5e3" the comma goes and 15e3 is 15000. "1,234" beside "abc" loses its comma even
    // though the column stays text. ",5" and "1,,2" keep theirs because a comma lacks a digit
    // before it, "1,2.3,4" because one stands in the fraction, and "1, 2" because of the blank.
    const Case cases[] = {
        {{"1,234", "7"}, "BIGINT", "1234|7"},
        {{"1,23,456", "-12,345"}, "BIGINT", "123456|-12345"},
        {{"12,", "3"}, "BIGINT", "12|3"},
        {{"1,234.5", "+2,000"}, "DOUBLE", "1234.5|2000.0"},
        {{"1,5e3", "2"}, "DOUBLE", "15000.0|2.0"},
        {{"1,234", "N/A"}, "DOUBLE", "1234.0|null"},
        {{"1,234", "abc"}, "VARCHAR", R"("1234"|"abc")"},
        {{",5", "1,,2"}, "VARCHAR", R"(",5"|"1,,2")"},
        {{"1,2.3,4", "1, 2"}, "VARCHAR", R"("1,2.3,4"|"1, 2")"},
    };
    // All cases become columns of a single table, so the test also shows that one column's texts
    // do not affect the type of its neighbours.
    std::string page = "<table><tr>";
    for (std::size_t c = 0; c < std::size(cases); ++c)
        page += "<th>h," + std::to_string(c) + "</th>";
    page += "</tr>";
    for (std::size_t r = 0; r < 2; ++r) {
        page += "<tr>";
        for (const Case& c : cases) page += std::string("<td>") + c.texts[r] + "</td>";
        page += "</tr>";
    }
    write("n.html", page + "</table>");
    const auto engine = html();
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].texts[0]);
        const std::string column = "\"h," + std::to_string(c) + "\"";
        EXPECT_EQ(rows_of(*engine, "SELECT typeof(" + column + ") FROM n_1 LIMIT 1"),
                  "\"" + std::string(cases[c].type) + "\"");
        // There is no ORDER BY, so the comparison relies on the rows coming back in the order of
        // the page.
        EXPECT_EQ(rows_of(*engine, "SELECT " + column + " FROM n_1"), cases[c].values);
    }
}

TEST_F(HtmlEngine, SpansRepeatTheirTextOverTheirColumnsAndRows) {
    write("spans.htm", R"(<table>
<thead><tr><th colspan="2">name</th><th rowspan="2">total</th></tr>
<tr><th>first</th><th>last</th></tr></thead>
<tr><td rowspan="3">A</td><td>b</td><td>1</td></tr>
<tr><td colspan="2">c</td></tr>
<tr><td>d</td><td colspan="bad">2</td></tr>
</table>)");
    const auto engine = html();
    // Two header rows name the columns by tuples of their texts.
    EXPECT_EQ(describe(*engine, "spans_1"),
              R"("('name', 'first'):VARCHAR"|"('name', 'last'):VARCHAR"|)"
              R"("('total', 'total'):VARCHAR")");
    // "A" reaches down over all three rows and "c" fills the second and third columns of its row;
    // the colspan "bad" counts as one. The last column thus holds 1, c and 2, which is why it is
    // text.
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM spans_1"), R"("A","b","1"|"A","c","c"|"A","d","2")");
}

TEST_F(HtmlEngine, ANestedTableIsATableOfItsOwn) {
    write("nested.html", R"(<table>
<tr><th>key</th><th>detail</th></tr>
<tr><td>k1</td><td><table><tr><th>inner</th></tr><tr><td>deep</td></tr></table></td></tr>
</table>)");
    const auto engine = html();
    EXPECT_THAT(tables(*engine), ElementsAre("nested_1", "nested_2"));
    // The outer cell takes in all the text of the table inside it, joined without a blank. The
    // outer table is numbered first because it starts first in the page.
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM nested_1"), R"("k1","innerdeep")");
    EXPECT_EQ(rows_of(*engine, "SELECT * FROM nested_2"), R"("deep")");
}

TEST_F(HtmlEngine, TheMatchPatternChoosesTablesByTheirText) {
    write("sales.html", k_sales);
    // Only the second table holds "many"; it is numbered 1 among the matched tables.
    const auto engine = html({{"match", "man[y]"}});
    EXPECT_THAT(tables(*engine), ElementsAre("sales_1"));
    // The pattern chooses whole tables, not rows: "first line" does not match it but is still
    // returned.
    EXPECT_EQ(rows_of(*engine, "SELECT note FROM sales_1 ORDER BY id"),
              R"("first line"|"many blanks")");
    // Words in any script.
    EXPECT_THAT(tables(*html({{"match", "^Тве\\w+$"}})), ElementsAre("sales_1"));

    struct Case {
        std::string name;
        Json match;
        std::string text;
    };
    // The last case passes a JSON number, which must be refused and not turned into the pattern
    // "5".
    const std::vector<Case> refused = {
        {"a pattern that backtracks without end", "(x+x+)+$", "takes too long"},
        {"a pattern that does not compile", "(unclosed", "Invalid match pattern"},
        {"a pattern that is no text", 5, "must be a text"},
    };
    // A directory of its own keeps sales.html out of the load, so the patterns meet only the page
    // written for them.
    const std::filesystem::path alone = data_files() / "alone";
    std::filesystem::create_directories(alone);
    // The 40 x can be split between the two x+ in a huge number of ways, and the "!" makes each of
    // them fail at the end. The matcher has to stop by its own limit, or the test would
    // practically never end.
    std::ofstream(alone / "long.html")
        << "<table><tr><td>" + std::string(40, 'x') + "!</td></tr></table>";
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            // Opening the engine is what loads the pages and applies the pattern, so the error is
            // expected by this point and not at a later query.
            html({{"root_path", alone.string()}, {"match", c.match}})->open();
            FAIL() << "no error";
        } catch (const util::KnownError& error) {
            EXPECT_EQ(error.status_code(), 400);
            EXPECT_THAT(error.message(), HasSubstr(c.text));
        }
    }
}

TEST_F(HtmlEngine, ATableDuckdbCannotTakeIsLeftOutAndItsNumberStaysUsed) {
    write("sales.html", R"(<table><tr><th>a</th></tr><tr><td>1</td></tr></table>
<table><caption>no cells at all</caption></table>
<table><tr><th>b</th></tr><tr><td>2</td></tr></table>)");
    const auto engine = html();
    // The caption gives the second table text that ".+" matches, so it takes number 2, but without
    // cells it has no columns to load. A table that the pattern rejects, by contrast, uses up no
    // number.
    EXPECT_THAT(tables(*engine), ElementsAre("sales_1", "sales_3"));
    // The sum 1 + 2 shows that each name leads to its own table and that nothing moved into the
    // gap.
    EXPECT_EQ(rows_of(*engine, "SELECT (SELECT a FROM sales_1) + (SELECT b FROM sales_3)"), "3");
}

TEST_F(HtmlEngine, APageWithoutMatchingTablesFailsTheLoad) {
    // The empty table has no text at all, so not even ".+" matches it; the paragraph does not
    // count because it is outside any table.
    write("empty.html", "<html><body><p>no tables here</p><table></table></body></html>");
    try {
        html()->open();
        FAIL() << "no error";
    } catch (const util::ValueError& error) {
        EXPECT_STREQ(error.what(), "No tables found matching regex '.+'");
    }
    // Replaces the page with one that has three tables, so this time the load fails because of the
    // pattern and not for want of tables.
    write("empty.html", k_sales);
    EXPECT_THROW(html({{"match", "nowhere"}})->open(), util::ValueError);
}

TEST(HtmlReader, SpansAreBoundedAndBadSpansCountAsOne) {
    // Calls the reader directly, without an engine or a file, because the test is about the grid
    // of cells before any typing.
    const util::Regex any(".+");
    const auto tables = html_tables(
        R"(<table><tr><td colspan="99999999">a</td><td colspan="0">gone</td><td rowspan="x">b</td></tr></table>)",
        any);
    ASSERT_EQ(tables.size(), 1U);
    // The rowspan "x" counts as one, so no second row appears. The check must stop the test on
    // failure, as the lines below index into the body.
    ASSERT_EQ(tables[0].body.size(), 1U);
    EXPECT_EQ(tables[0].body[0].size(), 1001U);  // 1000 a, no cell for colspan 0, one b
    EXPECT_EQ(tables[0].body[0].back(), "b");
}

}  // namespace
}  // namespace vexa::sqlengines
