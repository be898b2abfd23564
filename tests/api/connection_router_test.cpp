// The /connection router over a real state database and real SQLite files: stored connections,
// schema browsing and previews, custom settings, the engines, export and import, and the
// route table as the API description shows it.

#include <gtest/gtest.h>

#include <fstream>

#include "router_env.hpp"
#include "sqlengines/parquet.hpp"
#include "support/temp_dir.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;

// Calls the /connection routes as a client would: a connection is added, and its key goes into the
// query string of the requests that follow. Answers are mostly compared as whole JSON values, and
// state_db() is queried directly where the point is that no row exists. The settings and export
// tests build on their own earlier steps: link counts depend on which applications were made and
// removed, and the import reads back what the export wrote. The last test inspects the route table
// and the API description instead of sending requests.
class ConnectionRouter : public RouterTest {};

TEST_F(ConnectionRouter, AStoredConnectionIsDescribedEditedAndDeleted) {
    const std::string database = make_database();
    const std::string key = add_connection(database, "first");
    ASSERT_EQ(key.size(), 64u);

    const Answer info = get("/connection/info?connection_key=" + key);
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.body["connection_key"], key);
    EXPECT_EQ(info.body["name"], "first");
    EXPECT_EQ(info.body["engine"], "sqlite_preview");
    EXPECT_EQ(info.body["kind"], "local");
    EXPECT_EQ(info.body["database"], database);
    EXPECT_EQ(info.body["auth_key"], "none");
    // The options are laid out as members of the description itself, like database above, not
    // nested under custom_options.
    EXPECT_FALSE(info.body.contains("custom_options"));
    const Answer list = get("/connection/list");
    ASSERT_EQ(list.status, 200);
    // The listing's element and the info answer must be the same value, so a member added to one
    // has to appear in the other.
    EXPECT_EQ(list.body, Json::array({info.body}));

    EXPECT_EQ(post("/connection/edit?connection_key=" + key, {{"name", "renamed"}}).body,
              Json({{"status", "ok"}}));
    const Answer edited = get("/connection/info?connection_key=" + key);
    EXPECT_EQ(edited.body["name"], "renamed");
    // The edit named only the name, so the stored options have to survive it.
    EXPECT_EQ(edited.body["database"], database);
    // An edit that changes nothing, such as one naming a credential item that does not exist,
    // still succeeds.
    for (const Json& edit : {Json::object(), Json{{"auth_key", "no-such"}}}) {
        EXPECT_EQ(post("/connection/edit?connection_key=" + key, edit).body,
                  Json({{"status", "ok"}}))
            << edit;
    }
    // Read again after both edits: an empty body and an unknown auth_key must leave the
    // description exactly as it was, including auth_key "none".
    EXPECT_EQ(get("/connection/info?connection_key=" + key).body, edited.body);

    // A connection whose engine is not registered is left out of the list; an edit may name
    // such an engine.
    store_connection("gone-engine", "nothing", Json::object());
    // The count is 1 although two connections are stored now, because the one with engine
    // "nothing" is skipped.
    EXPECT_EQ(get("/connection/list").body.size(), 1u);
    const std::string other = add_connection(make_database("other.db"), "other");
    EXPECT_EQ(get("/connection/list").body.size(), 2u);
    // This connection was listed a moment ago; changing its engine to an unregistered one takes
    // the list from two entries back to one.
    EXPECT_EQ(post("/connection/edit?connection_key=" + other, {{"engine", "gone"}}).status, 200);
    EXPECT_EQ(get("/connection/list").body, Json::array({edited.body}));
    // Asked for by key, the same connection is not silently skipped: the answer names the missing
    // engine.
    EXPECT_EQ(get("/connection/info?connection_key=" + other).body["message"],
              "No such engine: gone");
    EXPECT_EQ(post("/connection/refresh?connection_key=" + key).body, Json({{"status", "ok"}}));

    EXPECT_EQ(get("/connection/del?connection_key=" + key).body, Json({{"status", "ok"}}));
    // Deleting is not idempotent: the second request no longer finds the key and answers 404.
    EXPECT_EQ(get("/connection/del?connection_key=" + key).status, 404);
}

