// Settings sets of stored connections and their applications, on a real state database, and
// what an engine object merges of them.

#include "catalogue/connection_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/connection_store.hpp"
#include "catalogue/stored_engines_fixture.hpp"
#include "core/connection.hpp"
#include "util/record.hpp"
#include "util/uuid.hpp"

namespace vexa::catalogue::connection_settings {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// Gives the tests two stored connections, conn-a and conn-b, both of engine testserver, so one set
// can be applied to either. The base SetUp has to run before anything is stored, since it prepares
// the state database that store_connection writes to.
class SettingsSets : public test::ConnectionTest {
  protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        test::register_test_engines();
        a_ = store_connection("conn-a", "testserver", {{"host", "a"}});
        b_ = store_connection("conn-b", "testserver", {{"host", "b"}});
    }

    // Sends the body through the model conversion before storing it, and returns the key of the
    // new set as text. The other calls take the numeric id, which id_of looks up from that key.
    static std::string make(const std::string& name, const std::string& engine,
                            const Json& options) {
        return settings_new(util::from_json<models::NewConnectionSettings>(
            {{"name", name}, {"engine", engine}, {"custom_options", options}}));
    }
    // The key must belong to a stored set: the optional is dereferenced without a check.
    static std::int64_t id_of(const std::string& key) { return *get_id(key); }
    //! "file|table" of each application of the set, in storage order ("-" for null).
    static std::vector<std::string> scopes(std::int64_t setting_id) {
        std::vector<std::string> out;
        // A missing set makes value() throw, which fails the test. The result is held in a named
        // variable because at("links") returns a reference into it, and the loop needs that object
        // alive to its end.
        const Json info = settings_info(setting_id).value();
        for (const Json& link : info.at("links")) {
            auto text = [](const Json& v) {
                return v.is_null() ? std::string("-") : v.get<std::string>();
            };
            out.push_back(text(link["file_name"]) + "|" + text(link["table_name"]));
        }
        return out;
    }
    // Keeps the order in which settings_list returns the sets, so ElementsAre checks the sorting
    // as well as the filter.
    static std::vector<std::string> keys_listed(const ListFilter& filter) {
        std::vector<std::string> out;
        for (const Json& set : settings_list(filter))
            out.push_back(set["setting_key"].get<std::string>());
        return out;
    }

    std::int64_t a_ = 0;
    std::int64_t b_ = 0;
};

TEST_F(SettingsSets, ANewSetIsStoredUnderAFreshKey) {
    const std::string first = make("Кодировка", "csvtest", {{"encoding", "cp1251"}, {"n", 1}});
    const std::string second = make("other", "csvtest", Json::object());
    EXPECT_NE(first, second);
    // 36 characters is the length of a UUID as text: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(first.size(), 36u);
    const auto info = settings_info(id_of(first));
    ASSERT_TRUE(info);
    // Members of an ordered_json compare in order, so this also fixes the order in which
    // settings_info writes them. The params are the stored text, not a parsed object, and a set
    // without applications has an empty array of links, not null.
    EXPECT_EQ(*info, Json({{"setting_id", id_of(first)},
                           {"setting_key", first},
                           {"name", "Кодировка"},
                           {"engine", "csvtest"},
                           {"params", R"({"encoding": "cp1251", "n": 1})"},
                           {"links", Json::array()}}));
    EXPECT_FALSE(settings_info(id_of(second) + 100).has_value());
    EXPECT_FALSE(get_id(std::nullopt).has_value());
    // A set needs a name.
    EXPECT_THROW((void)settings_new(util::from_json<models::NewConnectionSettings>(
                     {{"engine", "csvtest"}, {"custom_options", Json::object()}})),
                 sqlite::IntegrityError);
}

