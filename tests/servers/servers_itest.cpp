// The test servers are what the engine tests expect: TLS with the fixture's CA on PostgreSQL and
// ClickHouse, the logins the description names, UTF-8 text on every server, ClickHouse's zone.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ch_native/client.hpp"
#include "data/rows.hpp"
#include "sqlengines/fb_driver.hpp"
#include "support/connection_env.hpp"
#include "support/test_servers.hpp"

namespace vexa::test {
namespace {

//! Owns a C handle of a client library: `Free` releases it.
template <auto Free>
struct Release {
    // The handle type is deduced at the call, so one `Release` fits handles of different types.
    // `std::unique_ptr` calls it only for a non-null pointer, so `Free` needs no null check here.
    template <class T>
    void operator()(T* handle) const {
        Free(handle);
    }
};
using PgConn = std::unique_ptr<PGconn, Release<PQfinish>>;
using PgResult = std::unique_ptr<PGresult, Release<PQclear>>;
using MysqlConn = std::unique_ptr<MYSQL, Release<mysql_close>>;
using MysqlResult = std::unique_ptr<MYSQL_RES, Release<mysql_free_result>>;

// A refused login still comes back as a non-null connection that carries the error text, so
// callers must look at `PQstatus` before they query. libpq gives null only when it cannot allocate
// the connection object.
PgConn pg_connect(const std::vector<std::pair<std::string, std::string>>& params) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : params) {
        // The arrays borrow the characters of `params`, which outlives the libpq call below.
        // Iterating by value instead of by reference would leave dangling pointers here.
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    // libpq reads the two arrays in step and stops at a null keyword, so without this terminator
    // it would run past the end.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 0 turns off `dbname` expansion: the database name is taken literally and not
    // parsed as a connection string.
    return PgConn(PQconnectdbParams(keys.data(), values.data(), 0));
}

//! The first value of the one row `sql` answers; fails the test on an error.
std::string pg_value(PGconn* conn, const std::string& sql) {
    PgResult result(PQexec(conn, sql.c_str()));
    // A query that finds no row also reports `PGRES_TUPLES_OK`, so the row count needs its own
    // check before row 0 is read.
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
        // `ADD_FAILURE` marks the test as failed but does not stop it, so the caller goes on with
        // an empty string. A fatal assertion could not be used in a function that returns a value.
        return {};
    }
    // The text is copied into the returned string before `result` is cleared. Booleans arrive as
    // "t" or "f", and SQL NULL would read as an empty string.
    return PQgetvalue(result.get(), 0, 0);
}

// `wrong_password` has no login of its own: it uses the superuser's name with a changed password.
enum class Login { superuser, plain_user, cert_user, wrong_password };
// `none` leaves `sslrootcert` out of the parameters altogether, rather than passing an empty path.
enum class RootCert { none, signing_ca, other_ca };
enum class ClientCert { none, plain_key, encrypted_key };

// One connection attempt and its outcome. The last two fields have defaults, so a row that ends at
// `error` expects an encrypted session of an ordinary role. Both are looked at only when `error`
// is empty, so the rows that must fail need not set them.
struct PgCase {
    const char* name;
    Login login;
    const char* host;
    const char* sslmode;
    RootCert root_cert;
    ClientCert client_cert;
    //! What the connection error must contain; none when the login must succeed.
    std::optional<std::string> error;
    bool ssl = true;     //!< the session is encrypted
    bool super = false;  //!< the session's role is a superuser
};

