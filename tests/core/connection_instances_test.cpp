// Stored connections as engine objects: building by engine name and by file extension, storing,
// loading, editing, deleting, and the description of an engine object, on a real state
// database with the credential store beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/auth_base.hpp"
#include "core/connection.hpp"
#include "core/connection_settings.hpp"
#include "core/connection_store.hpp"
#include "core/stored_engines_fixture.hpp"
#include "logger_conf.hpp"
#include "util/json_writer.hpp"
#include "util/record.hpp"

namespace vexa::core::connection_store {
namespace {

using Json = nlohmann::ordered_json;
using models::ConnectionParams;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Going through JSON lets a case leave a field out, set it to null or give it empty, which the
// functions under test may treat differently.
ConnectionParams params_of(const Json& json) { return util::from_json<ConnectionParams>(json); }

class StoredConnections : public test::ConnectionTest {
  protected:
    // The engines are registered after the base set-up and before each test body, since creating
    // an engine looks its name up among them.
    void SetUp() override {
        ConnectionTest::SetUp();
        test::register_test_engines();
    }

    // A connection that does not exist gives JSON null, so a comparison fails with a readable
    // message. Each call reads the row again and so shows the latest state.
    static Json row_of(const std::string& key) {
        const auto row = get_raw_record(key);
        return row ? *row : Json();
    }
    // Dereferenced without a check: the credential item "none" has to exist in the state database
    // of each test.
    static std::int64_t none_id() { return *auth_base::get_id("none"); }
    // Returns the key of the new credential item. The row of a connection holds the item's id, so
    // the tests translate the key with auth_base::get_id.
    static std::string basic_item(const std::string& user, const std::string& password) {
        return auth_base::store_new(util::from_json<models::AuthDataParams>(
            {{"auth_type", "basic"}, {"content", {{"user_name", user}, {"password", password}}}}));
    }
    // The table name is pasted into the statement, so pass only literal names.
    static std::size_t count(const std::string& table) {
        return state_db()->get_single_value("SELECT count(*) FROM " + table).get<std::size_t>();
    }
};

// ---- create_instance ----

TEST_F(StoredConnections, EnginesAreFoundByTheirLowerCasedName) {
    const auto engine =
        create_instance(params_of({{"engine", "TestServer"}, {"custom_options", {{"host", "h"}}}}));
    ASSERT_TRUE(engine);
    // The class is found under the lower-cased name, while the key below hashes TestServer as
    // given, followed by the host, the default port 5432 and the default schema public. Another
    // spelling of the same engine name therefore gives another key.
    EXPECT_EQ(engine->engine_class().name, "testserver");
    // The key is made from the name as given.
    EXPECT_EQ(engine->key(), sha256_hex("TestServerh5432public"));
    // Equal parameters still give two separate objects; nothing is shared between calls.
    EXPECT_NE(create_instance(params_of({{"engine", "TestServer"}})),
              create_instance(params_of({{"engine", "TestServer"}})));

    // A plain EXPECT_THROW could not look at the message and the status, so the error is caught by
    // hand, and ADD_FAILURE covers the case that nothing is thrown.
    try {
        (void)create_instance(params_of({{"engine", "No-Such"}}));
        ADD_FAILURE() << "an unknown engine was built";
    } catch (const models::NoEngineError& error) {
        EXPECT_EQ(error.message(), "No such engine: no-such");
        EXPECT_EQ(error.status_code(), 400);
    }

    (void)new_log_lines();
    // An empty or absent engine name is no exception here: the answer is null and a line in the
    // log. Only a name that is given but not registered throws.
    EXPECT_EQ(create_instance(params_of({{"engine", ""}})), nullptr);
    EXPECT_EQ(create_instance(params_of(Json::object())), nullptr);
    EXPECT_THAT(new_log_lines(),
                ::testing::ElementsAre("ERROR engine name is empty", "ERROR engine name is empty"));
}

// ---- store_new ----

TEST_F(StoredConnections, StoreNewWritesTheGivenFieldsWithCheckedOptions) {
    // The options pass the engine's check before they are stored: the text "5433" becomes a
    // number, "TRUE" becomes true, the unknown option is dropped, and db_schema is filled in with
    // its default.
    const std::string key = store_new(params_of({{"name", "Продажи"},
                                                 {"engine", "TestServer"},
                                                 {"custom_options",
                                                  {{"host", "db1"},
                                                   {"port", "5433"},
                                                   {"flag", "TRUE"},
                                                   {"unknown", 1},
                                                   {"database", "Склад"}}}}));
    // The key is the hash of the engine name, host, port, database and schema joined without
    // separators. The flag does not take part, so connections that differ only in it would
    // collide.
    EXPECT_EQ(key, sha256_hex("TestServerdb15433Складpublic"));
    const Json row = row_of(key);
    EXPECT_EQ(row["name"], "Продажи");
    EXPECT_EQ(row["engine"], "TestServer");
    // No auth_key was given, so the row is linked to the item "none".
    EXPECT_EQ(row["auth_id"], none_id());
    // The column holds text, so the comparison is exact: a blank after each comma and colon,
    // characters outside ASCII escaped, the given options first and the added default last.
    EXPECT_EQ(
        row["custom_options"],
        R"({"host": "db1", "port": 5433, "flag": true, "database": "\u0421\u043a\u043b\u0430\u0434", "db_schema": "public"})");

    // The same engine and key options again: refused, with the key.
    try {
        (void)store_new(params_of(
            {{"name", "other"},
             {"engine", "TestServer"},
             {"custom_options", {{"host", "db1"}, {"port", 5433}, {"database", "Склад"}}}}));
        ADD_FAILURE() << "a second connection with the key was stored";
    } catch (const models::KnownError& error) {
        // The port is a number this time and was text before, but both are checked into 5433 and
        // so give the same key. A different name does not help, as the name is not part of the
        // key. The error carries the key, so a caller can find the existing connection.
        EXPECT_EQ(error.message(), "Connection already exists");
        EXPECT_EQ(error.info(), Json({{"key", key}}));
    }
    // The refused attempt left no second row behind.
    EXPECT_EQ(count("connections"), 1u);
    EXPECT_THAT(log(), HasSubstr("call store_new"));
}

TEST_F(StoredConnections, StoreNewLinksTheCredentialItemItsKeyNames) {
    const std::string item = basic_item("alice", "pw");
    // Three outcomes: a known item gives its id, an unknown one gives NULL, and no auth_key gives
    // the id of "none". An unknown item does not fall back to "none".
    struct Case {
        Json auth_key;
        Json auth_id;
    } cases[] = {
        {item, *auth_base::get_id(item)},
        {"no-such-item", nullptr},  // the row gets no credential at all
        {nullptr, none_id()},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each round uses another host, because the key depends on it and a repeated key would be
        // refused as already existing.
        Json params = {{"name", "c"},
                       {"engine", "testserver"},
                       {"custom_options", {{"host", std::to_string(++n)}}}};
        if (!c.auth_key.is_null()) params["auth_key"] = c.auth_key;
        const std::string key = store_new(params_of(params));
        EXPECT_EQ(row_of(key)["auth_id"], c.auth_id) << c.auth_key;
        // auth_key is an input only; the row keeps the id it was resolved to.
        EXPECT_FALSE(row_of(key).contains("auth_key"));
    }
}

TEST_F(StoredConnections, StoreNewKeepsAGivenKeyAndCompletesMissingOptions) {
    EXPECT_EQ(store_new(params_of(
                  {{"connection_key", "given"}, {"name", "n"}, {"engine", "testserver"}})),
              "given");
    // Options that are not given are completed with their defaults. The host has none, so it stays
    // absent instead of being stored as null.
    EXPECT_EQ(row_of("given")["custom_options"], R"({"port": 5432, "db_schema": "public"})");
    // An empty key is computed anew.
    const std::string computed =
        store_new(params_of({{"connection_key", ""}, {"name", "n"}, {"engine", "csvtest"}}));
    // Only the default path pattern follows the engine name in the hash; the absent root path adds
    // nothing.
    EXPECT_EQ(computed, sha256_hex("csvtest*.*"));
}

TEST_F(StoredConnections, StoreNewRefusesAMissingOrUnknownEngineAndStoresNothing) {
    // Null stands for leaving the field out. Unlike create_instance, which answers null for an
    // empty name, storing throws NoEngineError in all three cases.
    for (const Json& engine : {Json(""), Json(nullptr), Json("nosuch")}) {
        Json params = {{"name", "n"}, {"custom_options", Json::object()}};
        if (!engine.is_null()) params["engine"] = engine;
        EXPECT_THROW((void)store_new(params_of(params)), models::NoEngineError) << engine;
    }
    // The engine is settled before anything is written, so a failed call leaves the table empty.
    EXPECT_EQ(count("connections"), 0u);
}

// ---- load and load_instance ----

TEST_F(StoredConnections, LoadParsesTheOptionsAndIgnoresLegacyColumns) {
    const std::int64_t id = store_connection("k", "testserver", {{"host", "h"}});
    // The legacy columns get values here, and the checks below show that neither reaches the
    // loaded options.
    state_db()->exec(
        "UPDATE connections SET dbms_host = 'legacy', user = 'u' WHERE connection_id = :id",
        {{"id", id}});
    const auto item = load({.key = "k"});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->connection_id, id);
    // load() returns the options as they are stored. The default port and schema do not appear,
    // since they are added only when an engine object is built.
    EXPECT_EQ(item->custom_options, util::JsonObject({{"host", "h"}}));
    EXPECT_FALSE(item->auth_id.has_value());
    EXPECT_EQ(load({.item_id = id})->connection_key, "k");
    EXPECT_FALSE(load({.key = "missing"}).has_value());

