// The Visiology engine against a fake platform on loopback that also serves its Keycloak realm:
// the form and the class, the refusal of other credential kinds before any traffic, the
// authenticated requests as the platform records them (method, target, headers, body bytes),
// the pick-lists and the check (also through the service's own routes), the errors of
// api_call (statuses, unreachable, silent and redirecting platforms), the addresses made from
// the URL and the ids, and the form's unsaved credentials next to a stored connection's token.

#include "sqlengines/visiology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/connection.hpp"
#include "app/application.hpp"
#include "app/startup.hpp"
#include "auth_engines/keycloak.hpp"
#include "core/auth_base.hpp"
#include "core/connection_store.hpp"
#include "core/crypto.hpp"
#include "core/engine_registry.hpp"
#include "http/server.hpp"
#include "http/test_client.hpp"
#include "state_database.hpp"
#include "support/connection_env.hpp"
#include "support/fake_keycloak.hpp"
#include "support/http_peer.hpp"
#include "support/loopback_port.hpp"
#include "util/datetime.hpp"

namespace vexa::sqlengines {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using auth_engines::BasicKeycloakAuthType;
using models::AuthDataItem;
using test::FakeKeycloak;
using test::HttpPeer;
using test::TestClient;
using namespace std::chrono_literals;

// The tests use these both to register the fake's routes and to compare the recorded targets, so
// they must match the engine's own paths exactly.
constexpr const char* k_workspaces = "/workspace-service/api/v1/evaluate-workspaces-with-role";
constexpr const char* k_datasets = "/formula-engine/api/v1/shared-datasets";

// The platform's REST paths on a peer: each answers `answer` as JSON to a request that carries a
// bearer token the fake Keycloak issued, 401 "Unauthorized" otherwise.
void serve_json(HttpPeer& peer, const std::string& path, Json answer) {
    // The answer is captured by value because the handler runs long after this function has
    // returned. Tests call serve_json again for the same path to change what it answers from then
    // on. The prefix check takes any numbered token, and access-cached as well.
    peer.on(path, [answer](const httplib::Request& request, httplib::Response& response) {
        if (!request.get_header_value("Authorization").starts_with("Bearer access-")) {
            response.status = 401;
            response.set_content("Unauthorized", "text/plain");
            return;
        }
        response.set_content(answer.dump(), "application/json");
    });
}

// The fixture puts the platform and its realm on one peer and runs the service's connection routes
// in front of the same stores. A test can thus reach the engine in two ways: directly through
// engine(), which has no row in the database, or through store() and the routes, where tokens are
// kept between requests.
class Visiology : public test::ConnectionTest {
  protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        // Both kinds must be registered before a test asks for them: engine_class() dereferences
        // the registry's answer without looking whether the name was found.
        auth_engines::register_keycloak();
        register_visiology();
        // The limits belong to the process, not to an engine. FailuresOfTheCalls lowers them to a
        // second, and TearDown puts these back so that later tests do not inherit the short
        // timeouts.
        saved_limits_ = visiology_limits();
        peer_ = std::make_unique<HttpPeer>();
        // The realm adds its routes to the peer, so the peer has to exist first and is taken down
        // after it.
        keycloak_ = std::make_unique<FakeKeycloak>(*peer_);
        api_ = app::create_app(
            {.version = "test", .docs_assets_dir = {}, .hooks = app::middleware_hooks()});
        api_->include(api::connection::router());
        server_ = std::make_unique<http::Server>(http::ServerOptions{}, api_->handler());
    }
    void TearDown() override {
        // The service stops first, so that no request of its own is still on the way to the
        // platform when the realm and the peer go.
        server_.reset();
        keycloak_.reset();
        peer_.reset();
        set_visiology_limits(saved_limits_);
        ConnectionTest::TearDown();
    }

