/*
 * Checks how credential items are registered by kind, stored, edited and loaded against a real
 * SQLite state database. JSON is turned into parameters, store_new or store_edit encrypts the
 * secrets with the installation key and writes a row of auth_data, and load reads the row back and
 * decrypts it. The tests look at both ends of that path, the raw row and the loaded item, so a
 * value left in clear text shows up even when loading works. Database, key material and log are
 * shared state within a test, so the order of its steps matters.
 */
#include "catalogue/auth_base.hpp"

#include <gtest/gtest.h>

#include "auth_engines/basic.hpp"
#include "core/crypto.hpp"
#include "support/credential_env.hpp"
#include "util/error.hpp"
#include "util/validation.hpp"

namespace vexa::catalogue::auth_base {

using core::decrypt;
namespace security = core::security;

namespace {

using Json = nlohmann::ordered_json;
using models::AuthDataParams;

// The secrets of these tests; the log must never show them.
constexpr const char* k_user = "alice-s3cret-user";
// A short or common value could turn up in the log by chance and fail the search, so both secrets
// need to stay distinctive.
constexpr const char* k_password = "hunter2-s3cret-pw";

// Going through JSON lets a test leave a field out or give it as null, which store_edit and
// store_new are tested on as separate inputs.
AuthDataParams params(const Json& json) { return util::from_json<AuthDataParams>(json); }

Json basic_item(const Json& content, const char* name = "mine") {
    return {{"name", name}, {"auth_type", "basic"}, {"content", content}};
}

// Reads the table directly, beside the functions under test, so that the stored form can be
// compared with the loaded one.
class CredentialStore : public test::CredentialTest {
  protected:
    // Asks for the key at each call and keeps no copy, so after set_key_material it follows the
    // new key.
    std::string key() const { return security::encryption_key(); }
    // The count includes the default item "none", so tests compare it with an earlier count and
    // not with a fixed number.
    static std::int64_t rows() {
        return state_db()->get_single_value("SELECT count(*) FROM auth_data").get<std::int64_t>();
    }
    static Json stored_content(const std::string& key) {
        // A missing row gives a null Json. A row whose content is NULL makes get<std::string>
        // throw, so call this just for items stored with content.
        const auto row = get_raw_record({.key = key});
        return row ? Json::parse((*row)["content"].get<std::string>()) : Json();
    }
    // Looks for the two constants and no other test value, in the log written so far. Call it as
    // the last step of a test, since output that comes later is not seen.
    void expect_no_secret_in_log() const {
        const std::string text = log();
        EXPECT_EQ(text.find(k_user), std::string::npos);
        EXPECT_EQ(text.find(k_password), std::string::npos);
    }
};

// A lookup has three outcomes: a storage class, nullptr for a kind that stores nothing, and a 404
// error for a name that is not registered.
TEST_F(CredentialStore, StorageClassLookup) {
    AuthRegistry registry;
    auth_engines::register_basic(registry);
    // Names match without regard to case: "BASIC" finds the kind registered as "basic".
    EXPECT_EQ(registry.get_storage_class("BASIC"), auth_engines::basic_auth_data());
    EXPECT_EQ(registry.get_storage_class("none"), nullptr);
    const struct {
        const char* name;
        const char* detail;
    } missing[] = {
        {"api_key", "Auth type 'api_key' not found."},  // a storage class, not a kind
        {"", "Auth type '' not found."},
        {"Kerberos", "Auth type 'Kerberos' not found."},  // named as the caller wrote it
    };
    for (const auto& c : missing) {
        try {
            (void)registry.get_storage_class(c.name);
            // Reached when the lookup did not throw. It records the failure and lets the loop go
            // on to the next name.
            ADD_FAILURE() << c.name;
        } catch (const util::HttpError& error) {
            EXPECT_EQ(error.status_code(), 404);
            EXPECT_EQ(error.detail(), c.detail);
        }
    }
    // The log and the error differ on purpose of these checks: for "Kerberos" the log has the
    // lower-case "kerberos", while the error detail keeps the capital letter.
    EXPECT_NE(log().find("ERROR - class name is empty\n"), std::string::npos);
    EXPECT_NE(log().find("ERROR - AuthType have no such class: kerberos\n"), std::string::npos);
}

TEST(AuthRegistries, ALaterKindReplacesAnEarlierOneInItsPlace) {
    AuthRegistry registry;
    auth_engines::register_basic(registry);
    // "none" is already known from register_basic, so this replaces the entry and leaves its
    // position alone.
    registry.register_auth_type({.name = "none",
                                 .class_name = "Replacement",
                                 .storage_class = auth_engines::basic_auth_data(),
                                 .options = nullptr});
    registry.register_auth_type({.name = "token", .class_name = "Token", .storage_class = nullptr});
    std::string names;
    // The names are joined in iteration order, so the comparison below checks the order of the
    // kinds as well as their classes.
    for (const auto& [name, kind] : registry.classes())
        names += name + "=" + kind->class_name + ";";
    EXPECT_EQ(names, "basic=BasicAuthType;none=Replacement;token=Token;");
    // "none" is still a default kind although it now has a storage class, so having one does not
    // take a kind off this list.
    EXPECT_EQ(registry.default_classes(), (std::vector<std::string>{"none", "token"}));
    EXPECT_EQ(registry.get_storage_class("none"), auth_engines::basic_auth_data());
}

TEST_F(CredentialStore, TablesAsCreated) {
    std::vector<std::string> schema;
    // For an index, tbl_name is the table it belongs to, so the filter finds the indexes too.
    // Ordering by rowid gives the order of creation: both tables, then both indexes.
    for (const auto& row : state_db()->execute(
             "SELECT sql FROM sqlite_master WHERE tbl_name LIKE 'auth%' ORDER BY rowid")) {
        schema.push_back(row["sql"].get<std::string>());
    }
    EXPECT_EQ(schema, (std::vector<std::string>{
                          R"(CREATE TABLE "auth_data" ("auth_id" INTEGER PRIMARY KEY, )"
                          R"("auth_key" VARCHAR, "auth_type" VARCHAR, "name" VARCHAR NULL, )"
                          R"("description" VARCHAR NULL, "content" VARCHAR))",
                          R"(CREATE TABLE "auth_tokens" ("token_id" INTEGER PRIMARY KEY, )"
                          R"("connection_id" INTEGER, "content" VARCHAR))",
                          R"(CREATE INDEX "auth_data_key_index" ON "auth_data" ("auth_key"))",
                          R"(CREATE INDEX "auth_tokens_connection_id_index" )"
                          R"(ON "auth_tokens" ("connection_id"))",
                      }));
    // The one default item, created once however often start-up runs.
    create_default();
    // Comparing whole rows shows that the second create_default neither added a row nor changed
    // the first.
    EXPECT_EQ(state_db()->execute("SELECT * FROM auth_data"),
              std::vector<sqlite::Row>{Json({{"auth_id", 1},
                                             {"auth_key", "none"},
                                             {"auth_type", "none"},
                                             {"name", nullptr},
                                             {"description", nullptr},
                                             {"content", nullptr}})});
    const std::string text = log();
    const std::string line = "Creating default auth type none\n";
    EXPECT_NE(text.find(line), std::string::npos);
    // The second search starts one character after the first hit, so it finds nothing exactly when
    // the line was logged once.
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
}

TEST_F(CredentialStore, TokenTableUpgrade) {
    // Table_info lists columns in table order, so the joined text checks names and order together.
    const auto columns = [] {
        std::string out;
        for (const auto& row : state_db()->execute("PRAGMA table_info(auth_tokens)")) {
            out += row["name"].get<std::string>() + ";";
        }
        return out;
    };
    // Rebuilds the layout with three separate token columns and puts one row in it, so the upgrade
    // has data to keep or lose.
    const auto old_layout = [] {
        state_db()->exec("DROP TABLE auth_tokens");
        state_db()->exec(
            "CREATE TABLE auth_tokens (token_id INTEGER PRIMARY KEY, connection_id INTEGER, "
            "access_token VARCHAR, refresh_token VARCHAR, expire DATETIME)");
        state_db()->exec("INSERT INTO auth_tokens VALUES (1, 5, 'a', 'r', '2024-01-01')");
    };
    // The version is the one the database is coming from, not the one to reach.
    const auto upgrade = [](int version) {
        state_db()->connection(
            [&](sqlite::SqliteConnection& conn) { update_tables(conn, version); });
    };

    old_layout();
    // Coming from version 2 there is nothing to do for this table, so even the old columns stay.
    upgrade(2);
    EXPECT_EQ(columns(), "token_id;connection_id;access_token;refresh_token;expire;");
    upgrade(1);
    EXPECT_EQ(columns(), "token_id;connection_id;content;");
    EXPECT_EQ(state_db()->execute("SELECT * FROM auth_tokens"),
              std::vector<sqlite::Row>{
                  // The row survives with its ids, but its tokens do not: 'a', 'r' and the date go
                  // with their columns and content starts as null.
                  Json({{"token_id", 1}, {"connection_id", 5}, {"content", nullptr}})});

    // A table made new at this start: the first step fails, is logged and ends the upgrade.
    upgrade(0);
    // The table already had content, so adding it again fails. The error does not reach the caller
    // and the columns stay as they were.
    EXPECT_EQ(columns(), "token_id;connection_id;content;");
    EXPECT_NE(log().find("duplicate column name: content"), std::string::npos);

    // The whole start-up step on a database of version 1.
    old_layout();
    state_db()->exec("PRAGMA user_version = 1");
    // SQLite keeps user_version in the database file, so the 1 set above survives opening the file
    // again and init_tables can upgrade from it.
    init_state_db(work() / "state.db");
    init_tables();
    EXPECT_EQ(columns(), "token_id;connection_id;content;");
}

// The returned text has two meanings. When nothing is written it is the kind, such as "basic";
// when a row is written it is the new key of that row.
TEST_F(CredentialStore, StoreNewWritesOnlyWhatItShould) {
    const struct {
        const char* what;
        Json item;
        bool do_encrypt;
        std::optional<std::string> answer;  // none: a new key
    } cases[] = {
        {"default kind", {{"auth_type", "none"}, {"content", {{"x", 1}}}}, true, "none"},
        {"no content", {{"auth_type", "basic"}, {"name", "n"}}, true, "basic"},
        {"content none", {{"auth_type", "basic"}, {"content", nullptr}}, true, "basic"},
        {"a carried key is replaced",
         {{"auth_type", "basic"}, {"auth_key", "mine"}, {"content", {{"user_name", "u"}}}},
         true,
         std::nullopt},
        {"stored as given",
         {{"auth_type", "basic"}, {"content", {{"user_name", "already"}}}},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Rows from earlier cases stay in the table, so the count is taken afresh for each case.
        const std::int64_t before = rows();
        const std::string answer = store_new(params(c.item), c.do_encrypt);
        if (c.answer) {
            EXPECT_EQ(answer, *c.answer) << c.what;
            EXPECT_EQ(rows(), before) << c.what;
            continue;
        }
        EXPECT_EQ(rows(), before + 1) << c.what;
        // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
        EXPECT_EQ(answer.size(), 36u) << c.what;
        // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen fill
        // indexes 0 to 13.
        EXPECT_EQ(answer[14], '1') << c.what;  // a time-based UUID
        const Json stored = stored_content(answer);
        // The item is const, so operator[] must find the key. A new case that expects a new key
        // therefore has to carry content with a user_name.
        const std::string given = c.item["content"]["user_name"].get<std::string>();
        if (c.do_encrypt) {
            EXPECT_EQ(decrypt(stored["user_name"].get<std::string>(), key()), given) << c.what;
        } else {
            // With do_encrypt off the content is written exactly as passed.
            EXPECT_EQ(stored["user_name"], given) << c.what;
        }
    }
    // The key "mine" carried by one of the cases was dropped in favour of a generated one, so no
    // row answers to it.
    EXPECT_FALSE(get_id("mine").has_value());
}

TEST_F(CredentialStore, StoredRowHoldsSecretsEncryptedAsPythonJsonText) {
    const std::string item_key = store_new(params(basic_item(
        {{"user_name", k_user}, {"password", k_password}, {"note", "Привет"}, {"port", 5}})));
    const auto row = get_raw_record({.key = item_key});
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["name"], "mine");
    EXPECT_EQ((*row)["auth_type"], "basic");
    EXPECT_TRUE((*row)["description"].is_null());
    const std::string text = (*row)["content"].get<std::string>();
    const Json content = Json::parse(text);
    const std::string user = content["user_name"].get<std::string>();
    const std::string password = content["password"].get<std::string>();
    EXPECT_EQ(text, R"({"user_name": ")" + user + R"(", "password": ")" + password +
                        R"(", "note": "\u041f\u0440\u0438\u0432\u0435\u0442", "port": 5})");
    EXPECT_EQ(decrypt(user, key()), k_user);
    EXPECT_EQ(decrypt(password, key()), k_password);
    // Goes from key to row id and back, so the two lookups must agree.
    EXPECT_EQ(get_key(get_id(item_key)), item_key);
    expect_no_secret_in_log();
}