    // Both NULL and empty text count as no options and give an empty object, not an error.
    for (const Json& stored : {Json(nullptr), Json("")}) {
        state_db()->exec("UPDATE connections SET custom_options = :o", {{"o", stored}});
        EXPECT_EQ(load({.key = "k"})->custom_options, util::JsonObject{}) << stored;
    }
    // The engine is the one field a row cannot do without: NULL there fails validation instead of
    // loading as an empty name.
    state_db()->exec("UPDATE connections SET engine = NULL");
    EXPECT_THROW((void)load({.key = "k"}), util::ValidationError);
}

TEST_F(StoredConnections, LoadInstanceTakesTheCredentialOfTheRow) {
    const std::string item = basic_item("alice", "pw");
    const std::int64_t with = store_connection("with", "testserver", {{"host", "h"}});
    // The link is set directly in the row, so the test does not depend on how store_new resolves a
    // credential key.
    state_db()->update_record("connections", {{"auth_id", *auth_base::get_id(item)}},
                              "connection_id", with);
    // The engine name is stored in capitals on purpose: loading must lower-case it just as
    // creating does.
    store_connection("without", "TESTSERVER", Json::object());

    const auto engine = load_instance({.item_id = with});
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->connection_id(), with);
    EXPECT_EQ(engine->key(), "with");
    ASSERT_TRUE(engine->auth());
    // The credential's content travels with the engine object, so it can be read without another
    // lookup.
    EXPECT_EQ(engine->auth()->content->at("password"), "pw");
    // Loading the same row twice builds two objects, so changing one does not touch the other.
    EXPECT_NE(load_instance({.item_id = with}), engine);