    static const core::EngineClass& engine_class() {
        return *core::engine_registry().engines().find("visiology")->second;
    }
    // A stored credential item of the Keycloak kind, as the store loads it.
    static AuthDataItem stored_item(const std::string& user = "анна",
                                    const std::string& password = "пароль") {
        // The item makes a round trip through the store to get its auth_id, which store() writes
        // into the connection row. Each call adds another credential row.
        const std::string key = core::auth_base::store_new(util::from_json<models::AuthDataParams>(
            {{"auth_type", "keycloak_basic"},
             {"content", {{"user_name", user}, {"password", password}}}}));
        return *core::auth_base::load({.key = key});
    }
    // Entries of `more` replace those of the same name, so a test can give another url; without
    // one the peer's address is used, with no slash at its end.
    Json options(Json more = Json::object()) const {
        Json made = {{"url", peer_->url("")}};
        for (auto& [name, value] : more.items()) made[name] = value;
        return made;
    }
    // Without `auth` a Keycloak item is stored and used. The engine gets no connection row, so its
    // tokens are not kept: two calls on it mean two sign-ins. Tests that need a kept token go
    // through store() instead.
    std::shared_ptr<EngineConnectionVisiology> engine(Json more = Json::object(),
                                                      core::AuthItem auth = std::nullopt) const {
        return test::build_engine<EngineConnectionVisiology>(
            engine_class(), options(std::move(more)), auth ? std::move(auth) : stored_item());
    }
    // A stored connection with `item` and `custom_options`; answers its row id.
    static std::int64_t store(const Json& custom_options, const AuthDataItem& item,
                              const std::string& key = "visiology-key") {
        const std::int64_t id = store_connection(key, "visiology", custom_options);
        // The credentials are linked in a second step, as the row is written without them. The
        // item must come from the credential store, otherwise there is no auth_id to point to.
        state_db()->exec("UPDATE connections SET auth_id = :auth WHERE connection_id = :id",
                         {{"auth", item.auth_id}, {"id", id}});
        return id;
    }
    // A token for the stored connection `id` at `url`, as if it had signed in an hour ago.
    static void cache_token(std::int64_t id, const std::string& url, const AuthDataItem& item) {
        // The realm address, client id and realm repeat what the engine makes from `url` and its
        // default options. The token is stored with the source computed from them, so a connection
        // with another realm or client id would not match it.
        BasicKeycloakAuthType kind;
        kind.init(url + "/keycloak/", "visiology_designer", "Visiology");
        const util::DateTime now = util::DateTime::now_local();
        // Both expiry times lie an hour ahead, so the engine can use the access token at once,
        // with neither a refresh nor a sign-in.
        auth_engines::store_token(id,
                                  {.access_token = "access-cached",
                                   .refresh_token = "refresh-cached",
                                   .expires = now + 3600s,
                                   .refresh_expires = now + 3600s,
                                   .fields_set = {}},
                                  kind.token_source(item));
    }
    // Answers the message of the expected exception, also when a class derived from E is thrown.
    // An exception of another type is not caught here and fails the test. When nothing is thrown
    // the failure is recorded and an empty text returned, so the caller's comparison fails too but
    // the test goes on.
    template <class E = models::KnownError>
    static std::string failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const E& error) {
            return error.what();
        }
        ADD_FAILURE() << "nothing thrown";
        return {};
    }
    TestClient::Answer post(const std::string& target, const Json& body) {
        TestClient client(server_->port());
        return client.request("POST", target, body.dump(), {{"Content-Type", "application/json"}});
    }
    // The form's pick-list of `option` through the service, with credentials typed into the form.
    TestClient::Answer pick_with_form_login(const std::string& option, const std::string& user,
                                            const std::string& password) {
        // Two parts as the form sends them before anything is saved: the connection's parameters,
        // and the credentials in full rather than the key of a stored item.
        Json body = Json::object();
        body["params"] = {{"engine", "visiology"}, {"custom_options", options()}};
        body["auth_params"] = {{"auth_type", "keycloak_basic"},
                               {"content", {{"user_name", user}, {"password", password}}}};
        return post("/connection/update_custom_option?name=" + option, body);
    }
    TestClient::Answer get(const std::string& target) {
        TestClient client(server_->port());
        return client.request("GET", target);
    }

    net::HttpOptions saved_limits_;
    std::unique_ptr<HttpPeer> peer_;
    std::unique_ptr<FakeKeycloak> keycloak_;
    // Declared before the server that runs its handler, so it is also destroyed after it.
    std::unique_ptr<http::Api> api_;
    std::unique_ptr<http::Server> server_;
};

