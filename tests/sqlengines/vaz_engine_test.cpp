#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "core/connection_store.hpp"
#include "data/batch_builder.hpp"
#include "data/duck_stream.hpp"
#include "models/query.hpp"
#include "sqlengines/duckdb_.hpp"
#include "sqlengines/vaz.hpp"
#include "support/catalogue_env.hpp"
#include "vexa_config.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

class LocalEngine : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        customers_ = add_connection(
            "sqlite_test",
            sqlite_file("crm.db", {"CREATE TABLE customers (id INTEGER, name TEXT)",
                                   "INSERT INTO customers VALUES (1, 'Ann'), (2, 'Bob')"}));
        orders_ = add_connection(
            "duckfile_test",
            duckdb_file("shop.duckdb",
                        {"CREATE TABLE orders (customer INTEGER, amount DECIMAL(10,2))",
                         "INSERT INTO orders VALUES (1, 10.5), (1, 4.5), (2, 7)",
                         "CREATE TABLE nothing (a INTEGER, b VARCHAR)"}));
        add_query("customers", "SELECT id, name FROM customers", customers_);
        add_query("orders", "SELECT customer, amount FROM orders", orders_);
    }
    //! Runs `text` as a saved query on "vaz" and answers the rows or the error.
    Json run(const std::string& text) {
        static int counter = 0;
        const std::int64_t id =
            add_query("vaz run " + std::to_string(++counter), text, vaz_connection());
        models::Reporter report = models::query::execute_query(id, std::nullopt);
        if (!report.streamer) return Json{{"error", report.error}};
        Json rows = Json::array();
        for (Json& row : rows_of(report)) rows.push_back(std::move(row));
        return rows;
    }
    //! The tables of the context's database that any connection sees.
    static std::vector<std::string> context_tables() {
        return vaz_context()->with_connection([](duck::Connection& c) {
            std::vector<std::string> names;
            data::DuckStream tables(c.query("SELECT table_name FROM duckdb_tables()"));
            while (auto batch = tables.next()) {
                for (std::size_t r = 0; r < batch->num_rows(); ++r) {
                    names.emplace_back(batch->column(0).text(r));
                }
            }
            return names;
        });
    }
    std::int64_t customers_ = 0;
    std::int64_t orders_ = 0;
};

TEST_F(LocalEngine, JoinsSavedQueriesOfDifferentConnections) {
    EXPECT_EQ(run("SELECT c.name, sum(o.amount)::DOUBLE AS total FROM customers c "
                  "JOIN orders o ON o.customer = c.id GROUP BY c.name ORDER BY c.name"),
              Json::parse(R"([["Ann", 15.0], ["Bob", 7.0]])"));
    // Nothing is left behind in the context once the answer has been read.
    EXPECT_TRUE(context_tables().empty());
    EXPECT_TRUE(EngineConnectionVAZ::get_registered_tables().empty());
    // The same statement again runs its sources again.
    EXPECT_EQ(run("SELECT count(*) FROM customers"), (Json{{2}}));
    EXPECT_EQ(run("SELECT 1 AS one"), (Json{{1}}));
}

TEST_F(LocalEngine, RunsOnSeveralThreadsAndTheStreamedAnswerKeepTheirTablesApart) {
    const std::int64_t join =
        add_query("join", "SELECT count(*) FROM customers c JOIN orders o ON o.customer = c.id",
                  vaz_connection());
    // Each run streams its answer while the others load and drop tables of the same names.
    auto streamed = [&] {
        models::Reporter report = models::query::execute_query(join, std::nullopt);
        if (!report.streamer) return report.error;
        auto generator = report.json_generator(0);
        std::string body;
        while (generator.next(body)) {
        }
        return body;
    };
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(std::async(std::launch::async, [&] {
            std::string last;
            for (int j = 0; j < 5; ++j) last = streamed();
            return last;
        }));
    }
    for (auto& run : runs) EXPECT_THAT(run.get(), HasSubstr("\"data\":[[3]]"));
    EXPECT_TRUE(context_tables().empty());
}

