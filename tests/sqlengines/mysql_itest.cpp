// The MySQL engine against the real MariaDB 10.11 of the test run: logins and their failures,
// the values of each column type, the catalogue with awkward names, the database pick-list, a
// long result streamed in batches, and SQL errors carried inside the result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "data/duck_load.hpp"
#include "data/rows.hpp"
#include "database_reader.hpp"
#include "export/export_helpers.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/mysql.hpp"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_servers.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// Quotes a name for MySQL so that quotes, backslashes and Cyrillic letters can stand in the
// statements the tests write themselves.
std::string ident(std::string_view name) {
    return sql::quote_identifier(sql::Dialect::mysql, name);
}

//! A database of the test's own on the server, dropped when the test ends.
test::ScratchDatabase scratch(std::string stem) {
    // The braces build the object directly in the caller's variable, so there is never a second
    // object that could drop the database too early.
    return {test::ScratchDatabase::Server::mariadb, test::own_name(stem)};
}

using test::decimal_digits;
using test::json_rows;
using test::json_values;

// Static helpers build logins, options and engines from the description of the test server. The
// fixture keeps no engine of its own, so each call to engine() starts without a session.
class MySqlServer : public test::ConnectionTest {
  protected:
    static models::AuthDataItem login() {
        const test::MariaDbServer& server = test::servers().mariadb;
        return test::login_item(server.user, server.password);
    }
    // Without a database the key is left out entirely, which is how the tests ask for a session
    // that has no current database.
    static Json options(std::optional<std::string> database) {
        const test::MariaDbServer& server = test::servers().mariadb;
        Json out = {{"host", server.host}, {"port", server.port}};
        if (database) out["database"] = *database;
        return out;
    }
    // Custom options replace the usual ones as a whole, so the database argument has no effect
    // when they are given. An engine built here connects only when it is first used.
    static std::shared_ptr<EngineConnectionMySql> engine(
        std::optional<std::string> database, std::optional<models::AuthDataItem> auth = login(),
        std::optional<Json> custom = std::nullopt) {
        return test::build_engine<EngineConnectionMySql>(
            mysql_engine_class(), custom.value_or(options(database)), std::move(auth));
    }
};