TEST_F(Visiology, TheClassAndItsForm) {
    const core::EngineClass& cls = engine_class();
    EXPECT_EQ(cls.class_name, "EngineConnectionVisiology");
    EXPECT_EQ(cls.display_name, "Visiology");
    EXPECT_EQ(cls.icon_file, "visiology.svg");
    EXPECT_EQ(cls.kind, models::ConnectionKind::xmla);
    EXPECT_EQ(cls.olap_backend, "visiology");
    EXPECT_EQ(cls.valid_auth, std::vector<std::string>{"keycloak_basic"});
    // Builds one expected form entry. A null `call_params` stands for a plain field without an
    // endpoint; an array makes it a pick-list that calls the service with the named options, as
    // "dataset" does with url and workspace.
    auto option = [](const char* name, const char* display, const char* type, Json default_value,
                     Json call_params = nullptr, bool hidden = false) {
        return Json{
            {"name", name},
            {"display_name", display},
            {"doc", nullptr},
            {"value_type", type},
            {"options", nullptr},
            {"call", call_params.is_null() ? Json() : Json("/connection/update_custom_option")},
            {"call_params", call_params},
            {"required", false},
            {"user_write", true},
            {"hide_value", false},
            {"hidden", hidden},
            {"default_value", default_value}};
    };
    // The order is part of the comparison: a pick-list comes after the options it depends on, url
    // before workspace and workspace before dataset.
    EXPECT_EQ(util::to_json(cls.custom_option_description()),
              Json::array(
                  {option("url", "URL", "str", nullptr),
                   option("workspace", "Workspace", "str", nullptr, Json::array({"url"})),
                   option("dataset", "Dataset", "str", nullptr, Json::array({"url", "workspace"})),
                   option("keycloak_realm", "Keycloak realm", "str", "Visiology"),
                   option("client_id", "Client id", "str", "visiology_designer"),
                   option("catalog", "Каталог", "str", "VEXA", nullptr, true),
                   option("debug_content", "Отладка содержимого", "bool", false),
                   option("debug_api", "Отладка API", "bool", false)}));

    // The fields as the checked options give them: defaults in, unknown options and the DAX
    // limit (which the form does not offer) out.
    const auto e = engine({{"workspace", "w1"},
                           {"dataset", "d1"},
                           {"dax_cell_limit", 5},
                           {"debug_api", "TRUE"},
                           {"colour", "red"}});
    EXPECT_EQ(e->url(), peer_->url(""));
    EXPECT_EQ(e->workspace(), "w1");
    EXPECT_EQ(e->dataset(), "d1");
    EXPECT_EQ(e->keycloak_realm(), "Visiology");
    EXPECT_EQ(e->client_id(), "visiology_designer");
    EXPECT_EQ(e->dax_cell_limit(), 0);
    // The option was given as the text "TRUE", so this also shows that text is converted to a bool
    // whatever its case.
    EXPECT_TRUE(e->debug_api());
    EXPECT_FALSE(e->debug_content());
    // Building an engine signs in nowhere: the authenticator and the token appear with the first
    // call to the platform.
    EXPECT_EQ(e->authenticator(), nullptr);
    EXPECT_EQ(e->access_token(), std::nullopt);
    EXPECT_EQ(e->custom_options().find("catalog")->second, "VEXA");
    // Every connection without a key option of its own has the key of the engine's name.
    EXPECT_EQ(e->key(), core::sha256_hex("visiology"));

    // It runs no SQL and forwards no XMLA.
    EXPECT_EQ(e->exec("SELECT 1"), nullptr);
    // Neither an error nor a streamer: a caller that tests only `error` would take this for a
    // successful run, so it has to look at the streamer too.
    models::Reporter report = e->execute_query("SELECT 1");
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.streamer, nullptr);
    EXPECT_EQ(e->request("Execute", "<Execute/>"), std::nullopt);
    // Only pick-lists have something to fetch; a plain field such as url answers nothing and costs
    // no request.
    EXPECT_EQ(e->update_custom_option("url"), std::nullopt);
    EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(Visiology, OtherCredentialKindsAreRefusedBeforeAnyTraffic) {
    // The route is there so that a request slipping through would reach the platform and be
    // recorded, which the last expectation rules out.
    serve_json(*peer_, k_datasets, Json::array());
    for (const AuthDataItem& item :
         {test::login_item("u", "p", "basic"), test::login_item("", "", "none")}) {
        SCOPED_TRACE(item.auth_type);
        const auto e = engine(Json::object(), item);
        // The second round makes sure that the first refusal left no half-made authenticator
        // behind that a later call would accept.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(failure([&] { (void)e->check(); }), "Authentication type not supported");
            EXPECT_EQ(failure([&] { (void)e->update_custom_option("workspace"); }),
                      "Authentication type not supported");
            EXPECT_EQ(failure([&] { (void)e->api_call(k_datasets, "GET"); }),
                      "Authentication type not supported");
        }
        EXPECT_EQ(e->authenticator(), nullptr);
    }
    // A connection without credentials gets the item "none" from the store.
    const auto none = test::build_engine<EngineConnectionVisiology>(engine_class(), options());
    EXPECT_EQ(failure([&] { (void)none->check(); }), "Authentication type not supported");
    // Without a URL no address can be made.
    const auto no_url = test::build_engine<EngineConnectionVisiology>(
        engine_class(), Json::object(), stored_item());
    // This is no KnownError, unlike the refusals above: the credentials are of the right kind
    // here, and the missing url shows only when the address is put together.
    EXPECT_THROW((void)no_url->check(), util::TypeError);
    EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(Visiology, RequestsAsThePlatformRecordsThem) {
    serve_json(*peer_, "/api/echo", {{"ok", true}});
    const auto e = engine({{"debug_api", true}});
    (void)new_log_lines();
    // Non-ASCII text, an integer, a fraction and a null in one body, to pin down how each is
    // written on the wire.
    const Json sent = {{"name", "Продажи"}, {"n", Json::array({1, 2.5})}, {"none", nullptr}};
    EXPECT_EQ(e->api_call("/api/echo", "POST", sent), Json({{"ok", true}}));
    EXPECT_EQ(e->access_token(), "access-1");
    ASSERT_NE(e->authenticator(), nullptr);
    EXPECT_EQ(e->authenticator()->scope(), k_visiology_scope);
    // The realm lives below the platform's own URL, under /keycloak, with the realm option as a
    // path segment.
    EXPECT_EQ(e->authenticator()->token_url(),
              peer_->url("/keycloak/realms/Visiology/protocol/openid-connect/token"));
    (void)e->api_call("/api/echo");
    (void)e->api_call("/api/echo?x=1", "GET");
    // The two calls in between signed in as well, so the engine now holds the third token;
    // access_token() answers the one used last.
    EXPECT_EQ(e->access_token(), "access-3");

    // A connection that is not stored keeps no token: each call signs in for itself.
    EXPECT_EQ(keycloak_->grant_types(),
              (std::vector<std::string>{"password", "password", "password"}));
    std::vector<test::RecordedRequest> requests;
    // The realm shares the peer, so each call left two records, its sign-in and itself. Without
    // this filter the indexes below would point to sign-ins.
    for (const test::RecordedRequest& request : peer_->requests())
        if (!request.target.starts_with("/keycloak/")) requests.push_back(request);
    ASSERT_EQ(requests.size(), 3u);
    const test::RecordedRequest& with_body = requests[0];
    EXPECT_EQ(with_body.method, "POST");
    EXPECT_EQ(with_body.target, "/api/echo");
    EXPECT_EQ(with_body.header("Authorization"), "Bearer access-1");
    EXPECT_EQ(with_body.header("Content-Type"), "application/json");
    EXPECT_EQ(with_body.body,
              R"({"name": "\u041f\u0440\u043e\u0434\u0430\u0436\u0438", "n": [1, 2.5], )"
              R"("none": null})");
    // No body: no type, and a POST says so with a length of 0.
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[1].header("Content-Length"), "0");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer access-2");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].target, "/api/echo?x=1");
    EXPECT_EQ(requests[2].header("Content-Type"), std::nullopt);
    // A GET without data carries no length at all, where the POST above had to state 0.
    EXPECT_EQ(requests[2].header("Content-Length"), std::nullopt);
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer access-3");

    // debug_api: the path, the data ("None" without), the answer, for each call.
    std::vector<std::string> lines;
    for (const std::string& line : new_log_lines()) {
        // The filter keeps the three kinds of line that a call logs; data and answers share the
        // last form, a dictionary in Python's notation, which is why true reads True below.
        if (line.starts_with("DEBUG api call to") || line == "DEBUG None" ||
            line.starts_with("DEBUG {'"))
            lines.push_back(line);
    }
    EXPECT_THAT(lines, ::testing::Contains("DEBUG api call to /api/echo"));
    EXPECT_THAT(lines, ::testing::Contains("DEBUG None"));
    EXPECT_THAT(lines, ::testing::Contains("DEBUG {'ok': True}"));
}

