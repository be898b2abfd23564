// Statuses and answer shapes of the /connection and /auth routers: the refusals of the request
// dependencies, the routers' own refusals and the request validation, in one table.

#include <gtest/gtest.h>

#include "router_env.hpp"

namespace vexa::test {
namespace {

// The tests send requests straight to the routers that RouterTest sets up and compare the status
// and, where one is given, the body. Each first builds its state, mostly through the routes
// themselves and by direct writes where a route would refuse the data. The first two then run a
// table of cases, built after the setup because the answered keys go into the URLs and expected
// bodies, and check that the refusals stored nothing. The third spoils stored rows with SQL and
// reads the listings and the export; the last reads the log.
class RouterStatuses : public RouterTest {};

TEST_F(RouterStatuses, RefusalsCarryTheirStatusAndShape) {
    // The cases below lean on this setup: one connection that uses a credential item and has a
    // setting applied, plus one row whose engine does not exist.
    const std::string key = add_connection(make_database());
    const std::string used_item = add_basic_item();
    // Linking the item to the connection is what makes /auth/delete refuse it in the table.
    ASSERT_EQ(post("/connection/edit?connection_key=" + key, {{"auth_key", used_item}}).status,
              200);
    // The engine x is not registered, yet the setting is accepted and can be applied to a
    // connection of another engine.
    const Answer setting =
        post("/connection/settings/new",
             {{"name", "s"}, {"engine", "x"}, {"custom_options", Json::object()}});
    ASSERT_EQ(setting.status, 200) << setting.body;
    const std::string setting_key = setting.body["setting_key"];
    // This first application must succeed, so that the same request in the table is the repeated
    // one and gets 400.
    ASSERT_EQ(
        post("/connection/settings/apply?connection_key=" + key + "&setting_key=" + setting_key)
            .status,
        200);
    // Written past the router, because /connection/add would refuse the engine. It gives the info
    // case a connection that is found but has no engine, hence 400 and not 404.
    store_connection("orphan-engine", "nothing", Json::object());
    // A missing connection is answered with type, message and info, while missing settings,
    // credentials and files are answered with a single detail field.
    const Json known_404 = {
        {"type", "KnownError"}, {"message", "Connection not found"}, {"info", {{"key", "nope"}}}};
    // The content holds a secret and the request names no password, which gives the 400. The two
    // nulls pass validation, whereas a body with only connections gets 422.
    const Json import_with_secret = {
        {"auth", {{{"auth_type", "basic"}, {"auth_key", "k1"}, {"content", {{"password", "x"}}}}}},
        {"connections", Json::array()},
        {"settings", nullptr},
        {"settings_links", nullptr}};

    // A case holds method, target, body, status and expected answer; nullptr as the answer leaves
    // the body uncompared. The setting key it%27s decodes to one with a quote, which must end as a
    // plain 404 and not break the query. Adding the same engine and database under the new name
    // "again" is still a duplicate, answered with the first key. /connection/add lowers the engine
    // name, so Nothing is reported as nothing, but /connection/get_custom_options takes it as
    // sent, so SQLite_Preview is not found.
    const StatusCase cases[] = {
        // The request dependencies.
        {"GET", "/connection/info?connection_key=nope", "", 404, known_404},
        {"GET", "/connection/del?connection_key=nope", "", 404, known_404},
        {"GET", "/connection/check?connection_key=nope", "", 404, known_404},
        {"GET",
         "/connection/settings/info?setting_key=it%27s",
         "",
         404,
         {{"detail", "Settings not found"}}},
        {"GET", "/auth/info?auth_key=nope", "", 404, {{"detail", "Auth data not found"}}},
        {"POST", "/auth/edit?auth_key=nope", "{}", 404, {{"detail", "Auth data not found"}}},
        {"POST",
         "/connection/import_file?file_path=" + (temp_ / "missing.json").string(),
         "",
         404,
         {{"detail", "File not found"}}},
        // A dependency's 404 comes before the route's own parameters...
        {"POST", "/connection/edit?connection_key=nope", R"({"custom_options": 5})", 404,
         known_404},
        // ...but after a body that is no JSON.
        {"POST", "/connection/edit?connection_key=nope", "{oops", 422, nullptr},
        {"GET",
         "/connection/info?connection_key=orphan-engine",
         "",
         400,
         {{"type", "KnownError"}, {"message", "No such engine: nothing"}, {"info", nullptr}}},
        // The routers' own refusals.
        {"POST",
         "/connection/add",
         Json({{"name", "again"},
               {"engine", "sqlite_preview"},
               {"custom_options", {{"database", (temp_ / "data.db").string()}}}})
             .dump(),
         400,
         {{"type", "KnownError"},
          {"message", "Connection already exists"},
          {"info", {{"key", key}}}}},
        {"POST",
         "/connection/add",
         R"({"name": "x", "engine": "Nothing"})",
         400,
         {{"type", "KnownError"}, {"message", "No such engine: nothing"}, {"info", nullptr}}},
        {"POST",
         "/connection/settings/apply?connection_key=" + key + "&setting_key=" + setting_key,
         "",
         400,
         {{"detail", "Settings already applied"}}},
        {"POST",
         "/connection/import",
         import_with_secret.dump(),
         400,
         {{"type", "KnownError"}, {"message", "No password provided"}, {"info", nullptr}}},
        {"GET",
         "/auth/delete?auth_key=" + used_item,
         "",
         400,
         {{"detail", "Не могу удалить - есть связанные соединения"}}},
        {"GET",
         "/auth/get_options?auth_type=Nothing",
         "",
         404,
         {{"detail", "Auth type 'Nothing' not found."}}},
        {"GET",
         "/connection/get_custom_options?engine=SQLite_Preview",
         "",
         404,
         {{"type", "KnownError"},
          {"message", "Engine 'SQLite_Preview' not found."},
          {"info", nullptr}}},
        {"GET",
         "/connection/get_files?connection_key=" + key,
         "",
         400,
         {{"type", "KnownError"},
          {"message", "Connection is not file connection"},
          {"info", nullptr}}},
        {"GET",
         "/connection/get_preview_data?connection_key=" + key + "&table_name=nope",
         "",
         404,
         {{"detail", "Nav item not found"}}},
        // Request validation.
        {"GET",
         "/connection/info",
         "",
         422,
         {{"detail",
           {{{"type", "missing"},
             {"loc", {"query", "connection_key"}},
             {"msg", "Field required"},
             {"input", nullptr}}}}}},
        {"GET", "/connection/get_fields?connection_key=" + key + "&table_name=t", "", 422, nullptr},
        {"GET", "/connection/get_fields?connection_key=" + key + "&table_name=t&table_type=TABLE",
         "", 422, nullptr},
        {"GET", "/connection/get_tables?connection_key=" + key + "&is_admin=maybe", "", 422,
         nullptr},
        {"GET", "/connection/get_custom_options", "", 422, nullptr},
        {"POST", "/auth/new", "{}", 422, nullptr},
        {"POST", "/connection/settings/new", R"({"engine": "x"})", 422, nullptr},
        {"POST", "/connection/import", R"({"connections": []})", 422, nullptr},
        {"POST", "/connection/update_custom_option?name=x", "{}", 422, nullptr},
    };
    expect_statuses(cases);
    // Refusals change nothing.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM connections"), 2);
    // The two connections counted above are the added one and the orphan row. The single
    // application here comes from the setup, so the repeated one added no row.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM connection_applied_settings"), 1);
    // The item is still there because its deletion was refused.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM auth_data WHERE auth_key = :k",
                                           {{"k", used_item}}),
              1);
}