TEST_F(SettingsSets, EditingKeepsWhatTheEditLeavesNull) {
    const std::string key = make("name", "csvtest", {{"a", 1}});
    const std::int64_t id = id_of(key);
    // Reads the row back from the database after the edit, so the comparisons see what was stored.
    // The links are dropped because they play no part here.
    auto edit = [&](const Json& body) {
        settings_edit(id, util::from_json<models::ConnectionSettings>(body));
        Json row = *settings_info(id);
        row.erase("links");
        return row;
    };
    // A field given as null and a field left out count alike: the options, the key and the engine
    // stay.
    EXPECT_EQ(edit({{"name", "renamed"}, {"custom_options", nullptr}}),
              Json({{"setting_id", id},
                    {"setting_key", key},
                    {"name", "renamed"},
                    {"engine", "csvtest"},
                    {"params", R"({"a": 1})"}}));
    // New options replace the old ones as a whole. With a merge, "a" from the first version would
    // still be there beside "b".
    EXPECT_EQ(edit({{"custom_options", {{"b", true}}}, {"engine", "other"}})["params"],
              R"({"b": true})");
    EXPECT_EQ(edit({{"setting_key", "new-key"}})["setting_key"], "new-key");
    // The id survives a change of key, so applications, which refer to the id, stay attached.
    EXPECT_EQ(get_id("new-key"), id);
    // An edit with no field set is an error, not a silent success.
    EXPECT_THROW(settings_edit(id, models::ConnectionSettings{}), sqlite::Error);
}

// A null in the requested scope matches any stored value, while a null in a stored application
// does not match a requested name. So with F|- stored, asking for no file and no table is refused,
// but F|T is still accepted.
TEST_F(SettingsSets, AnApplicationIsRefusedWhereTheSameSetAppliesAlready) {
    const std::int64_t set = id_of(make("s", "testserver", {{"port", 1}}));
    settings_apply(a_, set, {.file_name = "F"});
    struct Case {
        Scope scope;
        bool refused;
    } cases[] = {
        {{.file_name = "F"}, true},
        {{}, true},  // no file and no table matches every application
        {{.file_name = "F", .table_name = "T"}, false},
        {{.file_name = "F", .table_name = "T"}, true},
        {{.table_name = "T"}, true},  // the application to table T of file F
        {{.file_name = "G"}, false},
    };
    // The order of the cases matters, because an accepted application stays stored for those after
    // it: F|T is accepted once and refused the second time. The log is drained in each round so
    // that the check below sees the line of this case alone.
    for (const Case& c : cases) {
        (void)new_log_lines();
        try {
            settings_apply(a_, set, c.scope);
            EXPECT_FALSE(c.refused)
                << c.scope.file_name.value_or("-") << c.scope.table_name.value_or("-");
        } catch (const util::HttpError& error) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(error.status_code(), 400);
            EXPECT_EQ(error.detail(), "Settings already applied");
            EXPECT_THAT(new_log_lines(), ElementsAre("ERROR Settings already applied"));
        }
    }
    // One application from before the loop and two accepted cases; the refused ones wrote nothing.
    EXPECT_THAT(scopes(set), ElementsAre("F|-", "F|T", "G|-"));
    // Another connection is another matter.
    settings_apply(b_, set, {});
    // The stored application has neither file nor table, so it does not cover a request that names
    // a file.
    EXPECT_FALSE(is_applied(b_, set, {.file_name = "anything"}));
    EXPECT_TRUE(is_applied(b_, set, {}));
}

TEST_F(SettingsSets, UnlinkingRemovesExactlyOneLevel) {
    const std::int64_t set = id_of(make("s", "testserver", {{"port", 1}}));
    // Applied from the broadest scope to the narrowest. In the reverse order the broader requests
    // would match the narrower applications already stored and be refused.
    settings_apply(a_, set, {});
    settings_apply(a_, set, {.table_name = "T"});
    settings_apply(a_, set, {.file_name = "F", .table_name = "T"});

    settings_unlink(a_, set, {.file_name = "F"});  // not applied: nothing happens
    EXPECT_THAT(scopes(set), ElementsAre("-|-", "-|T", "F|T"));
    // Unlinking compares null with null, unlike the check in settings_apply, so an empty scope
    // takes away the -|- row and leaves the other two.
    settings_unlink(a_, set, {});
    EXPECT_THAT(scopes(set), ElementsAre("-|T", "F|T"));
    settings_unlink(a_, set, {.table_name = "T"});
    EXPECT_THAT(scopes(set), ElementsAre("F|T"));
    // The scope exists, but for the other connection, so the row stays.
    settings_unlink(b_, set, {.file_name = "F", .table_name = "T"});
    EXPECT_THAT(scopes(set), ElementsAre("F|T"));
}