TEST(TestServersPostgres, LoginsAndCertificateChecks) {
    const PostgresServer& pg = servers().postgres;
    const std::vector<PgCase> cases = {
        {"verify-full by address", Login::superuser, "127.0.0.1", "verify-full",
         RootCert::signing_ca, ClientCert::none, std::nullopt, true, true},
        {"verify-full by name", Login::superuser, "localhost", "verify-full", RootCert::signing_ca,
         ClientCert::none, std::nullopt, true, true},
        {"verify-ca", Login::plain_user, "127.0.0.1", "verify-ca", RootCert::signing_ca,
         ClientCert::none, std::nullopt},
        {"require without a CA", Login::plain_user, "127.0.0.1", "require", RootCert::none,
         ClientCert::none, std::nullopt},
        {"disable", Login::plain_user, "127.0.0.1", "disable", RootCert::none, ClientCert::none,
         std::nullopt, false},
        {"verify-full with a CA that signed nothing", Login::superuser, "127.0.0.1", "verify-full",
         RootCert::other_ca, ClientCert::none, "certificate verify failed"},
        {"verify-ca with a CA that signed nothing", Login::superuser, "localhost", "verify-ca",
         RootCert::other_ca, ClientCert::none, "certificate verify failed"},
        {"wrong password", Login::wrong_password, "127.0.0.1", "verify-full", RootCert::signing_ca,
         ClientCert::none, "password authentication failed"},
        {"client certificate", Login::cert_user, "127.0.0.1", "verify-full", RootCert::signing_ca,
         ClientCert::plain_key, std::nullopt},
        {"client certificate with an encrypted key", Login::cert_user, "127.0.0.1", "require",
         RootCert::none, ClientCert::encrypted_key, std::nullopt},
        {"certificate user without a certificate", Login::cert_user, "127.0.0.1", "require",
         RootCert::none, ClientCert::none, "valid client certificate"},
        {"certificate user without TLS", Login::cert_user, "127.0.0.1", "disable", RootCert::none,
         ClientCert::none, "no encryption"},
    };
    for (const PgCase& c : cases) {
        // Failures inside the loop carry the row's name, since the assertions share the same lines
        // for all rows.
        SCOPED_TRACE(c.name);
        // Superuser is the fallback branch, which is how `wrong_password` gets a user name that
        // exists on the server.
        const ServerLogin& login = c.login == Login::plain_user  ? pg.plain_user
                                   : c.login == Login::cert_user ? pg.cert_user
                                                                 : pg.superuser;
        // The pairs own their strings, so the temporaries built here stay valid until the
        // connection is made. A password "abc" becomes "not-abc" for the wrong-password row, which
        // cannot equal the real one. The timeout is in seconds and keeps an unresponsive server
        // from hanging the test.
        std::vector<std::pair<std::string, std::string>> params = {
            {"host", c.host},
            {"port", std::to_string(pg.port)},
            {"dbname", pg.database},
            {"user", login.user},
            {"password",
             c.login == Login::wrong_password ? "not-" + login.password : login.password},
            {"sslmode", c.sslmode},
            {"connect_timeout", "10"},
        };
        if (c.root_cert != RootCert::none) {
            params.emplace_back(
                "sslrootcert", c.root_cert == RootCert::signing_ca ? pg.ca_cert : pg.other_ca_cert);
        }
        if (c.client_cert != ClientCert::none) {
            // Both kinds of client key go with the same certificate; only the key file changes,
            // and the encrypted one also needs its passphrase.
            params.emplace_back("sslcert", pg.client_cert);
            if (c.client_cert == ClientCert::plain_key) {
                params.emplace_back("sslkey", pg.client_key);
            } else {
                params.emplace_back("sslkey", pg.client_key_encrypted);
                params.emplace_back("sslpassword", pg.client_key_password);
            }
        }
        PgConn conn = pg_connect(params);
        ASSERT_NE(conn, nullptr);
        // A row that must fail ends here: there is no session to query. The message is matched by
        // a part of it, because libpq puts host and port details around the server's text.
        if (c.error) {
            EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
            EXPECT_NE(std::string(PQerrorMessage(conn.get())).find(*c.error), std::string::npos)
                << PQerrorMessage(conn.get());
            continue;
        }
        // This is fatal because the queries below need a live session. It ends the whole test, so
        // later rows are not tried.
        ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
        EXPECT_EQ(pg_value(conn.get(), "SELECT current_user"), login.user);
        // The view has a row per server process; the filter on this session's own pid leaves the
        // single row that `pg_value` insists on.
        EXPECT_EQ(pg_value(conn.get(), "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
                  c.ssl ? "t" : "f");
        EXPECT_EQ(
            pg_value(conn.get(), "SELECT rolsuper FROM pg_roles WHERE rolname = current_user"),
            c.super ? "t" : "f");
    }
}

TEST(TestServersPostgres, DatabaseHoldsUnicodeText) {
    const PostgresServer& pg = servers().postgres;
    // `client_encoding` makes the server read the literals below as UTF-8, whatever the
    // environment of the test run says. Encryption is switched off since only the text handling
    // matters here.
    PgConn conn = pg_connect({{"host", pg.host},
                              {"port", std::to_string(pg.port)},
                              {"dbname", pg.database},
                              {"user", pg.superuser.user},
                              {"password", pg.superuser.password},
                              {"sslmode", "disable"},
                              {"client_encoding", "UTF8"}});
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    EXPECT_EQ(pg_value(conn.get(), "SHOW server_encoding"), "UTF8");
    // Case mapping of Cyrillic needs a UTF-8 locale, not C.
    EXPECT_EQ(pg_value(conn.get(), "SELECT upper('Привет, мир 😀')"), "ПРИВЕТ, МИР 😀");
    // Six letters, a space and the emoji make 8 characters. The same text takes 12 + 1 + 4 = 17
    // bytes, so a database that counts bytes would fail.
    EXPECT_EQ(pg_value(conn.get(), "SELECT length('Привет 😀')"), "8");
}

//! Connects over TCP with the client library's defaults, as the engine does; null on failure
//! with the error in `error`.
MysqlConn mysql_connect(const MariaDbServer& db, const std::string& user,
                        const std::string& password, std::string& error) {
    // The wrapper owns the handle from the start, so `mysql_close` also runs when the connection
    // attempt fails.
    MysqlConn conn(mysql_init(nullptr));
    if (!conn) {
        error = "mysql_init failed";
        return nullptr;
    }
    if (mysql_real_connect(conn.get(), db.host.c_str(), user.c_str(), password.c_str(),
                           db.database.c_str(), static_cast<unsigned>(db.port), nullptr,
                           0) == nullptr) {
        // The message belongs to the handle, which is closed on return, so it has to be copied out
        // first.
        error = mysql_error(conn.get());
        return nullptr;
    }
    return conn;
}

//! The values of the one row `sql` answers; fails the test on an error.
std::vector<std::string> mysql_row(MYSQL* conn, const std::string& sql) {
    // The length is passed explicitly, so the statement is not cut at a NUL byte.
    if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
        ADD_FAILURE() << sql << ": " << mysql_error(conn);
        return {};
    }
    // The whole result is fetched to the client, which makes the row count below exact. The
    // pointer is null for a statement without a result set as well as after an error.
    MysqlResult result(mysql_store_result(conn));
    if (!result || mysql_num_rows(result.get()) != 1) {
        ADD_FAILURE() << sql << ": no single row; " << mysql_error(conn);
        return {};
    }
    MYSQL_ROW row = mysql_fetch_row(result.get());
    // The lengths belong to the row fetched last, so this call must follow `mysql_fetch_row`.
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<std::string> values;
    for (unsigned i = 0; i < mysql_num_fields(result.get()); ++i) {
        // SQL NULL arrives as a null pointer and becomes the text "NULL", so callers cannot tell
        // it from a string with those letters. Using the length keeps values that contain NUL
        // bytes whole.
        values.emplace_back(row[i] ? std::string(row[i], lengths[i]) : "NULL");
    }
    return values;
}