TEST_F(LocalEngine, NamesAreTakenWithoutTheirQuotesAndEmptySourcesKeepTheirColumns) {
    add_query("My query", "SELECT name FROM customers WHERE id = 2", customers_);
    add_query("nothing", "SELECT a, b FROM nothing", orders_);
    EXPECT_EQ(run("SELECT * FROM \"My query\""), (Json{{"Bob"}}));
    EXPECT_EQ(run("SELECT count(*), count(b) FROM nothing"), (Json{{0, 0}}));
    // A SQLite result without rows has no frame to type its columns; the driver's description
    // still names and types them, so the join reads an empty table instead of failing.
    add_query("no_customers", "SELECT id, name FROM customers WHERE id < 0", customers_);
    EXPECT_EQ(run("SELECT count(*), count(name) FROM no_customers"), (Json{{0, 0}}));
    EXPECT_EQ(run("SELECT c.name FROM \"My query\" c LEFT JOIN no_customers n ON n.name = c.name"),
              (Json{{"Bob"}}));
}

TEST_F(LocalEngine, NestedLocalQueriesKeepTheirTablesApart) {
    add_query("big_orders", "SELECT customer, amount FROM orders WHERE amount > 5",
              vaz_connection());
    add_query("named_orders",
              "SELECT c.name, b.amount FROM big_orders b JOIN customers c ON c.id = b.customer",
              vaz_connection());
    // The inner run materialises customers too; its clean-up must not take the outer one's.
    EXPECT_EQ(run("SELECT n.name, n.amount::DOUBLE, (SELECT count(*) FROM customers) AS k "
                  "FROM named_orders n ORDER BY n.amount"),
              (Json{{"Bob", 7.0, 2}, {"Ann", 10.5, 2}}));
    EXPECT_TRUE(context_tables().empty());
}

TEST_F(LocalEngine, FailuresAreReportedAndNeverReadStaleTables) {
    add_query("broken", "SELECT * FROM no_such_table", customers_);
    // A table of that name in the context itself must not stand in for the failed source.
    vaz_context()->with_connection(
        [](duck::Connection& c) { c.execute("CREATE TABLE broken AS SELECT 'stale' AS v"); });
    struct Case {
        std::string text;
        std::string error;
    };
    add_query("self", "SELECT * FROM self", vaz_connection());
    add_query("ping", "SELECT * FROM pong", vaz_connection());
    add_query("pong", "SELECT * FROM ping", vaz_connection());
    use_roles({.role_model = "user/dev", .role = "user"});
    add_query("guarded", "SELECT 1", add_connection("sqlite_sql_test", work() / "crm.db"));
    const std::vector<Case> cases = {
        {"SELECT * FROM broken", "Query broken failed: "},
        {"SELECT * FROM nope", "Query not found: nope"},
        {"SELECT * FROM self", "refers back to itself"},
        {"SELECT * FROM ping", "refers back to itself"},
        {"SELECT * FROM guarded", "Invalid query signature, execution aborted"},
        {"SELEC nonsense", "syntax error"},
    };
    for (const Case& c : cases) {
        const Json answer = run(c.text);
        ASSERT_TRUE(answer.is_object()) << c.text << ": " << answer.dump();
        EXPECT_THAT(answer.at("error").get<std::string>(), HasSubstr(c.error)) << c.text;
    }
    // A source without its connection row.
    add_query("orphan", "SELECT 1", 9999);
    EXPECT_THAT(run("SELECT * FROM orphan").dump(),
                HasSubstr("Connection not found for query orphan"));
    EXPECT_THAT(context_tables(), ElementsAre("broken"));
    // The named in-memory database outlives this test's context while a later one opens.
    vaz_context()->with_connection([](duck::Connection& c) { c.execute("DROP TABLE broken"); });
}

