// The local backend's SQL texts: the aggregate statement of a data query and the filter
// conditions, as exact texts, then run on DuckDB (the local context) and on SQLite files (a
// source a filter is pushed down to) over small tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/data_model.hpp"
#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/data_chunk.hpp"
#include "duck/database.hpp"
#include "duck/result.hpp"
#include "models/measure_store.hpp"
#include "olap/vaz_backend.hpp"
#include "sql/quoting.hpp"
#include "support/catalogue_env.hpp"
#include "vaz_items.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::olap {
namespace {

using mdxparse::Item;
using mdxparse::MDFilter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using xmla::XMLAError;
using Json = nlohmann::ordered_json;
using test_items::dim;
using test_items::element;
using test_items::measure_item;

MDFilter substring(Item item, std::vector<std::string> values) {
    // This starts as an ordinary member filter and only changes the mode. Several values may be
    // passed, but the statement uses just the first: {"OR", "ignored"} gives ILIKE '%OR%'.
    MDFilter filter = element(std::move(item), std::move(values));
    filter.mode = MDFilter::SUBSTRING;
    return filter;
}

MDFilter compare(Item item, const std::string& op, const std::string& value,
                 const std::string& level = "") {
    // The level is stored on the filter's item, while the operator and the mode belong to the
    // filter itself. The operator is passed on unchecked, so a test can hand in one that the
    // backend must refuse.
    MDFilter filter = element(std::move(item), {value});
    filter.item.level = level;
    filter.op = op;
    filter.mode = MDFilter::OPERATOR;
    return filter;
}

class VazSql : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        // The tests of this class build statements and run them on duck_, not on this connection.
        // The source behind it is there so that the model has a table named Sales with recorded
        // fields.
        const std::int64_t connection = add_connection("sqlite_test", work() / "none.db");
        const std::int64_t model = core::data_model::add_model("Model", "model-1", true);
        const std::int64_t sales = add_query("Sales", "SELECT 1", connection);
        core::data_model::put_source(model, sales, true);
        // Only channel is recorded, as VARCHAR. Region is left out on purpose: that gives the
        // tests one column the backend knows to be text, wrapped in COALESCE, and one it knows
        // nothing about, used as it is.
        state_db()->add_record(
            "fields", {{"query_id", sales}, {"column_name", "channel"}, {"data_type", "VARCHAR"}});
        // One name holds a single quote, to test the column labels. The sources map is the same
        // for all three, even for Population, because these tests pass their own FROM text and
        // look only at the expressions.
        for (const auto& [name, expression] : std::vector<std::pair<std::string, std::string>>{
                 {"Total", "SUM(amount)"}, {"Bob's", "COUNT(*)"}, {"Population", "SUM(pop)"}}) {
            (void)models::measure_store::add({{"measure_key", "m-" + name},
                                              {"model_id", model},
                                              {"name", name},
                                              {"description", nullptr},
                                              {"expression", expression},
                                              {"sources", R"({"Sales": ["amount"]})"}});
        }
        // The backend is held in an optional so that it can be built here, after the model, its
        // source and its measures are stored. Built as a plain member it would exist before the
        // base fixture's SetUp had run.
        backend_.emplace("model-1");
        // The local tables carry the names used in the queries. For checking the sums: web is 10 +
        // 20 = 30, shop is 5 + 7 = 12, together 42; Germany is 3 + 1 = 4 and France 2, together 6.
        duck_.execute(
            "CREATE TABLE Sales (channel VARCHAR, region VARCHAR, amount DOUBLE);"
            "INSERT INTO Sales VALUES ('web', 'North', 10), ('web', 'South', 20), "
            "('shop', 'North', 5), ('shop', 'East', 7);"
            "CREATE TABLE Geo (Country VARCHAR, City VARCHAR, pop DOUBLE);"
            "INSERT INTO Geo VALUES ('Germany', 'Berlin', 3), ('Germany', 'Munich', 1), "
            "('France', 'Paris', 2)");
    }

    //! The rows of `statement` run on DuckDB, each as its JSON object (columns by label), in
    //! sorted order.
    std::vector<std::string> run(const std::string& statement) {
        // The whole result is packed into a single JSON text, so one cell has to be read whatever
        // the columns are. list() over no rows gives NULL, and the COALESCE turns that into an
        // empty array that can still be parsed.
        duck::Result result = duck_.query(
            "SELECT CAST(COALESCE(to_json(list(t)), '[]') AS VARCHAR) FROM (" + statement + ") t");
        const duck::DataChunk chunk = result.next_chunk();
        std::vector<std::string> rows;
        for (const Json& row : Json::parse(chunk.vector(0).string(0))) rows.push_back(row.dump());
        // The sort works on the JSON texts: a quoted value begins with a quotation mark, which
        // sorts before the n of null. Expected lists therefore put the totals after the members
        // they belong to.
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    VAZBackend::DataSql sql(const mdxparse::Query& query,
                            const std::string& from = " FROM Sales") const {
        // Only text is made here; nothing is loaded or run. The FROM clause is taken as given, so
        // a test can point the statement at whichever local table it has filled.
        return backend_->get_data_sql(query, from);
    }

    std::optional<VAZBackend> backend_;
    // GoogleTest makes a new fixture object for each test, so each gets its own empty in-memory
    // database. SetUp can then create the tables without checking for older ones, and rows that
    // one test inserts do not reach another.
    duck::Connection duck_{duck::open_database(":memory:")};
};