// One row holds values that are easy to get wrong and a second is mostly nulls. The values come
// back through the report, so the test covers both the driver's conversion and the naming of
// types.
TEST_F(MySqlServer, ValuesOfEachTypeAndTheirTypeNames) {
    const test::ScratchDatabase db = scratch("vx_my_types");
    db.run(
        "CREATE TABLE t (id INT PRIMARY KEY, big BIGINT UNSIGNED, price DECIMAL(12,4), "
        "ratio DOUBLE, day DATE, moment DATETIME(6), span TIME(6), name VARCHAR(40), "
        "raw VARBINARY(8), nothing INT, doc JSON, colour ENUM('red','green'), flags BIT(10), "
        "yr YEAR)");
    // The C++ and SQL escapes add up: the last name reaches the server as 'b\\''c' and is stored
    // as b, a backslash, a quote and c. 838:59:59 is the largest TIME that MySQL holds.
    db.run(
        "INSERT INTO t VALUES (1, 18446744073709551615, -12.5, 0.25, '2024-02-29', "
        "'2024-01-05 10:00:00.000001', '-01:30:00', 'Привет 😀', x'00ff', NULL, '{\"a\": 1}', "
        "'green', b'1000000001', 2024), "
        "(2, 5, 1.0001, NULL, NULL, NULL, '838:59:59', 'b\\\\''c', NULL, NULL, NULL, NULL, NULL, "
        "NULL)");

    auto conn = engine(db.name());
    core::Reporter report = conn->execute_query("SELECT * FROM t ORDER BY id");
    // A failed query does not throw but fills in the error, so this has to be checked before the
    // rows are touched.
    ASSERT_EQ(report.error, "");
    const auto rows = report.plain_data();
    ASSERT_TRUE(rows.has_value());
    // The first batch decided the types: a column with only nulls in it is "NoneType".
    std::vector<std::pair<std::string, std::string>> meta;
    for (const auto& field : report.meta) meta.emplace_back(field.column_name, field.data_type);
    EXPECT_THAT(meta, ElementsAre(std::pair{"id", "int"}, std::pair{"big", "int"},
                                  std::pair{"price", "Decimal"}, std::pair{"ratio", "float"},
                                  std::pair{"day", "date"}, std::pair{"moment", "datetime"},
                                  std::pair{"span", "timedelta"}, std::pair{"name", "str"},
                                  std::pair{"raw", "bytes"}, std::pair{"nothing", "NoneType"},
                                  std::pair{"doc", "str"}, std::pair{"colour", "str"},
                                  std::pair{"flags", "int"}, std::pair{"yr", "int"}));
    ASSERT_EQ(rows->size(), 2U);
    const std::vector<Json> first = json_values((*rows)[0]);
    EXPECT_EQ(first[0], 1);
    // Compared as text because 2^64 - 1 does not fit a signed 64-bit number and would lose digits
    // as a double.
    EXPECT_EQ(first[1].dump(), "18446744073709551615");
    EXPECT_EQ(decimal_digits((*rows)[0][2]),
              "-12.5000");  // the exact decimal, at the column's scale
    EXPECT_EQ(first[3], 0.25);
    EXPECT_EQ(first[4], "2024-02-29");
    EXPECT_EQ(first[5], "2024-01-05T10:00:00.000001");
    // A negative time is shown as whole days below zero plus a positive rest: minus 1:30 is minus
    // one day plus 22:30.
    EXPECT_EQ(first[6], "-1 day, 22:30:00");
    EXPECT_EQ(first[7], "Привет 😀");
    EXPECT_TRUE(first[9].is_null());
    EXPECT_EQ(first[10], "{\"a\": 1}");
    EXPECT_EQ(first[11], "green");
    // The bits 1000000001 are 512 + 1, so the BIT column arrives as a number and not as raw bytes.
    EXPECT_EQ(first[12], 513);
    EXPECT_EQ(first[13], 2024);
    const std::vector<Json> second = json_values((*rows)[1]);
    EXPECT_EQ(decimal_digits((*rows)[1][2]), "1.0001");
    EXPECT_TRUE(second[3].is_null());
    // 838 hours are 34 days of 24 hours, which is 816, and 22 hours more.
    EXPECT_EQ(second[6], "34 days, 22:59:59");
    EXPECT_EQ(second[7], "b\\'c");

    // The row limit is written in MySQL's form and the server stops there.
    core::Reporter limited = engine(db.name())->execute_query("SELECT id FROM t ORDER BY id", 1);
    EXPECT_EQ(json_rows(limited.plain_data().value()), std::vector<Json>{Json::array({1})});
}

// A BIT(64) column holds values of 2^63 and more: one that comes only in a later batch, after a
// batch of small values, keeps its column, and a Parquet file holds every value exactly.
TEST_F(MySqlServer, Bit64ValuesBeyondInt64InALaterBatch) {
    const test::ScratchDatabase db = scratch("vx_my_bits");
    db.run("CREATE TABLE b (id INT PRIMARY KEY, bits BIT(64))");
    db.run("INSERT INTO b VALUES (1, b'1'), (2, x'FFFFFFFFFFFFFFFF'), (3, x'8000000000000000')");
    auto conn = engine(db.name());
    conn->open();
    // A batch size of 1 puts each row in its own batch. The first batch then holds only the value
    // 1, which gives no hint that the column needs unsigned 64 bits.
    database_reader::ReadResult result =
        database_reader::read_database("SELECT id, bits FROM b ORDER BY id", conn->connection(),
                                       {.iter_batches = true, .batch_size = 1});
    // With iter_batches set the result holds a stream; std::get would throw if it held anything
    // else.
    auto& stream = std::get<std::unique_ptr<data::BatchStream>>(result);
    const std::filesystem::path file = work() / "bits.parquet";
    data::write_parquet(*stream, file.string());
    duck::Connection reader = test::utc_connection();
    // The values are turned into text inside the query, so they are compared digit by digit.
    // Ordering by id makes the joined string the same on each run.
    duck::DataChunk chunk =
        reader
            .query(
                "SELECT string_agg(bits::VARCHAR, ',' ORDER BY id), any_value(typeof(bits)) "
                "FROM read_parquet('" +
                file.string() + "')")
            .next_chunk();
    EXPECT_EQ(chunk.vector(0).string(0), "1,18446744073709551615,9223372036854775808");
    // The unsigned type shows that the column's declaration decided the type, since the first
    // value alone would have fitted a signed one.
    EXPECT_EQ(chunk.vector(1).string(0), "UBIGINT");
    conn->close();
}

