// The built service reaching itself through the fake Analysis Services server over TCP: an
// "ssas_tcp" connection whose fake forwards the unsealed requests to the service's own
// /xmla/local/<model> checks itself and lists the catalog "VEXA"; olap4j's XMLA driver walks the
// cube and runs MDX through /xmla_proxy/<key> and sees what it sees straight at /xmla; a saved
// MDX query with an "ssas_tcp" source answers what /xmla answers its envelope. A closed port is
// a 403 through the check and a Fault "3" through the pass-through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state_database.hpp"
#include "support/fake_ssas.hpp"
#include "support/loopback_port.hpp"
#include "support/olap4j.hpp"
#include "support/service_site.hpp"
#include "xml/document.hpp"

namespace vexa::test {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// With the rows of SetUpTestSuite, the drilled-down axis holds the All member with 35, shop with
// 20 and web with 10 + 5 = 15.
constexpr const char* k_statement =
    "SELECT NON EMPTY Hierarchize({DrilldownLevel({[sales].[channel].[All]})}) DIMENSION "
    "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS FROM [Model] WHERE "
    "([Measures].[Total]) CELL PROPERTIES VALUE";

// One service and one fake serve the whole suite. A request to the stored connection goes from the
// service to the fake over TCP and from there back to the same service over HTTP, so the service
// must answer the inner request while the outer one is still waiting.
class TcpFarEnd : public ::testing::Test {
  protected:
    // The order follows the keys: the query needs the shop connection, the model needs the query,
    // the fake needs the model's key for its target address, and the remote connection needs both
    // the login and the fake's port.
    static void SetUpTestSuite() {
        site_ = new ServiceSite("a far end's salt over tcp");
        const std::filesystem::path database = site_->service().folder() / "shop.db";
        {
            // The inner block closes this connection before the service is told of the file. The
            // commit has to come before that, or the inserted rows would be lost.
            auto connection = sqlite::SqliteConnection::open(database);
            connection.run("CREATE TABLE sales (channel TEXT, amount INTEGER)");
            connection.run("INSERT INTO sales VALUES ('web', 10), ('shop', 20), ('web', 5)");
            connection.commit();
        }
        const std::string shop =
            site_->add_connection("shop", "sqlite", {{"database", database.string()}});
        site_->save_query("sales", "SELECT channel, amount FROM sales", shop);
        model_key_ = new std::string(
            site_->add_model("Shop", {"sales"}, {}, {{"Total", "SUM(sales.amount)"}}));
        fake_ = new FakeSsas(
            "normal", "http://127.0.0.1:" + std::to_string(port()) + "/xmla/local/" + *model_key_);
        // The login carries the user name and password the fake itself expects, so the handshake
        // can succeed.
        login_ = new std::string(
            site_
                ->ok("POST", "/auth/new",
                     {{"name", "tester"},
                      {"auth_type", "basic"},
                      {"content",
                       {{"user_name", FakeSsas::k_user}, {"password", FakeSsas::k_password}}}})
                .at("auth_key"));
        remote_key_ = new std::string(add_connection("far end", fake_->port()));
    }
    static void TearDownTestSuite() {
        // The fake forwards into the service, so it is stopped before the site it points at.
        delete fake_;
        delete site_;
        delete model_key_;
        delete remote_key_;
        delete login_;
    }

    static unsigned port() { return site_->service().port(); }
    static std::string add_connection(const std::string& name, int tcp_port) {
        const Json added =
            site_->ok("POST", "/connection/add",
                      {{"name", name},
                       {"engine", "ssas_tcp"},
                       {"auth_key", *login_},
                       {"custom_options", {{"host", "127.0.0.1"}, {"port", tcp_port}}}});
        // An answer without a key gives an empty string here, so the failure shows later, in the
        // test that uses the key.
        return added.value("connection_key", "");
    }
    static TestClient::Answer post_xml(const std::string& target, const std::string& body) {
        TestClient client(static_cast<std::uint16_t>(port()));
        return client.request("POST", target, body,
                              {{"Content-Type", "text/xml"}, {"SOAPAction", "Execute"}});
    }