TEST_F(CredentialStore, LoadDecryptsAllForConnectionsAndOnlyTheUserNameForDisplay) {
    const std::string item_key =
        store_new(params(basic_item({{"user_name", k_user}, {"password", k_password}})));
    const auto item = load({.key = item_key});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->content, util::JsonObject({{"user_name", k_user}, {"password", k_password}}));
    EXPECT_EQ(item->auth_key, item_key);
    // The same item can be selected by row id instead of key.
    EXPECT_EQ(load({.item_id = item->auth_id})->auth_key, item_key);

    const auto shown = load({.key = item_key}, true);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->content->at("user_name"), k_user);
    // With the display flag set the password is not decrypted: what comes back is the encrypted
    // text of the row.
    EXPECT_EQ(shown->content->at("password"), stored_content(item_key)["password"]);

    const auto none = load({.key = "none"});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->auth_type, "none");
    EXPECT_FALSE(none->content.has_value());
    EXPECT_FALSE(load({.key = "no such key"}).has_value());

    // Under another installation key the secrets load as none, without an error.
    security::set_key_material({std::string(security::default_salt),
                                core::get_key("another installation", security::default_salt, 1000),
                                std::nullopt});
    // The row itself is unchanged; just the key differs. Both options stay present with null
    // values, so a caller can tell an unreadable secret from a missing option.
    const auto foreign = load({.key = item_key});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->content, util::JsonObject({{"user_name", nullptr}, {"password", nullptr}}));
    expect_no_secret_in_log();
}