// Each engine differs from a working one in a single part, and check() has to turn the failure
// into a status and a message without throwing.
TEST_F(MySqlServer, LoginFailuresAreQuickAndSayWhy) {
    const test::MariaDbServer& server = test::servers().mariadb;
    struct Case {
        std::string name;
        std::shared_ptr<EngineConnectionMySql> conn;
        std::string message;
    };
    // The engines are all built here, but none logs in until its check() in the loop, so the time
    // measured there belongs to that case alone.
    const std::vector<Case> cases = {
        {"wrong password",
         engine(std::nullopt, test::login_item(server.user, "not-" + server.password)),
         "Connect to database error: 1045 (28000): Access denied for user '" + server.user +
             "'@'127.0.0.1' (using password: YES)"},
        {"unknown database", engine("vx_my_no_such_db"),
         "Connect to database error: 1049 (42000): Unknown database 'vx_my_no_such_db'"},
        {"closed port",
         engine(std::nullopt, login(), Json{{"host", server.host}, {"port", test::closed_port()}}),
         "Connect to database error: 2002 (HY000): Can't connect to server on '127.0.0.1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        const Json answer = c.conn->check();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(answer.size(), 2U);
        EXPECT_EQ(answer.value("status", ""), "error");
        // Only the start is compared, so any detail that the client library adds after it may
        // vary.
        EXPECT_THAT(answer.value("message", ""),
                    StartsWith("Unexpected exception in code: " + c.message));
        // A failed login must leave no half-open connection behind in the engine.
        EXPECT_EQ(c.conn->connection(), nullptr);
    }
    // The pick-list lets the driver's error through unchanged.
    try {
        (void)engine(std::nullopt, test::login_item(server.user, "x"))
            ->update_custom_option("database");
        ADD_FAILURE() << "the login was accepted";
    } catch (const MySqlError& error) {
        EXPECT_EQ(error.error_number(), 1045U);
        EXPECT_EQ(error.sqlstate(), "28000");
        EXPECT_EQ(error.type_name(), "MySqlError");
    }
    // The unaltered login succeeds even without a database, so the failures above come from what
    // each case changed.
    EXPECT_EQ(engine(std::nullopt)->check(), (Json{{"status", "ok"}}));
}

TEST_F(MySqlServer, APeerThatNeverSpeaksTimesOut) {
    // A port that accepts connections but sends no greeting: the connect time-out ends the wait.
    const test::SilentListener silent;
    // Everything but the port and the time-out is taken from the working login, so the silence of
    // the peer is the one reason to fail.
    MySqlLogin login = test::mariadb_login();
    login.port = static_cast<unsigned>(silent.port());
    login.connect_timeout = 1;
    const auto start = Clock::now();
    EXPECT_THROW((void)connect_mysql(login), MySqlError);
    const auto took = Clock::now() - start;
    // The lower bound shows that the client really waited and was not refused at once. It is a
    // little under the one-second time-out to allow for rounding of the clock.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(4));
}

// The database, a table, a view and a column all carry a quote and a backslash. These names appear
// as backtick identifiers in the statements here and as string values in the catalogue queries,
// which are escaped differently.
TEST_F(MySqlServer, CatalogueWithQuotesBackslashesAndCyrillic) {
    const test::ScratchDatabase db = scratch("vx_my_к'а\\т");
    const std::string odd_table = "за'каз\\ы";
    const std::string odd_view = "v_за'каз\\ы";
    db.run("CREATE TABLE orders (id INT, amount DECIMAL(10,2))");
    db.run("CREATE TABLE " + ident(odd_table) + " (`№` INT, `и'мя\\` VARCHAR(10), d DATE)");
    db.run("CREATE VIEW v_orders AS SELECT id FROM orders");
    db.run("CREATE VIEW " + ident(odd_view) + " AS SELECT `и'мя\\`, d FROM " + ident(odd_table));

    auto conn = engine(db.name());
    // The listings have to be the same whether or not the administrator flag is set.
    for (bool is_admin : {false, true}) {
        SCOPED_TRACE(is_admin);
        // The list of tables includes the views. The order is left open, because sorting such
        // names depends on the server's collation.
        EXPECT_THAT(json_values(engine(db.name())->get_tables(is_admin)),
                    UnorderedElementsAre("orders", odd_table, "v_orders", odd_view));
        EXPECT_THAT(json_values(engine(db.name())->get_views(is_admin)),
                    UnorderedElementsAre("v_orders", odd_view));
        EXPECT_THAT(json_rows(engine(db.name())->get_fields(is_admin, odd_table).value()),
                    ElementsAre(Json::array({"№", "int"}), Json::array({"и'мя\\", "varchar"}),
                                Json::array({"d", "date"})));
        EXPECT_THAT(json_rows(engine(db.name())->get_fields(is_admin, odd_view, "view").value()),
                    ElementsAre(Json::array({"и'мя\\", "varchar"}), Json::array({"d", "date"})));
        // The kind does not filter anything here: a table asked for as "View" still lists its
        // columns.
        EXPECT_THAT(json_rows(engine(db.name())->get_fields(is_admin, "orders", "View").value()),
                    ElementsAre(Json::array({"id", "int"}), Json::array({"amount", "decimal"})));
    }
    // A name that is not there lists nothing rather than failing.
    EXPECT_TRUE(conn->get_fields(false, "no_such", "table").value().empty());
}

TEST_F(MySqlServer, DatabasePickList) {
    const test::ScratchDatabase plain = scratch("vx_my_pick");
    const test::ScratchDatabase odd = scratch("vx_my_п'и\\к");
    auto conn = engine(std::nullopt);
    const auto update = conn->update_custom_option("database");
    ASSERT_TRUE(update.has_value());
    ASSERT_TRUE(update->options.has_value());
    const util::JsonObject& choices = *update->options;
    // Looks for three known names and does not compare the whole list, since the server may hold
    // other databases as well.
    for (const std::string& name : {plain.name(), odd.name(), std::string("information_schema")}) {
        ASSERT_TRUE(choices.contains(name)) << name;
        EXPECT_EQ(choices.at(name), name);
    }
    // The session was ended after the list was read.
    auto* session = dynamic_cast<MySqlConnection*>(conn->connection().get());
    // The engine still holds the connection object after the list is read, so its state can be
    // asked. The cast gives null for another connection type, and the test stops here before using
    // it.
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->closed());
}