TEST_F(LocalEngine, AFailedLoadLeavesTheTableAsItWas) {
    duck::Connection target = vaz_context()->connect();
    auto frames = [](std::vector<std::pair<std::string, bool>> values) {
        std::vector<data::Batch> batches;
        for (const auto& [value, as_text] : values) {
            data::BatchBuilder builder({"n"});
            if (as_text) {
                builder.string(value);
            } else {
                builder.int64(std::stoll(value));
            }
            builder.end_row();
            batches.push_back(builder.finish());
        }
        return data::stream_of(data::Flavour::frames, nullptr, std::move(batches));
    };
    load_temp_table(target, "t", *frames({{"1", false}}));
    // The second frame's text does not cast to the first frame's integers.
    EXPECT_ANY_THROW(load_temp_table(target, "t", *frames({{"2", false}, {"two", true}})));
    EXPECT_EQ(target.query("SELECT n FROM t").next_chunk().vector(0).data<std::int64_t>()[0], 1);
    // The table belongs to this connection alone.
    EXPECT_THAT(context_tables(), testing::IsEmpty());
}

// A load takes at most its limit of rows, in the source's order unless told it need not. A
// DuckDB source runs the text as it is, producing far ahead of the load, and the load counts;
// any other source gets the limit written into its text.
TEST_F(LocalEngine, SourcesLoadUpToTheirLimit) {
    duck::Connection target = vaz_context()->connect();
    const auto amounts = [&] {
        std::vector<std::string> values;
        data::DuckStream rows(target.query("SELECT amount::VARCHAR FROM t ORDER BY rowid"));
        while (auto batch = rows.next()) {
            for (std::size_t r = 0; r < batch->num_rows(); ++r)
                values.emplace_back(batch->column(0).text(r));
        }
        return values;
    };
    const auto executed = [&] {
        std::vector<std::string> texts;
        for (const std::string& line : new_log_lines()) {
            const auto at = line.find("Executing query: ");
            if (at != std::string::npos) texts.push_back(line.substr(at + 17));
        }
        return texts;
    };
    // The service's own engine for DuckDB database files.
    core::engine_registry().register_engine(duckdb_engine_class());
    const std::string file =
        duckdb_file("load.duckdb", {"CREATE TABLE orders (customer INTEGER, amount DECIMAL(10,2))",
                                    "INSERT INTO orders VALUES (1, 10.5), (1, 4.5), (2, 7)"})
            .string();
    const std::int64_t duck_file =
        store_connection("duckdb:" + file, "duckdb", {{"database", file}});
    auto orders = core::connection_store::load_instance({.item_id = duck_file});
    const std::string text = "SELECT customer, amount FROM orders";
    (void)new_log_lines();
    SourceLoad load = load_source(target, "t", *orders, text, 2);
    EXPECT_EQ(load.rows, 2u);
    EXPECT_EQ(amounts(), (std::vector<std::string>{"10.50", "4.50"}));
    EXPECT_THAT(executed(), AllOf(Not(IsEmpty()), Each(text)));
    load = load_source(target, "t", *orders, text, 4, false);
    EXPECT_EQ(load.rows, 3u);
    EXPECT_THAT(amounts(), UnorderedElementsAre("10.50", "4.50", "7.00"));
    load = load_source(target, "t", *orders, text, std::nullopt, false);
    EXPECT_EQ(load.rows, 3u);

    // The read-ahead reaches the source's own connection, and only for the load.
    load = load_source(target, "t", *orders,
                       "SELECT current_setting('streaming_buffer_size') AS amount", 10);
    ASSERT_EQ(load.rows, 1u);
    EXPECT_EQ(target.query("SELECT amount FROM t").next_chunk().vector(0).string(0), "1.0 GiB");
    models::Reporter plain = core::connection_store::load_instance({.item_id = duck_file})
                                 ->execute_query("SELECT current_setting('streaming_buffer_size')");
    EXPECT_NE(rows_of(plain).at(0).at(0), "1.0 GiB");

    auto customers = core::connection_store::load_instance({.item_id = customers_});
    (void)new_log_lines();
    load = load_source(target, "t", *customers, "SELECT id AS amount FROM customers", 1);
    EXPECT_EQ(load.rows, 1u);
    EXPECT_THAT(executed(), AllOf(Not(IsEmpty()),
                                  Each(std::string("SELECT id AS amount FROM customers LIMIT 1"))));
}