    const auto plain = load_instance({.key = "without"});
    ASSERT_TRUE(plain);
    // A row without a credential id still gets an engine that carries the item "none", so its
    // auth() is set.
    EXPECT_EQ(plain->auth()->auth_key, "none");
    EXPECT_EQ(plain->custom_options(), util::JsonObject({{"port", 5432}, {"db_schema", "public"}}));
    // A key that no row has gives null, while a row whose engine is not registered throws. Callers
    // have to handle both.
    EXPECT_EQ(load_instance({.key = "missing"}), nullptr);

    store_connection("unknown", "gone-engine", Json::object());
    EXPECT_THROW((void)load_instance({.key = "unknown"}), models::NoEngineError);
}

// ---- store_edit ----

TEST_F(StoredConnections, StoreEditWritesOnlyWhatTheEditGives) {
    const std::string item = basic_item("alice", "pw");
    const std::string key =
        store_new(params_of({{"name", "old"},
                             {"engine", "testserver"},
                             {"custom_options", {{"host", "h"}, {"port", 5432}}}}));
    // The whole row is kept as the starting point, so a change to a column that an edit should
    // leave alone shows up as well.
    const Json before = row_of(key);

    // The edits run in order on the same row. In the merged options those of the edit come first
    // and the remaining stored ones follow, which puts the port before the host. Nulls and a
    // credential key without an item are skipped while the name beside them is still written. The
    // engine name is stored without a check that it is registered.
    struct Case {
        Json edit;
        Json expected;  // the columns that change
    } cases[] = {
        // Options the edit lacks keep their stored values; the key is not recomputed.
        {{{"custom_options", {{"port", 5433}}}},
         {{"custom_options", R"({"port": 5433, "host": "h", "db_schema": "public"})"}}},
        {{{"name", "new"}}, {{"name", "new"}}},
        {{{"name", "newer"}, {"custom_options", nullptr}, {"auth_key", "no-such"}},
         {{"name", "newer"}}},
        {{{"auth_key", item}}, {{"auth_id", *auth_base::get_id(item)}}},
        {{{"engine", "unregistered"}}, {{"engine", "unregistered"}}},
    };
    Json expected = before;
    for (const Case& c : cases) {
        EXPECT_EQ(store_edit(params_of(c.edit), {.key = key}), key) << c.edit;
        // Each case lays its changes over the expected row, so the results of earlier edits must
        // still be there after later ones.
        for (const auto& [column, value] : c.expected.items()) expected[column] = value;
        EXPECT_EQ(row_of(key), expected) << c.edit;
    }

    // A new key replaces the old one; the edit answers the key it had.
    EXPECT_EQ(store_edit(params_of({{"connection_key", "renamed"}}), {.key = key}), key);
    EXPECT_FALSE(get_id(key).has_value());
    // The row keeps its connection_id under the new key, so whatever refers to it by id still
    // finds it.
    EXPECT_EQ(get_id("renamed"), before["connection_id"]);
}