// Numbers that JSON cannot hold (NaN, the infinities, and what overflows a double) and numbers
// written with more digits than any client sends are refused at the door, wherever they stand
// in a body: stored, they would fail every later listing of their row.
TEST_F(RouterStatuses, NumbersAtTheDoor) {
    const std::string key = add_connection(make_database());
    const std::string database = (temp_ / "data.db").string();
    // Used as a whole number and as a fraction. 1.999... fits a double easily, so it is the length
    // of the text that refuses it; the whole number would overflow, yet it gets the length error
    // and not the finite one.
    const std::string digits(5000, '9');
    // loc is the path to the value inside the body, with array places as numbers: in [1, NaN] the
    // bad value has index 1. The input is a text because JSON cannot carry the number itself, so
    // 1e400 comes back as Infinity.
    const auto finite = [](Json loc, const char* input) {
        return Json{{"detail",
                     {{{"type", "finite_number"},
                       {"loc", std::move(loc)},
                       {"msg", "Input should be a finite number"},
                       {"input", input}}}}};
    };
    // position is the offset in the body, counted from 0, at which the number starts.
    const auto too_long = [](std::size_t position) {
        return Json{{"detail",
                     {{{"type", "json_invalid"},
                       {"loc", {"body", position}},
                       {"msg", "JSON decode error"},
                       {"input", Json::object()},
                       {"ctx", {{"error", "Number too long"}}}}}}};
    };
    // The text stops right before the value, so each case appends a value and the two closing
    // braces, and add.size() is the offset of the value's first character.
    const std::string add =
        R"({"name": "n", "engine": "sqlite_preview", "custom_options": {"port": )";
    // The bad bodies are written as text because dumping a Json would turn NaN into null. The last
    // case must be accepted: 1e300 is below the largest double, about 1.8e308, and the database
    // name with a 2 appended keeps it from being a duplicate of the first connection.
    const StatusCase cases[] = {
        {"POST", "/connection/add", add + "NaN}}", 422,
         finite({"body", "custom_options", "port"}, "NaN")},
        {"POST", "/connection/add", add + "-Infinity}}", 422,
         finite({"body", "custom_options", "port"}, "-Infinity")},
        {"POST", "/connection/add", add + "1e400}}", 422,
         finite({"body", "custom_options", "port"}, "Infinity")},
        {"POST", "/connection/add", add + digits + "}}", 422, too_long(add.size())},
        {"POST", "/connection/add", add + "1." + digits + "}}", 422, too_long(add.size())},
        {"POST", "/connection/edit?connection_key=" + key,
         R"({"custom_options": {"port": [1, NaN]}})", 422,
         finite({"body", "custom_options", "port", 1}, "NaN")},
        {"POST", "/auth/new", R"({"auth_type": "basic", "content": {"x": NaN}})", 422,
         finite({"body", "content", "x"}, "NaN")},
        {"POST", "/connection/settings/new",
         R"({"name": "s", "engine": "csv", "custom_options": {"header_row": NaN}})", 422,
         finite({"body", "custom_options", "header_row"}, "NaN")},
        // A secret that is no text is the caller's mistake.
        {"POST",
         "/auth/new",
         R"({"auth_type": "basic", "content": {"user_name": "u", "password": 5}})",
         400,
         {{"detail", "The value of 'password' must be a text"}}},
        // Numbers a double holds stay numbers.
        {"POST", "/connection/add",
         Json({{"name", "big"},
               {"engine", "sqlite_preview"},
               {"custom_options", {{"database", database + "2"}, {"port", 1e300}}}})
             .dump(),
         200, nullptr},
    };
    expect_statuses(cases);
    // Nothing refused was stored: the listing reads every row.
    const Answer listed = call("GET", "/connection/list", "");
    EXPECT_EQ(listed.status, 200) << listed.text;
    // The two rows are the connection from the setup and the accepted one named big.
    EXPECT_EQ(listed.body.size(), 2U) << listed.text;
    EXPECT_EQ(call("GET", "/auth/list", "").status, 200);
}