TEST_F(CredentialStore, StoreEditMergesAndEncryptsAgain) {
    // Gives each case a row of its own, so one edit cannot affect the next.
    const auto fresh = [] {
        return store_new(params(basic_item({{"user_name", k_user}, {"password", "old"}})));
    };
    const struct {
        const char* what;
        Json edit;
        Json content;  // as loaded afterwards
        const char* name;
    } cases[] = {
        {"a new password keeps the user name",
         {{"content", {{"password", k_password}}}},
         {{"password", k_password}, {"user_name", k_user}},
         "mine"},
        {"a user name given as none is stored as none",
         {{"content", {{"user_name", nullptr}}}},
         {{"user_name", nullptr}, {"password", "old"}},
         "mine"},
        {"a new name leaves the content alone",
         {{"name", "renamed"}},
         {{"user_name", k_user}, {"password", "old"}},
         "renamed"},
        {"a none name is skipped by the update",
         {{"name", nullptr}, {"description", "d"}},
         {{"user_name", k_user}, {"password", "old"}},
         "mine"},
    };
    for (const auto& c : cases) {
        const std::string item_key = fresh();
        // The edit is merged over the stored options: those it names are replaced, the others are
        // kept.
        EXPECT_EQ(store_edit(params(c.edit), {.key = item_key}), item_key) << c.what;
        const auto item = load({.key = item_key});
        ASSERT_TRUE(item) << c.what;
        // Comparison of ordered JSON depends on key order. In the first case the edited password
        // comes first and the kept user_name follows.
        EXPECT_EQ(util::to_json(item->content), c.content) << c.what;
        EXPECT_EQ(item->name, c.name) << c.what;
        EXPECT_EQ(item->auth_type, "basic") << c.what;
        // Whatever is stored is stored encrypted.
        const Json stored = stored_content(item_key);
        for (const auto& [option, value] : stored.items()) {
            // A null is stored as null and not encrypted, so there is nothing to decrypt.
            if (value.is_null()) continue;
            EXPECT_TRUE(decrypt(value.get<std::string>(), key()).has_value()) << c.what;
        }
    }

    const std::string item_key = fresh();
    // The edit changes the key itself, yet the answer is the key used for the lookup. After a
    // rename that key no longer finds the item.
    EXPECT_EQ(store_edit(params({{"auth_key", "renamed-key"}}), {.key = item_key}), item_key);
    EXPECT_FALSE(get_id(item_key).has_value());
    EXPECT_TRUE(load({.key = "renamed-key"}).has_value());

    // The default item, stored without content: nothing to merge.
    EXPECT_EQ(store_edit(params({{"description", "shared"}}), {.key = "none"}), "none");
    const auto none = get_raw_record({.key = "none"});
    EXPECT_EQ((*none)["description"], "shared");
    EXPECT_TRUE((*none)["content"].is_null());

    // An edit does not create a missing item; it throws.
    EXPECT_THROW((void)store_edit(params({{"name", "x"}}), {.key = "missing"}),
                 std::invalid_argument);
    expect_no_secret_in_log();
}