TEST_F(StoredConnections, StoreEditOfNothingOrOfAMissingConnectionWritesNothing) {
    store_connection("k", "testserver", {{"host", "h"}});
    const Json before = row_of("k");
    // An edit that gives no value to write (nulls only, or a credential key no item has) changes
    // nothing and succeeds.
    for (const Json& edit : {Json::object(), Json{{"name", nullptr}, {"custom_options", nullptr}},
                             Json{{"auth_key", "no-such"}}}) {
        EXPECT_EQ(store_edit(params_of(edit), {.key = "k"}), "k") << edit;
    }
    // An edit without values succeeds on an existing row, but a connection that cannot be found is
    // an error, and it names the key from the selector.
    try {
        (void)store_edit(params_of({{"name", "x"}}), {.key = "missing"});
        ADD_FAILURE() << "a missing connection was edited";
    } catch (const models::KnownError& error) {
        EXPECT_EQ(error.message(), "Connection not found");
        EXPECT_EQ(error.status_code(), 404);
        EXPECT_EQ(error.info(), Json({{"key", "missing"}}));
    }
    // Compared once at the end, this covers the edits without effect and the failed one together.
    EXPECT_EQ(row_of("k"), before);
}

// ---- delete_ ----

TEST_F(StoredConnections, DeleteRemovesTheRowAndItsApplicationsOnly) {
    const std::int64_t gone = store_connection("gone", "testserver", Json::object());
    const std::int64_t kept = store_connection("kept", "testserver", Json::object());
    apply_setting(gone, {{"port", 1}});
    // The second application to this connection differs in its last argument, so the deletion has
    // to remove applications of both forms.
    apply_setting(gone, {{"port", 2}}, "table");
    apply_setting(kept, {{"port", 3}});
    // Counted beforehand instead of assumed, because the credential store already holds items,
    // "none" among them.
    const std::size_t items = count("auth_data");

    delete_(gone);
    EXPECT_FALSE(get_id("gone").has_value());
    EXPECT_EQ(get_id("kept"), kept);
    // Three settings were applied, two of them to the deleted connection, so one application
    // remains. The settings themselves stay, all three, because the deletion removes the links and
    // not what they point to.
    EXPECT_EQ(count("connection_applied_settings"), 1u);
    EXPECT_EQ(count("connection_settings"), 3u);
    EXPECT_EQ(count("auth_data"), items);
    // Deleting an id that no longer exists is accepted silently.
    delete_(gone);  // nothing left to delete
}

// ---- get_connection_info ----

