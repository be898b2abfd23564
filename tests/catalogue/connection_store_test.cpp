/*
 * Checks the connection tables as SQLite itself describes them, and the upgrade that start-up runs
 * on databases from before schema versions. The upgrade tests write an old database file, run the
 * start-up steps on it and read the rows back through the store and the credential items. All
 * reads go through the shared state database, so once start_on has run they see the file it was
 * given, not the database of the base fixture. The credential tables must exist before the
 * connection tables are initialised, because the upgrade moves logins into them.
 */
#include "catalogue/connection_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/auth_base.hpp"
#include "core/crypto.hpp"
#include "core/security.hpp"
#include "support/connection_env.hpp"
#include "util/json_writer.hpp"
#include "vexa_config.hpp"

namespace vexa::catalogue::connection_store {

using core::encrypt;
namespace security = core::security;

namespace {

using Json = nlohmann::ordered_json;

// Reads the definitions from SQLite's own catalogue, so the expected lists hold for the table that
// really exists, whatever statement created it.
class ConnectionTables : public test::ConnectionTest {
  protected:
    //! One "name type notnull pk" text per column, as SQLite reads the table's definition.
    static std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> out;
        for (const auto& row :
             state_db()->execute("SELECT * FROM pragma_table_info(:t)", {{"t", table}})) {
            out.push_back(row["name"].get<std::string>() + " " + row["type"].get<std::string>() +
                          (row["notnull"] == 1 ? " NOT NULL" : "") + (row["pk"] == 1 ? " PK" : ""));
        }
        return out;
    }
    //! The UNIQUE columns of a table.
    static std::vector<std::string> unique_columns(const std::string& table) {
        std::vector<std::string> out;
        // A UNIQUE constraint shows up as an automatic index, so its columns are found through the
        // indexes. An INTEGER primary key is the row id itself and has no index, which is why
        // connection_id is missing from the results. The column name "unique" is quoted because it
        // is a keyword.
        for (const auto& index : state_db()->execute(
                 "SELECT name FROM pragma_index_list(:t) WHERE \"unique\" = 1", {{"t", table}})) {
            for (const auto& column : state_db()->execute("SELECT name FROM pragma_index_info(:i)",
                                                          {{"i", index["name"]}})) {
                out.push_back(column["name"].get<std::string>());
            }
        }
        return out;
    }
};

// The order of the columns is part of the check. In a new table auth_id follows engine, whereas an
// upgraded table has it at the end.
TEST_F(ConnectionTables, TheThreeTablesHaveTheirDefinedColumns) {
    EXPECT_EQ(columns("connections"), (std::vector<std::string>{"connection_id INTEGER PK",
                                                                "name VARCHAR NOT NULL",
                                                                "connection_key VARCHAR NOT NULL",
                                                                "engine VARCHAR",
                                                                "auth_id INTEGER",
                                                                "dbms_host VARCHAR",
                                                                "dbms_port INTEGER",
                                                                "database VARCHAR",
                                                                "db_schema VARCHAR",
                                                                "user VARCHAR",
                                                                "password VARCHAR",
                                                                "cp VARCHAR",
                                                                "root_path VARCHAR",
                                                                "pattern VARCHAR",
                                                                "include_subdirectories BOOLEAN",
                                                                "consolidate_files BOOLEAN",
                                                                "load_to_memory BOOLEAN",
                                                                "cache BOOLEAN",
                                                                "ssl_mode VARCHAR",
                                                                "ssl_cert VARCHAR",
                                                                "ssl_key VARCHAR",
                                                                "ssl_root_cert VARCHAR",
                                                                "custom_options VARCHAR"}));
    EXPECT_EQ(unique_columns("connections"), std::vector<std::string>{"connection_key"});
    EXPECT_EQ(
        columns("connection_settings"),
        (std::vector<std::string>{"setting_id INTEGER PK", "setting_key VARCHAR NOT NULL",
                                  "name VARCHAR NOT NULL", "engine VARCHAR", "params VARCHAR"}));
    EXPECT_EQ(unique_columns("connection_settings"), std::vector<std::string>{"setting_key"});
    EXPECT_EQ(columns("connection_applied_settings"),
              (std::vector<std::string>{"connection_id INTEGER", "setting_id INTEGER",
                                        "table_name VARCHAR", "file_name VARCHAR"}));
    // The table itself accepts the same application twice; the refusal comes from settings_apply.
    EXPECT_TRUE(unique_columns("connection_applied_settings").empty());
}

TEST_F(ConnectionTables, CreatingAgainKeepsTheRowsAndTheRowIdIsSQLitesOwn) {
    const std::int64_t id = store_connection("k1", "csv", Json::object());
    // The tables exist already, so this second call must neither fail nor empty them.
    init_tables();
    EXPECT_EQ(get_id("k1"), id);
    EXPECT_EQ(get_id("k2"), std::nullopt);
    EXPECT_EQ(get_id(std::nullopt), std::nullopt);
    EXPECT_EQ(get_key(id), "k1");
    EXPECT_EQ(get_key(id + 1), std::nullopt);
    // A record can be looked up by key or by id; here the key is left null and the id decides.
    const auto row = get_raw_record(std::nullopt, id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["engine"], "csv");
    // Empty options are stored as the text of an empty object, not as null.
    EXPECT_EQ((*row)["custom_options"], "{}");
    EXPECT_EQ(get_raw_record("k1")->at("connection_id"), id);
    // A second connection with the key is refused by the table itself.
    EXPECT_THROW(store_connection("k1", "csv", Json::object()), sqlite::IntegrityError);
}

// ---- the upgrade of databases from before schema versions ----

// The connections table as such databases have it: everything but auth_id.
constexpr const char* k_v0_connections = R"(CREATE TABLE "connections" (
    "connection_id" INTEGER, "name" VARCHAR NOT NULL, "connection_key" VARCHAR NOT NULL UNIQUE,
    "engine" VARCHAR NULL, "dbms_host" VARCHAR NULL, "dbms_port" INTEGER NULL,
    "database" VARCHAR NULL, "db_schema" VARCHAR NULL, "user" VARCHAR NULL,
    "password" VARCHAR NULL, "cp" VARCHAR NULL, "root_path" VARCHAR NULL, "pattern" VARCHAR NULL,
    "include_subdirectories" BOOLEAN NULL, "consolidate_files" BOOLEAN NULL,
    "load_to_memory" BOOLEAN NULL, "cache" BOOLEAN NULL, "ssl_mode" VARCHAR NULL,
    "ssl_cert" VARCHAR NULL, "ssl_key" VARCHAR NULL, "ssl_root_cert" VARCHAR NULL,
    "custom_options" VARCHAR NULL, PRIMARY KEY ("connection_id")))";