TEST_F(ConnectionRouter, SchemaBrowsingAndPreviewOfASqliteFile) {
    const std::string key = add_connection(make_database());
    const std::string q = "?connection_key=" + key;
    EXPECT_EQ(get("/connection/check" + q).body, Json({{"status", "ok"}}));
    EXPECT_EQ(get("/connection/get_tables" + q).body, Json::array({"t"}));
    EXPECT_EQ(get("/connection/get_views" + q).body, Json::array({"v"}));
    // Each field is a triple of name, declared type and a flag, which is 1 for id and 0 for name.
    EXPECT_EQ(get("/connection/get_fields" + q + "&table_name=t&table_type=table").body,
              Json::parse(R"([["id","INTEGER",1],["name","TEXT",0]])"));
    EXPECT_EQ(get("/connection/get_tables_preview" + q).body, Json::array({"t"}));
    // The preview form answers no fields for this engine, although get_fields finds two in the
    // same table.
    EXPECT_EQ(get("/connection/get_fields_preview" + q + "&table_name=t").body, Json::array());
    const Answer nav = get("/connection/get_preview_nav" + q);
    // ASSERT rather than EXPECT, since the next line indexes the first element.
    ASSERT_EQ(nav.body.size(), 1u);
    EXPECT_EQ(nav.body[0]["table"], "t");

    const Answer preview = get("/connection/get_preview_data" + q + "&table_name=t");
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(preview.body["data"], Json::parse(R"([[1,"один"],[2,null]])"));
    ASSERT_EQ(preview.body["schema"].size(), 2u);
    EXPECT_EQ(preview.body["schema"][0]["name"], "id");
    EXPECT_EQ(preview.body["schema"][0]["dtype"], "int");
    // The preview rows are [1,"один"] and [2,null], so the second column, name, has one null.
    EXPECT_EQ(preview.body["schema"][1]["nulls"], 1);

    // A failing check comes back inside the answer.
    const std::string broken = add_connection((temp_ / "no" / "such" / "dir.db").string(), "x");
    // SQLite does not create missing folders, so a file under no/such cannot be opened. The route
    // still answers 200, and a client has to read status in the body to learn of the failure.
    const Answer failed = get("/connection/check?connection_key=" + broken);
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body["status"], "error");
    EXPECT_TRUE(failed.body["message"].is_string());
}

TEST_F(ConnectionRouter, FilesOfAFileConnectionRelativeToItsRoot) {
    // Registration has to come before the requests that need the engine; an unregistered name
    // would end in "No such engine".
    sqlengines::register_parquet();
    const fs::path folder = temp_ / "files";
    // Creates files and files/sub in one call; an ofstream creates a file but not its folder.
    fs::create_directories(folder / "sub");
    // Only the first of the three should be listed: notes.txt has another extension and
    // deeper.parquet lies in a subfolder.
    for (const fs::path& file :
         {folder / "sales-2024.parquet", folder / "notes.txt", folder / "sub" / "deeper.parquet"}) {
        // The single letter is no valid parquet content, so the listing has to work from file
        // names without reading the files. The temporary stream closes at the end of the
        // statement.
        std::ofstream(file) << "x";
    }
    const Answer added =
        post("/connection/add", {{"name", "files"},
                                 {"engine", "parquet"},
                                 {"custom_options", {{"root_path", folder.string()}}}});
    ASSERT_EQ(added.status, 200) << added.body;
    const Answer files = get("/connection/get_files?connection_key=" +
                             added.body["connection_key"].get<std::string>());
    ASSERT_EQ(files.status, 200) << files.body;
    // The member name drops the extension and turns the dash into an underscore,
    // sales-2024.parquet giving sales_2024, while the value keeps the real path relative to
    // root_path.
    EXPECT_EQ(files.body, Json({{"sales_2024", "sales-2024.parquet"}}));
}

