// The local backend's data road over real sources: a model whose tables come from a SQLite file
// and a CSV folder, joined by links through a table that lies only on the join path. The
// pruned source statements as exact texts per dialect (and run on SQLite and DuckDB files),
// the aggregated frames with their "All" labels and value forms, the faults that leave nothing
// behind for the next request, and the drillthrough's statement and rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/connection.hpp"
#include "core/connection_store.hpp"
#include "core/data_model.hpp"
#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "models/measure_store.hpp"
#include "olap/vaz_backend.hpp"
#include "sqlengines/csv.hpp"
#include "state_database.hpp"
#include "support/catalogue_env.hpp"
#include "util/cancel.hpp"
#include "vaz_items.hpp"
#include "vexa_config.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/grid.hpp"

namespace vexa::olap {
namespace {

using xmla::cell_text;
using xmla::Frame;
using xmla::frame_of;
using xmla::XMLAError;
namespace fs = std::filesystem;
using mdxparse::Item;
using mdxparse::MDFilter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;
using test_items::dim;
using test_items::element;
using test_items::measure_item;

// Every row of a frame as the Execute road reads it (xmla::frame_of), its cells' texts joined
// by "|", sorted: the local engine gives rows in no fixed order.
Lines frame_rows(const data::Batch& batch) {
    // Cells are stored per column, so the outer loop walks row numbers and the inner one picks the
    // same row out of each column. Going through frame_of means the expected texts show what a
    // client's frame holds, such as 42.0 for an integer sum, and not the raw type in the batch.
    const Frame frame = frame_of(batch);
    Lines rows;
    for (std::size_t row = 0; row < frame.rows; ++row) {
        std::string line;
        for (std::size_t c = 0; c < frame.columns.size(); ++c) {
            if (c != 0) line += "|";
            line += cell_text(frame.columns[c].cells[row]);
        }
        rows.push_back(line);
    }
    // The sort compares bytes, so capitals come before small letters. An expected list therefore
    // has to be written with its "All|..." lines first and its "shop|..." and "web|..." lines
    // after them.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The names keep the schema's order, so an ElementsAre check on them also fixes the order of the
// columns. Where that order may vary, the test uses UnorderedElementsAre instead.
Lines column_names(const data::Batch& batch) {
    Lines names;
    for (const data::Field& field : batch.schema()) names.push_back(field.name);
    return names;
}

// Sales in a SQLite file, customers in it too, regions in a CSV folder; sales reach regions
// only through customers.
class VazRoad : public test::CatalogueTest {
  protected:
    // The steps depend on each other: the base fixture comes first, then connections, then the
    // model, then sources, which need a connection id and model_, and last the links and measures,
    // which need the ids of the sources. Reordering them would store rows with ids that are still
    // 0.
    void SetUp() override {
        CatalogueTest::SetUp();
        core::engine_registry().register_engine(sqlengines::csv_engine_class());
        // The rows are chosen so that wrong joins and counts show. Customer 1 has two sales and
        // customers 2 and 3 have one each, so counting distinct customers (3) differs from
        // counting sales (4). Sale 4 has no price, which lets the average be tested against a
        // NULL.
        const fs::path shop = sqlite_file(
            "shop.db",
            {"CREATE TABLE sales (id INTEGER, channel TEXT, customer_id INTEGER, amount INTEGER, "
             "price REAL)",
             "INSERT INTO sales VALUES (1, 'web', 1, 10, 1.5), (2, 'shop', 1, 20, 2.5), "
             "(3, 'web', 2, 5, 0.5), (4, 'shop', 3, 7, NULL)",
             "CREATE TABLE customers (id INTEGER, name TEXT, region_id INTEGER)",
             "INSERT INTO customers VALUES (1, 'Anna', 1), (2, 'Boris', 2), (3, 'Vera', 2)"});
        // The file's stem is the table name that the regions source selects from, so renaming the
        // file means changing that source text too. North is region 1 with customer 1 alone; South
        // is region 2 with customers 2 and 3.
        const fs::path folder = work() / "csv";
        fs::create_directories(folder);
        std::ofstream(folder / "regions.csv", std::ios::binary) << "id,name\n1,North\n2,South\n";
        shop_ = add_connection("sqlite_test", shop);
        const std::int64_t files =
            store_connection("csv:" + folder.string(), "csv", {{"root_path", folder.string()}});
        // source() and measure() write under model_, so the model has to exist before any of the
        // calls that follow. Backends in the tests are opened by the key "shop-model", not by this
        // id.
        model_ = core::data_model::add_model("Shop", "shop-model", true);
        // The order of this field list matters: pruned statements list their columns in the
        // recorded order, so swapping two names here changes the exact texts the tests expect.
        sales_ = source("sales", "SELECT * FROM sales", shop_,
                        {"id", "channel", "customer_id", "amount", "price"});
        customers_ = source("customers", "SELECT id, name, region_id FROM customers", shop_,
                            {"id", "name", "region_id"});
        regions_ = source("regions", "SELECT id, name FROM regions", files, {"id", "name"});
        (void)core::data_model::add_link(model_, sales_, "customer_id", customers_, "id");
        (void)core::data_model::add_link(model_, customers_, "region_id", regions_, "id");
        // Each measure comes with a JSON map from table to the columns its expression reads. That
        // map is what makes "amount" survive pruning for Total, and what brings customers into
        // "Per customer" although no axis names that table.
        measure("Total", "SUM(amount)", R"({"sales": ["amount"]})");
        measure("Per customer", "SUM(sales.amount) / COUNT(DISTINCT customers.id)",
                R"({"sales": ["amount"], "customers": ["id"]})");
        measure("Mean price", "AVG(price)", R"({"sales": ["price"]})");
    }
    // The fault test lowers the row limit to 3 and then 4. Putting one million back here, and not
    // at the end of that test, also covers a run that an assertion or exception ends early,
    // because GoogleTest still calls TearDown then. It happens before the base fixture is taken
    // down.
    void TearDown() override {
        set_query_max_rows(1'000'000);
        CatalogueTest::TearDown();
    }

    //! A visible source of the model with `fields` recorded (as VARCHAR).
    std::int64_t source(const std::string& name, const std::string& text, std::int64_t connection,
                        const std::vector<std::string>& fields) const {
        // The fields are written straight into the state database, so what the model knows of a
        // source is exactly the list given, in that order. Since each is recorded as VARCHAR, even
        // numeric columns such as amount count as text columns for the backend.
        const std::int64_t id = add_query(name, text, connection);
        core::data_model::put_source(model_, id, true);
        for (const std::string& column : fields) {
            state_db()->add_record(
                "fields", {{"query_id", id}, {"column_name", column}, {"data_type", "VARCHAR"}});
        }
        return id;
    }
    void measure(const std::string& name, const std::string& expression,
                 const std::string& sources) const {
        test_items::add_measure(model_, name, expression, sources);
    }
    static void set_query_max_rows(std::int64_t rows) {
        // ASSERT_EQ leaves only this helper when it fails, not the test that called it. The edit
        // stores the new limit and init_connection_defaults follows so that connections take it
        // up, so the two calls belong together in this order.
        ASSERT_EQ(edit_settings({{"query_max_rows", rows}}), std::nullopt);
        core::init_connection_defaults();
    }
    static void set_query_text(std::int64_t query_id, const std::string& text) {
        // This changes the stored text behind the back of a backend that is already built. A test
        // that has a backend open calls update_meta(true) afterwards so that the next request
        // works from the new text.
        state_db()->exec("UPDATE queries SET query = :text WHERE query_id = :id",
                         {{"text", text}, {"id", query_id}});
    }
    //! The source statements the last loads sent ("new query 2 ..." lines), by table.
    std::vector<std::string> sent_statements() {
        // new_log_lines hands out what was logged since it was last called, so a test that cares
        // about its own loads first calls it once and throws the result away. Otherwise statements
        // from earlier steps would be counted in.
        std::vector<std::string> sent;
        for (const std::string& line : new_log_lines()) {
            const std::string marker = "DEBUG new query 2 ";
            // Only lines that begin with the marker count, and the marker is cut off, leaving the
            // bare SQL. The later sort frees the expected lists from the order in which the tables
            // were loaded.
            if (line.starts_with(marker)) sent.push_back(line.substr(marker.size()));
        }
        std::sort(sent.begin(), sent.end());
        return sent;
    }

    // These ids are given out by the state database during SetUp. Tests use them to rename,
    // re-point or rewrite a stored source, and to add further sources on the same connection.
    std::int64_t shop_ = 0;
    std::int64_t model_ = 0;
    std::int64_t sales_ = 0;
    std::int64_t customers_ = 0;
    std::int64_t regions_ = 0;
};

// ---- the pruned source statements ----

TEST_F(VazRoad, SourceStatementsKeepWhatTheQueryNeedsInEveryDialect) {
    // Three query shapes cover the cases: a plain pivot on sales, the same pivot with a filter,
    // and one whose axis is on regions while its measure is on sales. The last needs customers
    // only to get from one to the other.
    VAZBackend backend("shop-model");
    mdxparse::Query pivot;
    pivot.columns = {dim("sales", "channel")};
    pivot.measures = {measure_item("Total")};
    mdxparse::Query filtered = pivot;
    // The filter names the column that is already on the axis, so the column list stays the same
    // as for the plain pivot and only the WHERE clause is new. The value O'Neil checks that its
    // quote is doubled.
    filtered.filters = {element(dim("sales", "channel"), {"web", "O'Neil"})};
    mdxparse::Query over_path;
    over_path.rows = {dim("regions", "name")};
    over_path.measures = {measure_item("Total"), measure_item("Nope")};

    // A case points at one of the queries above instead of copying it, so those locals have to
    // outlive the loop. The source text is given per case and need not equal the stored one, which
    // lets a sort or another spelling be tried without touching the state database.
    struct Case {
        std::string what;
        const mdxparse::Query* query;
        std::string table;
        std::string source;
        sql::Dialect dialect;
        std::string filter;
        std::string expected;
    };
    const std::string star = "SELECT * FROM sales";
    // Traced for the plain pivot: sales records id, channel, customer_id, amount and price. The
    // axis needs channel, the link to customers needs customer_id and Total needs amount, so id
    // and price drop out. The source query itself is kept whole inside the subquery; only the
    // outer list and the quoting style change per dialect.
    const Case cases[] = {
        // Axis and measure columns, in the order of the recorded fields, the link field too.
        {"plain", &pivot, "sales", star, sql::Dialect::sqlite, "",
         R"(SELECT "channel", "customer_id", "amount" FROM (SELECT * FROM sales) AS sub)"},
        {"plain", &pivot, "sales", star, sql::Dialect::duckdb, "",
         R"(SELECT "channel", "customer_id", "amount" FROM (SELECT * FROM sales) AS sub)"},
        {"plain", &pivot, "sales", star, sql::Dialect::postgres, "",
         R"(SELECT "channel", "customer_id", "amount" FROM (SELECT * FROM sales) AS sub)"},
        {"plain", &pivot, "sales", star, sql::Dialect::mysql, "",
         "SELECT `channel`, `customer_id`, `amount` FROM (SELECT * FROM sales) AS sub"},
        // The filter goes around the query untouched.
        {"filter", &filtered, "sales", star, sql::Dialect::mysql,
         VAZBackend::get_filter_sql(std::vector<std::string>{"sales"}, filtered.filters, false,
                                    sql::Dialect::mysql),
         "SELECT `channel`, `customer_id`, `amount` FROM (SELECT * FROM sales) AS sub WHERE "
         "`channel` IN ('web', 'O''Neil')"},
        {"filter", &filtered, "sales", star, sql::Dialect::postgres,
         VAZBackend::get_filter_sql(std::vector<std::string>{"sales"}, filtered.filters, false,
                                    sql::Dialect::postgres),
         R"(SELECT "channel", "customer_id", "amount" FROM (SELECT * FROM sales) AS sub WHERE "channel" IN ('web', 'O''Neil'))"},
        // A column only the source's own sort names stays; a trailing semicolon goes.
        {"order by", &pivot, "sales", "SELECT * FROM sales ORDER BY price DESC;\n",
         sql::Dialect::sqlite, "",
         R"(SELECT "channel", "customer_id", "amount", "price" FROM (SELECT * FROM sales ORDER BY price DESC) AS sub)"},
        // A table on the join path only: its link fields alone; a measure the model lacks
        // adds nothing.
        {"join path", &over_path, "customers", "SELECT id, name, region_id FROM customers",
         sql::Dialect::sqlite, "",
         R"(SELECT "id", "region_id" FROM (SELECT id, name, region_id FROM customers) AS sub)"},
        // The recorded names are selected from the source's output, whatever case it writes.
        {"letter case", &over_path, "regions", "SELECT id, Name FROM regions", sql::Dialect::duckdb,
         "", R"(SELECT "id", "name" FROM (SELECT id, Name FROM regions) AS sub)"},
    };
    // The message names the case and the dialect because several cases share the same label and,
    // for three of the dialects, the same expected text.
    for (const Case& c : cases) {
        EXPECT_EQ(backend.set_query_fields(c.source, *c.query, c.table, c.dialect, c.filter),
                  c.expected)
            << c.what << " " << sql::dialect_name(c.dialect);
    }
    // Nothing of a table needed: it keeps its columns, the filter wrapped around it.
    mdxparse::Query unrelated;
    // Neither the query nor the model knows the table "nowhere", so there is no column list to
    // write. Without a filter the source comes back untouched; with one it is wrapped in "select *
    // from (...) as sub", since an empty list of columns would not be valid SQL.
    unrelated.columns = {dim("other", "x")};
    EXPECT_EQ(backend.set_query_fields("SELECT 1 AS x", unrelated, "nowhere", sql::Dialect::sqlite),
              "SELECT 1 AS x");
    EXPECT_EQ(backend.set_query_fields("SELECT 1 AS x", unrelated, "nowhere", sql::Dialect::sqlite,
                                       "\"x\" = '1'"),
              "select * from (SELECT 1 AS x) as sub where \"x\" = '1'");
}

TEST_F(VazRoad, PrunedStatementsRunOnSQLiteAndDuckDBFiles) {
    VAZBackend backend("shop-model");
    mdxparse::Query query;
    query.columns = {dim("sales", "channel")};
    query.measures = {measure_item("Total")};
    query.filters = {element(dim("sales", "channel"), {"web"})};
    // The DuckDB file holds the same four sales as the SQLite file, so a single set of expected
    // names and rows serves both engines and any difference comes from the statement or the
    // engine.
    const fs::path duck_path = duckdb_file(
        "shop.duckdb", {"CREATE TABLE sales (id INTEGER, channel TEXT, customer_id INTEGER, "
                        "amount INTEGER, price DOUBLE)",
                        "INSERT INTO sales VALUES (1, 'web', 1, 10, 1.5), (2, 'shop', 1, 20, 2.5), "
                        "(3, 'web', 2, 5, 0.5), (4, 'shop', 3, 7, NULL)"});
    const std::int64_t duck_connection = add_connection("duckfile_test", duck_path);
    // The lambda takes the same steps as a source load: filter text for the dialect, pruned
    // statement around the source, then execution by the engine of the stored connection. It
    // returns the column names in result order and the rows as sorted JSON arrays.
    const auto run = [&](std::int64_t connection_id, sql::Dialect dialect,
                         const std::string& source) {
        const std::string filter = VAZBackend::get_filter_sql(std::vector<std::string>{"sales"},
                                                              query.filters, false, dialect);
        const std::string text = backend.set_query_fields(source, query, "sales", dialect, filter);
        auto engine = core::connection_store::load_instance({.item_id = connection_id});
        models::Reporter report = engine->execute_query(text);
        EXPECT_EQ(report.error, "") << text;
        Lines names;
        // A report that failed may carry no stream to read column names from. With this guard a
        // failure shows as the error text and an empty name list, not as a crash of the whole test
        // program.
        if (report.streamer) {
            for (const models::QueryField& field : report.get_meta())
                names.push_back(field.column_name);
        }
        Lines out;
        for (const nlohmann::ordered_json& row : rows_of(report)) out.push_back(row.dump());
        std::sort(out.begin(), out.end());
        return std::make_pair(names, out);
    };
    for (const auto& [connection, dialect] : {std::pair{shop_, sql::Dialect::sqlite},
                                              std::pair{duck_connection, sql::Dialect::duckdb}}) {
        // The three sources differ in what the wrapping must respect: nothing special, a sort on a
        // column the query does not need, and a condition on id, a column that is pruned away
        // outside but must still work inside the subquery.
        for (const std::string& source :
             {std::string("SELECT * FROM sales"), std::string("SELECT * FROM sales ORDER BY price"),
              std::string(
                  "SELECT id, channel, customer_id, amount, price FROM sales\nWHERE id < 3")}) {
            const auto [names, rows] = run(connection, dialect, source);
            const bool sorted = source.find("ORDER BY") != std::string::npos;
            const bool narrowed = source.find("WHERE") != std::string::npos;
            // The source that sorts by price keeps price as a fourth column; the other two give
            // only the axis, link and measure columns. The WHERE on id does not bring id back,
            // because the condition is evaluated inside the subquery.
            EXPECT_EQ(names, sorted ? Lines({"channel", "customer_id", "amount", "price"})
                                    : Lines({"channel", "customer_id", "amount"}))
                << source;
            // Only sales 1 and 3 are on the web channel. The sorted source adds their prices 1.5
            // and 0.5. The narrowed one keeps ids 1 and 2 first, and of those just sale 1 is web,
            // so one row is left.
            const Lines expected = sorted     ? Lines{R"(["web",1,10,1.5])", R"(["web",2,5,0.5])"}
                                   : narrowed ? Lines{R"(["web",1,10])"}
                                              : Lines{R"(["web",1,10])", R"(["web",2,5])"};
            EXPECT_EQ(rows, expected) << source;
        }
    }
}

// ---- the aggregated frame ----

TEST_F(VazRoad, APivotOverTheJoinPathWithEveryGroupingId) {
    VAZBackend backend("shop-model");
    mdxparse::Query query;
    query.columns = {dim("sales", "channel")};
    query.rows = {dim("regions", "name")};
    query.measures = {measure_item("Total")};
    (void)new_log_lines();
    // The log was emptied just before, so the statements checked at the end of the test are those
    // of this one request. The result is dereferenced directly: a request that succeeds is
    // expected to give a frame.
    const data::Batch frame = *backend.get_data(query);
    // The grouping id used for working out the "All" labels is no longer among the columns. A
    // caller gets the columns axis, then the rows axis, then the measures.
    EXPECT_THAT(column_names(frame), ElementsAre("sales.channel", "regions.name", "Total"));
    // grouping_id 0 keeps both values, 1 has the region All, 2 the channel, 3 both. The sum of
    // integers reaches the Execute road as floats.
    EXPECT_EQ(frame_rows(frame), (Lines{"All|All|42.0", "All|North|30.0", "All|South|12.0",
                                        "shop|All|27.0", "shop|North|20.0", "shop|South|7.0",
                                        "web|All|15.0", "web|North|10.0", "web|South|5.0"}));
    // The table on the join path comes with its link fields alone.
    EXPECT_EQ(
        sent_statements(),
        (Lines{
            R"(SELECT "channel", "customer_id", "amount" FROM (SELECT * FROM sales) AS sub)",
            R"(SELECT "id", "name" FROM (SELECT id, name FROM regions) AS sub)",
            R"(SELECT "id", "region_id" FROM (SELECT id, name, region_id FROM customers) AS sub)"}));
}

TEST_F(VazRoad, ARequestThatIsGoneLoadsAndAggregatesNothing) {
    VAZBackend backend("shop-model");
    mdxparse::Query query;
    query.columns = {dim("sales", "channel")};
    query.measures = {measure_item("Total")};
    (void)new_log_lines();
    std::stop_source gone;
    // The stop is requested before the backend is called, so the test does not depend on timing.
    // The scope makes this token the current one until the end of the test, which covers both the
    // pivot and the drillthrough.
    gone.request_stop();
    const util::CancelScope scope(gone.get_token());
    EXPECT_THROW((void)backend.get_data(query), util::Cancelled);
    EXPECT_THROW((void)backend.get_table_data(query), util::Cancelled);
    // The exceptions alone would not show how far the work had got. The empty list shows that no
    // source statement was sent for either call.
    EXPECT_THAT(sent_statements(), IsEmpty());
}

TEST_F(VazRoad, FiltersOnTablesOnNoAxisAndMeasuresOverTwoTables) {
    VAZBackend backend("shop-model");
    mdxparse::Query filtered;
    filtered.columns = {dim("sales", "channel")};
    filtered.measures = {measure_item("Total")};
    // The region is on no axis, so the backend has to join sales to customers to regions for the
    // filter alone. Only customer 1 lives in North, which leaves sale 1 (web, 10) and sale 2
    // (shop, 20), together 30.
    filtered.filters = {element(dim("regions", "name"), {"North"})};
    (void)new_log_lines();
    EXPECT_EQ(frame_rows(*backend.get_data(filtered)),
              (Lines{"All|30.0", "shop|20.0", "web|10.0"}));
    // The filter was pushed into the regions' source.
    EXPECT_THAT(
        sent_statements(),
        ::testing::Contains(
            R"(SELECT "id", "name" FROM (SELECT id, name FROM regions) AS sub WHERE "name" IN ('North'))"));

    mdxparse::Query two_tables;
    two_tables.rows = {dim("regions", "name")};
    // The third argument of dim asks for the item without its members. The column still appears in
    // the frame and reads All, but it adds no grouping, so the result has three rows and not nine.
    two_tables.columns = {dim("sales", "channel", false)};
    two_tables.measures = {measure_item("Per customer"), measure_item("Mean price")};
    // An item without its members reads All in every row; an average over a NULL price stays a
    // float, and a region without prices would read nan.
    EXPECT_EQ(frame_rows(*backend.get_data(two_tables)),
              (Lines{"All|All|14.0|1.5", "All|North|30.0|2.0", "All|South|6.0|0.5"}));
}

TEST_F(VazRoad, ValueFormsOfTheFrame) {
    // The raw frame comes from literal values, so no model or source is involved and fix_df_types
    // is tested by itself. Each column pairs a value in the first row with a NULL or a second
    // value in the other, and grouping_id is 0 and then 3.
    duck::Connection local(duck::open_database(":memory:"));
    data::DuckStream stream(local.query(
        "SELECT * FROM (VALUES "
        "(1, 2.0::DOUBLE, DATE '2024-01-05', true, NULL::INTEGER, 'x', 12.50::DECIMAL(9,2), "
        "170141183460469231731687303715884105727::HUGEINT, 5::INTEGER, 0),"
        "(NULL, 0.1::DOUBLE, NULL, false, 3, NULL, NULL, 1::HUGEINT, NULL, 3)) "
        "AS t(\"T.i\", \"T.f\", \"T.d\", \"T.b\", \"T.n\", \"T.s\", dec, huge, plain, "
        "grouping_id)"));
    const data::Batch raw = *stream.next();
    mdxparse::Query query;
    // The six "T." columns are named on the axes; dec, huge, plain and grouping_id are not. That
    // split decides which columns are turned into text and which remain numbers.
    query.columns = {dim("T", "i"), dim("T", "f"), dim("T", "d"), dim("T", "b")};
    query.rows = {dim("T", "n"), dim("T", "s")};
    // Without a list of grouped labels nothing is read from grouping_id: the column passes through
    // as it is, and its 3 in the second row turns no value into "All". NULLs on axis columns
    // become the text "None".
    const data::Batch drill = VAZBackend::fix_df_types(raw, query);
    EXPECT_THAT(column_names(drill), ElementsAre("T.i", "T.f", "T.d", "T.b", "T.n", "T.s", "dec",
                                                 "huge", "plain", "grouping_id"));
    // Axis columns become text; decimals and 128-bit integers floats; an integer column with
    // a NULL reaches the Execute road as floats with NaN.
    EXPECT_EQ(frame_rows(drill),
              (Lines{"1|2.0|2024-01-05|True|None|x|12.5|1.7014118346046923e+38|5.0|0",
                     "None|0.1|None|False|3|None|nan|1.0|nan|3"}));
    // The types are checked on the batch itself, since the texts above are already those of the
    // Execute road. Column 8, plain, is still int32 here and its NULL is still a NULL; it reads
    // 5.0 and nan only after frame_of has converted it.
    for (std::size_t column = 0; column < 6; ++column)
        EXPECT_EQ(drill.column(column).type().id, data::TypeId::string) << column;
    EXPECT_EQ(drill.column(6).type().id, data::TypeId::float64);
    EXPECT_EQ(drill.column(7).type().id, data::TypeId::float64);
    EXPECT_EQ(drill.column(8).type().id, data::TypeId::int32);

    // The data road's grouping bits: T.n is the high bit, T.s the low one; a NULL key that is
    // not rolled up stays "None".
    const data::Batch rolled =
        VAZBackend::fix_df_types(raw, query, std::vector<std::string>{"T.n", "T.s"});
    EXPECT_THAT(column_names(rolled),
                ElementsAre("T.i", "T.f", "T.d", "T.b", "T.n", "T.s", "dec", "huge", "plain"));
    // In the second row grouping_id is 3, binary 11, so both T.n and T.s become All, replacing the
    // 3 and the NULL that stood there. T.i and T.d are not in the label list, so their NULLs stay
    // None. In the first row the id is 0 and nothing changes.
    EXPECT_EQ(frame_rows(rolled),
              (Lines{"1|2.0|2024-01-05|True|None|x|12.5|1.7014118346046923e+38|5.0",
                     "None|0.1|None|False|All|All|nan|1.0|nan"}));
}

// A model table's name is the saved query's, which may hold any character: a double quote
// stays one name from the load through the aggregate, its filter and the drillthrough.
TEST_F(VazRoad, ATableNameWithADoubleQuote) {
    // The rename comes before the backend is built, so the backend sees the new name from the
    // start. Links refer to sources by id and the source text still selects from regions, so only
    // the name under which the table is used in the model changes.
    state_db()->exec("UPDATE queries SET name = :name WHERE query_id = :id",
                     {{"name", "re\"gions"}, {"id", regions_}});
    VAZBackend backend("shop-model");
    mdxparse::Query query;
    query.columns = {dim("sales", "channel")};
    query.rows = {dim("re\"gions", "name")};
    query.measures = {measure_item("Total")};
    const data::Batch frame = *backend.get_data(query);
    EXPECT_THAT(column_names(frame), ElementsAre("sales.channel", "re\"gions.name", "Total"));
    EXPECT_EQ(frame_rows(frame), (Lines{"All|All|42.0", "All|North|30.0", "All|South|12.0",
                                        "shop|All|27.0", "shop|North|20.0", "shop|South|7.0",
                                        "web|All|15.0", "web|North|10.0", "web|South|5.0"}));

    mdxparse::Query filtered;
    filtered.columns = {dim("sales", "channel")};
    filtered.measures = {measure_item("Total")};
    // Here the quoted name is used only in a filter, on no axis, so it passes through the join and
    // the filter pushed down to the source. The result must equal that of the same filter on the
    // plainly named table.
    filtered.filters = {element(dim("re\"gions", "name"), {"North"})};
    EXPECT_EQ(frame_rows(*backend.get_data(filtered)),
              (Lines{"All|30.0", "shop|20.0", "web|10.0"}));

    mdxparse::Query drill;
    drill.measures = {measure_item("Total")};
    // South covers customers 2 and 3 and so sales 3 and 4. The filter's column belongs to the
    // regions table, so from sales only the link column and the measure's column come back, giving
    // 2|5 and 3|7.
    drill.filters = {element(dim("re\"gions", "name"), {"South"})};
    drill.limit = 10;
    const data::Batch rows = *backend.get_table_data(drill);
    EXPECT_THAT(column_names(rows), ElementsAre("customer_id", "amount"));
    EXPECT_EQ(frame_rows(rows), (Lines{"2|5", "3|7"}));
}

// ---- faults ----

TEST_F(VazRoad, FaultsLeaveNothingForTheNextRequest) {
    VAZBackend backend("shop-model");
    mdxparse::Query query;
    query.columns = {dim("sales", "channel")};
    query.measures = {measure_item("Total")};
    const Lines right{"All|42.0", "shop|27.0", "web|15.0"};
    // A correct result is taken first so that a good sales table has been loaded once before
    // anything fails. That gives the following failure something old it could wrongly fall back
    // on, and the same list is compared again after each repaired fault.
    EXPECT_EQ(frame_rows(*backend.get_data(query)), right);

    // Only XMLAError is turned into a pair of code and message; another type of exception leaves
    // the lambda and fails the test. The text "no fault" makes a request that wrongly succeeds
    // easy to recognise in the output.
    const auto fault =
        [&](const mdxparse::Query& statement) -> std::pair<std::string, std::string> {
        try {
            (void)backend.get_data(statement);
        } catch (const XMLAError& error) {
            return {error.code(), error.message()};
        }
        return {"no fault", ""};
    };
    // A failing source is the request's fault: no older table of that name is aggregated.
    set_query_text(sales_, "SELECT * FROM no_such_table");
    // The new text is in the state database only, so the backend has to reread its model before
    // the failing source is used, and again after the text is put back.
    backend.update_meta(true);
    const auto [failed_code, failed] = fault(query);
    EXPECT_EQ(failed_code, "13");
    // The message has to name the source by its model name as well as carry the engine's own
    // words. The engine's wording is checked only for the missing table's name, so the test does
    // not depend on its exact text.
    EXPECT_THAT(failed, HasSubstr("Query sales failed: "));
    EXPECT_THAT(failed, HasSubstr("no_such_table"));
    set_query_text(sales_, "SELECT * FROM sales");
    backend.update_meta(true);
    EXPECT_EQ(frame_rows(*backend.get_data(query)), right);

    // A source over the row limit would aggregate its first rows only; the limit itself is fine.
    set_query_max_rows(3);
    EXPECT_EQ(
        fault(query),
        std::make_pair(std::string("13"),
                       std::string("Query sales returned more rows than query_max_rows (3)")));
    // Sales has four rows: a limit of 3 is exceeded by one, while 4 is met exactly and is
    // accepted. Customers with three rows and regions with two stay within both limits, so the
    // message can only be about sales.
    set_query_max_rows(4);
    EXPECT_EQ(frame_rows(*backend.get_data(query)), right);

    // Tables the links do not connect.
    const std::int64_t lonely = source("lonely", "SELECT 1 AS x", shop_, {"x"});
    (void)lonely;
    // The source was added after the backend was built, so its model has to be reread before
    // "lonely" can stand on an axis. No link leads to it, so there is no join path from sales,
    // which is a different fault, code 400, from a failed load.
    backend.update_meta(true);
    mdxparse::Query unlinked = query;
    unlinked.rows = {dim("lonely", "x")};
    EXPECT_EQ(fault(unlinked).first, "400");

    mdxparse::Query unknown = query;
    unknown.measures = {measure_item("Nope")};
    // An unknown measure is reported as a KeyError, not as an XMLAError, so the fault lambda would
    // let it through and it is checked directly. The last comparison shows that the backend still
    // answers after this one too.
    EXPECT_THROW((void)backend.get_data(unknown), util::KeyError);
    EXPECT_EQ(frame_rows(*backend.get_data(query)), right);
}

TEST_F(VazRoad, ASourceTheRoleMayNotRunStopsThePivot) {
    // Queries on server connections need a signature under this role; the pivot runs them as
    // a run of the query would.
    const std::int64_t server = add_connection("sqlite_sql_test", work() / "shop.db");
    state_db()->exec("UPDATE queries SET connection_id = :c WHERE query_id = :id",
                     {{"c", server}, {"id", sales_}});
    // The role is changed only after the sources and connections are in place and before the
    // backend is built and queried, so the setup is not subject to the lesser role.
    use_roles({.role_model = "user/dev", .role = "user"});
    VAZBackend backend("shop-model");
    mdxparse::Query query;
    query.columns = {dim("sales", "channel")};
    query.measures = {measure_item("Total")};
    try {
        (void)backend.get_data(query);
        // This line is reached only when get_data does not throw. A try block is used in place of
        // EXPECT_THROW because both the code and the full message are compared.
        ADD_FAILURE() << "an unsigned query ran";
    } catch (const XMLAError& error) {
        EXPECT_EQ(error.code(), "13");
        EXPECT_EQ(error.message(), "Invalid query signature, execution aborted");
    }
}

// ---- the drillthrough ----

TEST_F(VazRoad, DrillthroughStatements) {
    // get_table_sql is given the FROM text ready made, so these checks build statements without
    // loading a source. That is why the last one can use a table x that does not exist.
    VAZBackend backend("shop-model");
    mdxparse::Query one;
    one.measures = {measure_item("Total")};
    one.filters = {element(dim("sales", "channel"), {"web"}),
                   element(measure_item("Total"), {"1"})};
    one.limit = 1000;
    // The filter on the channel becomes the WHERE clause, while the filter on the measure leaves
    // no trace: the drillthrough lists single rows, and a measure has no value there.
    EXPECT_EQ(backend.get_table_sql(one, " FROM sales"),
              "SELECT sales.*\n FROM sales WHERE sales.channel IN ('web') LIMIT 1000");
    mdxparse::Query total;
    total.measures = {measure_item("Total")};
    // This query sets no limit, and the statement then says LIMIT 0. A caller that wants rows has
    // to set the limit itself.
    EXPECT_EQ(backend.get_table_sql(total, " FROM sales"), "SELECT sales.*\n FROM sales LIMIT 0");
    mdxparse::Query two;
    two.measures = {measure_item("Per customer")};
    two.limit = 5;
    // The tables stand in no fixed order.
    EXPECT_THAT(backend.get_table_sql(two, " FROM x"),
                ::testing::AnyOf("SELECT \"sales_\\0\": columns(sales.*), \"customers_\\0\": "
                                 "columns(customers.*)\n FROM x LIMIT 5",
                                 "SELECT \"customers_\\0\": columns(customers.*), \"sales_\\0\": "
                                 "columns(sales.*)\n FROM x LIMIT 5"));
}

TEST_F(VazRoad, DrillthroughRows) {
    VAZBackend backend("shop-model");
    mdxparse::Query one;
    one.measures = {measure_item("Total")};
    one.filters = {element(dim("sales", "channel"), {"web"})};
    one.limit = 1000;
    // This goes the whole way: the sources are loaded pruned, and the drillthrough's star then
    // expands to whatever those loads kept. That is why id and price are missing although the
    // statement selects all of sales.
    const data::Batch rows = *backend.get_table_data(one);
    // Only what the drillthrough uses of the table: the filter's column, the link column and
    // the measure's.
    EXPECT_THAT(column_names(rows), ElementsAre("channel", "customer_id", "amount"));
    EXPECT_EQ(frame_rows(rows), (Lines{"web|1|10", "web|2|5"}));

    one.limit = 0;
    // A limit of 0 is not a fault: a batch comes back, only without rows.
    EXPECT_EQ(backend.get_table_data(one)->num_rows(), 0u);

    mdxparse::Query two;
    two.measures = {measure_item("Per customer")};
    two.filters = {element(dim("customers", "name"), {"Vera"})};
    two.limit = 10;
    // Vera is customer 3, who has only sale 4, so one joined row is expected. The filter's column
    // and both link columns of customers are kept beside the measure's own columns, each with its
    // table's name in front.
    const data::Batch joined = *backend.get_table_data(two);
    EXPECT_THAT(column_names(joined),
                ::testing::UnorderedElementsAre("sales_customer_id", "sales_amount", "customers_id",
                                                "customers_name", "customers_region_id"));
    // This has to be a fatal check, because the loop below reads cell 0 of each column and would
    // run past the end of an empty frame.
    ASSERT_EQ(joined.num_rows(), 1u);
    const Frame frame = frame_of(joined);
    // The cells are looked up by name since the two tables may come in either order. The values
    // trace back to sale 4 (customer 3, amount 7) and to Vera's row with region 2.
    for (const auto& [name, text] :
         std::vector<std::pair<std::string, std::string>>{{"sales_customer_id", "3"},
                                                          {"sales_amount", "7"},
                                                          {"customers_id", "3"},
                                                          {"customers_name", "Vera"},
                                                          {"customers_region_id", "2"}}) {
        ASSERT_NE(frame.find(name), nullptr) << name;
        EXPECT_EQ(cell_text(frame.find(name)->cells[0]), text) << name;
    }

    mdxparse::Query none;
    // The filter alone does not say which table's rows to list; that comes from the measures.
    // Without them the request is refused with code 13.
    none.filters = one.filters;
    try {
        (void)backend.get_table_data(none);
        ADD_FAILURE() << "a drillthrough without measures ran";
    } catch (const XMLAError& error) {
        EXPECT_EQ(error.code(), "13");
    }
    one.limit = 1000;
    // The same backend is asked again after the fault and still gives both web sales, so the
    // refused request has not spoiled its state.
    EXPECT_EQ(backend.get_table_data(one)->num_rows(), 2u);
}

}  // namespace
}  // namespace vexa::olap