TEST_F(StoredConnections, TheDescriptionPutsTheOptionsAtTopLevel) {
    const std::string item = basic_item("alice", "pw");
    const std::string key =
        store_new(params_of({{"name", "sales"},
                             {"engine", "testserver"},
                             {"auth_key", item},
                             {"custom_options", {{"host", "h"}, {"name", "option"}}}}));
    const auto engine = load_instance({.key = key});
    const Json info = get_connection_info(*engine);
    // Json is an ordered type, so the order of the fields is compared too: the columns of the row,
    // the kind, the options, and last the auth_key looked up from the id.
    EXPECT_EQ(info, Json({{"connection_id", engine->connection_id().value()},
                          {"connection_key", key},
                          {"name", "sales"},  // an unknown option "name" was dropped by the check
                          {"engine", "testserver"},
                          {"auth_id", *auth_base::get_id(item)},
                          {"kind", "sql"},
                          {"host", "h"},
                          {"port", 5432},
                          {"db_schema", "public"},
                          {"auth_key", item}}));

    // An engine object that is not stored describes its parameters; a credential item that
    // is gone leaves auth_key out.
    state_db()->exec("DELETE FROM auth_data WHERE auth_key = :k", {{"k", item}});
    // Without a row there is no connection_id and no auth_id, and the key and the name are null.
    // The auth_key is copied from the parameters and not looked up, so it appears although its
    // item has just been deleted.
    const Json unstored = get_connection_info(*create_instance(params_of(
        {{"engine", "csvtest"}, {"auth_key", item}, {"custom_options", {{"root_path", "/d"}}}})));
    EXPECT_EQ(unstored, Json({{"connection_key", nullptr},
                              {"name", nullptr},
                              {"engine", "csvtest"},
                              {"auth_key", item},
                              {"kind", "local"},
                              {"root_path", "/d"},
                              {"path_pattern", "*.*"},
                              {"include_subdirectories", false},
                              {"cache", false},
                              {"load_to_memory", true}}));
    // For the stored connection the auth_key comes from the item that the row refers to, and that
    // item is gone.
    EXPECT_FALSE(get_connection_info(*load_instance({.key = key})).contains("auth_key"));
}

// ---- list_descriptions ----

// What the listing answered when it built the engine object of each row.
Json descriptions_of_engine_objects() {
    // Serves as the reference for list_descriptions(): one engine object per row, in the order of
    // list_ids(). A null engine is skipped, and an unregistered one is skipped with a debug line.
    // Other exceptions leave the function, which the test below relies on.
    Json out = Json::array();
    for (const std::int64_t id : list_ids()) {
        try {
            if (const auto engine = load_instance({.item_id = id})) {
                out.push_back(get_connection_info(*engine));
            }
        } catch (const models::NoEngineError& error) {
            debug_log(error.message());
        }
    }
    return out;
}