TEST_F(VazSql, TheSalesStatementWithItsGroupingIds) {
    mdxparse::Query query;
    query.columns = {dim("Sales", "channel")};
    query.rows = {dim("Sales", "region")};
    query.measures = {measure_item("Total")};
    // The filter is on a column that also stands on the rows. It goes into WHERE, so the totals
    // leave North out as well: web keeps 20, shop keeps 7, and the grand total is 27 instead of
    // 42.
    query.filters = {compare(dim("Sales", "region", false), "<>", "North")};
    const VAZBackend::DataSql made = sql(query);
    // channel is recorded as text: it is grouped as the member it shows, a missing value as
    // "None"; region is not recorded, so it is grouped as it is.
    EXPECT_EQ(made.sql,
              "SELECT COALESCE(Sales.channel, 'None') as 'Sales.channel', Sales.region as "
              "'Sales.region', (SUM(amount)) as 'Total', GROUPING_ID(COALESCE(Sales.channel, "
              "'None'), Sales.region) AS grouping_id FROM Sales WHERE Sales.region <> 'North' "
              "GROUP BY ROLLUP(COALESCE(Sales.channel, 'None')), ROLLUP(Sales.region)");
    EXPECT_THAT(made.labels, ElementsAre("Sales.channel", "Sales.region"));
    // Channel is the high bit (2) and region the low bit (1) of grouping_id. The id, not the null,
    // tells a total from a missing value: 1 sums over regions, 2 over channels, 3 over both, as in
    // 20 + 7 = 27.
    EXPECT_THAT(
        run(made.sql),
        ElementsAre(
            R"({"Sales.channel":"shop","Sales.region":"East","Total":7.0,"grouping_id":0})",
            R"({"Sales.channel":"shop","Sales.region":null,"Total":7.0,"grouping_id":1})",
            R"({"Sales.channel":"web","Sales.region":"South","Total":20.0,"grouping_id":0})",
            R"({"Sales.channel":"web","Sales.region":null,"Total":20.0,"grouping_id":1})",
            R"({"Sales.channel":null,"Sales.region":"East","Total":7.0,"grouping_id":2})",
            R"({"Sales.channel":null,"Sales.region":"South","Total":20.0,"grouping_id":2})",
            R"({"Sales.channel":null,"Sales.region":null,"Total":27.0,"grouping_id":3})"));

    // Only the All member of region on rows: a constant column, grouped by channel alone.
    query.rows = {dim("Sales", "region", false)};
    // The filter on region is still in force although region is no longer grouped. With one key
    // left, grouping_id has a single bit, so the grand total now carries 1 and not 3.
    const VAZBackend::DataSql all = sql(query);
    EXPECT_EQ(all.sql,
              "SELECT COALESCE(Sales.channel, 'None') as 'Sales.channel', 'All' as "
              "'Sales.region', (SUM(amount)) as 'Total', GROUPING_ID(COALESCE(Sales.channel, "
              "'None')) AS grouping_id FROM Sales WHERE Sales.region <> 'North' GROUP BY "
              "ROLLUP(COALESCE(Sales.channel, 'None'))");
    // Labels lists only the columns that take part in the grouping, in the order of the bits. The
    // constant region column is in the statement but not in this list, because no bit of
    // grouping_id belongs to it.
    EXPECT_THAT(all.labels, ElementsAre("Sales.channel"));
    EXPECT_THAT(
        run(all.sql),
        ElementsAre(R"({"Sales.channel":"shop","Sales.region":"All","Total":7.0,"grouping_id":0})",
                    R"({"Sales.channel":"web","Sales.region":"All","Total":20.0,"grouping_id":0})",
                    R"({"Sales.channel":null,"Sales.region":"All","Total":27.0,"grouping_id":1})"));
}