// Builds databases in the old layout and starts on them. It inherits the column readers to inspect
// the tables after the upgrade.
class ConnectionUpgrade : public ConnectionTables {
  protected:
    //! A database of `version` holding the old connections table with `rows` (each completed
    //! with a name, a key and an engine).
    std::filesystem::path old_database(const std::vector<Json>& rows, int version = 0) const {
        // The version is part of the file name, so databases of different versions do not collide
        // in the work directory.
        const auto path = work() / ("old" + std::to_string(version) + ".db");
        auto conn = sqlite::SqliteConnection::open(path);
        conn.run(k_v0_connections);
        int n = 0;
        // The row is copied, so the caller's cases stay as written and can be compared with the
        // stored rows later. Keys follow the position: the first row becomes key1, the second
        // key2. A name is filled in where missing, but key and engine are set in any case.
        for (Json row : rows) {
            ++n;
            if (!row.contains("name")) row["name"] = "row" + std::to_string(n);
            row["connection_key"] = "key" + std::to_string(n);
            row["engine"] = "postgres";
            (void)StateDB::bulk_add_record(conn, "connections", row);
        }
        conn.run("PRAGMA user_version = " + std::to_string(version));
        conn.commit();
        return path;
    }
    //! What start-up does with the database at `path` up to the connection tables.
    static void start_on(const std::filesystem::path& path) {
        // This order is needed: the state database is opened first, then the credential tables are
        // made, and last the connection tables, whose initialisation upgrades old rows and writes
        // their logins as credential items.
        init_state_db(path);
        auth_base::init_tables();
        init_tables();
    }
    // Encrypts with the configured key, as the login columns of a stored row hold their values.
    // The tests keep the result in a variable, since the same text is compared after the upgrade.
    static std::string secret(const std::string& text) {
        return *encrypt(text, security::encryption_key());
    }
};