TEST_F(StoredConnections, TheListingDescribesEachRowAsItsEngineObjectWould) {
    const std::string shared = basic_item("alice", "pw");
    const std::string gone = basic_item("bob", "pw2");
    (void)store_new(params_of({{"name", "a"},
                               {"engine", "TestServer"},
                               {"auth_key", shared},
                               {"custom_options", {{"host", "h"}, {"port", "5433"}}}}));
    (void)store_new(params_of(
        {{"name", "b"}, {"engine", "testserver"}, {"auth_key", shared}, {"custom_options", {}}}));
    (void)store_new(params_of({{"name", "c"},
                               {"engine", "csvtest"},
                               {"auth_key", gone},
                               {"custom_options", {{"root_path", "/d"}}}}));
    // Rows as an edit or an older version leaves them: unchecked options, no engine.
    store_connection("unchecked", "testserver",
                     {{"flag", "TRUE"}, {"port", "many"}, {"unknown", 1}, {"host", "h3"}});
    store_connection("unregistered", "nothing", Json::object());
    store_connection("no engine", "", Json::object());
    // Row b now has NULL instead of options, and must be described with the defaults alone.
    state_db()->exec("UPDATE connections SET custom_options = NULL WHERE name = 'b'");
    state_db()->exec("DELETE FROM auth_data WHERE auth_key = :k", {{"k", gone}});

    (void)new_log_lines();
    const Json expected = descriptions_of_engine_objects();
    // Taken after the reference has run and before the listing does, so the two sets of log lines
    // can be compared on their own. The listing must log the same lines in the same order.
    const std::vector<std::string> expected_log = new_log_lines();
    // Six rows were stored. The unregistered and the empty engine drop out, which leaves four;
    // without this check two empty lists would also count as equal.
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(list_descriptions(), expected);
    EXPECT_EQ(new_log_lines(), expected_log);

    // A row that fails to load fails alone: options that are no JSON, a credential item of a
    // kind no one registered. Its engine object cannot be made; the listing leaves it out, logs
    // why, and lists the others.
    const auto names_of = [](const Json& descriptions) {
        std::vector<std::string> names;
        for (const Json& d : descriptions) names.push_back(d["name"]);
        return names;
    };
    state_db()->exec(
        "INSERT INTO auth_data (auth_key, auth_type, content) VALUES "
        "('odd', 'no-kind', '{\"x\": \"y\"}')");
    state_db()->exec("UPDATE connections SET auth_id = :id WHERE name = 'unchecked'",
                     {{"id", *auth_base::get_id("odd")}});
    // The reference stops at the first row it cannot load, so from here on the listing is checked
    // by names instead of against it.
    EXPECT_THROW((void)descriptions_of_engine_objects(), std::exception);
    const std::vector<std::string> listed = names_of(list_descriptions());
    EXPECT_THAT(listed, AllOf(Contains("a"), Contains("b"), Not(Contains("unchecked"))));
    EXPECT_THAT(new_log_lines(),
                Contains(AllOf(HasSubstr("cannot be listed"), HasSubstr("no-kind"))));
    // The first fault is repaired before the second is made, so each is seen alone: the unchecked
    // row comes back, and row a drops out because its options are cut-off JSON.
    state_db()->exec("UPDATE connections SET auth_id = NULL WHERE name = 'unchecked'");
    state_db()->exec("UPDATE connections SET custom_options = '{' WHERE name = 'a'");
    EXPECT_THAT(names_of(list_descriptions()),
                AllOf(Contains("b"), Contains("unchecked"), Not(Contains("a"))));
}

TEST_F(StoredConnections, TheListingTextIsKeptUntilAnyWriteToTheStateDatabase) {
    const std::string item = basic_item("alice", "pw");
    const std::string first = store_new(params_of({{"name", "a"},
                                                   {"engine", "TestServer"},
                                                   {"auth_key", item},
                                                   {"custom_options", {{"host", "h"}}}}));
    std::shared_ptr<const std::string> text = listing_text();
    // Dereferencing compares the characters. The checks below without a star compare the pointers,
    // that is, whether the very same text object is handed out again.
    EXPECT_EQ(*text, util::dumps_compact(list_descriptions()));
    // Nothing changed: the text built before is answered (one thread gets its pooled connection
    // back).
    EXPECT_EQ(listing_text(), text);

    // The writes build on each other and must stay in this order: the edit produces the name
    // "renamed", the next statement looks for it and sets "again", and the other connection looks
    // for that. The deletion comes last because it removes the row the others change.
    struct Write {
        const char* what;
        std::function<void()> run;
    } writes[] = {
        {"a new connection",
         [] {
             (void)store_new(params_of({{"name", "b"},
                                        {"engine", "csvtest"},
                                        {"custom_options", {{"root_path", "/d"}}}}));
         }},
        {"an edit",
         [&] {
             (void)store_edit(params_of({{"name", "renamed"}}), {.key = first});
         }},
        {"a statement in a scope of this thread",
         [] { state_db()->exec("UPDATE connections SET name = 'again' WHERE name = 'renamed'"); }},
        {"another connection to the file, as another program writes",
         [] {
             auto other = sqlite::SqliteConnection::open(state_db()->get_full_db_path());
             other.run("UPDATE connections SET name = 'outside' WHERE name = 'again'");
             // Until this commit, other connections do not see the update, and the listing would
             // rightly stay as it was.
             other.commit();
         }},
        {"the credential item removed", [&] { auth_base::delete_(*auth_base::get_id(item)); }},
        {"a deletion", [&] { delete_(*get_id(first)); }},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.what);
        write.run();
        const std::shared_ptr<const std::string> now = listing_text();
        EXPECT_EQ(*now, util::dumps_compact(list_descriptions()));
        // Each write has to alter the visible listing, or this check fails. Removing the
        // credential item does so because the auth_key disappears from the description.
        EXPECT_NE(*now, *text);
        // The new text becomes the one that the next write is measured against.
        text = now;
    }
    // A write that is rolled back changes nothing.
    state_db()->connection([](sqlite::SqliteConnection& connection) {
        connection.run("DELETE FROM connections");
        connection.rollback();
    });
    // This compares pointers: after the rollback the kept text is still valid and is not built
    // again.
    EXPECT_EQ(listing_text(), text);
}