// A stored row that cannot be read (written by hand, or by an older build) fails alone: the
// listings and the export leave it out and go on with the others.
TEST_F(RouterStatuses, AStoredRowThatCannotBeReadFailsAlone) {
    const std::string good = add_connection(make_database(), "good");
    // The second connection needs a file of its own, since the same engine and database would be
    // refused as already existing.
    const std::string bad = add_connection(make_database("bad.db"), "bad");
    const std::string item = add_basic_item("kept");
    const std::string broken = add_basic_item("broken");
    ASSERT_EQ(post("/connection/settings/new",
                   {{"name", "s"}, {"engine", "x"}, {"custom_options", Json::object()}})
                  .status,
              200);
    // The spoiled values go in by SQL because the routes refuse them. This text also lacks its
    // closing brace, so even a parser that accepts NaN cannot read it.
    state_db()->exec(
        "UPDATE connections SET custom_options = '{\"port\": NaN' "
        "WHERE connection_key = :k",
        {{"k", bad}});
    state_db()->exec("UPDATE auth_data SET content = '{' WHERE auth_key = :k", {{"k", broken}});
    // No WHERE is needed, as the test has stored just one setting. This text is well formed apart
    // from the NaN.
    state_db()->exec("UPDATE connection_settings SET params = '{\"header_row\": NaN}'");

    const Answer listed = call("GET", "/connection/list", "");
    ASSERT_EQ(listed.status, 200) << listed.text;
    // Looking for the keys in the raw answer tells which row was left out, which a count alone
    // would not.
    EXPECT_NE(listed.text.find(good), std::string::npos);
    EXPECT_EQ(listed.text.find(bad), std::string::npos);
    const Answer credentials = call("GET", "/auth/list", "");
    ASSERT_EQ(credentials.status, 200) << credentials.text;
    EXPECT_NE(credentials.text.find(item), std::string::npos);
    EXPECT_EQ(credentials.text.find(broken), std::string::npos);
    const Answer exported = call("GET", "/connection/export", "");
    ASSERT_EQ(exported.status, 200) << exported.text;
    EXPECT_NE(exported.text.find(good), std::string::npos);
    EXPECT_EQ(exported.text.find(bad), std::string::npos);
    // With its one row unreadable, the settings list is still present in the export, but empty.
    EXPECT_EQ(exported.body["settings"], Json::array());
    // The others still answer for themselves.
    EXPECT_EQ(call("GET", "/connection/info?connection_key=" + good, "").status, 200);
}

// The first new_log_lines() call throws away what the setup logged, so the later call returns only
// the lines of the three requests. The key is logged after URL decoding: k%20one appears as k one.
TEST_F(RouterStatuses, MissesAreLoggedWithTheKeyAsSent) {
    (void)new_log_lines();
    (void)get("/connection/info?connection_key=k%20one");
    (void)get("/auth/info?auth_key=a1");
    (void)get("/connection/settings/info?setting_key=s1");
    const auto lines = new_log_lines();
    for (const char* line : {"INFO Connection not found for k one",
                             "INFO Auth data not found for a1", "INFO Settings not found for s1"}) {
        // A whole line must match, level included, but the order of the lines and further lines
        // between them do not matter.
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

}  // namespace
}  // namespace vexa::test
