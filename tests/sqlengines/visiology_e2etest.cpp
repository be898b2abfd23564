// The built service with a Visiology connection against a fake platform and its Keycloak realm on
// loopback: the engine and the credential kind in the service's lists, a stored connection that
// signs in once and checks itself from its cached token across requests, the platform's refusal
// as the JSON error answer, and the token row gone with its connection.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "state_database.hpp"
#include "support/fake_keycloak.hpp"
#include "support/http_peer.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

using Json = nlohmann::ordered_json;

TEST(VisiologyService, AStoredConnectionSignsInOnceAndTakesItsTokenAlongWhenDeleted) {
    HttpPeer platform;
    FakeKeycloak keycloak(platform);
    // Atomic because the handler reads it on the peer's thread while the test sets it.
    std::atomic<bool> refuse = false;
    platform.on("/formula-engine/api/v1/shared-datasets",
                [&](const httplib::Request& request, httplib::Response& response) {
                    // The fake numbers its tokens by sign-in, so taking access-1 alone turns an
                    // unwanted second sign-in into a 401 in the checks below.
                    if (refuse || request.get_header_value("Authorization") != "Bearer access-1") {
                        response.status = 401;
                        response.set_content("Unauthorized", "text/plain");
                        return;
                    }
                    response.set_content(R"([{"id": "d1", "name": "Sales", "workspaceId": null}])",
                                         "application/json");
                });
    ServiceSite site("a visiology salt");

    const Json engines = site.ok("GET", "/connection/get_engines_info");
    Json visiology;
    // The value stays null when no engine has the name, which the assertion after the loop catches
    // before any field is read.
    for (const Json& info : engines)
        if (info["name"] == "visiology") visiology = info;
    ASSERT_FALSE(visiology.is_null());
    EXPECT_EQ(visiology["kind"], "xmla");
    EXPECT_EQ(visiology["display_name"], "Visiology");
    EXPECT_EQ(visiology["icon_file"], "visiology.svg");
    EXPECT_EQ(visiology["valid_auth"], Json::array({"keycloak_basic"}));
    EXPECT_EQ(visiology["options"].size(), 8u);
    // The Keycloak kind asks for the same fields as the basic one, so both forms must be equal.
    EXPECT_EQ(site.ok("GET", "/auth/get_options?auth_type=keycloak_basic"),
              site.ok("GET", "/auth/get_options?auth_type=basic"));

    // The password mixes the separators and escapes of a form body with a Cyrillic letter; any of
    // them sent unencoded would reach the realm as another password or as additional fields.
    const std::string auth_key =
        site.ok("POST", "/auth/new",
                {{"name", "visiology login"},
                 {"auth_type", "keycloak_basic"},
                 {"description", nullptr},
                 {"content", {{"user_name", "анна"}, {"password", "p&=+%/Ж"}}}})["auth_key"];
    const std::string key = site.ok("POST", "/connection/add",
                                    {{"name", "bi"},
                                     {"engine", "visiology"},
                                     {"auth_key", auth_key},
                                     {"custom_options", {{"url", platform.url("")}}}})
                                .value("connection_key", "");
    ASSERT_FALSE(key.empty());
    // Each round is a request of its own, so the token has to come from the state database after
    // the first one; three checks may cost one grant only.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(site.ok("GET", "/connection/check?connection_key=" + key),
                  Json({{"status", "ok"}}));
    }
    ASSERT_EQ(keycloak.grants().size(), 1u);
    // A grant lists its form fields in the order they were sent, with the password third, here as
    // the realm decoded it.
    EXPECT_EQ(keycloak.grants()[0][2],
              (std::pair<std::string, std::string>{"password", "p&=+%/Ж"}));

    // Opens the database anew for each look, so the second call sees the rows as they are after
    // the deletion.
    auto token_rows = [&] {
        auto connection = sqlite::SqliteConnection::open(site.service().data_folder() / "state.db");
        return connection.execute("SELECT connection_id, content FROM auth_tokens");
    };
    const auto rows = token_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The token must not be readable in the row: its plain text may not occur in the stored
    // content.
    EXPECT_EQ(rows[0].at("content").get<std::string>().find("access-1"), std::string::npos);

    // The platform's refusal is the user's to read.
    refuse = true;
    const auto refused = site.call("GET", "/connection/check?connection_key=" + key);
    // The platform's 401 reaches the client as a 400, so that it is not taken for a refusal by the
    // service itself; the original status survives in the message only.
    EXPECT_EQ(refused.status(), 400);
    const Json error = Json::parse(refused.message.body());
    EXPECT_EQ(error["type"], "KnownError");
    EXPECT_EQ(error["message"], "HTTP error\nstatus=401\nUnauthorized");

    site.ok("GET", "/connection/del?connection_key=" + key);
    EXPECT_TRUE(token_rows().empty());
}

}  // namespace
}  // namespace vexa::test