TEST_F(Visiology, PickListsAndTheCheck) {
    // Five entries for two workspaces: a null or missing "workspace" is skipped without an error,
    // and w1 comes twice with different names.
    serve_json(*peer_, k_workspaces,
               Json::array({{{"workspace", {{"id", "w1"}, {"name", "Продажи"}}}},
                            {{"workspace", nullptr}},
                            {{"role", "viewer"}},
                            {{"workspace", {{"id", "w2"}, {"name", "Склад"}}}},
                            {{"workspace", {{"id", "w1"}, {"name", "Продажи 2"}}}}}));
    // Datasets differ in their workspace: w1, w2, none at all and an explicit null, which must
    // count the same as none. d1 comes twice, the second time renamed.
    serve_json(*peer_, k_datasets,
               Json::array({{{"id", "d1"}, {"name", "A"}, {"workspaceId", "w1"}},
                            {{"id", "d2"}, {"name", "A"}, {"workspaceId", "w2"}},
                            {{"id", "d3"}, {"name", "Free"}},
                            {{"id", "d4"}, {"name", "Null"}, {"workspaceId", nullptr}},
                            {{"id", "d1"}, {"name", "A 2"}, {"workspaceId", "w1"}}}));
    const auto e = engine({{"workspace", "w1"}});
    const auto workspaces = e->update_custom_option("workspace");
    ASSERT_TRUE(workspaces);
    // The later name wins for a repeated id while its place stays that of the first: w1 is still
    // ahead of w2 but reads "Продажи 2".
    EXPECT_EQ(util::to_json(workspaces->options), Json({{"w1", "Продажи 2"}, {"w2", "Склад"}}));
    EXPECT_EQ(util::to_json(*workspaces).at("name"), nullptr);
    // With workspace w1 chosen, only entries carrying that id remain. d2 has the same name as d1
    // but belongs to w2 and is left out, and so are the two without a workspace.
    EXPECT_EQ(util::to_json(e->update_custom_option("dataset")->options), Json({{"d1", "A 2"}}));
    // An engine without a workspace does not list everything: it gets just the datasets that
    // belong to none, d3 and d4.
    EXPECT_EQ(util::to_json(engine()->get_datasets()), Json({{"d3", "Free"}, {"d4", "Null"}}));
    EXPECT_EQ(e->check(), Json({{"status", "ok"}}));
    // The check is a listing of the datasets, so a broken listing makes the check fail as well, as
    // seen further down.
    EXPECT_EQ(peer_->last().target, k_datasets);
    EXPECT_EQ(peer_->last().method, "GET");

    serve_json(*peer_, k_workspaces, Json::array());
    // No workspaces is a valid answer and gives an empty pick-list, not an error.
    EXPECT_EQ(util::to_json(e->update_custom_option("workspace")->options), Json::object());
    // A listing that lacks what it must name fails clearly.
    serve_json(*peer_, k_workspaces, Json::array({{{"workspace", {{"name", "x"}}}}}));
    // The number in the message is the entry's position, counted from 0. It is a ValueError
    // because the platform's answer is malformed, not something the user entered.
    EXPECT_EQ(failure<util::ValueError>([&] { (void)e->get_workspaces(); }),
              "The workspace 0 has no \"id\"");
    serve_json(*peer_, k_datasets, Json::array({{{"id", "d9"}, {"workspaceId", "w1"}}}));
    EXPECT_EQ(failure<util::ValueError>([&] { (void)e->get_datasets(); }),
              "The dataset 0 has no \"name\"");
    serve_json(*peer_, k_datasets, Json::object());
    // The listing must be an array; an empty object is not taken for an empty list.
    EXPECT_THROW((void)e->check(), util::ValueError);

    // Through the service: the form's pick-list and the check of a stored connection.
    serve_json(*peer_, k_workspaces, Json::array({{{"workspace", {{"id", "w1"}, {"name", "W"}}}}}));
    serve_json(*peer_, k_datasets,
               Json::array({{{"id", "d1"}, {"name", "D"}, {"workspaceId", "w1"}}}));
    const TestClient::Answer pick = pick_with_form_login("workspace", "u", "p");
    EXPECT_EQ(pick.status(), 200) << pick.message.body();
    EXPECT_EQ(Json::parse(pick.message.body()).at("options"), Json({{"w1", "W"}}));
    const AuthDataItem item = stored_item();
    (void)store(options({{"workspace", "w1"}}), item);
    const TestClient::Answer checked = get("/connection/check?connection_key=visiology-key");
    EXPECT_EQ(checked.status(), 200) << checked.message.body();
    EXPECT_EQ(Json::parse(checked.message.body()), Json({{"status", "ok"}}));
}