TEST_F(VazSql, AnExpandedCountryShowsItsCitiesAndEveryTotal) {
    mdxparse::Query query;
    query.rows = {dim("Geo", "Country"), dim("Geo", "City")};
    query.measures = {measure_item("Population")};
    // An entry in structs is the state of an opened member: Germany is expanded, so its cities are
    // wanted, while France is shown by its total only.
    query.structs = {element(dim("Geo", "Country"), {"Germany"})};
    const VAZBackend::DataSql made = sql(query, " FROM Geo");
    // City is the low bit, so "grouping_id & 1 = 1" is true for rows where City is rolled up. A
    // row stays if its country is Germany or if it is such a total. France with Paris has id 0 and
    // is not Germany, so it goes; France alone has id 1 and stays.
    EXPECT_EQ(made.sql,
              "SELECT Geo.Country as 'Geo.Country', Geo.City as 'Geo.City', (SUM(pop)) as "
              "'Population', GROUPING_ID(Geo.Country, Geo.City) AS grouping_id FROM Geo "
              "GROUP BY ROLLUP(Geo.Country, Geo.City) "
              "HAVING ( Geo.Country  IN  ('Germany') OR grouping_id & 1 = 1 )");
    EXPECT_THAT(
        run(made.sql),
        ElementsAre(
            R"({"Geo.Country":"France","Geo.City":null,"Population":2.0,"grouping_id":1})",
            R"({"Geo.Country":"Germany","Geo.City":"Berlin","Population":3.0,"grouping_id":0})",
            R"({"Geo.Country":"Germany","Geo.City":"Munich","Population":1.0,"grouping_id":0})",
            R"({"Geo.Country":"Germany","Geo.City":null,"Population":4.0,"grouping_id":1})",
            R"({"Geo.Country":null,"Geo.City":null,"Population":6.0,"grouping_id":3})"));

    // Excluded: the listed members are the ones whose children are hidden.
    query.structs = {element(dim("Geo", "Country"), {"Germany"}, true)};
    EXPECT_THAT(
        run(sql(query, " FROM Geo").sql),
        ElementsAre(
            R"({"Geo.Country":"France","Geo.City":"Paris","Population":2.0,"grouping_id":0})",
            R"({"Geo.Country":"France","Geo.City":null,"Population":2.0,"grouping_id":1})",
            R"({"Geo.Country":"Germany","Geo.City":null,"Population":4.0,"grouping_id":1})",
            R"({"Geo.Country":null,"Geo.City":null,"Population":6.0,"grouping_id":3})"));
}

TEST_F(VazSql, ATextColumnsMissingValueAndTheTextNoneAreOneMember) {
    // One row holds the text None and one holds a real NULL. They share one member with 1 + 2 = 3,
    // and the grand total grows from 42 to 45. The two lie in different regions so that they can
    // be told apart once the member is expanded.
    duck_.execute("INSERT INTO Sales VALUES ('None', 'North', 1), (NULL, 'South', 2)");
    mdxparse::Query query;
    query.columns = {dim("Sales", "channel")};
    query.measures = {measure_item("Total")};
    // channel is recorded as text; region is not recorded, so it is grouped as it is.
    const std::string member = "COALESCE(Sales.channel, 'None')";
    const VAZBackend::DataSql made = sql(query);
    EXPECT_EQ(made.sql, "SELECT " + member + " as 'Sales.channel', (SUM(amount)) as 'Total', " +
                            "GROUPING_ID(" + member +
                            ") AS grouping_id FROM Sales GROUP BY ROLLUP(" + member + ")");
    // After the COALESCE a null in the channel column can only come from the rollup. Without it
    // the missing channel and the grand total would both show null and differ only in grouping_id.
    EXPECT_THAT(run(made.sql),
                ElementsAre(R"({"Sales.channel":"None","Total":3.0,"grouping_id":0})",
                            R"({"Sales.channel":"shop","Total":12.0,"grouping_id":0})",
                            R"({"Sales.channel":"web","Total":30.0,"grouping_id":0})",
                            R"({"Sales.channel":null,"Total":45.0,"grouping_id":1})"));

    // The member None expanded, and the member None in the slicer: both rows of it, and of
    // the other members only their totals.
    query.columns = {dim("Sales", "channel"), dim("Sales", "region")};
    query.structs = {element(dim("Sales", "channel"), {"None"})};
    // The slicer removes shop, so the grand total becomes 3 + 30 = 33. Only None is expanded, so
    // web shows its total without regions.
    query.filters = {element(dim("Sales", "channel"), {"None", "web"})};
    const VAZBackend::DataSql drilled = sql(query);
    // WHERE tests the bare column and needs the added IS NULL to keep the row without a channel,
    // because IN is not true for NULL. HAVING sees the grouped expression instead, where that row
    // already reads None.
    EXPECT_EQ(drilled.sql,
              "SELECT " + member + " as 'Sales.channel', Sales.region as 'Sales.region', " +
                  "(SUM(amount)) as 'Total', GROUPING_ID(" + member +
                  ", Sales.region) AS grouping_id FROM Sales WHERE (Sales.channel IN ('None', "
                  "'web') OR Sales.channel IS NULL) GROUP BY ROLLUP(" +
                  member + ", Sales.region) HAVING ( (" + member + "  IN  ('None') OR " + member +
                  " IS NULL) OR grouping_id & 1 = 1 )");
    EXPECT_THAT(
        run(drilled.sql),
        ElementsAre(
            R"({"Sales.channel":"None","Sales.region":"North","Total":1.0,"grouping_id":0})",
            R"({"Sales.channel":"None","Sales.region":"South","Total":2.0,"grouping_id":0})",
            R"({"Sales.channel":"None","Sales.region":null,"Total":3.0,"grouping_id":1})",
            R"({"Sales.channel":"web","Sales.region":null,"Total":30.0,"grouping_id":1})",
            R"({"Sales.channel":null,"Sales.region":null,"Total":33.0,"grouping_id":3})"));
}