TEST_F(CredentialStore, UnregisteredKindsAndForeignRows) {
    const Json item{{"auth_type", "kerberos"}, {"content", {{"password", "p"}}}};
    EXPECT_THROW((void)store_new(params(item)), util::HttpError);
    // Without encryption the kind is not looked up, so an item of an unregistered kind can be
    // stored. The lookup, and with it the error, then comes when the item is loaded.
    const std::string item_key = store_new(params(item), false);
    try {
        (void)load({.key = item_key});
        ADD_FAILURE();
    } catch (const util::HttpError& error) {
        EXPECT_EQ(error.status_code(), 404);
        EXPECT_EQ(error.detail(), "Auth type 'kerberos' not found.");
    }

    // Rows that other writers may leave: an empty content is no content; a secret that is no
    // text and a row without a kind are refused.
    state_db()->exec(
        "INSERT INTO auth_data (auth_key, auth_type, content) VALUES "
        "('empty', 'basic', ''), ('number', 'basic', '{\"password\": 5}'), ('kindless', NULL, "
        "NULL)");
    // An empty string is not valid JSON, so it has to be treated as no content before any parsing.
    EXPECT_FALSE(load({.key = "empty"})->content.has_value());
    EXPECT_THROW((void)load({.key = "number"}), util::TypeError);
    EXPECT_THROW((void)load({.key = "kindless"}), util::ValidationError);
}

}  // namespace
}  // namespace vexa::catalogue::auth_base
