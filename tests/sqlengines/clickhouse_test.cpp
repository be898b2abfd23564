// The ClickHouse engine without a server: its class and option form, how the host option reads
// as a server and a TLS flag, the login it makes of the options and the credential, its catalogue
// texts with awkward names, and what open() and the pick-list refuse before any network activity.
#include "sqlengines/clickhouse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlengines/engine_checks.hpp"
#include "support/connection_env.hpp"
#include "support/loopback_port.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

using Json = nlohmann::ordered_json;

// The helper is static and takes everything as arguments, so one test can build several engines
// that differ only in their options or credential.
class ClickHouseEngine : public test::ConnectionTest {
  protected:
    // Without a credential the engine can still be built and can write its catalogue texts;
    // login() and open() are where the credential counts.
    static std::shared_ptr<EngineConnectionCH> engine(const Json& options,
                                                      core::AuthItem auth = std::nullopt) {
        return test::build_engine<EngineConnectionCH>(clickhouse_engine_class(), options,
                                                      std::move(auth));
    }
};

TEST(ClickHouseOptions, TheClassAndTheForm) {
    test::expect_engine_class(clickhouse_engine_class(), {.class_name = "EngineConnectionCH",
                                                          .name = "clickhouse",
                                                          .display_name = "ClickHouse",
                                                          .icon_file = "clickhouse.svg",
                                                          .dialect = "clickhouse",
                                                          .kind = models::ConnectionKind::sql,
                                                          .valid_auth = {"basic"}});
    using T = models::OptionValueType;
    std::vector<models::UserOption> form = clickhouse_options();
    test::expect_option_form(
        form, {{.name = "host",
                .display_name = "Строка подключения или имя сервера",
                .value_type = T::str_,
                .doc = "можно использовать полный URL, например https://play.clickhouse.com",
                .required = true},
               {.name = "port",
                .display_name = "Порт",
                .value_type = T::int_,
                .doc = "Номер порта",
                .required = true},
               {.name = "database",
                .display_name = "База данных",
                .value_type = T::str_,
                .call = "/connection/update_custom_option",
                .call_params = std::vector<std::string>{"host", "port"}}});
    // The pick-list is written into the form's own copy, never into the shared presets.
    form[2].call.reset();
    // A second call of clickhouse_options() must still carry the pick-list call after it was reset
    // on the first result.
    EXPECT_EQ(clickhouse_options()[2].call, "/connection/update_custom_option");
    // The shared preset must stay without the call and its parameters, otherwise whatever else
    // builds a form from it would get ClickHouse's pick-list too.
    EXPECT_FALSE(models::database_option().call.has_value());
    EXPECT_FALSE(models::database_option().call_params.has_value());
}

TEST(ClickHouseOptions, RemovePrefixMatchesOnlyAtTheStart) {
    // The second argument is a regular expression, so one pattern covers both schemes.
    EXPECT_EQ(remove_prefix("https://h", "https?://"), "h");
    EXPECT_EQ(remove_prefix("http://h", "https?://"), "h");
    // The pattern does occur here, but from the second character on, so nothing is cut.
    EXPECT_EQ(remove_prefix("xhttp://h", "https?://"), "xhttp://h");
    EXPECT_EQ(remove_prefix("HTTPS://h", "https?://"), "HTTPS://h");
    // The repeated group takes both "abc" at once; cutting a single one would leave "abc".
    EXPECT_EQ(remove_prefix("abcabc", "(abc)+"), "");
    EXPECT_EQ(remove_prefix("", "https?://"), "");
}

