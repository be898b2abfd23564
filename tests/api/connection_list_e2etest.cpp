// /connection/list of the built service, its answer compared byte for byte with descriptions
// written by hand: connections of the server and local kinds, with a credential item of their
// own, a shared one, one that is gone and none; options checked as each engine checks them
// (unknown ones dropped, defaults added after the given ones, texts converted to the option's
// type); a connection of an unregistered engine left out; and a connection its engine refuses
// to build, which fails the whole listing. And a change is listed as soon as it is acknowledged,
// while other clients list all along.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "state_database.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string quoted(const std::string& text) { return Json(text).dump(); }

class ConnectionListSite : public ServiceSite {
  public:
    ConnectionListSite() : ServiceSite("a salt of the listing test") {}

    std::string add_login(const std::string& name) {
        return ok("POST", "/auth/new",
                  {{"name", name},
                   {"auth_type", "basic"},
                   {"content", {{"user_name", "clerk"}, {"password", "pw-list-7"}}}})
            .at("auth_key");
    }
    std::int64_t auth_id(const std::string& auth_key) {
        return ok("GET", "/auth/info?auth_key=" + auth_key).at("auth_id");
    }
    std::string add(const std::string& name, const std::string& engine, const Json& auth_key,
                    const Json& options) {
        return ok("POST", "/connection/add",
                  {{"name", name},
                   {"engine", engine},
                   {"auth_key", auth_key},
                   {"custom_options", options}})
            .at("connection_key");
    }
    void edit(const std::string& key, const Json& body) {
        EXPECT_EQ(ok("POST", "/connection/edit?connection_key=" + key, body),
                  Json({{"status", "ok"}}));
    }
    //! Runs `sql` on the state database beside the service, as another program would.
    void run_on_state_db(const std::string& sql) {
        auto conn = sqlite::SqliteConnection::open(service().data_folder() / "state.db");
        conn.run(sql);
        conn.commit();
    }
};