TEST_F(ConnectionRouter, EnginesTypesAndOptionForms) {
    const Answer names = get("/connection/get_engines");
    ASSERT_EQ(names.status, 200);
    const Answer infos = get("/connection/get_engines_info");
    // Equal sizes are asserted first because the loop uses one index for both arrays; it also
    // requires both routes to give the engines in the same order.
    ASSERT_EQ(infos.body.size(), names.body.size());
    for (std::size_t i = 0; i < names.body.size(); ++i) {
        EXPECT_EQ(infos.body[i]["name"], names.body[i]);
    }
    const auto& registered = core::engine_registry().engines();
    // Looks the engine up by name, since its position depends on what else is registered. If it is
    // absent, find returns end and the index equals the size, which the assertion below catches
    // before infos.body is indexed.
    const std::size_t at = static_cast<std::size_t>(
        std::find(names.body.begin(), names.body.end(), "sqlite_preview") - names.body.begin());
    ASSERT_LT(at, names.body.size());
    const Json& info = infos.body[at];
    std::vector<std::string> members;
    for (const auto& [member, value] : info.items()) members.push_back(member);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "kind", "display_name", "icon_file",
                                                 "valid_auth", "options"}));
    EXPECT_EQ(info["kind"], "local");
    EXPECT_EQ(info["icon_file"], "SQLite.svg");
    // The options are served by two routes and must agree, so a form can be built from either.
    EXPECT_EQ(info["options"], get("/connection/get_custom_options?engine=sqlite_preview").body);
    EXPECT_EQ(info["options"][0]["name"], "database");
    EXPECT_EQ(names.body.size(), registered.size());

    EXPECT_EQ(get("/connection/get_types").body,
              Json::parse(R"(["int","float","string","boolean","datetime","date","duration"])"));
}