TEST_F(SettingsSets, DeletingASetRemovesItsApplicationsEverywhere) {
    const std::int64_t gone = id_of(make("gone", "testserver", {{"port", 1}}));
    const std::int64_t kept = id_of(make("kept", "testserver", {{"port", 2}}));
    settings_apply(a_, gone, {});
    settings_apply(b_, gone, {.table_name = "T"});
    settings_apply(a_, kept, {});
    settings_delete(gone);
    EXPECT_FALSE(settings_info(gone).has_value());
    // Three applications were made and two belonged to the deleted set, one on each connection.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM connection_applied_settings"), 1);
    EXPECT_EQ(settings_list({}).size(), 1u);
    // Deleting a set that is already gone passes without an error.
    settings_delete(gone);
}

TEST_F(SettingsSets, ListingFiltersByEngineAndByTheFirstApplication) {
    const std::string on_a_then_b = make("ab", "testserver", {{"port", 1}});
    const std::string unlinked = make("free", "testserver", {{"port", 2}});
    const std::string files = make("files", "csvtest", {{"cache", true}});
    settings_apply(a_, id_of(on_a_then_b), {});
    settings_apply(b_, id_of(on_a_then_b), {});
    settings_apply(b_, id_of(files), {.file_name = "F", .table_name = "T"});

    EXPECT_THAT(keys_listed({}), ElementsAre(on_a_then_b, unlinked, files));
    EXPECT_THAT(keys_listed({.engine = "testserver"}), ElementsAre(on_a_then_b, unlinked));
    EXPECT_THAT(keys_listed({.connection_key = "conn-a"}), ElementsAre(on_a_then_b));
    // Only the first application counts.
    EXPECT_THAT(keys_listed({.connection_key = "conn-b"}), ElementsAre(files));
    EXPECT_THAT(keys_listed({.connection_key = "no-such"}), ElementsAre());
    EXPECT_THAT(keys_listed({.file_name = "F"}), ElementsAre(files));
    // The filters must all hold: table T belongs to the csvtest set, so asking for testserver as
    // well leaves nothing.
    EXPECT_THAT(keys_listed({.engine = "testserver", .table_name = "T"}), ElementsAre());
    // A list entry is shorter than what settings_info returns: it has no params and no links.
    EXPECT_EQ(settings_list({.engine = "csvtest"}).front(), Json({{"setting_id", id_of(files)},
                                                                  {"setting_key", files},
                                                                  {"name", "files"},
                                                                  {"engine", "csvtest"}}));
}

TEST_F(SettingsSets, InfoNamesTheLinkedConnectionsEvenWhenTheyAreGone) {
    const std::int64_t set = id_of(make("s", "testserver", {{"port", 1}}));
    settings_apply(a_, set, {.table_name = "T"});
    settings_apply(b_, set, {});
    // Deleting the connection takes its application along, which is why no link to table T is
    // expected below.
    connection_store::delete_(a_);
    // Written straight into the table, because no connection has the id 999. Such a row is still
    // reported, with null for key and name.
    state_db()->add_record("connection_applied_settings",
                           {{"connection_id", 999}, {"setting_id", set}});
    EXPECT_EQ(
        settings_info(set)->at("links"),
        Json::parse(
            R"([{"connection_key": "conn-b", "connection_name": "conn-b", "table_name": null, "file_name": null},
                              {"connection_key": null, "connection_name": null, "table_name": null, "file_name": null}])"));
}

TEST_F(SettingsSets, AppliedSetsReachTheEngineObject) {
    const std::int64_t whole =
        id_of(make("whole", "testserver", {{"port", 6000}, {"flag", "true"}}));
    // The engine object gets no option "unknown", although the set stores it.
    const std::int64_t table = id_of(make("table", "testserver", {{"port", 7000}, {"unknown", 1}}));
    settings_apply(a_, whole, {});
    settings_apply(a_, table, {.table_name = "T"});
    const auto engine = connection_store::load_instance({.key = "conn-a"});
    engine->load_settings("T", std::nullopt);
    // The host comes from the connection, the port from the table's set, which wins over 6000 of
    // the whole connection, and the flag arrives as a boolean although stored as text. Neither the
    // connection nor a set gives db_schema, so that value is the engine's own.
    EXPECT_EQ(
        engine->custom_options(),
        util::JsonObject({{"host", "a"}, {"port", 7000}, {"db_schema", "public"}, {"flag", true}}));
    // Loading again on the same object starts afresh: 7000 from table T does not linger, and the
    // set of the whole connection applies.
    engine->load_settings("other", std::nullopt);
    EXPECT_EQ(engine->custom_options().at("port"), 6000);
}

}  // namespace
}  // namespace vexa::catalogue::connection_settings
