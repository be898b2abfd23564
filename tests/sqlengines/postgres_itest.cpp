// The PostgreSQL engine against the real test server: logins and their failures, SSL modes and
// client certificates, the catalogue in both families, pick-lists, the values and type names of
// results, streaming in batches, and SQL errors inside the result.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "data/rows.hpp"
#include "models/common.hpp"
#include "sqlengines/engine_checks.hpp"
#include "sqlengines/postgres.hpp"
#include "support/connection_env.hpp"
#include "support/test_servers.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const test::PostgresServer& server() { return test::servers().postgres; }
using test::postgres_admin;

models::AuthDataItem basic(const test::ServerLogin& login) {
    return test::login_item(login.user, login.password);
}

using test::json_of;
using test::json_rows;

class PostgresServer : public test::ConnectionTest {
  protected:
    // Host, port and database come from the test server unless the case sets them, and the login
    // is the superuser by default. The engine is only built here; a connection is made when a test
    // uses it.
    static std::shared_ptr<EngineConnectionPostgres> engine(
        Json options = Json::object(), const test::ServerLogin& login = server().superuser) {
        if (!options.contains("host")) options["host"] = server().host;
        if (!options.contains("port")) options["port"] = server().port;
        if (!options.contains("database")) options["database"] = server().database;
        return test::build_engine<EngineConnectionPostgres>(postgres_engine_class(), options,
                                                            basic(login));
    }
};