TEST_F(ConnectionRouter, UpdateCustomOptionBuildsAnUnsavedConnection) {
    const Json body = {
        {"params", {{"engine", "sqlite_preview"}, {"custom_options", {{"database", "x.db"}}}}},
        {"auth_params",
         {{"auth_type", "basic"}, {"content", {{"user_name", "u"}, {"password", "pw-in-form"}}}}}};
    const Answer answer = post("/connection/update_custom_option?name=database", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(answer.body.is_null());
    // auth_params may be left out; params alone is enough.
    EXPECT_EQ(
        post("/connection/update_custom_option?name=database", {{"params", body["params"]}}).status,
        200);
    EXPECT_EQ(log().find("pw-in-form"), std::string::npos);
    // Finding the call in the log shows that it was logged, so the missing password above is not
    // due to an empty log.
    EXPECT_NE(log().find("call update_custom_option"), std::string::npos);
    // Neither request may leave a row behind: the connection is built from the body and not
    // stored.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM connections"), 0);
}

TEST_F(ConnectionRouter, CustomSettingsAreAppliedListedAndRemoved) {
    const std::string a = add_connection(make_database("a.db"), "a");
    const std::string b = add_connection(make_database("b.db"), "b");
    const Answer created =
        post("/connection/settings/new",
             {{"name", "tabs"}, {"engine", "csv"}, {"custom_options", {{"delimiter", "\t"}}}});
    ASSERT_EQ(created.status, 200);
    const std::string s = created.body["setting_key"];
    EXPECT_EQ(s.size(), 36u);
    // Both strings name the setting and a connection; adding file_name and table_name narrows the
    // place where the setting is applied.
    const std::string on_a = "?connection_key=" + a + "&setting_key=" + s;
    const std::string on_b = "?connection_key=" + b + "&setting_key=" + s;
    EXPECT_EQ(post("/connection/settings/apply" + on_a + "&file_name=F").status, 200);
    // Already applied at this file (and so to the whole connection as well).
    EXPECT_EQ(post("/connection/settings/apply" + on_a).status, 400);
    EXPECT_EQ(post("/connection/settings/apply" + on_a + "&file_name=F").status, 400);
    // The same file with a table is a different place, so it is accepted although F alone is
    // already taken.
    EXPECT_EQ(post("/connection/settings/apply" + on_a + "&file_name=F&table_name=T").status, 200);
    EXPECT_EQ(post("/connection/settings/apply" + on_b).status, 200);

    // The setting has two applications on this connection by now but is listed once.
    EXPECT_EQ(get("/connection/settings/list?connection_key=" + a).body.size(), 1u);
    EXPECT_EQ(get("/connection/settings/list?connection_key=" + b).body, Json::array());
    EXPECT_EQ(get("/connection/settings/list?engine=csv").body,
              Json::array(
                  {{{"setting_id", 1}, {"setting_key", s}, {"name", "tabs"}, {"engine", "csv"}}}));
    const Answer info = get("/connection/settings/info?setting_key=" + s);
    // The params come back as JSON text, not as an object. In this raw literal \t is a backslash
    // and a letter, the JSON escape for the real tab character sent when the setting was created.
    EXPECT_EQ(info.body["params"], R"({"delimiter": "\t"})");
    // Three links: file F on a, table T of file F on a, and b as a whole.
    EXPECT_EQ(info.body["links"].size(), 3u);

    // A null custom_options means no change, not a reset; the params compared below must equal
    // those read before the edit.
    EXPECT_EQ(post("/connection/settings/edit?setting_key=" + s,
                   {{"name", "renamed"}, {"custom_options", nullptr}})
                  .body,
              Json({{"status", "ok"}}));
    const Answer edited = get("/connection/settings/info?setting_key=" + s);
    EXPECT_EQ(edited.body["name"], "renamed");
    EXPECT_EQ(edited.body["params"], info.body["params"]);

    // Unlinking removes the exact place only: F goes, F with T stays, so the links drop from 3 to
    // 2.
    EXPECT_EQ(post("/connection/settings/unlink" + on_a + "&file_name=F").body,
              Json({{"status", "ok"}}));
    EXPECT_EQ(get("/connection/settings/info?setting_key=" + s).body["links"].size(), 2u);
    // Deleting a connection takes its applications with it.
    EXPECT_EQ(get("/connection/del?connection_key=" + b).status, 200);
    // With b's link gone, the one left is table T of file F on a.
    EXPECT_EQ(get("/connection/settings/info?setting_key=" + s).body["links"].size(), 1u);
    EXPECT_EQ(get("/connection/settings/delete?setting_key=" + s).body, Json({{"status", "ok"}}));
    EXPECT_EQ(get("/connection/settings/list").body, Json::array());
    // Deleting the setting has to take its last application along, or a row would remain that
    // names a missing setting.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM connection_applied_settings"), 0);
}

TEST_F(ConnectionRouter, ExportAndImportOnTheSameInstallation) {
    // Sets up the key before the item is made and exported; the later switch to other key material
    // relies on this one having been in force.
    with_default_export_key();
    const std::string item = add_basic_item();
    const std::string key = add_connection(make_database(), "db", item);
    const Answer setting =
        post("/connection/settings/new",
             {{"name", "s"}, {"engine", "x"}, {"custom_options", Json::object()}});
    ASSERT_EQ(setting.status, 200) << setting.body;
    const std::string s = setting.body["setting_key"];
    // Applied to a table without a file, which is why the exported link below has a null
    // file_name.
    ASSERT_EQ(post("/connection/settings/apply?connection_key=" + key + "&setting_key=" + s +
                   "&table_name=t")
                  .status,
              200);

    const Answer exported = get("/connection/export");
    ASSERT_EQ(exported.status, 200) << exported.body;
    std::vector<std::string> members;
    for (const auto& [member, value] : exported.body.items()) members.push_back(member);
    EXPECT_EQ(members,
              (std::vector<std::string>{"auth", "connections", "settings", "settings_links"}));
    ASSERT_EQ(exported.body["auth"].size(), 1u);
    EXPECT_EQ(exported.body["auth"][0]["auth_key"], item);
    // The document holds the password, but not as plain text.
    EXPECT_NE(exported.body["auth"][0]["content"]["password"], "s3cret-pw");
    EXPECT_EQ(exported.body["connections"][0]["auth_key"], item);
    EXPECT_EQ(exported.body["settings_links"][0], Json({{"setting_key", s},
                                                        {"connection_key", key},
                                                        {"table_name", "t"},
                                                        {"file_name", nullptr}}));

    // The installation already holds everything in the document, so this covers the conflict rules
    // of each section: credential items and settings are overwritten, the connection is kept, and
    // the link is reported as already applied.
    const Answer again = post("/connection/import", exported.body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, Json({{"status", "ok"},
                                {"auth", {{item, "overwritten"}}},
                                {"connections", {{key, "already exists"}}},
                                {"settings", {{s, "Overwritten"}}},
                                {"settings_links", {"already applied"}}}));
    // Overwriting credential items is the default; with the parameter set to false the existing
    // one is kept.
    EXPECT_EQ(post("/connection/import?replace_auth_data=false", exported.body).body["auth"],
              Json({{item, "already exists"}}));

    // The same document through a file; without its credential items no key is needed.
    const std::string file = (temp_ / "out" / "deeper" / "connections.json").string();
    // The test does not create out/deeper itself, so the export has to make the missing folders.
    EXPECT_EQ(post("/connection/export_file?file_path=" + file).body, Json({{"status", "ok"}}));
    // The same document but for the secrets, encrypted anew.
    Json written = Json::parse(std::ifstream(file));
    EXPECT_EQ(written["connections"], exported.body["connections"]);
    EXPECT_EQ(written["settings_links"], exported.body["settings_links"]);
    EXPECT_EQ(written["auth"][0]["auth_key"], item);
    // Changes the key material after the file was written. From here on, the import passes when it
    // skips the credential items, and the same file with them is refused with 400.
    core::security::set_key_material(test_key_material());
    const Answer from_file = post("/connection/import_file?load_auth_data=false&file_path=" + file);
    ASSERT_EQ(from_file.status, 200) << from_file.body;
    // A skipped section is still present in the answer, as an empty object.
    EXPECT_EQ(from_file.body["auth"], Json::object());
    EXPECT_EQ(from_file.body["connections"], Json({{key, "already exists"}}));
    EXPECT_EQ(post("/connection/import_file?file_path=" + file).status, 400);

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // import reads it.
    std::ofstream(temp_ / "broken.json") << "{not json";
    const Answer broken =
        post("/connection/import_file?file_path=" + (temp_ / "broken.json").string());
    // Text that is not JSON answers 500 with a type, unlike the 400 for credential items that
    // cannot be loaded.
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body["type"], "JSONDecodeError");
}