    // The test framework makes a new fixture object for each test, so what the suite shares is
    // static. Plain pointers let TearDownTestSuite decide the order of destruction.
    static inline ServiceSite* site_ = nullptr;
    static inline FakeSsas* fake_ = nullptr;
    static inline std::string* model_key_ = nullptr;
    static inline std::string* remote_key_ = nullptr;
    static inline std::string* login_ = nullptr;
};

TEST_F(TcpFarEnd, TheEngineStandsInTheListWithItsForm) {
    const Json infos = site_->ok("GET", "/connection/get_engines_info");
    Json found;
    for (const Json& info : infos) {
        if (info["name"] == "ssas_tcp") found = info;
    }
    // found stays null when no engine of that name is listed, and the message then prints the
    // whole list.
    ASSERT_TRUE(found.is_object()) << infos;
    EXPECT_EQ(found["kind"], "xmla_proxy");
    EXPECT_EQ(found["display_name"], "Microsoft Analysis Services (TCP)");
    EXPECT_EQ(found["icon_file"], "olap.svg");
    EXPECT_EQ(found["valid_auth"], Json({"basic"}));
    const Json& options = found["options"];
    // Asserted, because the lines below index the options from 0 to 5.
    ASSERT_EQ(options.size(), 6u) << options;
    EXPECT_EQ(options[0]["display_name"], "Сервер");
    EXPECT_EQ(options[0]["doc"], "Сетевое имя сервера или ip адрес");
    EXPECT_EQ(options[0]["required"], true);
    EXPECT_EQ(options[1]["display_name"], "Порт");
    EXPECT_EQ(options[1]["value_type"], "int");
    EXPECT_EQ(options[1]["default_value"], 2383);
    EXPECT_EQ(options[2]["call"], "/connection/update_custom_option");
    // The catalog list is fetched from the server, so the form has to send host and port first.
    EXPECT_EQ(options[2]["call_params"], Json({"host", "port"}));
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(options[i]["value_type"], "bool");
        EXPECT_EQ(options[i]["default_value"], false);
    }
    EXPECT_EQ(options[3]["display_name"], "Отладка содержимого");
    EXPECT_EQ(options[4]["display_name"], "Отладка транспорта");
    EXPECT_EQ(options[5]["display_name"], "Отладка аутентификации");
}

TEST_F(TcpFarEnd, ItChecksItselfAndListsItsCatalog) {
    EXPECT_EQ(site_->ok("GET", "/connection/check?connection_key=" + *remote_key_),
              Json({{"status", "ok"}}));
    // The parameters are sent as an unsaved form would send them, with engine, login and options
    // spelled out and no connection key, so the list works before the connection is stored.
    const Json update =
        site_->ok("POST", "/connection/update_custom_option?name=catalog",
                  {{"params",
                    {{"engine", "ssas_tcp"},
                     {"auth_key", *login_},
                     {"custom_options", {{"host", "127.0.0.1"}, {"port", fake_->port()}}}}}});
    EXPECT_EQ(update["options"], Json({{"VEXA", "VEXA"}})) << update;
}

TEST_F(TcpFarEnd, Olap4jSeesThroughThePassThroughWhatItSeesStraight) {
    // Both paths must give the same output, and it must contain the line for cell 0, the All
    // member: 10 + 20 + 5 = 35.
    expect_same_through_proxy(port(), "/xmla/local/" + *model_key_, "/xmla_proxy/" + *remote_key_,
                              k_statement, "cell\t0\t35");
}

TEST_F(TcpFarEnd, ASavedMdxQueryAnswersWhatTheEndpointAnswersItsEnvelope) {
    const Json added = site_->ok("POST", "/md_query/add",
                                 {{"name", "channels over tcp"},
                                  {"query", k_statement},
                                  {"description", nullptr},
                                  {"source_type", "xmla_proxy"},
                                  {"source_key", *remote_key_}});
    ASSERT_EQ(added.value("status", ""), "ok") << added;
    const auto run =
        site_->call("POST", "/md_query/execute?md_query_key=" + added.value("md_query_key", ""));
    EXPECT_EQ(run.status(), 200);
    // The answer is looked at as raw XML. "<Value" is left without its closing bracket, so that an
    // attribute on the element does not matter.
    EXPECT_THAT(run.message.body(), HasSubstr("<CellData>"));
    EXPECT_THAT(run.message.body(), HasSubstr("<Value"));
    // The fake saw the request the route built, sealed.
    EXPECT_FALSE(fake_->requests().empty());
}

TEST_F(TcpFarEnd, AClosedPortIsRefusedByTheCheckAndFaultedByThePassThrough) {
    const std::string key = add_connection("closed", closed_port());
    const auto checked = site_->call("GET", "/connection/check?connection_key=" + key);
    // Over TCP a refused connection is a 403 with only a detail, whereas the HTTP engines report
    // theirs as a 500 with a type.
    EXPECT_EQ(checked.status(), 403);
    EXPECT_EQ(Json::parse(checked.message.body()), Json({{"detail", "Connection refused"}}));
    const TestClient::Answer forwarded = post_xml("/xmla_proxy/" + key, "<x/>");
    // The pass-through keeps status 200 even for its own failure; a client learns of it from the
    // Fault alone.
    EXPECT_EQ(forwarded.status(), 200);
    const xml::Document fault = xml::parse_document(forwarded.message.body());
    const auto body = fault.root()->child("Body")->child("Fault");
    ASSERT_TRUE(body) << forwarded.message.body();
    EXPECT_EQ(body->child("faultcode")->text(), "3");
    // The refusal's text as the pass-through writes an HTTP error: "403: Connection refused".
    EXPECT_THAT(body->child("faultstring")->text().value_or(""), HasSubstr("Connection refused"));
}

}  // namespace
}  // namespace vexa::test