TEST_F(ConnectionUpgrade, LegacyColumnsBecomeOptionsAndLoginsCredentialItems) {
    const std::string user = secret("alice");
    const std::string password = secret("pw");
    const std::string lone_user = secret("bob");
    struct Case {
        Json row;
        Json options;  // custom_options after the upgrade
    } cases[] = {
        {{{"name", "example"},
          {"dbms_host", "h"},
          {"dbms_port", 5432},
          {"pattern", "*.csv"},
          {"cache", 1},
          {"load_to_memory", 0},
          {"custom_options", nullptr},
          {"user", user},
          {"password", password}},
         R"({"host": "h", "port": 5432, "path_pattern": "*.csv", "cache": true})"},
        // A legacy value replaces an option in its place; flags are true only for 1; cp is
        // not carried over; the schema column becomes the schema option of the engines.
        {{{"custom_options", R"({"host": "old", "x": 1})"},
          {"dbms_host", "new"},
          {"db_schema", "sales"},
          {"cp", "1251"},
          {"include_subdirectories", 2},
          {"consolidate_files", 1},
          {"ssl_root_cert", "/ca.pem"},
          {"ssl_key", "/key.pem"}},
         R"({"host": "new", "x": 1, "db_schema": "sales", "include_subdirectories": false, )"
         R"("consolidate_files": true, "ssl_key": "/key.pem", "ssl_ca_cert": "/ca.pem"})"},
        // Zero, the empty text and null set nothing.
        {{{"custom_options", ""}, {"dbms_port", 0}, {"database", ""}, {"root_path", "/данные"}},
         R"({"root_path": "/\u0434\u0430\u043d\u043d\u044b\u0435"})"},
        {{{"custom_options", "null"}, {"ssl_mode", "require"}}, R"({"ssl_mode": "require"})"},
        {{{"custom_options", "{}"}}, "{}"},
        {{{"custom_options", R"({"a":1})"}}, R"({"a": 1})"},
        {{{"name", "lone"}, {"custom_options", "{}"}, {"user", lone_user}}, "{}"},
    };
    std::vector<Json> rows;
    for (const Case& c : cases) rows.push_back(c.row);
    start_on(old_database(rows));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Cases count from 0 and keys from 1, so case 0 is found under key1.
        const Json row = *get_raw_record("key" + std::to_string(i + 1));
        EXPECT_EQ(row["custom_options"], cases[i].options) << i;
        // The legacy columns keep their values.
        for (const auto& [column, value] : cases[i].row.items()) {
            // The options are the one column the upgrade rewrites. The login columns are compared
            // too: their values are copied to the credential item, not removed from the row.
            if (column != "custom_options") {
                EXPECT_EQ(row[column], value) << column;
            }
        }
    }

    // The login of a row moves to a "basic" item, stored exactly as the row held it.
    const Json example = *get_raw_record("key1");
    ASSERT_TRUE(example["auth_id"].is_number_integer());
    const auto item_row =
        auth_base::get_raw_record({.item_id = example["auth_id"].get<std::int64_t>()});
    ASSERT_TRUE(item_row);
    EXPECT_EQ((*item_row)["auth_type"], "basic");
    // The encrypted texts are carried over as they are, without being decrypted and encrypted
    // again, so the content equals the very values the row was given.
    EXPECT_EQ((*item_row)["content"],
              util::dumps_python({{"user_name", user}, {"password", password}}));
    // Loading the item decrypts both values, which shows that the moved texts are still readable
    // with the configured key.
    const auto item = auth_base::load({.item_id = example["auth_id"].get<std::int64_t>()});
    EXPECT_EQ(item->content, util::JsonObject({{"user_name", "alice"}, {"password", "pw"}}));
    // The seventh case has a user but no password. It still gets an item, with a null password.
    const auto lone =
        auth_base::load({.item_id = get_raw_record("key7")->at("auth_id").get<std::int64_t>()});
    EXPECT_EQ(lone->content, util::JsonObject({{"user_name", "bob"}, {"password", nullptr}}));
    // Rows without a login get no item, and their auth_id stays null.
    for (const char* key : {"key2", "key3", "key4", "key5", "key6"}) {
        EXPECT_TRUE(get_raw_record(key)->at("auth_id").is_null()) << key;
    }
    // Two of the seven rows had a login: key1 and key7.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM auth_data"), 2);

    const std::string text = log();
    EXPECT_THAT(text, ::testing::HasSubstr("try updating connections from 0"));
    EXPECT_THAT(text, ::testing::HasSubstr("updating example"));
    EXPECT_THAT(text, ::testing::HasSubstr("update auth for connection example"));
    EXPECT_THAT(text, ::testing::HasSubstr("update auth for connection lone"));
    // The log names the connection, never the user name behind the login.
    EXPECT_EQ(text.find("alice"), std::string::npos);
}