TEST_F(Visiology, FailuresOfTheCalls) {
    const AuthDataItem item = stored_item();
    serve_json(*peer_, "/ok", {{"ok", 1}});
    peer_->on("/denied", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content("Доступ запрещён", "text/plain; charset=utf-8");
    });
    peer_->on("/created", [](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_content("{}", "application/json");
    });
    peer_->on("/html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html/>", "text/html");
    });
    const auto e = engine();
    (void)new_log_lines();
    EXPECT_EQ(failure([&] { (void)e->api_call("/denied"); }),
              "HTTP error\nstatus=401\nДоступ запрещён");
    // Logged even with debug_api off.
    EXPECT_THAT(new_log_lines(), ::testing::Contains("DEBUG HTTP error"));
    // A 201 is an error although it lies in the success range and its body is valid JSON, so an
    // endpoint answering that way cannot be used through api_call as it is.
    EXPECT_EQ(failure([&] { (void)e->api_call("/created"); }), "HTTP error\nstatus=201\n{}");
    // A 200 that is no JSON is no error the user is meant to read.
    EXPECT_THROW((void)e->api_call("/html"), util::ValueError);
    EXPECT_THROW((void)e->api_call("/html"), util::ValueError);
    // EXPECT_THROW also accepts classes derived from the one it names. Catching KnownError first
    // shows that the parse error was not turned into a message for the user, and the type name is
    // checked on the way.
    try {
        (void)e->api_call("/html");
    } catch (const models::KnownError&) {
        ADD_FAILURE() << "converted";
    } catch (const util::ValueError& error) {
        EXPECT_EQ(error.type_name(), "JSONDecodeError");
    }
    // A refused sign-in passes as the Keycloak error it is.
    keycloak_->refuse_logins(true);
    // A new engine has no token yet, so the call has to sign in and meets the refusal before /ok
    // is asked for.
    EXPECT_THROW((void)engine()->api_call("/ok"), auth_engines::KeycloakAuthenticationError);
    keycloak_->refuse_logins(false);

    // Unreachable platforms, with the stored connection's token cached so that only the call
    // itself meets them.
    set_visiology_limits({.connect_timeout = 1s, .idle_timeout = 1s});
    // The two listeners fail at different stages: with a full queue the connection itself cannot
    // be made, while the silent one lets the client connect and then never answers. They have to
    // live until the loop is over.
    const test::FullListener full;
    const test::SilentListener silent;
    struct Case {
        std::string name;
        std::string url;
        std::string message;  // of the KnownError; empty: the client's error passes
    };
    const std::vector<Case> cases = {
        {"refused", "http://127.0.0.1:" + std::to_string(test::closed_port()), "Connection error"},
        {"unresolved", "http://visiology.invalid", "Connection error"},
        {"full queue", "http://127.0.0.1:" + std::to_string(full.port()), "Connection timed out"},
        {"silent", "http://127.0.0.1:" + std::to_string(silent.port()), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round stores its connection under the same key, so the row of the previous round
        // has to go first.
        state_db()->exec("DELETE FROM connections");
        const std::int64_t id = store({{"url", c.url}}, item);
        cache_token(id, c.url, item);
        const auto stored = core::connection_store::load_instance({.item_id = id});
        // The store answers the general engine type; api_call() and access_token() belong to this
        // class. `stored` stays the owner and must outlive the pointer.
        auto* visiology = dynamic_cast<EngineConnectionVisiology*>(stored.get());
        ASSERT_NE(visiology, nullptr);
        (void)new_log_lines();
        const auto start = std::chrono::steady_clock::now();
        // Failing to connect becomes a message for the user and a line in the log, but a read
        // timeout leaves api_call as the client's own exception.
        if (c.message.empty()) {
            EXPECT_THROW((void)visiology->api_call("/ok"), net::ReadTimeout);
        } else {
            EXPECT_EQ(failure([&] { (void)visiology->api_call("/ok"); }), c.message);
            EXPECT_THAT(new_log_lines(), ::testing::Contains("ERROR " + c.message));
        }
        // Far above the one-second limits, so a slow machine passes, yet low enough to show that
        // the limits set above are in force.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        // Proves that the cached token was taken. With a sign-in first, the failure would have
        // come from the realm's address and not from the call under test.
        EXPECT_EQ(visiology->access_token(), "access-cached");
    }
}

