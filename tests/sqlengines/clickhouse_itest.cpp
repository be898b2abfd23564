// The ClickHouse engine against the real ClickHouse 18.16 of the test run: logins and their
// failures, TLS with the fixture's CA, the values of each column type, the catalogue with awkward
// names, the database pick-list, a long result streamed in batches, SQL errors carried inside the
// result, and the read time-out against a long query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "ch_native/driver.hpp"
#include "data/rows.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/clickhouse.hpp"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"
#include "support/test_servers.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// Lets names with quotes, backslashes or Cyrillic letters be joined into a statement as a single
// identifier.
std::string ident(std::string_view name) {
    return sql::quote_identifier(sql::Dialect::clickhouse, name);
}

//! A database of the test's own on the server, dropped when the test ends.
test::ScratchDatabase scratch(std::string stem) {
    // The stem is passed through own_name, so tests must ask the object for name() and not reuse
    // the stem.
    return {test::ScratchDatabase::Server::clickhouse, test::own_name(stem)};
}

using test::decimal_digits;
using test::json_rows;
using test::json_values;

//! SSL_CERT_FILE set to `file` while the object lives: the CA file TLS connections trust.
class TrustedCertificates {
  public:
    // The final 1 replaces a value that is already set. The environment belongs to the whole
    // process, so only one of these objects should live at a time.
    explicit TrustedCertificates(const std::string& file) {
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    // Removes the variable without restoring an earlier value, so the end of one object would also
    // take the setting away from another still alive.
    ~TrustedCertificates() { ::unsetenv("SSL_CERT_FILE"); }
    // A copy would unset the variable while the original still relies on it.
    TrustedCertificates(const TrustedCertificates&) = delete;
    TrustedCertificates& operator=(const TrustedCertificates&) = delete;
};

// Supplies logins, options and engines from the running test server. The defaults describe a
// working connection, so a test passes only what it wants to differ.
class ClickHouseServer : public test::ConnectionTest {
  protected:
    static const test::ClickHouseServer& server() { return test::servers().clickhouse; }
    static models::AuthDataItem login() {
        return test::login_item(server().user, server().password);
    }
    // An empty host or a missing port falls back to the fixture's own. A host may carry a scheme,
    // which the TLS tests use to choose between encrypted and plain connections.
    static Json options(std::optional<std::string> database, std::string host = "",
                        std::optional<int> port = std::nullopt) {
        Json out = {{"host", host.empty() ? server().host : host},
                    {"port", port.value_or(server().port)}};
        // Without a database the key is left out altogether, not written as null.
        if (database) out["database"] = *database;
        return out;
    }
    // When `custom` is given it replaces the options as a whole and `database` is not used, so a
    // database wanted there must already be inside `custom`.
    static std::shared_ptr<EngineConnectionCH> engine(
        std::optional<std::string> database, std::optional<models::AuthDataItem> auth = login(),
        std::optional<Json> custom = std::nullopt) {
        return test::build_engine<EngineConnectionCH>(
            clickhouse_engine_class(), custom.value_or(options(database)), std::move(auth));
    }
};

// The first row holds ordinary values and some limits of the types, the second holds NULL, zeros,
// empty texts and empty arrays.
TEST_F(ClickHouseServer, ValuesOfEachTypeAndTheirTypeNames) {
    const test::ScratchDatabase db = scratch("vx_ch_types");
    // The column order is relied on below, both by the list of type names and by the numeric
    // indexes into a row. A column added in the middle shifts them.
    db.run(
        "CREATE TABLE t (id UInt32, n Nullable(Int32), d32 Decimal(9, 2), d64 Decimal(18, 4), "
        "d128 Decimal(38, 10), ts DateTime, ts_utc DateTime('UTC'), day Date, "
        "words Array(String), maybe Array(Nullable(Int8)), s String, fs FixedString(4), "
        "e Enum8('red' = 1, 'зелёный' = 2), u UUID, f32 Float32, f64 Float64, big UInt64, "
        "i8 Int8) ENGINE = Memory");
    // Two layers of escaping are at work: C++ turns the second array element into 'b\\''c', which
    // ClickHouse reads as b\'c. The large number is the highest UInt64, and -128 is the lowest
    // Int8.
    db.run(
        "INSERT INTO t SELECT 1, 42, toDecimal32('-12.5', 2), toDecimal64('1.0001', 4), "
        "toDecimal128('-1234567890123456789012345.6789012345', 10), "
        "toDateTime('2024-01-05 10:00:00'), toDateTime('2024-01-05 10:00:00', 'UTC'), "
        "toDate('2024-02-29'), ['Привет', 'b\\\\''c'], [1, NULL, -3], 'Привет, «мир»', "
        "toFixedString('ab', 4), 'зелёный', toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0'), "
        "0.5, 0.25, 18446744073709551615, -128 "
        "UNION ALL SELECT 2, NULL, 0, 0, 0, toDateTime(0), toDateTime(0, 'UTC'), toDate(0), [], "
        "[], '', toFixedString('', 4), 'red', toUUID('00000000-0000-0000-0000-000000000000'), "
        "-1, -2, 0, 127");

    auto conn = engine(db.name());
    core::Reporter report = conn->execute_query("SELECT * FROM t ORDER BY id");
    ASSERT_EQ(report.error, "");
    const auto rows = report.plain_data();
    ASSERT_TRUE(rows.has_value());
    std::vector<std::pair<std::string, std::string>> meta;
    // Names and types are compared as pairs in column order. Nullable leaves no trace in the type
    // name: Nullable(Int32) is reported as "int", just like UInt32.
    for (const auto& field : report.meta) meta.emplace_back(field.column_name, field.data_type);
    EXPECT_THAT(
        meta,
        ElementsAre(std::pair{"id", "int"}, std::pair{"n", "int"}, std::pair{"d32", "Decimal"},
                    std::pair{"d64", "Decimal"}, std::pair{"d128", "Decimal"},
                    std::pair{"ts", "datetime"}, std::pair{"ts_utc", "datetime"},
                    std::pair{"day", "date"}, std::pair{"words", "list"},
                    std::pair{"maybe", "list"}, std::pair{"s", "str"}, std::pair{"fs", "str"},
                    std::pair{"e", "str"}, std::pair{"u", "object"}, std::pair{"f32", "float"},
                    std::pair{"f64", "float"}, std::pair{"big", "int"}, std::pair{"i8", "int"}));
    ASSERT_EQ(rows->size(), 2U);
    const std::vector<Json> first = json_values((*rows)[0]);
    EXPECT_EQ(first[1], 42);
    // The column's scale decides the digits: -12.5 in a Decimal(9, 2) is shown as -12.50.
    EXPECT_EQ(decimal_digits((*rows)[0][2]), "-12.50");
    EXPECT_EQ(decimal_digits((*rows)[0][3]), "1.0001");
    // Compared as digits because the value has 35 of them, more than a double can hold.
    EXPECT_EQ(decimal_digits((*rows)[0][4]), "-1234567890123456789012345.6789012345");
    // DateTime is shown on the server's wall clock (Europe/Moscow), or its column's own zone.
    EXPECT_EQ(first[5], "2024-01-05T10:00:00");
    EXPECT_EQ(first[6], "2024-01-05T10:00:00");
    EXPECT_EQ(first[7], "2024-02-29");
    EXPECT_EQ(first[8], Json::array({"Привет", "b\\'c"}));
    EXPECT_EQ(first[9], Json::array({1, nullptr, -3}));
    EXPECT_EQ(first[10], "Привет, «мир»");
    // FixedString(4) stores "ab" with two zero bytes behind it, and they must not reach the
    // reader.
    EXPECT_EQ(first[11], "ab");
    EXPECT_EQ(first[12], "зелёный");
    EXPECT_EQ(first[13], "61f0c404-5cb3-11e7-907b-a6006ad3dba0");
    EXPECT_EQ(first[14], 0.5);
    // Compared as printed text, so a detour through a signed integer or a double would show up as
    // different digits.
    EXPECT_EQ(first[16].dump(), "18446744073709551615");
    EXPECT_EQ(first[17], -128);
    const std::vector<Json> second = json_values((*rows)[1]);
    EXPECT_TRUE(second[1].is_null());
    // Instant 0 is midnight UTC, which was 03:00 in Moscow. The UTC column in the next check shows
    // the same instant as 00:00.
    EXPECT_EQ(second[5], "1970-01-01T03:00:00");
    EXPECT_EQ(second[6], "1970-01-01T00:00:00");
    // An empty array stays an array and does not turn into null.
    EXPECT_EQ(second[8], Json::array());
    EXPECT_EQ(second[12], "red");
    EXPECT_EQ(second[13], "00000000-0000-0000-0000-000000000000");

    // The server's own texts of the same instants agree with ours.
    core::Reporter as_text = engine(db.name())->execute_query(
        "SELECT toString(ts), toString(ts_utc), toString(u) FROM t ORDER BY id");
    EXPECT_EQ(test::rows_of(as_text)[0],
              Json::array({"2024-01-05 10:00:00", "2024-01-05 10:00:00",
                           "61f0c404-5cb3-11e7-907b-a6006ad3dba0"}));

    // A type the client does not read fails the query by name, with no value handed out.
    core::Reporter state = engine(db.name())->execute_query("SELECT uniqState(1) AS s");
    EXPECT_EQ(state.error,
              "Unexpected exception in code: ClickHouse type AggregateFunction(uniq, UInt8) is "
              "not supported (AggregateFunction)");

    // The row limit is written in ClickHouse's form, also on an endless table.
    core::Reporter limited =
        engine(db.name())->execute_query("SELECT number FROM system.numbers", 3);
    EXPECT_EQ(test::rows_of(limited),
              (std::vector<Json>{Json::array({0}), Json::array({1}), Json::array({2})}));
}

// Covers refusals by the server and failures to reach it. All of them come back from check() as a
// status and a message, whereas the pick-list call throws.
TEST_F(ClickHouseServer, LoginFailuresAreQuickAndSayWhy) {
    // Asked for once and kept, because the same number must appear in the options and in the
    // expected message.
    const int closed = test::closed_port();
    struct Case {
        std::string name;
        std::shared_ptr<EngineConnectionCH> conn;
        std::string message;
    };
    // The engines are built together with the table, so the time measured in the loop covers
    // check() alone.
    const std::vector<Case> cases = {
        {"wrong password",
         engine(std::nullopt, test::login_item(server().user, "not-" + server().password)),
         "Connect to database error: Code: 193. DB::Exception: Wrong password for user " +
             server().user},
        {"unknown database", engine("vx_ch_no_such_db"),
         "Connect to database error: Code: 81. DB::Exception: Database vx_ch_no_such_db doesn't "
         "exist"},
        {"closed port", engine(std::nullopt, login(), options(std::nullopt, "", closed)),
         "Connect to database error: Code: 210. Connection refused (127.0.0.1:" +
             std::to_string(closed) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        const Json answer = c.conn->check();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(answer.value("status", ""), "error");
        // Only the start is compared, which leaves room for further text after the part given
        // here.
        EXPECT_THAT(answer.value("message", ""),
                    StartsWith("Unexpected exception in code: " + c.message));
        // A failed login must leave no connection object behind in the engine.
        EXPECT_EQ(c.conn->connection(), nullptr);
    }
    // Only the scheme is taken off the host option: the rest, port and path included, is the
    // server's name, which does not resolve.
    const Json url =
        engine(std::nullopt, login(), options(std::nullopt, "https://no-such-host.invalid:9440/x"))
            ->check();
    // The match stops before the error number, as resolver errors differ between systems.
    EXPECT_THAT(url.value("message", ""),
                StartsWith("Unexpected exception in code: Connect to database error: Code: 210. "
                           "Connection error: [Errno "));
    // The configured port is added after the whole name, so the 9440 inside the name stays there
    // and is not used as the port.
    EXPECT_THAT(url.value("message", ""),
                HasSubstr("(no-such-host.invalid:9440/x:" + std::to_string(server().port) + ")"));

    // The pick-list lets the client's error through unchanged.
    try {
        (void)engine(std::nullopt, test::login_item(server().user, "x"))
            ->update_custom_option("database");
        // Reached only when nothing was thrown, which would otherwise let the test pass unnoticed.
        ADD_FAILURE() << "the login was accepted";
    } catch (const ch_native::ServerError& error) {
        // The handler takes this one type. Another exception would leave the test body and make
        // GoogleTest report a failure.
        EXPECT_EQ(error.code(), 193);
        EXPECT_EQ(error.type_name(), "ServerError");
    }
    // The same server accepts the unchanged login, so the failures above come from the altered
    // options.
    EXPECT_EQ(engine(std::nullopt)->check(), (Json{{"status", "ok"}}));
}

// The https scheme turns TLS on and http leaves it off, while the port is given separately. The
// blocks differ in the CA file or the scheme and meet the same TLS port.
TEST_F(ClickHouseServer, TlsVerifiesTheServersCertificate) {
    const Json secure = options(server().database, "https://127.0.0.1", server().tls_port);
    {
        SCOPED_TRACE("trusted CA");
        // Must exist before the first connection of the block. Its scope ends the setting before
        // the next block chooses another CA.
        const TrustedCertificates trusted(server().ca_cert);
        auto conn = engine(std::nullopt, login(), secure);
        EXPECT_TRUE(conn->is_secure());
        EXPECT_EQ(test::rows_of(conn->execute_query("SELECT 'через TLS' AS s")),
                  std::vector<Json>{Json::array({"через TLS"})});
        // The certificate names localhost too.
        EXPECT_EQ(engine(std::nullopt, login(),
                         options(std::nullopt, "https://localhost", server().tls_port))
                      ->check(),
                  (Json{{"status", "ok"}}));
    }
    {
        SCOPED_TRACE("a CA that signed nothing");
        // Same address and login as in the block before, so the changed CA file alone accounts for
        // the refusal.
        const TrustedCertificates other(server().other_ca_cert);
        EXPECT_THAT(
            engine(std::nullopt, login(), secure)->check().value("message", ""),
            StartsWith("Unexpected exception in code: Connect to database error: Code: "
                       "210. TLS handshake failed: certificate verify failed: unable to get "
                       "local issuer certificate"));
    }
    {
        SCOPED_TRACE("plain TCP to the TLS port");
        // The error text is left open here. What matters is that check() ends with an error inside
        // the limit and does not wait endlessly for a reply the TLS port will not give in plain
        // form.
        auto plain = engine(std::nullopt, login(),
                            options(std::nullopt, "http://127.0.0.1", server().tls_port));
        EXPECT_FALSE(plain->is_secure());
        const auto start = Clock::now();
        EXPECT_EQ(plain->check().value("status", ""), "error");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
}

// The names contain an apostrophe and a backslash, characters that need care both in quoted
// identifiers and in string literals. A name that was escaped wrongly would give an error or an
// empty list instead of the expected entries.
TEST_F(ClickHouseServer, CatalogueWithQuotesBackslashesAndCyrillic) {
    const test::ScratchDatabase db = scratch("vx_ch_к'а\\т");
    const std::string odd_table = "за'каз\\ы";
    const std::string odd_view = "v_за'каз\\ы";
    db.run("CREATE TABLE orders (id UInt32, amount Decimal(10, 2)) ENGINE = Memory");
    // The column names are odd as well, so get_fields has to return them unescaped.
    db.run("CREATE TABLE " + ident(odd_table) + " (`№` Int32, " + ident("и'мя\\") +
           " Nullable(String), d Date) ENGINE = Memory");
    db.run("CREATE VIEW v_orders AS SELECT id FROM orders");
    // Takes two of the table's three columns, so the field list of the view must lack "№".
    db.run("CREATE VIEW " + ident(odd_view) + " AS SELECT " + ident("и'мя\\") + ", d FROM " +
           ident(odd_table));
    // ClickHouse keeps the rows of such a view in a table of its own named ".inner.mv", which is
    // why both names are expected among the tables.
    db.run("CREATE MATERIALIZED VIEW mv ENGINE = Memory AS SELECT id FROM orders");

    // The flag must make no difference to what is listed, so both values meet the same
    // expectations.
    for (bool is_admin : {false, true}) {
        SCOPED_TRACE(is_admin);
        // Materialized views are tables of their own engine.
        EXPECT_THAT(json_values(engine(db.name())->get_tables(is_admin)),
                    UnorderedElementsAre("orders", odd_table, "mv", ".inner.mv"));
        EXPECT_THAT(json_values(engine(db.name())->get_views(is_admin)),
                    UnorderedElementsAre("v_orders", odd_view));
        // Column order is checked here, whereas tables and views may come in any order. The types
        // are ClickHouse's own names, such as Nullable(String), not the short ones that query
        // results carry.
        EXPECT_THAT(
            json_rows(engine(db.name())->get_fields(is_admin, odd_table).value()),
            ElementsAre(Json::array({"№", "Int32"}), Json::array({"и'мя\\", "Nullable(String)"}),
                        Json::array({"d", "Date"})));
        EXPECT_THAT(
            json_rows(engine(db.name())->get_fields(is_admin, odd_view, "view").value()),
            ElementsAre(Json::array({"и'мя\\", "Nullable(String)"}), Json::array({"d", "Date"})));
    }
    // An unknown table gives a list with no entries. value() would throw if the result itself were
    // missing.
    EXPECT_TRUE(engine(db.name())->get_fields(false, "no_such").value().empty());
    // Without a database nothing is listed.
    EXPECT_TRUE(engine(std::nullopt)->get_tables(false).empty());
}

// Also checks that fetching the list leaves the engine's session closed.
TEST_F(ClickHouseServer, DatabasePickList) {
    const test::ScratchDatabase plain = scratch("vx_ch_pick");
    const test::ScratchDatabase odd = scratch("vx_ch_п'и\\к");
    auto conn = engine(std::nullopt);
    const auto update = conn->update_custom_option("database");
    ASSERT_TRUE(update.has_value());
    ASSERT_TRUE(update->options.has_value());
    const util::JsonObject& choices = *update->options;
    // The server may hold other databases, such as those of other tests, so only these four are
    // looked up and the size is not compared.
    for (const std::string& name :
         {plain.name(), odd.name(), std::string("system"), std::string("default")}) {
        ASSERT_TRUE(choices.contains(name)) << name;
        EXPECT_EQ(choices.at(name), name);
    }
    // The cast gives null if the connection is of another class, and the ASSERT stops the test
    // before it is used.
    auto* session = dynamic_cast<ch_native::ClickHouseConnection*>(conn->connection().get());
    ASSERT_NE(session, nullptr);
    // The engine still holds the session object, but it is already closed.
    EXPECT_TRUE(session->closed());
}

TEST_F(ClickHouseServer, ALongResultStreamsInBatches) {
    auto conn = engine(server().database);
    // Numbering starts at 1, so the last value equals the row count. The text column repeats the
    // number, which shows whether the two columns stay in step.
    const auto stream = conn->exec(
        "SELECT number + 1 AS n, concat('row ', toString(number + 1)) AS s FROM numbers(250000)");
    std::vector<std::size_t> sizes;
    std::int64_t sum = 0;
    std::int64_t last = 0;
    // next() returns an empty optional at the end of the result, which ends the loop.
    while (auto batch = stream->next()) {
        sizes.push_back(batch->num_rows());
        // Built anew for each batch, because it reads values out of the batch it was given.
        const data::RowPlan plan(*batch, data::Flavour::frames);
        for (std::size_t row = 0; row < batch->num_rows(); ++row) {
            last = test::json_of(plan.value(0, row)).get<std::int64_t>();
            sum += last;
        }
        // After the inner loop `last` belongs to the final row of the batch, so the text of that
        // same row must match it.
        EXPECT_EQ(test::json_of(plan.value(1, batch->num_rows() - 1)),
                  "row " + std::to_string(last));
    }
    // 250,000 rows make two full batches of 100,000 and a rest of 50,000.
    EXPECT_THAT(sizes, ElementsAre(100'000U, 100'000U, 50'000U));
    EXPECT_EQ(last, 250'000);
    // The sum from 1 to n is n(n + 1) / 2, here 31,250,125,000. That is beyond 32 bits, so the
    // first factor is made 64-bit before the multiplication. A lost or repeated row would change
    // the sum.
    EXPECT_EQ(sum, std::int64_t{250'000} * 250'001 / 2);
}

// The query has no end, so an attempt to read the remaining rows could not finish within the
// limit.
TEST_F(ClickHouseServer, AStreamDroppedEarlyEndsItsConnectionWithoutReadingTheRest) {
    auto conn = engine(server().database);
    const auto start = Clock::now();
    {
        auto stream = conn->exec("SELECT number FROM system.numbers", std::nullopt);
        auto first = stream->next();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->num_rows(), 100'000U);
        // Called while the stream is still alive, so the stream's destructor runs at the end of
        // the block with the connection already closed.
        conn->close();
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // The engine must be usable again after close(), and leftovers of the old result must not
    // appear in the new one.
    EXPECT_EQ(test::rows_of(conn->execute_query("SELECT 1 AS one")),
              std::vector<Json>{Json::array({1})});
}

// A failure before any rows fills report.error and leaves no data, while one in the middle of the
// stream can only be thrown to whoever reads it.
TEST_F(ClickHouseServer, SqlErrorsTravelInsideTheResult) {
    const test::ScratchDatabase db = scratch("vx_ch_errors");
    struct Case {
        std::string query;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM no_such_table",
         "Code: 60. DB::Exception: Table " + db.name() + ".no_such_table doesn't exist."},
        {"SELECT FROM WHERE", "Code: 62. DB::Exception: Syntax error"},
        {"SELECT no_such_column FROM system.one",
         "Code: 47. DB::Exception: Unknown identifier: no_such_column"},
    };
    // Every query gets an engine of its own, so one failed query cannot influence the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        core::Reporter report = engine(db.name())->execute_query(c.query);
        EXPECT_THAT(report.error, StartsWith("Unexpected exception in code: " + c.error));
        EXPECT_FALSE(report.plain_data().has_value());
    }
    // A failure after the first rows reaches the reader of the stream.
    core::Reporter late = engine(db.name())->execute_query(
        "SELECT throwIf(number = 250000) AS x FROM numbers(300000)");
    // Still empty, since the first rows arrived without trouble. The numbers run from 0 to
    // 299,999, so the failing value 250,000 lies well behind them.
    EXPECT_EQ(late.error, "");
    try {
        (void)late.plain_data();
        ADD_FAILURE() << "read to the end";
    } catch (const ch_native::ServerError& error) {
        EXPECT_EQ(error.code(), 395);
        EXPECT_THAT(error.what(), HasSubstr("Value passed to 'throwIf' function is non zero"));
    }
}

// Uses the client directly, without an engine, to set a short time-out. The limit applies to a
// single wait for data and not to the query as a whole, and the two blocks show one side each.
TEST_F(ClickHouseServer, ALongQueryKeepsTheReadTimeOutAtBayWithProgress) {
    ch_native::Login login;
    login.endpoint.host = server().host;
    login.endpoint.port = static_cast<std::uint16_t>(server().port);
    // Has to lie below the running time of the sum and well below the two seconds of sleep, or
    // neither block would prove anything.
    login.endpoint.io_timeout = std::chrono::milliseconds(700);
    login.user = server().user;
    login.password = server().password;
    {
        // Reading rows for longer than the time-out: the server's progress keeps it waiting.
        auto client = ch_native::Client::connect(login);
        const auto start = Clock::now();
        // The count must be high enough to keep the server busy beyond 700 ms, otherwise the lower
        // bound on the time fails.
        client->send_query("SELECT sum(number) FROM numbers(1000000000)");
        std::size_t rows = 0;
        while (auto block = client->next_block()) rows += block->rows;
        // The rows are summed over the blocks, as the sum itself is one row however many blocks
        // arrive.
        EXPECT_EQ(rows, 1U);
        EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(700));
    }
    {
        // A query that sends nothing for longer than the time-out gives up.
        auto client = ch_native::Client::connect(login);
        client->send_query("SELECT sleep(2)");
        const auto start = Clock::now();
        try {
            // Blocks are read and dropped until the wait for the next one runs out.
            while (client->next_block()) {
            }
            ADD_FAILURE() << "no time-out";
        } catch (const ch_native::NetworkError& error) {
            EXPECT_THAT(error.what(), StartsWith("Code: 209. Timeout"));
        }
        // Less than the two seconds the query sleeps, so the error came from the 700 ms limit and
        // not from the end of the query.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1800));
    }
}

}  // namespace
}  // namespace vexa::sqlengines