TEST(ConnectionListEndToEnd, TheAnswerDescribesEachStoredConnectionAsItsEngineChecksIt) {
    ConnectionListSite site;
    const std::string login = site.add_login("warehouse login");
    const std::string gone_login = site.add_login("gone login");
    const std::int64_t login_id = site.auth_id(login);
    const std::int64_t gone_id = site.auth_id(gone_login);

    const std::string warehouse = site.add(
        "warehouse", "postgres", login,
        {{"host", "db.example.org"}, {"port", "5433"}, {"database", "sales"}, {"colour", "blue"}});
    const std::string copy =
        site.add("warehouse копия", "Postgres", login,
                 {{"host", "db.example.org"}, {"database", "hr"}, {"ssl_mode", "require"}});
    const std::string events =
        site.add("events", "clickhouse", "no-such-item",
                 {{"host", "https://ch.example.org:8443"}, {"port", 9440}, {"database", "logs"}});
    const std::string folder = (site.service().folder() / "exports").string();
    const std::string exports = site.add("выгрузки", "csv", nullptr,
                                         {{"root_path", folder},
                                          {"separator", ";"},
                                          {"ignore_errors", "TRUE"},
                                          {"include_subdirectories", 1},
                                          {"header_row", "2"}});
    const std::string archive_file = (site.service().folder() / "archive.db").string();
    const std::string archive =
        site.add("archive", "sqlite", gone_login, {{"database", archive_file}});
    // Edits are stored unchecked: the unknown option stays in the row, the listing drops it.
    site.edit(archive, {{"custom_options", {{"legacy", "x"}, {"db_schema", "main"}}}});
    // The credential item goes while the connection still names it.
    site.run_on_state_db("DELETE FROM auth_data WHERE auth_id = " + std::to_string(gone_id));
    const std::string moved =
        site.add("moved", "sqlite", nullptr,
                 {{"database", (site.service().folder() / "moved.db").string()}});
    site.edit(moved, {{"engine", "gone"}});

    // A connection added without a credential item names the item "none".
    const std::string none_id = std::to_string(site.auth_id("none"));
    // Each description, under its connection key: the listing comes in the order of the keys,
    // the order in which the table's key index holds the rows ("vaz" after the hex digits).
    std::vector<std::pair<std::string, std::string>> descriptions = {
        {"vaz",
         R"({"connection_id":1,"connection_key":"vaz","name":"vaz","engine":"vaz","auth_id":null,)"
         R"("kind":"local","auth_key":"none"})"},
        {warehouse, R"({"connection_id":2,"connection_key":)" + quoted(warehouse) +
                        R"(,"name":"warehouse","engine":"postgres","auth_id":)" +
                        std::to_string(login_id) +
                        R"(,"kind":"sql","host":"db.example.org","port":5433,"database":"sales",)"
                        R"("db_schema":"public","ssl_mode":"disable","auth_key":)" +
                        quoted(login) + "}"},
        {copy, R"({"connection_id":3,"connection_key":)" + quoted(copy) +
                   R"(,"name":"warehouse копия","engine":"Postgres","auth_id":)" +
                   std::to_string(login_id) +
                   R"(,"kind":"sql","host":"db.example.org","database":"hr","ssl_mode":"require",)"
                   R"("port":5432,"db_schema":"public","auth_key":)" +
                   quoted(login) + "}"},
        {events, R"({"connection_id":4,"connection_key":)" + quoted(events) +
                     R"(,"name":"events","engine":"clickhouse","auth_id":null,"kind":"sql",)"
                     R"("host":"https://ch.example.org:8443","port":9440,"database":"logs",)"
                     R"("auth_key":"none"})"},
        {exports,
         R"({"connection_id":5,"connection_key":)" + quoted(exports) +
             R"(,"name":"выгрузки","engine":"csv","auth_id":)" + none_id +
             R"(,"kind":"local","root_path":)" + quoted(folder) +
             R"(,"separator":";","ignore_errors":true,"include_subdirectories":true,)"
             R"("header_row":2,"path_pattern":"*.*","cache":false,"load_to_memory":true,)"
             R"("quote_char":"\"","encoding":"utf8","decimal_comma":false,"auth_key":"none"})"},
        {archive,
         R"({"connection_id":6,"connection_key":)" + quoted(archive) +
             R"(,"name":"archive","engine":"sqlite","auth_id":)" + std::to_string(gone_id) +
             R"(,"kind":"local","db_schema":"main","database":)" + quoted(archive_file) + "}"},
    };
    std::sort(descriptions.begin(), descriptions.end());
    std::string expected = "[";
    for (const auto& [key, text] : descriptions) {
        if (expected.size() > 1) expected += ",";
        expected += text;
    }
    expected += "]";

    const auto listed = site.call("GET", "/connection/list");
    ASSERT_EQ(listed.status(), 200);
    EXPECT_EQ(listed.message.body(), expected);
    EXPECT_EQ(listed.header("Content-Type"), "application/json");
    // The description of one connection is the listing's element.
    const auto exports_entry =
        std::find_if(descriptions.begin(), descriptions.end(),
                     [&](const auto& description) { return description.first == exports; });
    EXPECT_EQ(site.call("GET", "/connection/info?connection_key=" + exports).message.body(),
              exports_entry->second);

    // A stored row that cannot be read fails alone: the listing leaves it out, its own info
    // answers the engine's refusal.
    const auto listed_keys = [&] {
        const auto answer = site.call("GET", "/connection/list");
        EXPECT_EQ(answer.status(), 200) << answer.message.body();
        std::vector<std::string> keys;
        for (const Json& item : Json::parse(answer.message.body())) {
            keys.push_back(item["connection_key"]);
        }
        return keys;
    };
    site.edit(events, {{"custom_options", {{"host", nullptr}}}});
    std::vector<std::string> keys = listed_keys();
    EXPECT_EQ(keys.size(), descriptions.size() - 1);
    EXPECT_EQ(std::find(keys.begin(), keys.end(), events), keys.end());
    const auto refused = site.call("GET", "/connection/info?connection_key=" + events);
    EXPECT_EQ(refused.status(), 500);
    const Json error = Json::parse(refused.message.body());
    EXPECT_EQ(error["type"], "KeyError");
    EXPECT_EQ(error["detail"], "('host',)");
    site.edit(events, {{"custom_options", {{"host", "ch.example.org"}}}});
    EXPECT_EQ(listed_keys().size(), descriptions.size());

    // Stored options that are no JSON fail their row alone as well.
    site.run_on_state_db("UPDATE connections SET custom_options = '{' WHERE connection_id = 6");
    EXPECT_EQ(listed_keys().size(), descriptions.size() - 1);
}

TEST(ConnectionListEndToEnd, EveryAcknowledgedChangeIsListedAtOnceWhileOthersList) {
    ConnectionListSite site;
    // Other clients list all along, so that the service's pooled connections each hold a
    // listing of their own when a change comes.
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> listers;
    for (int i = 0; i < 6; ++i) {
        listers.emplace_back([&] {
            while (!done) {
                if (site.call("GET", "/connection/list").status() != 200) ++failed;
            }
        });
    }
    const auto name_listed = [&](const std::string& key) -> std::optional<std::string> {
        const auto listed = site.call("GET", "/connection/list");
        EXPECT_EQ(listed.status(), 200);
        for (const Json& description : Json::parse(listed.message.body())) {
            if (description["connection_key"] == key) return description["name"].get<std::string>();
        }
        return std::nullopt;
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 5; ++i) {
                const std::string name = std::to_string(w) + "." + std::to_string(i);
                const fs::path file = site.service().folder() / (name + ".db");
                const std::string key =
                    site.add(name, "sqlite", nullptr, {{"database", file.string()}});
                EXPECT_EQ(name_listed(key), name);
                site.edit(key, {{"name", name + " renamed"}});
                EXPECT_EQ(name_listed(key), name + " renamed");
                site.ok("GET", "/connection/del?connection_key=" + key);
                EXPECT_EQ(name_listed(key), std::nullopt);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    // A change another program makes is seen as well.
    site.run_on_state_db("UPDATE connections SET name = 'outside' WHERE connection_key = 'vaz'");
    EXPECT_EQ(name_listed("vaz"), "outside");
    done = true;
    for (auto& lister : listers) lister.join();
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace vexa::test