TEST_F(StoredConnections, AListingThatLogsIsBuiltAndLoggedEachTime) {
    // The unknown option makes each build of the listing write a log line. Handing out a kept text
    // would lose that line, so such a listing is not kept.
    store_connection("unchecked", "testserver", {{"unknown", 1}, {"host", "h3"}});
    (void)new_log_lines();
    const std::shared_ptr<const std::string> first = listing_text();
    const std::vector<std::string> logged = new_log_lines();
    EXPECT_THAT(logged, ::testing::Contains(HasSubstr("Unknown option unknown")));
    const std::shared_ptr<const std::string> second = listing_text();
    // The second call must log the same lines again, which shows that the rows were really read
    // and checked anew.
    EXPECT_EQ(new_log_lines(), logged);
    EXPECT_EQ(*second, *first);
    // Same characters but another object. As first is still held, its memory cannot have been
    // reused, so different pointers do prove a second build.
    EXPECT_NE(second, first);
}

// ---- create_file_connection ----

TEST_F(StoredConnections, AFileOpensWithTheEngineOfItsExtension) {
    // The name has two dots on purpose: only what follows the last one decides, so the extension
    // is csv and not 2024.csv.
    const std::filesystem::path file = work() / "sales.2024.csv";
    write_file(file, "a,b\n1,2\n");
    const auto engine = create_file_connection(
        file.string(), util::JsonObject{{"cache", false}, {"header_row", 3}});
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->engine_class().name, "csvtest");
    // The full path of the file becomes the root path. The given cache value is kept, header_row
    // is dropped by the check, and the remaining options are defaults.
    EXPECT_EQ(engine->custom_options(), util::JsonObject({{"load_to_memory", true},
                                                          {"cache", false},
                                                          {"root_path", file.string()},
                                                          {"path_pattern", "*.*"},
                                                          {"include_subdirectories", false}}));
    // Opening a file leaves no trace in the state database: the engine has no id, and the table
    // stays empty.
    EXPECT_FALSE(engine->connection_id().has_value());
    EXPECT_EQ(count("connections"), 0u);

    // Extensions are compared with their case, so CSV is not csv. A leading dot belongs to the
    // file name, and a trailing dot leaves an empty extension, so neither selects an engine.
    struct Case {
        std::string name;
        std::string logged;
    } unknown[] = {{"upper.CSV", "ERROR Unknown extension: CSV"},
                   {"noext", "ERROR Unknown extension: "},
                   {".csv", "ERROR Unknown extension: "},
                   {"dot.", "ERROR Unknown extension: "}};
    for (const Case& c : unknown) {
        // The file has to exist, otherwise the call would end with "File not found" before its
        // extension mattered.
        write_file(work() / c.name, "x");
        (void)new_log_lines();
        EXPECT_EQ(create_file_connection((work() / c.name).string()), nullptr) << c.name;
        EXPECT_THAT(new_log_lines(), ::testing::ElementsAre(c.logged));
    }

    // No name and an empty name both give null, while a name that leads to no file throws.
    EXPECT_EQ(create_file_connection(std::nullopt), nullptr);
    EXPECT_EQ(create_file_connection(std::string()), nullptr);
    // The second path is an existing directory. It is reported as not found too, since only a
    // regular file can be opened this way.
    for (const std::filesystem::path& missing : {work() / "missing.csv", work()}) {
        try {
            (void)create_file_connection(missing.string());
            ADD_FAILURE() << missing;
        } catch (const models::KnownError& error) {
            EXPECT_EQ(error.message(), "File not found");
            EXPECT_EQ(error.status_code(), 404);
            EXPECT_EQ(error.info(), Json({{"file_name", missing.string()}}));
        }
    }
}

}  // namespace
}  // namespace vexa::core::connection_store