// Meant for statements that return no rows: a result set would have to be fetched before the
// connection accepts its next query.
void mysql_exec(MYSQL* conn, const std::string& sql) {
    EXPECT_EQ(mysql_real_query(conn, sql.data(), sql.size()), 0)
        << sql << ": " << mysql_error(conn);
}

TEST(TestServersMariaDb, StoresFourByteUnicodeText) {
    const MariaDbServer& db = servers().mariadb;
    std::string error;
    MysqlConn conn = mysql_connect(db, db.user, db.password, error);
    ASSERT_NE(conn, nullptr) << error;
    // The connection's character set decides how the server reads the bytes of a literal, so it is
    // checked before any text is stored.
    EXPECT_EQ(mysql_row(conn.get(),
                        "SELECT @@character_set_server, @@character_set_database, "
                        "@@character_set_connection"),
              (std::vector<std::string>{"utf8mb4", "utf8mb4", "utf8mb4"}));

    // The server should count 15 characters: 6 letters, comma, space, 3 letters inside 2 quotation
    // marks, space and emoji. The emoji takes four bytes in UTF-8, which the three-byte character
    // set cannot hold.
    const std::string text = "Привет, «мир» 😀";
    // A temporary table is visible to this session alone and goes away with it, so repeated runs
    // do not collide. All statements must therefore use the same connection.
    mysql_exec(conn.get(), "CREATE TEMPORARY TABLE greeting (body VARCHAR(40))");
    // The text can be pasted into the statement unescaped because it has no single quote and no
    // backslash.
    mysql_exec(conn.get(), "INSERT INTO greeting VALUES ('" + text + "')");
    // Counted by the server: a round trip alone would pass with text stored as mangled bytes.
    EXPECT_EQ(mysql_row(conn.get(), "SELECT body, CHAR_LENGTH(body) FROM greeting"),
              (std::vector<std::string>{text, "15"}));
}

TEST(TestServersMariaDb, OnlyTheTestUserLogsInOverTcp) {
    const MariaDbServer& db = servers().mariadb;
    const struct {
        const char* name;
        std::string user;
        std::string password;
    } refused[] = {
        {"root without a password", "root", ""},
        {"test user with a wrong password", db.user, "not-" + db.password},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(mysql_connect(db, c.user, c.password, error), nullptr);
        // An unreachable server would also give a null connection; the message shows that the
        // server answered and refused the login.
        EXPECT_NE(error.find("Access denied"), std::string::npos) << error;
    }
}

