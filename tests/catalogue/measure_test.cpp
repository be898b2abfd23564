/*
 * Checks how measures get their expression and their sources, and how they are stored. The simple
 * form (function, table, column) is turned into a DuckDB expression with names quoted only where
 * needed. Any expression is then parsed to find the columns it reads, grouped by table, and text
 * that does not parse is refused. The store tests run on a real state database and cover lookups
 * by name or key and the uniqueness of both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/measure_expression.hpp"
#include "catalogue/measure_store.hpp"
#include "support/catalogue_env.hpp"
#include "util/error.hpp"
#include "util/validation.hpp"

namespace vexa::catalogue::measure {

using models::AggregationFunction;
using models::Measure;
using models::MeasureParamsEasy;
using models::NewMeasureEasy;

namespace {

using Json = nlohmann::ordered_json;
using ::testing::StartsWith;

TEST(EasyExpression, NamesAreWrittenAsDuckDbWritesThem) {
    struct Case {
        AggregationFunction func;
        std::optional<std::string> table;
        std::string column;
        std::string expected;
    };
    // A name stays bare when it starts with an ASCII letter or an underscore and is not a reserved
    // word, so _t2 and aСумма are unquoted. A leading digit, a leading Cyrillic letter, a space or
    // a word such as order calls for quotes. A quote inside a name is doubled: a"b becomes "a""b".
    // Without a table the column stands alone.
    const std::vector<Case> cases = {
        {AggregationFunction::SUM_, "sales", "amount", "SUM(sales.amount)"},
        {AggregationFunction::PRODUCT_, "t", "c", "PRODUCT(t.c)"},
        {AggregationFunction::AVG_, "Т", "С", "AVG(\"Т\".\"С\")"},
        {AggregationFunction::MAX_, "t", "order", "MAX(t.\"order\")"},
        {AggregationFunction::MIN_, "t", "user", "MIN(t.\"user\")"},
        {AggregationFunction::COUNT_, "Order lines", "Net amount",
         "COUNT(\"Order lines\".\"Net amount\")"},
        {AggregationFunction::SUM_, "1st", "a\"b", "SUM(\"1st\".\"a\"\"b\")"},
        {AggregationFunction::SUM_, "_t2", "aСумма", "SUM(_t2.aСумма)"},
        {AggregationFunction::COUNT_, std::nullopt, "x", "COUNT(x)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calculate_easy_expression(c.func, c.table, c.column), c.expected) << c.expected;
    }
}

TEST(EasyExpression, RecordsGiveTheirFieldsAndAnEditNeedsColumnAndFunc) {
    const auto easy = util::from_json<NewMeasureEasy>(Json{{"name", "m"},
                                                           {"table", "sales"},
                                                           {"column", "amount"},
                                                           {"func", "SUM"},
                                                           {"model_key", "k"},
                                                           {"description", nullptr}});
    EXPECT_EQ(calculate_easy_expression(easy), "SUM(sales.amount)");

    // In an edit the fields are optional, so an expression can be built only once both the column
    // and the function are there.
    MeasureParamsEasy edit;
    edit.table = "t";
    edit.column = "c";
    EXPECT_THROW((void)calculate_easy_expression(edit), util::HttpError);
    edit.func = AggregationFunction::AVG_;
    EXPECT_EQ(calculate_easy_expression(edit), "AVG(t.c)");
    // The function is still set here, so the error is due to the missing column alone.
    edit.column.reset();
    try {
        (void)calculate_easy_expression(edit);
        ADD_FAILURE() << "an edit without a column was taken";
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 400);
    }
}

TEST(MeasureRecords, InputIsCheckedByType) {
    const Json easy = {{"name", "m"},   {"table", "t"},     {"column", "c"},
                       {"func", "SUM"}, {"model_key", "k"}, {"description", nullptr}};
    EXPECT_NO_THROW((void)util::from_json<NewMeasureEasy>(easy));
    // The description may be null, but its key must be present: leaving it out is an error.
    Json without_description = easy;
    without_description.erase("description");
    EXPECT_THROW((void)util::from_json<NewMeasureEasy>(without_description), util::ValidationError);
    // Function names are matched exactly, in upper case.
    Json lower_case = easy;
    lower_case["func"] = "sum";
    EXPECT_THROW((void)util::from_json<NewMeasureEasy>(lower_case), util::ValidationError);
    EXPECT_EQ(util::to_json(AggregationFunction::PRODUCT_), "PRODUCT");
    // A stored row needs its model and its expression.
    const Json row = {{"measure_id", 1},       {"measure_key", "k"}, {"model_id", nullptr},
                      {"name", "m"},           {"expression", "1"},  {"sources", "{}"},
                      {"description", nullptr}};
    EXPECT_THROW((void)util::from_json<Measure>(row), util::ValidationError);
}

// The order in the text does not matter, only the depth in the parsed tree. In SUM(a.x) + b.y the
// plus is the root, b.y hangs directly below it and a.x one level deeper inside SUM, so b comes
// first.
TEST(MeasureSources, ColumnsByTableInBreadthFirstOrder) {
    struct Case {
        std::string expression;
        std::string sources;
    };
    const std::vector<Case> cases = {
        {"SUM(a.x) + b.y", R"({"b": ["y"], "a": ["x"]})"},
        {"SUM(a.x) / COUNT(a.x)", R"({"a": ["x", "x"]})"},
        // A chain of ANDs is nested to the left: the last condition is met first.
        {"SUM(a.x) FILTER (WHERE a.p = 1 AND b.q = 2 AND c.r = 3)",
         R"({"a": ["x", "p"], "c": ["r"], "b": ["q"]})"},
        {"COUNT(CASE WHEN a.p = 1 AND b.q = 2 AND c.r = 3 THEN d.v END)",
         R"({"d": ["v"], "c": ["r"], "a": ["p"], "b": ["q"]})"},
        {"SUM(\"Т\".\"Сумма\")", R"({"\u0422": ["\u0421\u0443\u043c\u043c\u0430"]})"},
        {"SUM(a.x); SUM(b.y)", R"({"a": ["x"]})"},
        {"SUM(x)", "{}"},
        {"COUNT(*)", "{}"},
        {"SUM(s.t.x)", R"({"t": ["x"]})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(calculate_sources(c.expression), c.sources) << c.expression;
}

TEST(MeasureSources, AnExpressionThatDoesNotParseIsRefusedWith400) {
    // The last text would be valid after a SELECT, but it is more than one expression and must not
    // get through.
    for (const std::string text : {"", "   ", "SUM(", "x FROM t"}) {
        try {
            (void)calculate_sources(text);
            ADD_FAILURE() << "taken: " << text;
        } catch (const util::HttpError& error) {
            EXPECT_EQ(error.status_code(), 400) << text;
            // Only the blank texts have a fixed message; for the others just the status is
            // checked.
            if (text.find_first_not_of(' ') == std::string::npos) {
                EXPECT_THAT(error.detail().get<std::string>(),
                            StartsWith("No expression was parsed from '"));
            }
        }
    }
}

class MeasureStore : public test::CatalogueTest {
  protected:
    // Expression and sources are the same for each row, because these tests care only about keys,
    // names and models. The model id is passed as a plain number, and no model row is added for
    // it.
    static std::int64_t add(const std::string& key, const std::string& name, std::int64_t model) {
        return measure_store::add({{"measure_key", key},
                                   {"model_id", model},
                                   {"name", name},
                                   {"description", nullptr},
                                   {"expression", "SUM(a.x)"},
                                   {"sources", R"({"a": ["x"]})"}});
    }
};

TEST_F(MeasureStore, LookUpsByNameOrKeyTheNameWinning) {
    const std::int64_t first = add("k1", "first", 1);
    const std::int64_t second = add("k2", "second", 2);
    // Name and key belong to different rows; the name decides.
    EXPECT_EQ(measure_store::get_item_id({.name = "first", .key = "k2"}), first);
    EXPECT_EQ(measure_store::get_item_id({.key = "k2"}), second);
    EXPECT_EQ(measure_store::get_item_id({.name = "nope"}), std::nullopt);
    EXPECT_EQ(measure_store::get_item_id({.key = "nope"}), std::nullopt);
    EXPECT_EQ(measure_store::get_item({.key = "nope"}), std::nullopt);
    // Neither given: no statement at all, so not even a missing table fails it.
    state_db()->exec("DROP TABLE measures");
    EXPECT_EQ(measure_store::get_item_id({}), std::nullopt);
    EXPECT_EQ(measure_store::get_item({}), std::nullopt);
    // The table is needed again for the rows below, which are looked up as whole records this
    // time.
    state_db()->connection([](sqlite::SqliteConnection& c) { measure_store::create_tables(c); });
    add("k1", "first", 1);
    add("k2", "second", 2);
    // The key k1 would give the first row, so getting k2 back shows that the name wins here too.
    const std::optional<Measure> found = measure_store::get_item({.name = "second", .key = "k1"});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->measure_key, "k2");
    EXPECT_EQ(found->model_id, 2);
    EXPECT_EQ(found->sources, R"({"a": ["x"]})");
}

TEST_F(MeasureStore, KeysAndNamesAreUniqueOverAllModels) {
    add("k1", "same", 1);
    // The model differs but the name does not, and that is enough for the database to refuse the
    // row.
    EXPECT_THROW(add("k2", "same", 2), sqlite::IntegrityError);
    EXPECT_THROW(add("k1", "other", 2), sqlite::IntegrityError);
    const auto rows = measure_store::list_for_model(1);
    ASSERT_EQ(rows.size(), 1U);
    std::vector<std::string> columns;
    for (const auto& [column, value] : rows[0].items()) columns.push_back(column);
    // The columns are checked by name and in order, so adding or moving one in the table fails
    // here.
    EXPECT_EQ(columns, (std::vector<std::string>{"measure_id", "measure_key", "model_id", "name",
                                                 "expression", "sources", "description"}));
}

}  // namespace
}  // namespace vexa::catalogue::measure