TEST_F(Visiology, AddressesFromTheUrlAndTheIds) {
    // A redirect elsewhere takes the request there, without the token.
    HttpPeer other;
    serve_json(other, "/landed", {{"elsewhere", true}});
    peer_->on("/moved", [&](const httplib::Request&, httplib::Response& res) {
        // A 307 keeps the method, which is why the landing request below must still be a POST.
        res.status = 307;
        res.set_header("Location", other.url("/landed"));
    });
    const auto e = engine();
    // The second peer answers 401 just because the token did not come along; had it been
    // forwarded, /landed would have answered its JSON and nothing would be thrown.
    EXPECT_EQ(failure([&] { (void)e->api_call("/moved"); }),
              "HTTP error\nstatus=401\nUnauthorized");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.last().header("Authorization"), std::nullopt);
    EXPECT_EQ(other.last().method, "POST");

    // The URL is a prefix taken as it is: one ending in "/" doubles the slash.
    FakeKeycloak doubled(*peer_, "Visiology", "//keycloak");
    serve_json(*peer_, std::string("/") + k_datasets, Json::array());
    const auto slash = test::build_engine<EngineConnectionVisiology>(
        engine_class(), {{"url", peer_->url("/")}}, stored_item());
    EXPECT_EQ(slash->check(), Json({{"status", "ok"}}));
    const auto requests = peer_->requests();
    ASSERT_GE(requests.size(), 2u);
    // The last two records are the sign-in and then the check itself; counting from the end skips
    // the requests of the first half of the test.
    EXPECT_EQ(requests[requests.size() - 2].target,
              "//keycloak/realms/Visiology/protocol/openid-connect/token");
    EXPECT_EQ(requests.back().target, std::string("/") + k_datasets);

    // Ids are one segment each, whatever they hold.
    const auto ids = engine({{"workspace", "w/1?x"}, {"dataset", "d 2#"}});
    // Characters that would end a segment or start a query or fragment are escaped: "w/1?x"
    // becomes w%2F1%3Fx and "d 2#" becomes d%202%23. The suffix is appended as given, so its slash
    // stays.
    EXPECT_EQ(ids->dataset_path("/model"),
              "/formula-engine/api/v1/workspaces/w%2F1%3Fx/datasets/d%202%23/model");
    // The fake finds its routes by the decoded path, so this one is registered with the raw ids,
    // while the recorded target below keeps the escapes as sent.
    serve_json(*peer_, "/formula-engine/api/v1/workspaces/w/1?x/datasets/d 2#/model",
               {{"tables", Json::array()}});
    EXPECT_EQ(ids->api_call(ids->dataset_path("/model"), "GET"), Json({{"tables", Json::array()}}));
    EXPECT_EQ(peer_->last().target,
              "/formula-engine/api/v1/workspaces/w%2F1%3Fx/datasets/d%202%23/model");
    // Both ids are needed for the path; without them it throws instead of giving an address with
    // empty segments.
    EXPECT_THROW((void)engine()->dataset_path(), util::ValueError);
}

