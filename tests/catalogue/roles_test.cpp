/*
 * Checks how role settings are read from the JSON files of an etc folder and how they then decide
 * access to a connection. The first fixture writes users.json and role_model.json into a temporary
 * folder and loads them for a given user, without touching the process-wide settings except in the
 * start-up test. The second installs settings and an engine lookup for the process, puts
 * connections into a state database and asks check_role_access. Because those two are shared by
 * the process, tests that set them put them back at the end.
 */
#include "catalogue/roles.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "logger_conf.hpp"
#include "state_database.hpp"
#include "support/foundation_env.hpp"
#include "util/validation.hpp"

namespace vexa::catalogue::roles {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using models::ConnectionKind;

class RoleFiles : public test::FoundationTest {
  protected:
    fs::path etc() const { return temp_ / "etc"; }
    // The author line is passed in rather than taken from the machine, so expected settings can be
    // written down exactly.
    RoleSettings load(std::string_view user = "ivan") const {
        return load_role_settings(etc(), user, "ivan on box");
    }
};

TEST_F(RoleFiles, UsersFileEntriesOfTheRunningUser) {
    // The name is what selects an entry, compared in exact letter case: "Ivan" is a different user
    // from "ivan".
    const Json first{{"name", "ivan"},
                     {"public", "pub1"},
                     {"private", "pvt1"},
                     {"signature", "sig1"},
                     {"role", "dev"}};
    const Json second{{"name", "ivan"}, {"public", "pub2"}};
    const Json other{{"name", "Ivan"}, {"role", "dev"}};
    const struct {
        const char* what;
        // An empty optional means that no file is written, while a null Json is written as the
        // text null. Both must load as having no entry.
        std::optional<Json> file;
        RoleSettings expected;
    } cases[] = {
        {"no file", std::nullopt, {}},
        {"null", Json(), {}},
        {"no users member", Json{{"people", Json::array({first})}}, {}},
        {"only another user (letter case counts)", Json{{"users", {other}}}, {}},
        {"one entry",
         Json{{"users", {other, first}}},
         {.user_pub_key = "pub1", .user_pvt_key = "pvt1", .user_pub_sign = "sig1", .role = "dev"}},
        {"the last entry wins whole",
         Json{{"users", {first, other, second}}},
         {.user_pub_key = "pub2"}},
    };
    // The folder is removed before each case, so the case without a file really has none and
    // nothing leaks from the case before.
    for (const auto& c : cases) {
        fs::remove_all(etc());
        if (c.file) write_file(etc() / "users.json", c.file->dump());
        const RoleSettings settings = load();
        // Both sides are turned into JSON so that one comparison covers the settings together. The
        // author is added to each expected value because the load fills it in whether or not an
        // entry is found. In the last case the second entry replaces the first: the private key,
        // signature and role of the first do not carry over.
        EXPECT_EQ(util::to_json(settings), util::to_json([&] {
                      RoleSettings expected = c.expected;
                      expected.author = "ivan on box";
                      return expected;
                  }()))
            << c.what;
    }
}

TEST_F(RoleFiles, BrokenFilesStopTheLoad) {
    // A damaged file has to stop the load instead of counting as absent, since settings without a
    // role model open every connection.
    const struct {
        const char* what;
        const char* file;
        const char* text;
    } cases[] = {
        {"not JSON", "users.json", "{\"users\": ["},
        {"users not an array", "users.json", R"({"users": {"name": "ivan"}})"},
        {"entry not an object", "users.json", R"({"users": ["ivan"]})"},
        {"entry without a name", "users.json", R"({"users": [{"role": "dev"}]})"},
        {"role not a text", "users.json", R"({"users": [{"name": "ivan", "role": 1}]})"},
        {"role model not JSON", "role_model.json", "role_model: user/dev"},
        {"role model not an object", "role_model.json", R"(["user/dev"])"},
        {"role model not a text", "role_model.json", R"({"role_model": true})"},
    };
    for (const auto& c : cases) {
        fs::remove_all(etc());
        write_file(etc() / c.file, c.text);
        // Unreadable JSON and a member of the wrong type may fail with different exceptions, so
        // the table asks just for a failure. The check after the loop pins the type for one of
        // them.
        EXPECT_ANY_THROW((void)load()) << c.what;
    }
    // This overwrites the role_model.json left by the last case, and no users.json is present, so
    // the number 5 is the sole cause of the error.
    write_file(etc() / "role_model.json", R"({"role_model": 5})");
    EXPECT_THROW((void)load(), util::ValidationError);
}

// The two files are merged into one value: the role model and organisation keys from one, the
// user's role from the other.
TEST_F(RoleFiles, InstallationSuppliesTheRoleModelAndOrganisationKeys) {
    write_file(etc() / "role_model.json",
               R"({"role_model": "user/dev", "org_pub_key": "PUB", "org_pvt_key": "PVT"})");
    write_file(etc() / "users.json", R"({"users": [{"name": "ivan", "role": "user"}]})");
    const RoleSettings settings = load();
    EXPECT_EQ(settings.role_model, "user/dev");
    EXPECT_EQ(settings.org_pub_key, "PUB");
    EXPECT_EQ(settings.org_pvt_key, "PVT");
    EXPECT_EQ(settings.role, "user");
    // The private key is loaded and usable, yet must not show when the settings are rendered as
    // text.
    EXPECT_EQ(render_value(settings).find("PVT"), std::string::npos);
}

TEST_F(RoleFiles, StartUpReadsTheEtcFolderForTheHomeFoldersUser) {
    const char* old_root = std::getenv("VEXA_ROOT_DIR");
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable.
    const std::optional<std::string> saved =
        old_root ? std::optional<std::string>(old_root) : std::nullopt;
    ::setenv("VEXA_ROOT_DIR", (temp_ / "root").c_str(), 1);
    // The home folder of this test is .../home, so its user is "home".
    write_file(temp_ / "root" / "etc" / "users.json",
               R"({"users": [{"name": "home", "role": "dev"}]})");
    // The variable must be set and the file written before this call, which reads both. The
    // environment is restored right after it; the checks below need only the settings it
    // installed.
    init_role_settings();
    if (saved) {
        ::setenv("VEXA_ROOT_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("VEXA_ROOT_DIR");
    }
    // The "dev" role proves that the entry for "home" was found. No role_model.json was written,
    // so the role model stays unset.
    const auto settings = role_settings();
    EXPECT_EQ(settings->role, "dev");
    EXPECT_FALSE(settings->role_model.has_value());
    EXPECT_EQ(settings->author, author_line());
    EXPECT_NE(settings->author->find(" on "), std::string::npos);
    // Clears the process-wide settings, so a later test does not start with the role "dev".
    set_role_settings({});
}

class RoleAccess : public test::FoundationTest {
  protected:
    void SetUp() override {
        FoundationTest::SetUp();
        init_state_db(work() / "state.db");
        // Just the columns that the access check needs: an id and its engine.
        state_db()->exec(
            "CREATE TABLE connections (connection_id INTEGER PRIMARY KEY, engine VARCHAR)");
        // The rows stand for the four outcomes of looking up an id: an SQL engine, a file engine,
        // no engine, and an engine name the lookup does not know.
        state_db()->exec(
            "INSERT INTO connections VALUES (1, 'postgres'), (2, 'csv'), (3, NULL), (4, 'gone')");
        // Stands in for the engine registry, so the test depends on no real engine. The
        // transparent comparator lets find take the string_view without building a string.
        set_engine_kind_lookup([](std::string_view engine) -> std::optional<ConnectionKind> {
            static const std::map<std::string, ConnectionKind, std::less<>> kinds{
                {"postgres", ConnectionKind::sql}, {"csv", ConnectionKind::local}};
            auto it = kinds.find(engine);
            if (it == kinds.end()) return std::nullopt;
            return it->second;
        });
    }
    // Settings and lookup are shared by the process and are reset before the base class tears down
    // its own part.
    void TearDown() override {
        set_role_settings({});
        set_engine_kind_lookup(nullptr);
        FoundationTest::TearDown();
    }
};

TEST_F(RoleAccess, Cases) {
    // The settings are named constants because the cases hold references to them, which must stay
    // valid through the loop.
    const RoleSettings open{};
    const RoleSettings developer{.role_model = "user/dev", .role = "dev"};
    const RoleSettings user{.role_model = "user/dev", .role = "user"};
    const RoleSettings no_role{.role_model = "user/dev"};
    const RoleSettings shouting{.role_model = "user/dev", .role = "DEV"};
    const RoleSettings other_model{.role_model = "User/Dev", .role = "user"};
    using Q = RoleAccessQuery;
    // A query is judged by the most direct thing it names: the kind, else the engine, else the
    // stored connection's engine. So id 1 (postgres) together with engine "csv" is allowed. A user
    // is refused SQL, and also whatever cannot be resolved to a kind, such as "CSV", id 3 or id
    // 99. Without the exact model "user/dev" nothing is refused.
    const struct {
        const char* what;
        const RoleSettings& settings;
        Q query;
        bool allowed;
    } cases[] = {
        {"no role model, no arguments", open, {}, true},
        {"no role model, sql", open, {.connection_kind = ConnectionKind::sql}, true},
        {"another role model", other_model, {.connection_engine = "postgres"}, true},
        {"developer, sql", developer, {.connection_kind = ConnectionKind::sql}, true},
        {"developer, no arguments", developer, {}, true},
        {"user, kind sql", user, {.connection_kind = ConnectionKind::sql}, false},
        {"user, kind local", user, {.connection_kind = ConnectionKind::local}, true},
        {"user, kind xmla", user, {.connection_kind = ConnectionKind::xmla}, true},
        {"user, kind xmla_proxy", user, {.connection_kind = ConnectionKind::xmla_proxy}, true},
        {"user, sql engine", user, {.connection_engine = "postgres"}, false},
        {"user, file engine", user, {.connection_engine = "csv"}, true},
        {"user, engine names are exact", user, {.connection_engine = "CSV"}, false},
        {"user, unregistered engine", user, {.connection_engine = "nosuch"}, false},
        {"user, no arguments", user, {}, false},
        {"user, stored sql connection", user, {.connection_id = 1}, false},
        {"user, stored file connection", user, {.connection_id = 2}, true},
        {"user, stored engine null", user, {.connection_id = 3}, false},
        {"user, stored engine unregistered", user, {.connection_id = 4}, false},
        {"user, deleted connection", user, {.connection_id = 99}, false},
        {"the kind decides alone",
         user,
         {.connection_id = 1,
          .connection_engine = "postgres",
          .connection_kind = ConnectionKind::local},
         true},
        {"the engine decides over the id",
         user,
         {.connection_id = 1, .connection_engine = "csv"},
         true},
        {"no role counts as not dev", no_role, {.connection_engine = "postgres"}, false},
        {"roles compare in letter case", shouting, {.connection_kind = ConnectionKind::sql}, false},
    };
    for (const auto& c : cases) {
        set_role_settings(c.settings);
        EXPECT_EQ(check_role_access(c.query), c.allowed) << c.what;
    }
}

TEST_F(RoleAccess, NoEngineIsKnownBeforeTheRegistryIsInstalled) {
    // Removes the lookup the fixture installed. "csv" was allowed to a user above and is now
    // refused, because its kind cannot be found; a kind given outright needs no lookup and still
    // passes.
    set_engine_kind_lookup(nullptr);
    set_role_settings({.role_model = "user/dev"});
    EXPECT_FALSE(check_role_access({.connection_engine = "csv"}));
    EXPECT_TRUE(check_role_access({.connection_kind = ConnectionKind::local}));
}

}  // namespace
}  // namespace vexa::catalogue::roles