TEST_F(ConnectionRouter, TheRouteTableInItsOrder) {
    // Builds the router's table directly, so the paths lack the /connection prefix they carry in
    // the API description below.
    const http::RouteTable table = api::connection::router();
    std::vector<std::string> paths;
    for (const auto& route : table.routes()) paths.push_back(route.path);
    // The comparison depends on order: a new, moved or removed route has to be changed here at the
    // same position.
    EXPECT_EQ(paths, (std::vector<std::string>{"/add",
                                               "/import",
                                               "/import_file",
                                               "/del",
                                               "/edit",
                                               "/list",
                                               "/info",
                                               "/check",
                                               "/get_tables",
                                               "/get_tables_preview",
                                               "/get_views",
                                               "/get_files",
                                               "/get_fields",
                                               "/get_fields_preview",
                                               "/get_preview_nav",
                                               "/get_preview_data",
                                               "/settings/apply",
                                               "/settings/unlink",
                                               "/settings/new",
                                               "/settings/edit",
                                               "/settings/delete",
                                               "/settings/list",
                                               "/settings/info",
                                               "/export",
                                               "/export_file",
                                               "/get_engines",
                                               "/get_engines_info",
                                               "/get_types",
                                               "/get_custom_options",
                                               "/refresh",
                                               "/update_custom_option"}));
    const Json& openapi = api_->openapi()["paths"];
    const Json& preview = openapi["/connection/get_preview_data"]["get"];
    EXPECT_EQ(preview["summary"], "Get some data fast");
    // The router's own tag comes first and the route's extra tag follows; a route without one,
    // such as /auth/clear, has the router's tag alone.
    EXPECT_EQ(preview["tags"], Json::array({"connection", "preview"}));
    EXPECT_EQ(openapi["/connection/settings/new"]["post"]["tags"],
              Json::array({"connection", "custom settings"}));
    EXPECT_EQ(openapi["/auth/clear"]["get"]["summary"], "Clear orphan auth data");
    EXPECT_EQ(openapi["/auth/clear"]["get"]["tags"], Json::array({"auth"}));
    std::vector<std::string> names;
    for (const Json& p : openapi["/connection/get_fields"]["get"]["parameters"]) {
        names.push_back(p["name"]);
    }
    // The route's own parameters first, then those of its dependencies.
    EXPECT_EQ(names,
              (std::vector<std::string>{"table_name", "table_type", "is_admin", "connection_key"}));
}

}  // namespace
}  // namespace vexa::test