TEST_F(VazSql, ATextFilterOnAMeasureIsAFault) {
    mdxparse::Query query;
    query.rows = {dim("Sales", "region")};
    query.measures = {measure_item("Total")};
    // A measure can be filtered by comparison, as the shapes test shows, but not by a piece of
    // text. The fault comes while the statement is being built, so nothing is run.
    query.filters = {substring(measure_item("Total"), {"1"})};
    try {
        (void)sql(query);
        ADD_FAILURE() << "no fault";
    } catch (const XMLAError& error) {
        EXPECT_EQ(error.code(), "13");
        EXPECT_EQ(error.message(),
                  "A text filter on the measure [Measures].[Total] is not supported");
    }
}

TEST_F(VazSql, TwoGroupedDimensionsOnEachAxis) {
    mdxparse::Query query;
    // Four keys give bits 8 for channel, 4 for region, 2 for Country and 1 for City. The statement
    // is compared as text only: its FROM names just Sales, which has no Geo columns to run it on.
    query.columns = {dim("Sales", "channel"), dim("Sales", "region")};
    query.rows = {dim("Geo", "Country"), dim("Geo", "City")};
    query.measures = {measure_item("Total")};
    // A columns-axis state keeps only the bits of the columns dimensions after it.
    query.structs = {element(dim("Sales", "channel"), {"web"}),
                     element(dim("Geo", "Country"), {"Germany"})};
    const VAZBackend::DataSql made = sql(query);
    // Each state looks only at its own axis: the one on channel tests bit 4 and the one on Country
    // tests bit 1. For shop with a region and City rolled up the id is 1; 1 & 4 is 0 and shop is
    // not web, so the row goes, although the Country condition would let it pass.
    EXPECT_EQ(made.sql,
              "SELECT COALESCE(Sales.channel, 'None') as 'Sales.channel', Sales.region as "
              "'Sales.region', Geo.Country as 'Geo.Country', Geo.City as 'Geo.City', (SUM(amount)) "
              "as 'Total', GROUPING_ID(COALESCE(Sales.channel, 'None'), Sales.region, "
              "Geo.Country, Geo.City) AS grouping_id FROM Sales GROUP BY "
              "ROLLUP(COALESCE(Sales.channel, 'None'), Sales.region), ROLLUP(Geo.Country, "
              "Geo.City) HAVING ( COALESCE(Sales.channel, 'None')  IN  ('web') OR grouping_id & 4 "
              "= 4 ) AND ( Geo.Country  IN  ('Germany') OR grouping_id & 1 = 1 )");
    // The labels run in the same order as the arguments of GROUPING_ID, columns before rows, so
    // the last label belongs to the lowest bit.
    EXPECT_THAT(made.labels,
                ElementsAre("Sales.channel", "Sales.region", "Geo.Country", "Geo.City"));
}