ch_native::Login clickhouse_login(const std::string& user, const std::string& password,
                                  bool tls = false) {
    const ClickHouseServer& ch = servers().clickhouse;
    ch_native::Login login;
    login.endpoint.host = ch.host;
    // Port and `secure` must change together, since the server listens for TLS on a separate port.
    login.endpoint.port = static_cast<std::uint16_t>(tls ? ch.tls_port : ch.port);
    login.endpoint.secure = tls;
    login.user = user;
    login.password = password;
    return login;
}

//! The first column of the first row of `sql`'s result, as text.
std::string clickhouse_value(const ch_native::Login& login, const std::string& sql) {
    // Each call opens its own connection, so a refused login surfaces here as an exception.
    auto client = ch_native::Client::connect(login);
    client->send_query(sql);
    std::string value;
    while (auto block = client->next_block()) {
        // ClickHouse also sends blocks without rows, such as the header. After a value is found
        // the loop keeps reading, so the stream is consumed to its end.
        if (block->rows == 0 || !value.empty()) continue;
        ch_native::DecodeContext context(client->server().time_zone);
        data::BatchBuilder builder({"v"});
        ch_native::append_values(*block, 0, 0, 1, builder.column(0), context);
        const data::Batch batch = builder.finish();
        // The value is read back as a JSON string, so the queries passed in select text columns.
        value = json_of(data::RowPlan(batch, data::Flavour::frames).value(0, 0)).get<std::string>();
    }
    return value;
}

TEST(TestServersClickHouse, TheTestUserInTheZoneOfTheDescriptionAlsoOverTls) {
    const ClickHouseServer& ch = servers().clickhouse;
    const ch_native::Login login = clickhouse_login(ch.user, ch.password);
    EXPECT_EQ(clickhouse_value(login, "SELECT timezone()"), ch.time_zone);
    // If the database did not exist, the query would return no row and the helper an empty string,
    // which fails the comparison.
    EXPECT_EQ(clickhouse_value(
                  login, "SELECT name FROM system.databases WHERE name = '" + ch.database + "'"),
              ch.database);
    ::setenv("SSL_CERT_FILE", ch.ca_cert.c_str(), 1);
    // `SSL_CERT_FILE` is process-wide, so it is set just for this TLS login. `EXPECT_EQ` does not
    // leave the function on a mismatch, so the variable is still removed afterwards.
    EXPECT_EQ(clickhouse_value(clickhouse_login(ch.user, ch.password, true), "SELECT 'tls'"),
              "tls");
    ::unsetenv("SSL_CERT_FILE");
    const struct {
        const char* name;
        std::string user;
        std::string password;
    } refused[] = {
        {"default without a password", "default", ""},
        {"test user with a wrong password", ch.user, "not-" + ch.password},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Connecting alone must raise the error, with no query sent. Another exception type, for
        // instance one for an unreachable port, fails the test.
        EXPECT_THROW((void)ch_native::Client::connect(clickhouse_login(c.user, c.password)),
                     ch_native::ServerError);
    }
}

TEST(TestServersFirebird, AUtf8DatabaseAndOnlyTheTestUser) {
    const FirebirdServer& fb = servers().firebird;
    sqlengines::fb::Login login;
    login.dsn = fb.host + "/" + std::to_string(fb.port) + ":" + fb.database;
    login.user = fb.user;
    login.password = fb.password;
    auto connection = sqlengines::fb::connect(login);
    auto cursor = connection->cursor();
    // Counted by the server: a round trip alone would pass with text stored as mangled bytes.
    cursor->execute(
        "SELECT TRIM(RDB$CHARACTER_SET_NAME), CHAR_LENGTH(CAST('Привет, «мир»' AS VARCHAR(20))) "
        "FROM RDB$DATABASE",
        nullptr);
    data::BatchBuilder builder({"charset", "length"});
    // `RDB$DATABASE` holds exactly one row. Up to 10 are requested, so an unexpected second row
    // would show in the count.
    ASSERT_EQ(cursor->fetch(builder, 10), 1U);
    const data::Batch batch = builder.finish();
    const data::RowPlan plan(batch, data::Flavour::frames);
    // The first index is the column, the second the row. The query trims the name because the
    // system table pads it with blanks.
    EXPECT_EQ(json_of(plan.value(0, 0)), "UTF8");
    // 6 letters, comma, space, 3 letters and 2 quotation marks are 13 characters, against 24 bytes
    // in UTF-8.
    EXPECT_EQ(json_of(plan.value(1, 0)), 13);

    for (const char* password : {"", "masterkey"}) {
        SCOPED_TRACE(password);
        // Copying the login that has just worked keeps the address the same, so a failure here
        // comes from the user or the password.
        sqlengines::fb::Login sysdba = login;
        sysdba.user = "SYSDBA";
        sysdba.password = password;
        EXPECT_THROW((void)sqlengines::fb::connect(sysdba), sqlengines::fb::FirebirdError);
    }
}

}  // namespace
}  // namespace vexa::test
