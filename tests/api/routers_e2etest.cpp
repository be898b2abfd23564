// The built service (with the SQLite preview engine of the tests) over HTTP: a credential item
// and a connection made, checked, browsed and previewed; then every connection exported with a
// password and imported into a second installation that shares the first one's salt.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "http/test_client.hpp"
#include "state_database.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One test tells a single story to two service processes, and each step needs the ones before it.
// The key answered by /auth/new goes into /connection/add, and the key answered there goes into
// the query string that both installations are later asked with. The exported document is handed
// over in memory, while the database file stays in the first installation's folder. Both services
// are stopped before their logs and output are searched for secrets.
constexpr const char* k_salt = "a salt both installations share";

// One installation of the test build with the SQLite preview engine, on the shared salt.
class Site : public ServiceSite {
  public:
    // The named program must know the engine sqlite_preview, because /connection/add refuses an
    // engine that is not registered.
    Site() : ServiceSite(k_salt, {.program = "vexa-database-proxy-test-engine"}) {}
    // Reads the file anew at each call, so the text is complete only when taken after the service
    // has stopped.
    std::string log() { return read_text_file(service().user_folder() / "vexa_back.log"); }
};

TEST(RoutersEndToEnd, ConnectionsTravelToASecondInstallation) {
    Site first;
    const fs::path database = first.service().folder() / "shop.db";
    {
        // The scope ends this connection before the service, a separate process, opens the file,
        // and commit() makes the rows visible to it.
        auto conn = sqlite::SqliteConnection::open(database);
        conn.run("CREATE TABLE sales (id INTEGER, amount REAL, city TEXT)");
        // The NULL and the Cyrillic names must come back from the preview as a JSON null and as
        // unchanged text.
        conn.run("INSERT INTO sales VALUES (1, 2.5, 'Тверь'), (2, NULL, 'Омск')");
        conn.run("CREATE VIEW big AS SELECT * FROM sales WHERE amount > 1");
        conn.commit();
    }

    const Json item = first.ok("POST", "/auth/new",
                               {{"name", "shop login"},
                                {"auth_type", "basic"},
                                {"content", {{"user_name", "clerk"}, {"password", "pw-e2e-42"}}}});
    const std::string auth_key = item["auth_key"];
    const Json added = first.ok("POST", "/connection/add",
                                {{"name", "shop"},
                                 {"engine", "sqlite_preview"},
                                 {"auth_key", auth_key},
                                 {"custom_options", {{"database", database.string()}}}});
    const std::string key = added["connection_key"];
    // The same query string serves both installations, since an import keeps the connection's key.
    const std::string q = "?connection_key=" + key;

    EXPECT_EQ(first.ok("GET", "/connection/check" + q), Json({{"status", "ok"}}));
    // Tables and views are listed apart: the view must be missing here and the table missing from
    // the next answer.
    EXPECT_EQ(first.ok("GET", "/connection/get_tables" + q), Json::array({"sales"}));
    EXPECT_EQ(first.ok("GET", "/connection/get_views" + q), Json::array({"big"}));
    EXPECT_EQ(first.ok("GET", "/connection/get_fields" + q + "&table_name=sales&table_type=table"),
              Json::parse(R"([["id","INTEGER",0],["amount","REAL",0],["city","TEXT",0]])"));
    const Json preview =
        first.ok("GET", "/connection/get_preview_data" + q + "&table_name=sales&use_params=false");
    EXPECT_EQ(preview["data"], Json::parse(R"([[1,2.5,"Тверь"],[2,null,"Омск"]])"));
    // The schema follows the column order, so index 1 is amount, declared REAL and answered as
    // float.
    EXPECT_EQ(preview["schema"][1]["dtype"], "float");
    EXPECT_EQ(first.ok("GET", "/connection/info" + q)["auth_key"], auth_key);
    // The two routes looked up below, one from each router, are not called by this test; the
    // description shows that they are registered.
    const Json options = first.ok("GET", "/openapi.json");
    EXPECT_TRUE(options["paths"].contains("/connection/update_custom_option"));
    EXPECT_TRUE(options["paths"].contains("/auth/clear"));

    const Json document = first.ok("GET", "/connection/export?password=travel-pw");
    ASSERT_EQ(document["connections"].size(), 1u);
    ASSERT_EQ(document["auth"].size(), 1u);
    // The whole document is searched as text, so the password would be found in whatever field it
    // stood.
    EXPECT_EQ(document.dump().find("pw-e2e-42"), std::string::npos);
    const fs::path file = first.service().folder() / "out" / "connections.json";
    EXPECT_EQ(
        first.ok("POST", "/connection/export_file?password=travel-pw&file_path=" + file.string()),
        Json({{"status", "ok"}}));
    // An ordered_json also compares the order of keys, so the file must list them just as the
    // answer does.
    EXPECT_EQ(Json::parse(std::ifstream(file))["connections"], document["connections"]);

    Site second;
    // A wrong password does not fail the request. It is reported for the item, which is not
    // stored, while the connection is stored without it; deleting that connection below lets the
    // second import start from nothing.
    const Json wrong = second.ok("POST", "/connection/import?password=other-pw", document);
    EXPECT_EQ(wrong["auth"], Json({{auth_key, "wrong password"}}));
    EXPECT_EQ(second.call("GET", "/auth/info?auth_key=" + auth_key).status(), 404);
    EXPECT_EQ(second.ok("GET", "/connection/del" + q), Json({{"status", "ok"}}));

    const Json imported = second.ok("POST", "/connection/import?password=travel-pw", document);
    EXPECT_EQ(imported, Json({{"status", "ok"},
                              {"auth", {{auth_key, "imported"}}},
                              {"connections", {{key, "imported"}}},
                              {"settings", Json::object()},
                              {"settings_links", Json::array()}}));
    // The connection keeps its credential item, whose secrets the second installation reads.
    EXPECT_EQ(second.ok("GET", "/connection/info" + q)["auth_key"], auth_key);
    const Json entry = second.ok("GET", "/auth/info?auth_key=" + auth_key);
    EXPECT_EQ(entry["content"]["user_name"], "clerk");
    EXPECT_EQ(entry["connections"], Json::array({{{"name", "shop"}, {"connection_key", key}}}));
    // The imported connection still points at the first installation's database file, so that
    // folder must exist until here.
    EXPECT_EQ(second.ok("GET", "/connection/check" + q), Json({{"status", "ok"}}));

    EXPECT_EQ(first.service().stop(), 0);
    EXPECT_EQ(second.service().stop(), 0);
    // Every access line is out once the service has stopped.
    EXPECT_NE(first.service().out_text().find("/connection/export?password=****** "),
              std::string::npos);
    // Two sites with three texts each give six texts to search for both secrets.
    for (Site* site : {&first, &second}) {
        for (const std::string& text :
             {site->log(), site->service().out_text(), site->service().err_text()}) {
            EXPECT_EQ(text.find("pw-e2e-42"), std::string::npos);
            // The export password travels in the query string; the access lines mask it.
            EXPECT_EQ(text.find("travel-pw"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vexa::test