TEST_F(VazSql, TheShapesOfTheStatement) {
    struct Case {
        const char* what;
        mdxparse::Query query;
        std::string sql;
        std::vector<std::string> labels;
    };
    // The lambda keeps the table of cases short. It fills no structs, so the HAVING clauses in
    // these cases come from filters on measures alone.
    const auto with = [](std::vector<Item> columns, std::vector<Item> rows,
                         std::vector<Item> measures, std::vector<MDFilter> filters = {}) {
        mdxparse::Query query;
        query.columns = std::move(columns);
        query.rows = std::move(rows);
        query.measures = std::move(measures);
        query.filters = std::move(filters);
        return query;
    };
    // This is the place of the measures themselves on an axis. It has no column of its own, and
    // the first case shows that it adds nothing to the statement.
    Item measures_on_axis;
    measures_on_axis.table = "Measures";
    measures_on_axis.is_measure = true;
    // The cases show which clauses appear when. GROUP BY and grouping_id need both a grouped
    // dimension and a measure; without measures the statement is a SELECT DISTINCT. Filters on
    // measures repeat the expression in HAVING, as the measure need not be selected: Bob's is
    // filtered but not shown. The length in LEFT and RIGHT comes from the value, 2 for "No", and
    // the function keeps the spelling it was given.
    const std::vector<Case> cases{
        {"all members only: a plain aggregate",
         with({dim("Sales", "channel", false), measures_on_axis}, {}, {measure_item("Total")}),
         "SELECT 'All' as 'Sales.channel', (SUM(amount)) as 'Total' FROM Sales",
         {}},
        {"only measures",
         with({}, {}, {measure_item("Total"), measure_item("Bob's")}),
         "SELECT (SUM(amount)) as 'Total', (COUNT(*)) as 'Bob''s' FROM Sales",
         {}},
        {"grouped only on rows",
         with({}, {dim("Sales", "region")}, {measure_item("Total")}),
         "SELECT Sales.region as 'Sales.region', (SUM(amount)) as 'Total', "
         "GROUPING_ID(Sales.region) AS grouping_id FROM Sales GROUP BY ROLLUP(Sales.region)",
         {"Sales.region"}},
        {"no measures",
         with({dim("Sales", "channel")}, {dim("Sales", "region", false)}, {}),
         "SELECT DISTINCT COALESCE(Sales.channel, 'None') as 'Sales.channel', 'All' as "
         "'Sales.region' FROM Sales",
         {"Sales.channel"}},
        {"filters only on measures: no WHERE, the conditions in HAVING",
         with({}, {dim("Sales", "region")}, {measure_item("Total")},
              {compare(measure_item("Total"), ">", "10"),
               compare(measure_item("Bob's"), "<=", "3")}),
         "SELECT Sales.region as 'Sales.region', (SUM(amount)) as 'Total', "
         "GROUPING_ID(Sales.region) AS grouping_id FROM Sales GROUP BY ROLLUP(Sales.region) "
         "HAVING (SUM(amount)) > '10' AND (COUNT(*)) <= '3'",
         {"Sales.region"}},
        {"several filters in filter order",
         with({}, {}, {measure_item("Total")},
              {element(dim("Sales", "channel"), {"web", "O'Neil"}, true),
               substring(dim("Sales", "region"), {"OR", "ignored"}),
               compare(dim("Sales", "region"), "=", "No", "LEFT"),
               compare(dim("Sales", "region"), ">=", "th", "right")}),
         "SELECT (SUM(amount)) as 'Total' FROM Sales WHERE (Sales.channel NOT IN ('web', "
         "'O''Neil') OR Sales.channel IS NULL) AND Sales.region ILIKE '%OR%' AND "
         "LEFT(Sales.region,2) = 'No' AND right(Sales.region,2) >= 'th'",
         {}},
    };
    // The trace prints the name of the shape with any failure, which matters because the texts of
    // the cases are alike.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VAZBackend::DataSql made = sql(c.query);
        EXPECT_EQ(made.sql, c.sql);
        EXPECT_EQ(made.labels, c.labels);
    }
}