TEST_F(PostgresServer, LoginAndItsFailuresComeBackQuickly) {
    EXPECT_EQ(engine()->check(), Json({{"status", "ok"}}));

    test::ServerLogin wrong = server().superuser;
    // Adding a letter to the real password gives a wrong one whatever the server's password is.
    wrong.password += "x";
    struct Case {
        const char* name;
        std::shared_ptr<EngineConnectionPostgres> conn;
        std::string error;
    };
    // The engines are built here but not yet connected, so the clock started in the loop covers
    // the whole attempt to log in.
    const std::vector<Case> cases = {
        {"wrong password", engine({}, wrong), "password authentication failed"},
        {"unknown database", engine({{"database", test::own_name("no_such_db")}}),
         "database \"" + test::own_name("no_such_db") + "\" does not exist"},
        {"closed port", engine({{"port", 1}}), "Connection refused"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const Json answer = c.conn->check();
        // Each of these failures is known at once, so a slow answer would mean that the engine
        // waits or retries where it should report.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(answer["status"], "error") << c.name;
        // A missing message becomes an empty text, so the checks below fail with the case's name
        // instead of an exception ending the test.
        const std::string message = answer.value("message", "");
        EXPECT_THAT(message, HasSubstr("Unexpected exception in code: Connect to database error: "))
            << c.name;
        EXPECT_THAT(message, HasSubstr(c.error)) << c.name;
    }
    // The pick-lists let libpq's error through unchanged.
    EXPECT_THROW((void)engine({}, wrong)->update_custom_option("database"), pg::OperationalError);
}

TEST_F(PostgresServer, SslModesAndClientCertificates) {
    const auto& s = server();
    // The server is asked about its own side of this very session, so the answer is true only if
    // the connection really is encrypted, whatever the client believes.
    const std::string probe = "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()";
    struct Case {
        const char* name;
        Json options;
        test::ServerLogin login;
        std::optional<std::string> error;  // none: the session runs encrypted
    };
    // verify-ca checks only who signed the server's certificate, while verify-full also compares
    // the host name. That is why one case connects to "localhost", and why the client certificate
    // case, which keeps the server's usual host, needs a certificate that matches that name as
    // well.
    const std::vector<Case> cases = {
        {"require", {{"ssl_mode", "require"}}, s.plain_user, std::nullopt},
        {"verify-ca",
         {{"ssl_mode", "verify-ca"}, {"ssl_ca_cert", s.ca_cert}},
         s.plain_user,
         std::nullopt},
        {"verify-full by name",
         {{"host", "localhost"}, {"ssl_mode", "verify-full"}, {"ssl_ca_cert", s.ca_cert}},
         s.plain_user,
         std::nullopt},
        {"verify-ca with a CA that signed nothing",
         {{"ssl_mode", "verify-ca"}, {"ssl_ca_cert", s.other_ca_cert}},
         s.plain_user,
         "certificate verify failed"},
        {"client certificate",
         {{"ssl_mode", "verify-full"},
          {"ssl_ca_cert", s.ca_cert},
          {"ssl_cert", s.client_cert},
          {"ssl_key", s.client_key}},
         s.cert_user,
         std::nullopt},
        {"certificate user without a certificate",
         {{"ssl_mode", "require"}},
         s.cert_user,
         "connection"},
        {"encrypted key",
         {{"ssl_mode", "require"},
          {"ssl_cert", s.client_cert},
          {"ssl_key", s.client_key_encrypted}},
         s.cert_user,
         "key"},
        {"a rejected mode", {{"ssl_mode", "sometimes"}}, s.plain_user, "sslmode"},
    };
    for (const Case& c : cases) {
        auto conn = engine(c.options, c.login);
        if (!c.error) {
            auto report = conn->execute_query(probe);
            ASSERT_EQ(report.error, "") << c.name;
            const auto rows = report.plain_data();
            ASSERT_TRUE(rows) << c.name;
            EXPECT_EQ(json_rows(*rows), std::vector<Json>{Json::array({true})}) << c.name;
        } else {
            // open() is called directly, so the error arrives as libpq's own exception and not as
            // text in a report.
            try {
                conn->open();
                ADD_FAILURE() << c.name << ": connected";
            } catch (const pg::OperationalError& error) {
                EXPECT_THAT(error.what(), HasSubstr(*c.error)) << c.name;
            }
            // A failed open must leave no connection object behind, or later calls could take it
            // for a usable one.
            EXPECT_FALSE(conn->connection()) << c.name;
        }
    }
    // The pass phrase of an encrypted key is never asked for (a prompt would hold the request
    // on a terminal; without one it shows on standard error).
    {
        const std::string log = (work() / "stderr.txt").string();
        // Whatever is still buffered belongs to the old standard error, so it is written out
        // before descriptor 2 is changed.
        std::fflush(stderr);
        // The copy keeps the real standard error open, so that it can be put back after the
        // attempt.
        const int saved = dup(2);
        const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The descriptor itself is redirected, not a C++ stream, so output written by the C
        // libraries below the engine is caught too. Descriptor 2 keeps the file open after the
        // other one is closed.
        dup2(file, 2);
        ::close(file);
        auto conn = engine({{"ssl_mode", "require"},
                            {"ssl_cert", s.client_cert},
                            {"ssl_key", s.client_key_encrypted}},
                           s.cert_user);
        // EXPECT_THROW doesn't leave the test when it fails, so standard error is put back below
        // in either case.
        EXPECT_THROW(conn->open(), pg::OperationalError);
        std::fflush(stderr);
        dup2(saved, 2);
        ::close(saved);
        std::ifstream in(log);
        const std::string written((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // OpenSSL's prompt for an encrypted key contains these words, so their absence shows that
        // nobody was asked.
        EXPECT_THAT(written, Not(HasSubstr("pass phrase")));
    }
    // Without ssl_mode the default "disable" applies.
    auto report = engine()->execute_query(probe);
    EXPECT_EQ(json_rows(*report.plain_data()), std::vector<Json>{Json::array({false})});
}

class PostgresCatalogue : public PostgresServer {
  protected:
    void SetUp() override {
        PostgresServer::SetUp();
        // The quote, the backslash and the Cyrillic letters each break a query that puts the name
        // into a literal or an identifier without proper quoting.
        schema_ = test::own_name("sch'\\ема");
        const std::string s = quoted(schema_);
        // A run that was cut short may have left the schema behind, and CREATE SCHEMA would then
        // fail. CASCADE takes the tables and the view with it.
        postgres_admin("DROP SCHEMA IF EXISTS " + s + " CASCADE");
        postgres_admin("CREATE SCHEMA " + s);
        postgres_admin("CREATE TABLE " + s +
                       ".\"t'1\" (id integer, \"Имя\" numeric(10,2), note text)");
        postgres_admin("CREATE TABLE " + s + ".\"back\\slash\" (x int)");
        postgres_admin("CREATE TABLE " + s + ".\"Таблица\" (x int)");
        postgres_admin("CREATE VIEW " + s + ".\"v'1\" AS SELECT id, note FROM " + s + ".\"t'1\"");
    }
    void TearDown() override {
        postgres_admin("DROP SCHEMA IF EXISTS " + quoted(schema_) + " CASCADE");
        PostgresServer::TearDown();
    }
    // Inside a quoted identifier only the double quote needs care, and it is doubled: a"b becomes
    // "a""b". Single quotes and backslashes pass unchanged. Going byte by byte is fine for UTF-8,
    // since no byte of a longer character equals a quote.
    static std::string quoted(const std::string& name) {
        std::string out = "\"";
        for (char c : name) {
            if (c == '"') out += '"';
            out += c;
        }
        return out + "\"";
    }
    std::string schema_;
};

TEST_F(PostgresCatalogue, TablesViewsAndFieldsInBothFamilies) {
    // The flag picks the family of catalogue queries: true reads information_schema, false reads
    // pg_catalog. For the superuser both must give the same names in the same order, with the view
    // kept out of the tables.
    for (bool is_admin : {false, true}) {
        auto conn = engine({{"db_schema", schema_}});
        EXPECT_THAT(test::texts(conn->get_tables(is_admin)),
                    ElementsAre("back\\slash", "t'1", "Таблица"))
            << is_admin;
        EXPECT_THAT(test::texts(conn->get_views(is_admin)), ElementsAre("v'1")) << is_admin;
    }
    auto conn = engine({{"db_schema", schema_}});
    const auto standard = conn->get_fields(true, "t'1", "table");
    ASSERT_TRUE(standard);
    // This family gives the standard type names, without the precision: numeric(10,2) is just
    // "numeric".
    EXPECT_EQ(json_rows(*standard),
              (std::vector<Json>{{"id", "integer"}, {"Имя", "numeric"}, {"note", "text"}}));
    const auto view = conn->get_fields(true, "v'1", "view");
    ASSERT_TRUE(view);
    EXPECT_EQ(json_rows(*view), (std::vector<Json>{{"id", "integer"}, {"note", "text"}}));
    const auto internal = conn->get_fields(false, "t'1", "table");
    ASSERT_TRUE(internal);
    // The other family gives the server's internal names, so integer appears as int4. The order of
    // the columns isn't checked here.
    EXPECT_THAT(json_rows(*internal),
                ::testing::UnorderedElementsAre(Json({"id", "int4"}), Json({"Имя", "numeric"}),
                                                Json({"note", "text"})));

    // A user without rights sees the tables in pg_catalog, not in information_schema.
    auto plain = engine({{"db_schema", schema_}}, server().plain_user);
    EXPECT_THAT(test::texts(plain->get_tables(false)),
                ElementsAre("back\\slash", "t'1", "Таблица"));
    // information_schema lists only what the user has some right to, so the same schema looks
    // empty to this login.
    EXPECT_THAT(plain->get_tables(true), IsEmpty());
}

TEST_F(PostgresCatalogue, PickListsOfDatabasesAndSchemas) {
    auto conn = engine();
    const auto databases = conn->update_custom_option("database");
    ASSERT_TRUE(databases && databases->options);
    std::vector<std::string> names;
    // Keys and shown texts are the same in this pick-list, as a database has no other label than
    // its name.
    for (const auto& [key, value] : *databases->options) {
        EXPECT_EQ(value, key);
        names.push_back(key);
    }
    EXPECT_THAT(names, Contains(server().database));
    EXPECT_THAT(names, Contains("postgres"));
    // The template databases exist on the server, so their absence shows that the query leaves
    // them out.
    EXPECT_THAT(names, Not(Contains("template0")));
    EXPECT_THAT(names, Not(Contains("template1")));
    EXPECT_FALSE(conn->connection());  // closed after the query

    const auto schemas = engine()->update_custom_option("db_schema");
    ASSERT_TRUE(schemas && schemas->options);
    EXPECT_TRUE(schemas->options->contains(schema_));
    EXPECT_TRUE(schemas->options->contains("public"));
}

TEST_F(PostgresServer, ValuesAndTypeNamesOfResults) {
    // Several values sit on an edge: 9007199254740993 is 2^53 + 1, which a double can't hold, so
    // it must travel as an integer; 'NaN' and 'infinity' have no direct counterpart in the
    // results; char(3) pads 'ab' with a space.
    const std::string columns =
        "SELECT true AS b, 7::int2 AS i2, 42 AS i4, 9007199254740993::int8 AS i8, "
        "1.1::float4 AS f4, 2.5::float8 AS f8, 12.50::numeric(6,2) AS n, 'NaN'::numeric AS nn, "
        "'текст'::text AS t, 'ab'::char(3) AS c, '\\x00ff'::bytea AS by, "
        "'2024-02-29'::date AS d, 'infinity'::date AS dinf, '13:14:15.5'::time AS tm, "
        "'2024-01-05 10:00:00.25'::timestamp AS ts, "
        "'2024-01-05 10:00:00+03'::timestamptz AS tz, "
        "'1 year 2 mons 3 days 04:05:06'::interval AS iv, '[1, {\"a\": null}]'::json AS j, "
        "'{\"k\": [1, 2.5]}'::jsonb AS jb, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS u, "
        "ARRAY[1, NULL, 3] AS arr, ARRAY[['a', 'b'], ['c', NULL]] AS arr2, NULL AS nothing, "
        "'192.168.0.1'::inet AS ip";
    // Some names follow the value and not the column's declared type: a json array is "list", a
    // jsonb object is "dict", and the numeric NaN, which becomes null, is "NoneType".
    const std::vector<std::string> types = {
        "bool",      "int",  "int",   "int",  "float", "float", "Decimal",  "NoneType",
        "str",       "str",  "bytes", "date", "date",  "time",  "datetime", "datetime",
        "timedelta", "list", "dict",  "str",  "list",  "list",  "NoneType", "str"};
    // Infinity becomes the last date, 9999-12-31, and 10:00+03 becomes 07:00 in UTC. The interval
    // counts a year as 365 days and a month as 30: 365 + 60 + 3 = 428 days. The bytea is null
    // because json_of gives null for bytes.
    const Json values = Json::parse(R"([true, 7, 42, 9007199254740993, 1.1, 2.5, 12.5, null,
        "текст", "ab ", null, "2024-02-29", "9999-12-31", "13:14:15.500000",
        "2024-01-05T10:00:00.250000", "2024-01-05T07:00:00+00:00", "428 days, 4:05:06",
        [1, {"a": null}], {"k": [1, 2.5]}, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        [1, null, 3], [["a", "b"], ["c", null]], null, "192.168.0.1"])");
    // inet has no binary reader, so the whole result comes as text: both forms give the same.
    for (const std::string& query : {columns.substr(0, columns.rfind(", '192")), columns}) {
        // The first query is cut before the inet column and has 23 columns, the second has all 24.
        // The expected lists are cut to the number of columns received, so both queries share
        // them.
        auto report = engine()->execute_query(query);
        ASSERT_EQ(report.error, "");
        std::vector<std::string> got;
        for (const auto& field : report.get_meta()) got.push_back(field.data_type);
        const std::size_t n = got.size();
        EXPECT_EQ(got, std::vector<std::string>(types.begin(), types.begin() + n));
        const auto rows = report.plain_data();
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        Json expected(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
        const Json row = json_rows(*rows)[0];
        for (std::size_t i = 0; i < n; ++i) {
            // Numbers with a fraction are compared with a small tolerance, everything else
            // exactly.
            if (expected[i].is_number_float()) {
                EXPECT_DOUBLE_EQ(row[i].get<double>(), expected[i].get<double>()) << i;
            } else {
                EXPECT_EQ(row[i], expected[i]) << i << " " << got[i];
            }
        }
        // Simply widening the float4 would give about 1.1000000238, so the value has to be built
        // from its shortest text.
        EXPECT_EQ((*rows)[0][4], data::Value(1.1));  // float4 keeps its shortest digits
    }
}

TEST_F(PostgresServer, LargeResultsStreamInBatches) {
    auto conn = engine();
    auto stream = conn->exec(
        "SELECT g AS id, 'row ' || g AS name, g * 0.5 AS half FROM generate_series(1, 250000) g",
        std::nullopt);
    std::vector<std::size_t> sizes;
    std::int64_t last = 0;
    while (auto batch = stream->next()) {
        sizes.push_back(batch->num_rows());
        const data::RowPlan plan(*batch, data::Flavour::frames);
        // The position num_rows() - 1 needs a batch with at least one row. The id is an int4 on
        // the server but is read here as a 64-bit integer, the form integers have in results.
        last = *plan.value(0, batch->num_rows() - 1).get_if<std::int64_t>();
    }
    EXPECT_THAT(sizes, ElementsAre(100'000u, 100'000u, 50'000u));
    EXPECT_EQ(last, 250'000);

    // A stream left half-read stops the server's work instead of waiting for every row (the
    // series are joined: a function in FROM is computed whole before its first row).
    const auto start = std::chrono::steady_clock::now();
    {
        // The join would give 1000 * 50,000 = 50 million rows. Only the first batch is read; the
        // stream is destroyed at the end of the block, so the time measured after it includes the
        // clean-up.
        auto big = engine()->exec(
            "SELECT g FROM generate_series(1, 1000) a, generate_series(1, 50000) g", std::nullopt);
        ASSERT_TRUE(big->next());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(PostgresServer, OneConnectionServesCursorsAfterAnAbandonedOrFailedStatement) {
    auto conn = engine();
    // The connection is opened by hand and kept, because the test is about what one cursor leaves
    // behind for the next on the same connection.
    conn->open();
    // This runs a statement on a new cursor of the shared connection and expects exactly one row.
    // It is called after each disturbance below to show that the connection still works.
    auto one_value = [&](const std::string& sql) {
        auto cursor = conn->connection()->cursor();
        cursor->execute(sql, nullptr);
        data::BatchBuilder builder({"v"});
        EXPECT_EQ(cursor->fetch(builder, 10), 1u) << sql;
        cursor->close();
        return json_of(data::RowPlan(builder.finish(), data::Flavour::frames).value(0, 0));
    };
    {
        auto cursor = conn->connection()->cursor();
        cursor->execute("SELECT g FROM generate_series(1, 1000) a, generate_series(1, 10000) g",
                        nullptr);
        data::BatchBuilder builder({"g"});
        // Five of 10 million rows are read. Closing the cursor has to get rid of the rest, or the
        // next statement would find the connection busy.
        EXPECT_EQ(cursor->fetch(builder, 5), 5u);
        cursor->close();
    }
    EXPECT_EQ(one_value("SELECT 'after a cancel'"), "after a cancel");
    {
        auto cursor = conn->connection()->cursor();
        // PostgreSQL refuses further statements in a transaction that has failed, so the engine
        // must end that transaction before the next check can succeed. The cursor isn't closed by
        // hand here, so its destructor has to be enough.
        EXPECT_THROW(cursor->execute("SELECT 1 / 0", nullptr), pg::DatabaseError);
    }
    EXPECT_EQ(one_value("SELECT 'after an error'"), "after an error");
    {
        auto cursor = conn->connection()->cursor();
        // The array fills $1 and $2 in order. The quote in a'b needs no escaping because the
        // values travel apart from the SQL, and the number 7 is accepted for a text parameter.
        cursor->execute("SELECT $1::text || $2::text", Json::array({"a'b", 7}));
        data::BatchBuilder builder({"v"});
        ASSERT_EQ(cursor->fetch(builder, 10), 1u);
        EXPECT_EQ(json_of(data::RowPlan(builder.finish(), data::Flavour::frames).value(0, 0)),
                  "a'b7");
    }
    {
        // A numeric of 38 digits stays exact, in binary results and in texts.
        for (const std::string extra : {"", ", '10.0.0.1'::inet"}) {
            auto cursor = conn->connection()->cursor();
            cursor->execute(
                "SELECT -0.1234567890123456789012345678901234567::numeric(38,37)" + extra, nullptr);
            data::BatchBuilder builder({"v", "x"});
            // The builder's names must match the columns of the result: one without the inet
            // column, two with it.
            if (extra.empty()) builder = data::BatchBuilder({"v"});
            ASSERT_EQ(cursor->fetch(builder, 10), 1u);
            const data::Value v =
                data::RowPlan(builder.finish(), data::Flavour::frames).value(0, 0);
            const auto* decimal = v.get_if<data::Decimal>();
            ASSERT_TRUE(decimal) << extra;
            // The text is rebuilt from the unscaled integer and the scale of 37; a detour through
            // a double would keep only about 17 digits.
            EXPECT_EQ(data::decimal_text(decimal->unscaled, decimal->scale),
                      "-0.1234567890123456789012345678901234567");
        }
    }
    // Several statements: the earlier ones run first, the last one gives the rows.
    EXPECT_EQ(one_value("SET LOCAL search_path TO pg_catalog; /* ; */ SELECT ';' || "
                        "current_setting('search_path') AS v;"),
              ";pg_catalog");
    {
        auto cursor = conn->connection()->cursor();
        // An error in an earlier statement must come out of execute() even though the last
        // statement would succeed.
        EXPECT_THROW(cursor->execute("SELECT 1/0; SELECT 2", nullptr), pg::DatabaseError);
    }
    conn->close();
}

TEST_F(PostgresServer, SqlErrorsTravelInTheResultAndNothingIsCommitted) {
    auto report = engine()->execute_query("SELECT * FROM " + test::own_name("no_such_table"));
    EXPECT_THAT(report.error, HasSubstr("Unexpected exception in code: relation \"" +
                                        test::own_name("no_such_table") + "\" does not exist"));
    // A failed statement leaves nothing to stream, so a caller can rely on the error alone.
    EXPECT_FALSE(report.streamer);

    // An error past the first rows reaches the reader of the stream.
    auto late =
        engine()->exec("SELECT 1 / (150000 - g) FROM generate_series(1, 200000) g", std::nullopt);
    // The divisor is zero at g = 150000, which lies in the second batch of 100,000 rows, so the
    // first one arrives complete and the error comes from a later next().
    EXPECT_TRUE(late->next());
    try {
        while (late->next()) {
        }
        ADD_FAILURE() << "no error";
    } catch (const pg::DatabaseError& error) {
        EXPECT_THAT(error.what(), HasSubstr("division by zero"));
    }

    const std::string table = test::own_name("written");
    postgres_admin("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (x int)");
    // A function lets a plain SELECT write a row, so the test covers a write that can't be
    // recognised from the text of the statement.
    postgres_admin("CREATE OR REPLACE FUNCTION " + table +
                   "_add() RETURNS int LANGUAGE sql AS $$ INSERT INTO " + table +
                   " VALUES (1) RETURNING 1 $$");
    auto writes = engine()->execute_query("SELECT " + table + "_add()");
    ASSERT_EQ(writes.error, "");
    // One row came back, so the INSERT did run; the count of 0 below then means that it was not
    // committed.
    EXPECT_EQ(writes.plain_data()->size(), 1u);
    auto count = engine()->execute_query("SELECT count(*) FROM " + table);
    EXPECT_EQ(json_rows(*count.plain_data()), std::vector<Json>{Json::array({0})});
    // DROP TABLE needs a lock that an open transaction with a write in this table would block, so
    // the engine's transaction has to be over by now, or this line would wait.
    postgres_admin("DROP FUNCTION " + table + "_add(); DROP TABLE " + table);
}

}  // namespace
}  // namespace vexa::sqlengines