TEST_F(ConnectionUpgrade, TheAddedColumnEndsTheTableAndTheOtherTablesAreMade) {
    // The upgrade also has to work on a table without rows.
    start_on(old_database({}));
    const auto names = columns("connections");
    // The old table has 22 columns and the upgrade adds auth_id. SQLite appends an added column at
    // the end, so code must address the columns by name: their positions differ between new and
    // upgraded databases.
    ASSERT_EQ(names.size(), 23u);
    EXPECT_EQ(names.back(), "auth_id INTEGER");
    EXPECT_EQ(names[3], "engine VARCHAR");
    EXPECT_EQ(columns("connection_settings").size(), 5u);
    EXPECT_EQ(columns("connection_applied_settings").size(), 4u);
}

TEST_F(ConnectionUpgrade, NewerDatabasesAreLeftAsTheyAre) {
    // Version 1 is past this upgrade.
    start_on(old_database({{{"dbms_host", "h"}, {"user", "u"}}}, 1));
    // The host stays in its legacy column and is not turned into an option.
    EXPECT_TRUE(get_raw_record("key1")->at("custom_options").is_null());
    // Creating the tables leaves an existing one alone, so without the upgrade the column is not
    // added.
    EXPECT_FALSE(get_raw_record("key1")->contains("auth_id"));
    // The credential table exists, since start_on creates it, but no login was moved into it.
    EXPECT_EQ(state_db()->get_single_value("SELECT count(*) FROM auth_data"), 0);

    // A new database starts at the current version: nothing to upgrade.
    (void)new_log_lines();
    // No file of this name exists yet, so the start creates it. The log was drained just before,
    // so the lines checked below come from this start alone.
    start_on(work() / "new.db");
    EXPECT_EQ(state_db()->user_version(), app_database_version);
    for (const std::string& line : new_log_lines()) {
        EXPECT_EQ(line.find("try updating connections"), std::string::npos) << line;
    }
}

TEST_F(ConnectionUpgrade, StoredOptionsThatAreNoObjectEndTheStart) {
    // The text is valid JSON but an array. Null, the empty text and "null" count as no options,
    // whereas this value raises an error that leaves init_tables and stops the start.
    EXPECT_THROW(start_on(old_database({{{"custom_options", "[1]"}}})), util::ValueError);
}

}  // namespace
}  // namespace vexa::catalogue::connection_store