TEST_F(VazSql, TheShapesRunOnDuckDB) {
    mdxparse::Query query;
    query.measures = {measure_item("Total"), measure_item("Bob's")};
    // The filters narrow the four sales step by step: leaving out web keeps the two shop rows,
    // "OR" without regard to case keeps North, and LEFT 'No' agrees. One sale of 5 is left, so the
    // count is 1.
    query.filters = {element(dim("Sales", "channel"), {"web", "O'Neil"}, true),
                     substring(dim("Sales", "region"), {"OR", "ignored"}),
                     compare(dim("Sales", "region"), "=", "No", "LEFT")};
    // A quote in a measure's name labels its column and changes nothing else.
    EXPECT_THAT(run(sql(query).sql), ElementsAre(R"({"Total":5.0,"Bob's":1})"));

    // The condition on the measure applies to finished groups: shop with 12 is dropped and web
    // with 30 stays. The total still reads 42 and not 30, since its sum was taken before HAVING
    // removed shop.
    query.filters = {compare(measure_item("Total"), ">", "15")};
    query.rows = {dim("Sales", "channel")};
    EXPECT_THAT(run(sql(query).sql),
                ElementsAre(R"({"Sales.channel":"web","Total":30.0,"Bob's":2,"grouping_id":0})",
                            R"({"Sales.channel":null,"Total":42.0,"Bob's":4,"grouping_id":1})"));
}

TEST_F(VazSql, StatementsThatCannotBeBuilt) {
    // The name is looked up among the model's measures while the statement is built, so an unknown
    // one is a KeyError before any SQL exists.
    mdxparse::Query unknown;
    unknown.measures = {measure_item("Nope")};
    EXPECT_THROW((void)sql(unknown), util::KeyError);

    mdxparse::Query not_grouped;
    not_grouped.measures = {measure_item("Total")};
    // Region is asked for without its members, so it is a constant column and not a grouping key.
    // An expansion state on it has no bit and no grouped value to test, which is refused with a
    // ValueError.
    not_grouped.rows = {dim("Sales", "region", false)};
    not_grouped.structs = {element(dim("Sales", "region"), {"North"})};
    EXPECT_THROW((void)sql(not_grouped), util::ValueError);

    // The comparison operator stands in the text as written: nothing but the six pass.
    for (const char* op : {"LIKE", "= 1 OR 1 =", "", "=="}) {
        SCOPED_TRACE(op);
        mdxparse::Query query;
        query.measures = {measure_item("Total")};
        query.filters = {compare(dim("Sales", "region"), op, "x")};
        try {
            (void)sql(query);
            ADD_FAILURE() << "built a statement with the operator " << op;
        } catch (const XMLAError& error) {
            EXPECT_EQ(error.code(), "13");
        }
        query.filters = {compare(measure_item("Total"), op, "x")};
        EXPECT_THROW((void)sql(query), XMLAError);
    }

    // Without measures the expansion states name a grouping_id the statement does not compute:
    // DuckDB refuses it.
    mdxparse::Query no_measures;
    // The statement is still built here and its text is compared; the refusal comes only when it
    // runs. A caller cannot take a returned text as proof that it will execute.
    no_measures.rows = {dim("Geo", "Country"), dim("Geo", "City")};
    no_measures.structs = {element(dim("Geo", "Country"), {"Germany"})};
    const std::string text = sql(no_measures, " FROM Geo").sql;
    EXPECT_EQ(text,
              "SELECT DISTINCT Geo.Country as 'Geo.Country', Geo.City as 'Geo.City' FROM Geo "
              "HAVING ( Geo.Country  IN  ('Germany') OR grouping_id & 1 = 1 )");
    EXPECT_ANY_THROW((void)run(text));
}

// ---- filters pushed down to a source ----

TEST(VazFilterSql, TableListsAndTheLocalContext) {
    // The list mixes filters on two tables with one on a measure. get_filter_sql is static and
    // needs no model, so these tests do without the catalogue fixture.
    const std::vector<MDFilter> filters{element(dim("Sales", "channel"), {"web"}),
                                        element(dim("Geo", "Country"), {"France"}),
                                        compare(measure_item("Total"), ">", "1")};
    // Given a list of tables, only their filters are written, with the bare quoted column name,
    // because the text is placed around that one source. The filter on the measure is left out, as
    // a source's rows have no measure value.
    EXPECT_EQ(VAZBackend::get_filter_sql(std::vector<std::string>{"Sales"}, filters),
              "\"channel\" IN ('web')");
    EXPECT_EQ(VAZBackend::get_filter_sql(std::vector<std::string>{"Other"}, filters), "");
    // Without a table list the filters of both tables are used, and the last argument asks for
    // names with their table in front, which the joined local statement needs. The parts are
    // joined by AND in filter order.
    EXPECT_EQ(VAZBackend::get_filter_sql(std::nullopt, filters, true),
              "Sales.channel IN ('web') AND Geo.Country IN ('France')");
    EXPECT_EQ(VAZBackend::get_filter_sql(std::nullopt, {}, true), "");
    // An empty filter text means no wrapping, so the source text stays as it was. That lets
    // callers pass on the result of get_filter_sql without looking at it first.
    EXPECT_EQ(VAZBackend::add_filter_to_query("SELECT 1", ""), "SELECT 1");
    EXPECT_EQ(VAZBackend::add_filter_to_query("SELECT a FROM t", "\"a\" IN ('x')"),
              "select * from (SELECT a FROM t) as sub where \"a\" IN ('x')");
    // A LEFT or RIGHT level takes the function; any other level compares the column itself.
    EXPECT_EQ(VAZBackend::get_filter_sql(std::nullopt, {compare(dim("T", "c"), "<", "Ёж", "Left"),
                                                        compare(dim("T", "c"), "<", "x", "MID")}),
              "Left(\"c\",2) < 'Ёж' AND \"c\" < 'x'");
}

TEST(VazFilterSql, QuotesAndBackslashesStayOneLiteralInEveryDialect) {
    // The column name holds a double quote, one value a single quote and one a backslash. In the
    // C++ source "back\\slash" is one backslash, which the raw strings below show as it is.
    const std::vector<MDFilter> filters{element(dim("T", "na\"me"), {"O'Brien", "back\\slash"})};
    struct Case {
        sql::Dialect dialect;
        const char* text;
    };
    // Each dialect doubles only its own closing mark in names: the double quote is doubled inside
    // double quotes but left alone inside backticks or brackets. Only MySQL gets the backslash
    // doubled, since there it begins an escape within a string by default.
    for (const Case& c : std::vector<Case>{
             {sql::Dialect::duckdb, R"("na""me" IN ('O''Brien', 'back\slash'))"},
             {sql::Dialect::postgres, R"("na""me" IN ('O''Brien', 'back\slash'))"},
             {sql::Dialect::sqlite, R"("na""me" IN ('O''Brien', 'back\slash'))"},
             {sql::Dialect::mysql, R"(`na"me` IN ('O''Brien', 'back\\slash'))"},
             {sql::Dialect::tsql, R"([na"me] IN ('O''Brien', 'back\slash'))"},
         }) {
        SCOPED_TRACE(sql::dialect_name(c.dialect));
        EXPECT_EQ(
            VAZBackend::get_filter_sql(std::vector<std::string>{"T"}, filters, false, c.dialect),
            c.text);
    }
    // When no dialect is passed the text is the same as the one for DuckDB above.
    EXPECT_EQ(VAZBackend::get_filter_sql(std::vector<std::string>{"T"}, filters),
              R"("na""me" IN ('O''Brien', 'back\slash'))");
}

TEST(VazMemberCondition, TheMemberNoneIsTheMissingValueAndInATextColumnAlsoTheText) {
    duck::Connection duck(duck::open_database(":memory:"));
    // The table has a text column and an integer column side by side, with one row where both are
    // NULL and one where the word is the text None. The same condition can so be tried on either
    // kind of column.
    duck.execute(
        "CREATE TABLE t (word VARCHAR, number INTEGER); INSERT INTO t VALUES ('a', 1), ('b', 2), "
        "('None', 3), (NULL, NULL), ('O''Brien', 4)");
    // The way a value is quoted is handed in as a function, so member_condition itself is not tied
    // to a dialect.
    const auto literal = [](std::string_view value) { return sql::sql_escape(value); };
    struct Case {
        const char* column;
        bool text;
        std::vector<std::string> values;
        bool exclude;
        const char* condition;
        std::vector<std::string> rows;  // the words of the rows it keeps, sorted; NULL as "-"
    };
    // For a text column None stays in the list and IS NULL is added. For a number it is taken out
    // of the list, since DuckDB could not cast 'None' to an integer. When excluding, NOT IN is not
    // true for NULL, so the missing row drops out by itself; OR IS NULL is added only when None is
    // not among the excluded members.
    const std::vector<Case> cases{
        {"word", true, {"a", "O'Brien"}, false, "word IN ('a', 'O''Brien')", {"O'Brien", "a"}},
        {"word", true, {"None"}, false, "(word IN ('None') OR word IS NULL)", {"-", "None"}},
        {"word",
         true,
         {"a"},
         true,
         "(word NOT IN ('a') OR word IS NULL)",
         {"-", "None", "O'Brien", "b"}},
        {"word", true, {"a", "None"}, true, "word NOT IN ('a', 'None')", {"O'Brien", "b"}},
        {"number", false, {"1", "None"}, false, "(number IN ('1') OR number IS NULL)", {"-", "a"}},
        {"number", false, {"None"}, false, "number IS NULL", {"-"}},
        {"number", false, {"None"}, true, "number IS NOT NULL", {"None", "O'Brien", "a", "b"}},
        {"number", false, {"None", "2"}, true, "number NOT IN ('2')", {"None", "O'Brien", "a"}},
        {"number",
         false,
         {"2"},
         true,
         "(number NOT IN ('2') OR number IS NULL)",
         {"-", "None", "O'Brien", "a"}},
    };
    for (const Case& c : cases) {
        // The condition is first compared as text and then put into a real query, so a case fails
        // if either the wording or its effect on NULL changes.
        const std::string condition =
            VAZBackend::member_condition(c.column, c.values, c.exclude, c.text, literal);
        EXPECT_EQ(condition, c.condition);
        // A NULL word is shown as "-" so that the missing row can be seen in the list. The order
        // is by bytes: "-" first, then the capitals, then the small letters.
        data::DuckStream result(
            duck.query("SELECT COALESCE(word, '-') FROM t WHERE " + condition + " ORDER BY 1"));
        std::vector<std::string> rows;
        // The result is read batch by batch until next() gives nothing, so the check does not rely
        // on all rows arriving in the first batch.
        while (std::optional<data::Batch> batch = result.next()) {
            for (std::size_t row = 0; row < batch->num_rows(); ++row)
                rows.emplace_back(batch->column(0).text(row));
        }
        EXPECT_EQ(rows, c.rows) << condition;
    }
    // Only filters that cannot keep a missing value may go down to a joined source.
    EXPECT_FALSE(VAZBackend::holds_missing_rows(element(dim("T", "word"), {"a"})));
    EXPECT_TRUE(VAZBackend::holds_missing_rows(element(dim("T", "word"), {"a", "None"})));
    EXPECT_TRUE(VAZBackend::holds_missing_rows(element(dim("T", "word"), {"a"}, true)));
    EXPECT_FALSE(VAZBackend::holds_missing_rows(substring(dim("T", "word"), {"None"})));
}

class VazFilterRuns : public test::CatalogueTest {};

TEST_F(VazFilterRuns, PushedDownFiltersMatchOnSQLiteAndDuckDBFiles) {
    // Each entry is already a bracketed SQL row with its quotes doubled, ready for the INSERT. The
    // backslash is single in the stored text, as both engines take it literally.
    const std::vector<std::string> rows{"('O''Brien')", "('back\\slash')", "('North')", "('South')",
                                        "('other')"};
    std::string insert = "INSERT INTO t VALUES ";
    // The same INSERT text fills both files, so the two engines hold equal rows and their answers
    // can be compared.
    for (std::size_t i = 0; i < rows.size(); ++i) insert += (i ? ", " : "") + rows[i];
    const std::filesystem::path lite =
        sqlite_file("source.db", {"CREATE TABLE t (name TEXT)", insert});
    const std::filesystem::path duckfile =
        duckdb_file("source.duckdb", {"CREATE TABLE t (name VARCHAR)", insert});
    auto sqlite = sqlite::SqliteConnection::open(lite);
    duck::Connection duck(duck::open_database(duckfile.string()));

    // The filter is written for SQLite and wrapped around the source just as for a push-down. The
    // wrapped text ends with its WHERE clause, so the ORDER BY can simply be appended; SQLite's
    // default order puts capitals before small letters.
    const auto sqlite_names = [&](const std::vector<MDFilter>& filters) {
        const std::string text = VAZBackend::add_filter_to_query(
            "SELECT name FROM t", VAZBackend::get_filter_sql(std::vector<std::string>{"T"}, filters,
                                                             false, sql::Dialect::sqlite));
        std::vector<std::string> names;
        for (const sqlite::Row& row : sqlite.execute(text + " ORDER BY name"))
            names.push_back(row.at("name").get<std::string>());
        return names;
    };
    // For DuckDB only the number of matching rows is compared. The names are checked on SQLite,
    // and a differing count is enough to show that the engines disagree.
    const auto duck_count = [&](const std::vector<MDFilter>& filters) {
        const std::string text = VAZBackend::add_filter_to_query(
            "SELECT name FROM t", VAZBackend::get_filter_sql(std::vector<std::string>{"T"}, filters,
                                                             false, sql::Dialect::duckdb));
        return duck.query(text).row_count();
    };

    const std::vector<MDFilter> quoted{element(dim("T", "name"), {"O'Brien", "back\\slash"})};
    // Both values have to match the stored rows exactly. A backslash doubled by mistake would
    // still be a valid statement but would find one row instead of two.
    EXPECT_THAT(sqlite_names(quoted), ElementsAre("O'Brien", "back\\slash"));
    EXPECT_EQ(duck_count(quoted), 2u);
    const std::vector<MDFilter> excluded{element(dim("T", "name"), {"O'Brien"}, true)};
    // Excluding one of the five names leaves four. No row has a NULL name, so the condition's
    // extra IS NULL part does not change the count.
    EXPECT_THAT(sqlite_names(excluded), ElementsAre("North", "South", "back\\slash", "other"));
    EXPECT_EQ(duck_count(excluded), 4u);

    // Text comparisons in SQLite's own forms: a substring ignoring case, the ends of the text.
    EXPECT_THAT(sqlite_names({substring(dim("T", "name"), {"OR"})}), ElementsAre("North"));
    // The quote is part of the searched text and has to be doubled in the pattern, and the small b
    // has to match the capital B of O'Brien.
    EXPECT_THAT(sqlite_names({substring(dim("T", "name"), {"'b"})}), ElementsAre("O'Brien"));
    EXPECT_THAT(sqlite_names({compare(dim("T", "name"), "=", "So", "LEFT")}), ElementsAre("South"));
    // North and South end in "th", while "other" has it only in the middle and must stay out.
    // SQLite has no RIGHT function, so the condition has to be put another way than on DuckDB.
    EXPECT_THAT(sqlite_names({compare(dim("T", "name"), "=", "th", "Right")}),
                ElementsAre("North", "South"));
    // Comparison is by bytes: S comes after R and small letters come after all capitals, so
    // "back\slash" and "other" are kept as well, while North and O'Brien are not.
    EXPECT_THAT(sqlite_names({compare(dim("T", "name"), ">", "R")}),
                ElementsAre("South", "back\\slash", "other"));
    // The same two questions as on SQLite, put in DuckDB's form: one name contains "or" in any
    // case, and two end in "th".
    EXPECT_EQ(duck_count({substring(dim("T", "name"), {"OR"})}), 1u);
    EXPECT_EQ(duck_count({compare(dim("T", "name"), "=", "th", "RIGHT")}), 2u);
}

}  // namespace
}  // namespace vexa::olap
