/*
 * Runs queries and catalogue listings through a connection to a real SQLite file and checks the
 * rows, column list, log and errors. execute_query puts the limit into the text, opens the engine
 * and returns a report whose streamer yields the rows; the close count and the stored columns are
 * checked only after those rows have been read. Failures come back inside that report, whereas
 * exec and the table and view listings throw them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connection.hpp"
#include "data/rows.hpp"
#include "models/common.hpp"
#include "models/query_store.hpp"
#include "support/connection_env.hpp"
#include "support/sqlite_engine.hpp"

namespace vexa::core {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Queries : public test::ConnectionTest {
  protected:
    // The ids are left to SQLite, which numbers the rows 1, 2, 3 in the order given. The tests
    // count on these three rows and on the NULL price of 'b'.
    void SetUp() override {
        ConnectionTest::SetUp();
        run("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)");
        run("INSERT INTO items (name, price) VALUES ('a', 1.5), ('b', NULL), ('c', 3)");
    }

    std::string db_file() const { return (work() / "data.db").string(); }
    // Uses a short-lived connection of its own and commits before it goes out of scope, so that
    // the engine's separate connection sees the change.
    void run(const std::string& sql) const {
        sqlite::SqliteConnection conn = sqlite::SqliteConnection::open(db_file());
        conn.run(sql);
        conn.commit();
    }
    // Building does not open the file, so a path that cannot be opened is accepted here and fails
    // only when a query runs.
    std::shared_ptr<test::SqliteTestEngine> engine(EngineClass engine_class,
                                                   const std::string& file) const {
        auto conn =
            test::build(engine_class, test::connection_params("sqlite_test", {{"database", file}}));
        return std::static_pointer_cast<test::SqliteTestEngine>(conn);
    }
    std::shared_ptr<test::SqliteTestEngine> engine() const {
        return engine(test::sqlite_test_engine_class(), db_file());
    }
};

TEST_F(Queries, TheLimitIsWrittenInTheEnginesDialect) {
    struct Case {
        std::optional<std::string> dialect;
        std::string query;
        std::optional<std::int64_t> limit;
        std::string expected;
    };
    // The place of the limit depends on the dialect: after SELECT for tsql, at the end for the
    // others that take one. No dialect gives the LIMIT form, but an unknown one gives no limit at
    // all. A LIMIT 10 already in the query stays under a limit of 100, and 0 counts as no limit.
    // Only text is rewritten, so t need not exist.
    const std::vector<Case> cases = {
        {"sqlite", "SELECT * FROM t", 100, "SELECT * FROM t LIMIT 100"},
        {"sqlite", "SELECT * FROM t LIMIT 10", 100, "SELECT * FROM t LIMIT 10"},
        {std::nullopt, "SELECT * FROM t", 5, "SELECT * FROM t LIMIT 5"},
        {"tsql", "SELECT * FROM t", 5, "SELECT TOP 5 * FROM t"},
        {"oracle", "SELECT * FROM t", 5, "SELECT * FROM t FETCH FIRST 5 ROWS ONLY"},
        // A dialect the layer does not know, no limit and text that cannot take one: unchanged.
        {"firebird", "SELECT * FROM t", 5, "SELECT * FROM t"},
        {"sqlite", "not sql 'at all", std::nullopt, "not sql 'at all"},
        {"sqlite", "SELECT * FROM t", 0, "SELECT * FROM t"},
        {"sqlite", "DELETE FROM t", 5, "DELETE FROM t"},
    };
    for (const Case& c : cases) {
        EngineClass engine_class = test::sqlite_test_engine_class();
        engine_class.dialect = c.dialect;
        EXPECT_EQ(engine(engine_class, db_file())->apply_limit(c.query, c.limit), c.expected)
            << c.query;
    }
}

TEST_F(Queries, AnEmptyQueryOpensNothing) {
    auto conn = engine();
    models::Reporter report = conn->execute_query("");
    EXPECT_EQ(report.error, "Empty query");
    EXPECT_EQ(report.streamer, nullptr);
    EXPECT_EQ(report.elapsed, std::nullopt);  // written as 0
    // The report refers to its connection even when nothing was run.
    EXPECT_EQ(report.connection.get(), conn.get());
    EXPECT_EQ(conn->opens, 0u);
}

TEST_F(Queries, ARunStreamsTheLimitedQuerysRowsAndClosesTheEngineAfterThem) {
    // The saved query's column list goes to the fields table once the rows are read.
    state_db()->connection(
        [](sqlite::SqliteConnection& c) { models::query_store::create_tables(c); });
    // The log lines so far are read and dropped after this, so the next call of new_log_lines
    // gives those of the run alone.
    auto conn = engine();
    (void)new_log_lines();
    models::Reporter report = conn->execute_query("SELECT id, name, price FROM items", 2, 42);
    EXPECT_EQ(report.error, "");
    ASSERT_NE(report.streamer, nullptr);
    // Stops the test here if there is no value, as the next line dereferences it.
    ASSERT_TRUE(report.elapsed.has_value());
    EXPECT_GE(*report.elapsed, 0.0);
    EXPECT_EQ(report.query_id, 42);
    EXPECT_EQ(conn->opens, 1u);

    std::vector<std::string> executing;
    for (const auto& line : new_log_lines()) {
        if (line.find("Executing query") != std::string::npos) executing.push_back(line);
    }
    // One run logs the statement twice, both times with the limit already in it.
    EXPECT_THAT(executing,
                ElementsAre("DEBUG Executing query: SELECT id, name, price FROM items LIMIT 2",
                            "DEBUG Executing query: SELECT id, name, price FROM items LIMIT 2"));
    EXPECT_THAT(log(), HasSubstr("DEBUG - call Connection.exec\n"));

    // Reading the rows to the end is what leads to the close checked next. The limit of 2 cuts off
    // id 3, and the NULL price arrives as null while its column is still reported as float.
    EXPECT_EQ(test::rows_of(report), (std::vector<Json>{{1, "a", 1.5}, {2, "b", nullptr}}));
    EXPECT_EQ(conn->closes, 1u);
    EXPECT_THAT(util::to_json(report.meta), Json::parse(R"([{"column_name":"id","data_type":"int"},
                                {"column_name":"name","data_type":"str"},
                                {"column_name":"price","data_type":"float"}])"));
    // One row for each of the three selected columns, saved under the query id given to the run.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM fields WHERE query_id = 42"), 3);
}

TEST_F(Queries, FailuresTravelInsideTheResult) {
    struct Case {
        std::string file;
        std::string query;
        std::string error;
    };
    // SQLite can create a missing file but not a missing folder, so opening this path fails.
    const std::string missing = (work() / "no folder" / "x.db").string();
    // The last case collides through renaming: the two id columns become id_duplicate1 and
    // id_duplicate2, and the third column already bears the first of these names, so it occurs
    // twice and the run is refused.
    const std::vector<Case> cases = {
        {missing, "SELECT 1",
         "Unexpected exception in code: Connect to database error: unable to open database "
         "file: " +
             missing + " does not exist"},
        {db_file(), "SELECT * FROM nosuch", "Unexpected exception in code: no such table: nosuch"},
        {db_file(), "DELETE FROM items",
         "Unexpected exception in code: DELETE statements are not valid 'read' queries"},
        {db_file(), "SELECT id, id, name AS id_duplicate1 FROM items",
         "Unexpected exception in code: column with name 'id_duplicate1' has more than one "
         "occurrence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        models::Reporter report =
            engine(test::sqlite_test_engine_class(), c.file)->execute_query(c.query);
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(report.streamer, nullptr);
        EXPECT_FALSE(report.traceback.empty());
    }
    // The refused DELETE changed nothing.
    models::Reporter count = engine()->execute_query("SELECT count(*) FROM items");
    EXPECT_EQ(test::rows_of(count), std::vector<Json>{Json::array({3})});
}

TEST_F(Queries, ExecAloneRaisesTheConnectFailure) {
    const std::string missing = (work() / "none" / "x.db").string();
    auto conn = engine(test::sqlite_test_engine_class(), missing);
    (void)new_log_lines();
    // Compared with execute_query, the message lacks the "Unexpected exception in code: " prefix,
    // and the caller gets a KnownError with status 400.
    try {
        (void)conn->exec("SELECT 1");
        FAIL() << "no error";
    } catch (const models::KnownError& error) {
        EXPECT_EQ(error.message(), "Connect to database error: unable to open database file: " +
                                       missing + " does not exist");
        EXPECT_EQ(error.status_code(), 400);
        EXPECT_TRUE(error.info().is_null());
    }
    const auto lines = new_log_lines();
    EXPECT_THAT(lines, ::testing::Contains("INFO Database open Error"));
    EXPECT_THAT(lines, ::testing::Contains(HasSubstr("INFO ('unable to open database file: ")));
}

TEST_F(Queries, RepeatedColumnNamesAreRenamed) {
    auto conn = engine();
    models::Reporter report =
        conn->execute_query("SELECT a.id, b.id, a.name FROM items a JOIN items b ON a.id = b.id");
    ASSERT_EQ(report.error, "");
    (void)report.plain_data();
    // The rows are read before the column list is looked at. Both id columns get a number, so
    // neither keeps the plain name, while name occurs once and is left alone.
    std::vector<std::string> names;
    for (const auto& field : report.meta) names.push_back(field.column_name);
    EXPECT_THAT(names, ElementsAre("id_duplicate1", "id_duplicate2", "name"));
    EXPECT_THAT(log(), HasSubstr("DEBUG - fixing doubles:\n"));
}

TEST_F(Queries, ResultsComeInBatchesOfTheEnginesBatchSize) {
    run("CREATE TABLE numbers (n INTEGER)");
    run("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 250) "
        "INSERT INTO numbers SELECT n FROM c");
    EngineClass engine_class = test::sqlite_test_engine_class();
    engine_class.batch_size = 100;
    // The test keeps no pointer to the engine, so the stream has to go on working after this
    // statement ends.
    auto stream = engine(engine_class, db_file())->exec("SELECT n FROM numbers ORDER BY n");
    std::vector<std::size_t> sizes;
    // Runs on across the batches, so a row lost, repeated or out of order at a batch border shows
    // up as a wrong value.
    std::int64_t expected = 1;
    while (auto batch = stream->next()) {
        sizes.push_back(batch->num_rows());
        const data::RowPlan plan(*batch, data::Flavour::frames);
        for (std::size_t row = 0; row < batch->num_rows(); ++row) {
            EXPECT_EQ(plan.value(0, row), data::Value(expected++));
        }
    }
    // 250 rows in batches of 100 leave a last one of 50, and no empty batch follows it.
    EXPECT_THAT(sizes, ElementsAre(100u, 100u, 50u));
}

TEST_F(Queries, ListingsFlattenOrKeepTheRowsOfTheCatalogueQueries) {
    // The quote in the name checks that it is escaped in the catalogue query. The key lists b
    // before a, against the column order, so the key positions expected below are 2 for a and 1
    // for b.
    run("CREATE TABLE \"it's\" (a TEXT, b INTEGER, PRIMARY KEY (b, a))");
    run("CREATE VIEW v AS SELECT name FROM items");
    auto conn = engine();
    // The view is not among the tables, and these come in order of creation: sorted by name,
    // "it's" would be first.
    EXPECT_THAT(conn->get_tables(false), ElementsAre(data::Value("items"), data::Value("it's")));
    EXPECT_EQ(conn->get_views(true).size(), 1u);

    auto fields = conn->get_fields(false, "it's");
    ASSERT_TRUE(fields.has_value());
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ((*fields)[0][0], data::Value("a"));
    EXPECT_EQ((*fields)[0][2], data::Value(std::int64_t{2}));
    EXPECT_EQ((*fields)[1][2], data::Value(std::int64_t{1}));

    // A failed catalogue run: the listings report the engine's error, the fields have no rows.
    auto broken = engine(test::sqlite_test_engine_class(), (work() / "none" / "x.db").string());
    // ADD_FAILURE, unlike FAIL, does not leave the test, so the views are still tried if the
    // tables do not throw.
    for (auto list : {&Connection::get_tables, &Connection::get_views}) {
        try {
            (void)((*broken).*list)(false);
            ADD_FAILURE() << "no error";
        } catch (const models::KnownError& error) {
            EXPECT_EQ(error.status_code(), 400);
            EXPECT_THAT(std::string(error.what()),
                        HasSubstr("Connect to database error: unable to open database file"));
        }
    }
    EXPECT_EQ(broken->get_fields(false, "items"), std::nullopt);
}

TEST_F(Queries, TheBaseClassAnswersItsDefaults) {
    EngineClass plain;
    plain.class_name = "Connection";
    auto conn = test::build(plain, test::connection_params("plain"));
    EXPECT_EQ(conn->check_query(), "SELECT 'Connection verified successfully!'");
    EXPECT_EQ(conn->admin_level_query(), "SELECT 0");
    EXPECT_EQ(conn->tables_query(true), "");
    EXPECT_TRUE(conn->get_databases(true).empty());
    // Without a catalogue query there is nothing to list with.
    EXPECT_THROW((void)conn->get_tables(false), models::KnownError);
    // The fields give no value where the tables throw, the same split as after a failed catalogue
    // run.
    EXPECT_EQ(conn->get_fields(false, "t"), std::nullopt);
    EXPECT_EQ(conn->update_custom_option("host"), std::nullopt);
    EXPECT_TRUE(conn->get_tables_preview().empty());
    EXPECT_TRUE(conn->get_fields_preview("t").empty());
    // Opening does nothing, so a run has no database to read from.
    models::Reporter report = conn->execute_query("SELECT 1");
    EXPECT_THAT(report.error, HasSubstr("Unexpected exception in code: "));
}

}  // namespace
}  // namespace vexa::core