TEST_F(MySqlServer, ALongResultStreamsInBatches) {
    auto conn = engine(test::servers().mariadb.database);
    // The sequence table is generated by MariaDB's own engine, so a quarter of a million rows need
    // no setup.
    const auto stream =
        conn->exec("SELECT seq AS n, CONCAT('row ', seq) AS s FROM seq_1_to_250000 ORDER BY seq");
    std::vector<std::size_t> sizes;
    std::int64_t sum = 0;
    std::int64_t last = 0;
    while (auto batch = stream->next()) {
        sizes.push_back(batch->num_rows());
        // The plan is built for one batch and must be made anew for the next, as it reads that
        // batch's columns.
        const data::RowPlan plan(*batch, data::Flavour::frames);
        for (std::size_t row = 0; row < batch->num_rows(); ++row) {
            last = test::json_of(plan.value(0, row)).get<std::int64_t>();
            sum += last;
        }
        EXPECT_EQ(data::type_name(data::Flavour::frames, batch->column(0).type()), "int");
    }
    // Batches hold 100,000 rows, so 250,000 rows make two full batches and one of 50,000.
    EXPECT_THAT(sizes, ElementsAre(100'000U, 100'000U, 50'000U));
    EXPECT_EQ(last, 250'000);
    // The sum is 31,250,125,000, which would overflow 32 bits, so the first factor is made 64 bits
    // wide before multiplying. Together with the last value it shows that no row was lost or
    // repeated between batches.
    EXPECT_EQ(sum, std::int64_t{250'000} * 250'001 / 2);
}

// Drops a result that could not be read in reasonable time and checks that the engine is still
// usable afterwards.
TEST_F(MySqlServer, AStreamDroppedEarlyEndsItsSessionWithoutReadingTheRest) {
    auto conn = engine(test::servers().mariadb.database);
    const auto start = Clock::now();
    {
        // A billion rows without a row limit: neither held by the client nor read to the end.
        auto stream = conn->exec(
            "SELECT a.seq * 1000000 + b.seq AS n FROM seq_1_to_1000 a, seq_1_to_1000000 b",
            std::nullopt);
        auto first = stream->next();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->num_rows(), 100'000U);
        // The session is closed while the stream is still alive, so the stream is destroyed after
        // its connection has gone. That order must neither throw nor wait for the remaining rows.
        conn->close();
    }
    // The time is taken after the block, so it includes destroying the stream, where reading the
    // rest of the rows would show up.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // The engine opens a fresh session for the next query.
    core::Reporter next = conn->execute_query("SELECT 1 AS one");
    EXPECT_EQ(json_rows(next.plain_data().value()), std::vector<Json>{Json::array({1})});
}

// The rows of a statement arrive over the session's one connection, so a second statement must
// wait until they are read. The engine refuses it with a ValueError and does not let the protocol
// get out of step.
TEST_F(MySqlServer, OneStatementAtATimePerSession) {
    MySqlLogin login = test::mariadb_login();
    login.database = test::servers().mariadb.database;
    auto session = connect_mysql(login);
    auto reading = session->cursor();
    reading->execute("SELECT seq FROM seq_1_to_10", nullptr);
    // Neither the same cursor nor another one can start a statement while rows are pending.
    EXPECT_THROW(reading->execute("SELECT 1", nullptr), util::ValueError);
    auto other = session->cursor();
    EXPECT_THROW(other->execute("SELECT 1", nullptr), util::ValueError);
    data::BatchBuilder builder({"seq"});
    EXPECT_EQ(reading->fetch(builder, 100), 10U);
    // The fetch that returns 0 is what meets the end of the rows; after it the session accepts a
    // statement again.
    EXPECT_EQ(reading->fetch(builder, 100), 0U);
    // Once the rows are read the session takes the next statement; one without rows has no
    // description.
    reading->execute("DO 1", nullptr);
    EXPECT_FALSE(reading->description().has_value());
    EXPECT_EQ(reading->fetch(builder, 100), 0U);
    session->close();
    // A closed session hands out no more cursors.
    EXPECT_THROW((void)session->cursor(), util::ValueError);
}

TEST_F(MySqlServer, NoLocalFileIsHandedToTheServer) {
    const test::ScratchDatabase db = scratch("vx_my_infile");
    db.run("CREATE TABLE t (line TEXT)");
    test::TempDir dir;
    const std::string path = (dir.path() / "secret.txt").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server could ask for it.
    std::ofstream(path) << "secret\n";
    MySqlLogin login = test::mariadb_login();
    login.database = db.name();
    // The handle to the session is a temporary that ends with this statement, so the cursor has to
    // keep the session usable on its own.
    auto cursor = connect_mysql(login)->cursor();
    EXPECT_THROW(
        cursor->execute("LOAD DATA LOCAL INFILE " + sql::string_literal(sql::Dialect::mysql, path) +
                            " INTO TABLE t",
                        nullptr),
        MySqlError);
    // A second session counts the rows, which shows that the refused statement also left nothing
    // in the table.
    core::Reporter report = engine(db.name())->execute_query("SELECT COUNT(*) AS n FROM t");
    EXPECT_EQ(json_rows(report.plain_data().value()), std::vector<Json>{Json::array({0})});
}

TEST_F(MySqlServer, SqlErrorsTravelInsideTheResult) {
    const test::ScratchDatabase db = scratch("vx_my_errors");
    struct Case {
        std::string query;
        std::string error;
    };
    // Each message is given up to the point where the server's wording continues with details,
    // such as the place of the syntax error.
    const std::vector<Case> cases = {
        {"SELECT * FROM no_such_table",
         "1146 (42S02): Table '" + db.name() + ".no_such_table' doesn't exist"},
        {"SELECT FROM WHERE", "1064 (42000): You have an error in your SQL syntax"},
        {"SELECT no_such_column FROM information_schema.tables",
         "1054 (42S22): Unknown column 'no_such_column' in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // A new engine for each case keeps one failed statement from affecting the next. The call
        // itself must not throw, as the error belongs in the report.
        core::Reporter report = engine(db.name())->execute_query(c.query);
        EXPECT_THAT(report.error, StartsWith("Unexpected exception in code: " + c.error));
        // A failed query has no data at all, which callers can tell from a query that found no
        // rows.
        EXPECT_FALSE(report.plain_data().has_value());
    }
}

}  // namespace
}  // namespace vexa::sqlengines