TEST_F(LocalEngine, TableNamesComeFromDuckDBsParser) {
    struct Case {
        std::string text;
        std::vector<std::string> tables;
    };
    const std::vector<Case> cases = {
        {"SELECT 1", {}},
        {"WITH w AS (SELECT * FROM a) SELECT * FROM w JOIN b ON w.x = b.x", {"b", "a"}},
        {"SELECT * FROM a WHERE x IN (SELECT x FROM \"B c\")", {"a", "B c"}},
        {"SELECT * FROM s.t, a, a", {"s.t", "a"}},
        {"INSERT INTO target SELECT * FROM src", {"target", "src"}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(tables_in_query(c.text), testing::UnorderedElementsAreArray(c.tables))
            << c.text;
    }
    EXPECT_THROW((void)tables_in_query("SELEC"), models::KnownError);
}

// Free SQL on the local context, a database that every request shares, changes none of its
// settings, by any spelling: they would hold for every later request.
TEST_F(LocalEngine, FreeSqlChangesNoSettingOfASharedDatabase) {
    const auto setting = [&](const std::string& name) {
        return run("SELECT current_setting('" + name + "') AS v");
    };
    const Json memory = setting("memory_limit");
    const Json threads = setting("threads");
    const std::string changes[] = {"SET memory_limit = '1MB'", "SET GLOBAL threads = 64",
                                   "RESET memory_limit", "PRAGMA threads = 64",
                                   "PRAGMA enable_checkpoint_on_shutdown"};
    const std::string spellings[] = {"", "\xEF\xBB\xBF", "\xC2\xA0", "/* x */ ", "-- x\n"};
    for (const std::string& change : changes) {
        for (const std::string& spelling : spellings) {
            const Json answer = run(spelling + change);
            ASSERT_TRUE(answer.is_object()) << change;
            EXPECT_NE(answer.value("error", "").find("Cannot change the settings of a shared"),
                      std::string::npos)
                << change << ": " << answer;
        }
    }
    // A session variable stays the connection's own.
    EXPECT_TRUE(run("SET VARIABLE v = 1").is_array());
    EXPECT_EQ(setting("memory_limit"), memory);
    EXPECT_EQ(setting("threads"), threads);
    // Reads of settings and the pragmas that answer rows still run.
    EXPECT_EQ(run("PRAGMA version").is_array(), true);
}

TEST_F(LocalEngine, TheEnginesCatalogue) {
    const auto engine = core::connection_store::load_instance({.key = std::string("vaz")});
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->key(), "vaz");
    EXPECT_EQ(engine->engine_class().kind, models::ConnectionKind::local);
    EXPECT_EQ(engine->check(), (Json{{"status", "ok"}}));
    std::vector<std::string> tables;
    for (const auto& value : engine->get_tables(false))
        tables.push_back(*value.get_if<std::string>());
    EXPECT_THAT(tables, UnorderedElementsAre("customers", "orders"));
    EXPECT_TRUE(engine->get_views(false).empty());
    EXPECT_TRUE(engine->get_fields(false, "no such query", "table")->empty());
    const auto fields = engine->get_fields(false, "customers", "table");
    ASSERT_EQ(fields->size(), 2U);
    EXPECT_EQ(json_of(fields->at(0).at(0)), "id");
    // A second start writes no second row.
    EngineConnectionVAZ::create_record();
    EXPECT_EQ(state_db()->get_single_value(
                  "SELECT count(*) FROM connections WHERE connection_key = 'vaz'"),
              1);
}

TEST_F(LocalEngine, RunsOnDiskToo) {
    edit_settings({{"vaz_on_disk", true}});
    init_vaz();
    ASSERT_TRUE(vaz_context()->on_disk());
    EXPECT_EQ(run("SELECT count(*) FROM orders"), (Json{{3}}));
    edit_settings({{"vaz_on_disk", false}});
    init_vaz();
    EXPECT_EQ(run("SELECT count(*) FROM orders"), (Json{{3}}));
}

}  // namespace
}  // namespace vexa::sqlengines