TEST_F(ClickHouseEngine, TheHostOptionGivesTheServerAndTheTlsFlag) {
    // One expected text serves both url() and the endpoint's host, because the login takes the
    // server text over unchanged.
    struct Case {
        std::string host;
        bool secure;
        std::string url;
        std::uint16_t port;  // of the login, when the options have no port
    };
    const std::vector<Case> cases = {
        {"https://ch.example.com", true, "ch.example.com", 9440},
        {"http://ch.example.com", false, "ch.example.com", 9000},
        {"10.0.0.5", false, "10.0.0.5", 9000},
        {"HTTPS://ch.example.com", false, "HTTPS://ch.example.com", 9000},
        {"https://ch.example.com:8443/path/", true, "ch.example.com:8443/path/", 9440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto conn = engine({{"host", c.host}}, test::login_item("u", "p"));
        EXPECT_EQ(conn->is_secure(), c.secure);
        EXPECT_EQ(conn->url(), c.url);
        const ch_native::Login login = conn->login();
        EXPECT_EQ(login.endpoint.host, c.url);
        EXPECT_EQ(login.endpoint.secure, c.secure);
        EXPECT_EQ(login.endpoint.port, c.port);
    }
    // Without a host the engine cannot be made; the caller sees an unexpected error.
    try {
        (void)engine({{"port", 9000}});
        // ADD_FAILURE records the failure without leaving the test; a try block is used instead of
        // EXPECT_THROW because the text of the error is checked as well.
        ADD_FAILURE() << "made without a host";
    } catch (const util::KeyError& error) {
        // The text has the form of a Python tuple with one element, hence the comma after the key.
        EXPECT_EQ(error.args_text(), "('host',)");
    }
}

TEST_F(ClickHouseEngine, TheLoginOfTheOptionsAndTheCredential) {
    // The port is given as a text here and must arrive in the login as the number 9001.
    auto conn = engine({{"host", "h"}, {"port", "9001"}, {"database", "sales"}},
                       test::login_item("analyst", "secret"));
    ch_native::Login login = conn->login();
    EXPECT_EQ(login.endpoint.port, 9001);
    EXPECT_EQ(login.user, "analyst");
    EXPECT_EQ(login.password, "secret");
    EXPECT_EQ(login.database, "sales");
    // No option sets the timeouts, so these are the defaults: 15 seconds to connect, 300 seconds
    // for reading and writing.
    EXPECT_EQ(login.endpoint.connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(login.endpoint.io_timeout, std::chrono::seconds(300));

    // A credential without a password logs in with the empty one; without a user, as the
    // server's default user. No database: the user's default on the server.
    models::AuthDataItem bare = test::login_item("x", "y");
    // This leaves a credential that exists but holds neither a user nor a password, which is a
    // different case from passing no credential.
    bare.content = util::JsonObject{};
    login = engine({{"host", "h"}}, bare)->login();
    EXPECT_EQ(login.user, "default");
    EXPECT_EQ(login.password, "");
    EXPECT_FALSE(login.database.has_value());

    // 70000 is above 65535, the largest port. It must be refused, since narrowing it to 16 bits
    // would silently give 4464.
    EXPECT_THROW((void)engine({{"host", "h"}, {"port", 70000}}, bare)->login(), util::ValueError);
}

TEST_F(ClickHouseEngine, CatalogueTexts) {
    // After C++ unescaping the name is sa'le\s, with one quote and one backslash, the two
    // characters that could end or alter a SQL string literal.
    auto conn = engine({{"host", "h"}, {"database", "sa'le\\s"}});
    // Both characters are doubled, because ClickHouse also reads a backslash as an escape: sa'le\s
    // becomes 'sa''le\\s'.
    const std::string db = "'sa''le\\\\s'";
    EXPECT_EQ(conn->tables_query(false),
              "SELECT DISTINCT name AS table_name FROM system.tables WHERE engine != 'View' AND "
              "database = " +
                  db);
    EXPECT_EQ(conn->views_query(false),
              "SELECT DISTINCT name AS view_name FROM system.tables WHERE engine = 'View' AND "
              "database = " +
                  db);
    // The table name gets the same escaping as the database: o'r\d is written as 'o''r\\d'.
    EXPECT_EQ(conn->fields_query(false, "o'r\\d", "table"),
              "SELECT name AS column_name, type AS data_type FROM system.columns WHERE table = "
              "'o''r\\\\d' AND database = " +
                  db);
    // The flag has no influence on ClickHouse's texts, and for the fields neither has the kind of
    // the table.
    EXPECT_EQ(conn->tables_query(true), conn->tables_query(false));
    EXPECT_EQ(conn->views_query(true), conn->views_query(false));
    EXPECT_EQ(conn->fields_query(true, "t", "view"), conn->fields_query(false, "t", "table"));
    // Without a database the listings compare with the word None.
    EXPECT_THAT(engine({{"host", "h"}})->tables_query(false), ::testing::EndsWith("= 'None'"));
    // The row limit is written in ClickHouse's form.
    EXPECT_EQ(conn->apply_limit("SELECT * FROM t FORMAT JSON", 10),
              "SELECT * FROM t LIMIT 10 FORMAT JSON");
}

TEST_F(ClickHouseEngine, NothingIsSentWithoutABasicCredentialOrForAnotherOption) {
    // The options point at this local listener, so a connection attempt would show up in
    // was_reached().
    test::SilentListener server;
    const Json options = {{"host", "127.0.0.1"}, {"port", server.port()}};
    // Each credential has a user and a password, so the refusal can only come from its kind.
    for (const char* kind : {"none", "api_key", "keycloak_basic"}) {
        auto conn = engine(options, test::login_item("u", "p", kind));
        try {
            conn->open();
            ADD_FAILURE() << kind << " opened";
        } catch (const util::KnownError& error) {
            EXPECT_EQ(error.message(), "Authentication type not supported");
            EXPECT_EQ(error.status_code(), 400);
        }
        // A refused open() must not leave a connection object behind that later calls could take
        // for an open one.
        EXPECT_EQ(conn->connection(), nullptr);
    }
    auto none = engine(options);
    EXPECT_THROW((void)none->update_custom_option("database"), util::KnownError);
    auto basic = engine(options, test::login_item("u", "p"));
    // Only "database" has a pick-list here; for "host" the answer is empty even with a usable
    // credential.
    EXPECT_FALSE(basic->update_custom_option("host").has_value());
    EXPECT_FALSE(server.was_reached());
    basic->close();  // never opened: nothing happens
    // Unlike open(), execute_query() does not throw the refusal but returns it in the result's
    // error text, behind two prefixes.
    EXPECT_EQ(none->execute_query("SELECT 1").error,
              "Unexpected exception in code: Connect to database error: Authentication type not "
              "supported");
}

}  // namespace
}  // namespace vexa::sqlengines