TEST_F(Visiology, TheFormsCredentialsLeaveAStoredConnectionsTokenAlone) {
    serve_json(*peer_, k_workspaces, Json::array({{{"workspace", {{"id", "w1"}, {"name", "W"}}}}}));
    serve_json(*peer_, k_datasets, Json::array());
    const AuthDataItem item = stored_item();
    const std::int64_t id = store(options(), item);
    // This first check signs in and leaves the one token row that the rest of the test watches.
    EXPECT_EQ(get("/connection/check?connection_key=visiology-key").status(), 200);
    const auto before = core::auth_base::token_contents(id);
    ASSERT_EQ(before.size(), 1u);

    // The form's pick-list computes the stored connection's key, but its unsaved credentials
    // keep nothing.
    for (int round = 0; round < 2; ++round) {
        const TestClient::Answer pick = pick_with_form_login("workspace", "someone", "else");
        EXPECT_EQ(pick.status(), 200) << pick.message.body();
    }
    // The whole content is compared, so a token replaced by one of the other user would be noticed
    // even though the number of rows stays the same.
    EXPECT_EQ(core::auth_base::token_contents(id), before);
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM auth_tokens"), 1);
    // One sign-in for the stored connection's check and one for each of the two pick-lists, which
    // could not reuse each other's token.
    EXPECT_EQ(keycloak_->grant_types(),
              (std::vector<std::string>{"password", "password", "password"}));
    // The stored connection goes on with its own token.
    EXPECT_EQ(get("/connection/check?connection_key=visiology-key").status(), 200);
    // Still three: the last check signed in no more. The second grant carries the user typed into
    // the form, so the pick-list did not fall back to the stored login.
    EXPECT_EQ(keycloak_->grants().size(), 3u);
    EXPECT_EQ(keycloak_->grants()[1][1].second, "someone");
}

}  // namespace
}  // namespace vexa::sqlengines
