#include "core/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/auth_base.hpp"
#include "core/connection_store.hpp"
#include "core/crypto.hpp"
#include "support/connection_env.hpp"
#include "support/sqlite_engine.hpp"
#include "util/record.hpp"

namespace vexa::core {
namespace {

using Json = nlohmann::ordered_json;
using models::OptionValueType;
using models::UserOption;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

UserOption option(std::string name, OptionValueType type,
                  std::optional<models::OptionDefault> default_value = std::nullopt) {
    UserOption o;
    o.name = std::move(name);
    o.display_name = o.name;
    o.value_type = type;
    o.default_value = std::move(default_value);
    return o;
}

// A server-like engine: host, port, database and schema, plus options of each checked type.
EngineClass server_engine() {
    EngineClass engine;
    engine.class_name = "EngineConnectionTestServer";
    engine.name = "postgres";
    engine.options = [] {
        std::vector<UserOption> options = models::net_options();
        options.push_back(models::database_option());
        options.push_back(models::db_schema_option());
        options.push_back(option("flag", OptionValueType::bool_));
        options.push_back(option("cache", OptionValueType::bool_, false));
        options.push_back(option("retries", OptionValueType::int_, std::int64_t{3}));
        options.push_back(option("label", OptionValueType::str_, std::string("12")));
        return options;
    };
    return engine;
}

// A file-like engine: root path, pattern (default "*.*") and the subfolder flag.
EngineClass file_engine() {
    EngineClass engine;
    engine.class_name = "EngineConnectionTestFiles";
    engine.name = "csv";
    engine.kind = models::ConnectionKind::local;
    engine.extensions = {"csv", "tsv"};
    engine.options = [] { return models::file_options(); };
    return engine;
}

class Connections : public test::ConnectionTest {};

// ---- the connection key ----

struct KeyCase {
    std::string engine;
    Json options;
    std::string key_text;  // what is hashed
};

TEST_F(Connections, TheKeyHashesTheEngineNameAndTheKeyOptionsWithoutSeparators) {
    const std::vector<KeyCase> cases = {
        {"postgres",
         {{"host", "db1"}, {"port", 5432}, {"database", "sales"}},
         "postgresdb15432sales"},
        // The order is that of key_options, not of the map; other options add nothing.
        {"postgres",
         {{"database", "sales"}, {"flag", true}, {"port", 5432}, {"host", "db1"}},
         "postgresdb15432sales"},
        {"postgres", {{"host", "db1"}, {"port", 5432}}, "postgresdb15432"},
        {"postgres", {{"host", "db15"}, {"port", 432}}, "postgresdb15432"},
        {"Postgres", {{"host", "db1"}, {"port", 5432}}, "Postgresdb15432"},
        {"postgres", {{"host", "db1"}, {"port", nullptr}}, "postgresdb1None"},
        {"postgres", {{"host", "db1"}}, "postgresdb1"},
        {"postgres", {{"host", "сервер"}, {"port", -1}}, "postgresсервер-1"},
        // The text of a port given as text is the integer the check made of it.
        {"postgres", {{"host", "db1"}, {"port", " 5432 "}}, "postgresdb15432"},
    };
    for (const KeyCase& c : cases) {
        auto conn = test::build(server_engine(), test::connection_params(c.engine, c.options));
        EXPECT_EQ(conn->key(), sha256_hex(c.key_text)) << c.key_text;
    }
    // Pinned digests of the two texts above, independent of our own SHA-256.
    EXPECT_EQ(sha256_hex("postgresdb15432sales"),
              "ab7cdc881dc13986cc7aba0a09a0ec05b5523a00ae4cac5bcc3a99b49d9ff765");
    EXPECT_EQ(sha256_hex("postgresdb1None"),
              "cdb1733cdf06e13f15544aff18ad5c31a09b2ac4eee15b3c4df742140abfd3c6");

    // The pattern's default takes part in the key of a file connection.
    auto csv = test::build(file_engine(),
                           test::connection_params("csv", {{"root_path", "C:\\data\\a.csv"}}));
    EXPECT_EQ(csv->key(), "f0e2b406b9bf65c52d98d975ab44f03b4154b3f64197f5ee8f8b2e9cc8664c09");
}

TEST_F(Connections, AGivenKeyIsKeptAndAnEmptyOneIsComputed) {
    auto params = test::connection_params("postgres", {{"host", "db1"}});
    params.connection_key = "stored-key";
    EXPECT_EQ(test::build(server_engine(), params)->key(), "stored-key");
    params.connection_key = "";
    EXPECT_EQ(test::build(server_engine(), params)->key(), sha256_hex("postgresdb1"));

    models::ConnectionItem item;
    item.connection_id = 4;
    item.connection_key = "row-key";
    item.engine = "postgres";
    EXPECT_EQ(test::build(server_engine(), item)->key(), "row-key");
}

TEST_F(Connections, OnlyAComputedKeyNamesFilesAsItStands) {
    const std::string digest = sha256_hex("postgresdb1");
    EXPECT_EQ(key_file_stem(digest), digest);
    for (const std::string key :
         {"../../x", "stored-key", "",
          "AB7CDC881DC13986CC7ABA0A09A0EC05B5523A00AE4CAC5BCC3A99B49D9FF765"}) {
        EXPECT_EQ(key_file_stem(key), sha256_hex(key)) << key;
    }
}

TEST_F(Connections, ParamsWithoutAnEngineNameCannotBeBuilt) {
    models::ConnectionParams params;
    EXPECT_THROW((void)test::build(server_engine(), params), util::TypeError);
}

// ---- the option check ----

struct OptionCase {
    std::string name;
    Json given;     // the option map given
    Json expected;  // the map after the check
    std::vector<std::string> log;
};

TEST_F(Connections, TheOptionCheckDropsUnknownOptionsAddsDefaultsAndConvertsTypes) {
    // The defaults of server_engine() that every map gains: cache, retries, label.
    const Json defaults = {{"cache", false}, {"retries", 3}, {"label", "12"}};
    auto with_defaults = [&](Json map) {
        for (const auto& [k, v] : defaults.items()) {
            if (!map.contains(k)) map[k] = v;
        }
        return map;
    };
    const std::vector<OptionCase> cases = {
        {"none given: exactly the defaults", nullptr, defaults, {}},
        {"port text",
         {{"port", "5432"}},
         with_defaults({{"port", 5432}}),
         {"INFO Invalid option type (str) port expected int"}},
        {"port text with blanks",
         {{"port", " 12 "}},
         with_defaults({{"port", 12}}),
         {"INFO Invalid option type (str) port expected int"}},
        {"port text that is no integer",
         {{"port", "12a"}},
         defaults,
         {"INFO Invalid option type (str) port expected int",
          "ERROR Could not convert string to integer."}},
        // An option with a default that is dropped stays absent.
        {"retries text that is no integer",
         {{"retries", "x"}},
         {{"cache", false}, {"label", "12"}},
         {"INFO Invalid option type (str) retries expected int",
          "ERROR Could not convert string to integer."}},
        {"bool text TRUE",
         {{"flag", "TRUE"}},
         with_defaults({{"flag", true}}),
         {"DEBUG TRUE", "INFO Invalid option type (str) flag, expected bool"}},
        {"bool text yes",
         {{"flag", "yes"}},
         with_defaults({{"flag", false}}),
         {"DEBUG yes", "INFO Invalid option type (str) flag, expected bool"}},
        {"bool text 1",
         {{"flag", "1"}},
         with_defaults({{"flag", false}}),
         {"DEBUG 1", "INFO Invalid option type (str) flag, expected bool"}},
        {"bool integer 2",
         {{"flag", 2}},
         with_defaults({{"flag", true}}),
         {"DEBUG 2", "INFO Invalid option type (int) flag, expected bool"}},
        {"bool integer 0",
         {{"cache", 0}},
         with_defaults({{"cache", false}}),
         {"DEBUG 0", "INFO Invalid option type (int) cache, expected bool"}},
        {"bool real stays", {{"flag", 1.0}}, with_defaults({{"flag", 1.0}}), {}},
        {"bool null stays", {{"cache", nullptr}}, with_defaults({{"cache", nullptr}}), {}},
        {"bool true stays", {{"flag", true}}, with_defaults({{"flag", true}}), {}},
        {"unknown option",
         {{"nosuch", 1}, {"host", "h"}},
         with_defaults({{"host", "h"}}),
         {"DEBUG Unknown option nosuch"}},
        // A str option's text is never converted, and neither is a default.
        {"str option", {{"host", "5432"}}, with_defaults({{"host", "5432"}}), {}},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        (void)new_log_lines();
        auto conn = test::build(server_engine(), test::connection_params("postgres", c.given));
        EXPECT_EQ(util::to_json(conn->custom_options()), c.expected);
        EXPECT_EQ(util::to_json(conn->original_settings()), c.expected);
        std::vector<std::string> lines;
        for (const std::string& line : new_log_lines()) {
            // Only what the check writes: the lookup of the stored key is the state database's.
            if (line.rfind("DEBUG call", 0) != 0 && line.rfind("DEBUG exit", 0) != 0 &&
                line.find("SELECT") == std::string::npos &&
                line.find("connection_key") == std::string::npos) {
                lines.push_back(line);
            }
        }
        EXPECT_EQ(lines, c.log);
    }
}

TEST_F(Connections, TheCheckedMapReplacesTheCallersMissingMapAndIsMarkedGiven) {
    models::ConnectionParams given;
    given.engine = "postgres";
    auto conn = test::build(server_engine(), given);
    const auto& params = std::get<models::ConnectionParams>(conn->params());
    EXPECT_TRUE(util::is_set(params, &models::ConnectionParams::custom_options));
    EXPECT_EQ(util::to_json(*params.custom_options),
              Json({{"cache", false}, {"retries", 3}, {"label", "12"}}));
}

// ---- the stored row and the credential item ----

TEST_F(Connections, TheStoredRowIsFoundByKeyAndAStoredItemKeepsItsOwnId) {
    const std::int64_t id = store_connection(sha256_hex("postgresdb1"), "postgres", Json::object());
    EXPECT_EQ(test::build(server_engine(), test::connection_params("postgres", {{"host", "db1"}}))
                  ->connection_id(),
              id);
    EXPECT_EQ(test::build(server_engine(), test::connection_params("postgres", {{"host", "db2"}}))
                  ->connection_id(),
              std::nullopt);

    models::ConnectionItem item;
    item.connection_id = 77;
    item.connection_key = "k";
    item.engine = "postgres";
    EXPECT_EQ(test::build(server_engine(), item)->connection_id(), 77);
}

TEST_F(Connections, TheCredentialItemIsFoundByKeyByIdOrIsTheNoneItem) {
    models::AuthDataParams basic;
    basic.auth_type = "basic";
    basic.content = util::JsonObject{{"user_name", "u"}, {"password", "secret"}};
    util::mark_set(basic, &models::AuthDataParams::auth_type);
    util::mark_set(basic, &models::AuthDataParams::content);
    const std::string key = auth_base::store_new(basic);
    const std::int64_t id = *auth_base::get_id(key);

    struct Case {
        std::string name;
        std::shared_ptr<Connection> conn;
        std::optional<std::string> auth_key;  // of the item found; none: no item
    };
    auto params = test::connection_params("postgres");
    auto with_key = params;
    with_key.auth_key = key;
    auto unknown_key = params;
    unknown_key.auth_key = "no such item";
    models::ConnectionItem row;
    row.connection_id = 1;
    row.connection_key = "k";
    row.engine = "postgres";
    auto row_with_id = row;
    row_with_id.auth_id = id;
    auto row_with_unknown_id = row;
    row_with_unknown_id.auth_id = id + 100;
    models::AuthDataItem given;
    given.auth_key = "given";
    given.auth_type = "basic";

    const std::vector<Case> cases = {
        {"params without a key", test::build(server_engine(), params), "none"},
        {"params with a key", test::build(server_engine(), with_key), key},
        {"params with an unknown key", test::build(server_engine(), unknown_key), std::nullopt},
        {"row without an id", test::build(server_engine(), row), "none"},
        {"row with an id", test::build(server_engine(), row_with_id), key},
        {"row with an unknown id", test::build(server_engine(), row_with_unknown_id), std::nullopt},
        {"a given item wins", test::build(server_engine(), with_key, given), "given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AuthItem& auth = c.conn->auth();
        EXPECT_EQ(auth ? std::optional<std::string>(auth->auth_key) : std::nullopt, c.auth_key);
    }
    // The store hands out the item's secrets decrypted.
    EXPECT_EQ(cases[1].conn->auth()->content->at("password"), "secret");
}

// ---- stored settings ----

struct SettingsCase {
    std::string name;
    std::optional<std::string> table;
    std::optional<std::string> file;
    Json expected;
};

TEST_F(Connections, StoredSettingsMergeWholeFileTableAndTableOfFileInThatOrder) {
    const std::int64_t id = store_connection("stored", "postgres", Json::object());
    apply_setting(id, {{"host", "whole"}, {"port", 1}});
    apply_setting(id, {{"host", "file"}, {"database", "f"}}, std::nullopt, "a.csv");
    apply_setting(id, {{"host", "table"}, {"db_schema", "t"}}, "sheet", std::nullopt);
    apply_setting(id, {{"host", "both"}}, "sheet", "a.csv");
    apply_setting(id, {{"host", "other file"}, {"flag", "true"}}, std::nullopt, "b.csv");
    // An option the engine does not know adds nothing after the final check.
    apply_setting(id, {{"nosuch", 1}});

    auto params = test::connection_params("postgres", {{"host", "own"}});
    params.connection_key = "stored";
    auto conn = test::build(server_engine(), params);
    const Json own = util::to_json(conn->original_settings());
    const Json base = {
        {"host", "whole"}, {"cache", false}, {"retries", 3}, {"label", "12"}, {"port", 1}};

    auto merged = [&](Json changes) {
        Json out = base;
        for (const auto& [k, v] : changes.items()) out[k] = v;
        return out;
    };
    const std::vector<SettingsCase> cases = {
        {"whole connection", std::nullopt, std::nullopt, base},
        {"empty names count as none", "", "", base},
        {"file", std::nullopt, "a.csv", merged({{"host", "file"}, {"database", "f"}})},
        {"table", "sheet", std::nullopt, merged({{"host", "table"}, {"db_schema", "t"}})},
        {"table of file", "sheet", "a.csv",
         merged({{"host", "both"}, {"database", "f"}, {"db_schema", "t"}})},
        // The second file's result holds nothing of the first file's settings.
        {"other file", std::nullopt, "b.csv", merged({{"host", "other file"}, {"flag", true}})},
        {"unknown table", "nosuch", std::nullopt, base},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        conn->load_settings(c.table, c.file);
        EXPECT_EQ(util::to_json(conn->custom_options()), c.expected);
        EXPECT_EQ(util::to_json(conn->original_settings()), own);
    }
}

TEST_F(Connections, AConnectionThatIsNotStoredOnlyGetsItsOwnOptionsBack) {
    auto conn = test::build(server_engine(), test::connection_params("postgres", {{"host", "h"}}));
    conn->custom_options().insert_or_assign("port", "not checked");
    conn->load_settings("sheet", "a.csv");
    EXPECT_EQ(util::to_json(conn->custom_options()), util::to_json(conn->original_settings()));
}

TEST_F(Connections, SettingsThatAreNoJsonObjectFailTheMerge) {
    const std::int64_t id = store_connection("stored", "postgres", Json::object());
    const std::int64_t setting = state_db()->add_record(
        "connection_settings", {{"setting_key", "s"}, {"name", "s"}, {"params", "[1, 2]"}},
        "setting_id");
    state_db()->add_record("connection_applied_settings",
                           {{"connection_id", id}, {"setting_id", setting}});
    auto params = test::connection_params("postgres");
    params.connection_key = "stored";
    auto conn = test::build(server_engine(), params);
    EXPECT_THROW(conn->load_settings(std::nullopt, std::nullopt), util::ValueError);
}

// ---- the registry ----

TEST_F(Connections, TheRegistryKeepsNamedClassesTheLastOfANameWinning) {
    EngineRegistry registry;
    EngineClass unnamed;
    unnamed.class_name = "EngineConnectionDuckDBFile";
    unnamed.extensions = {"db"};
    registry.register_engine(unnamed);

    EngineClass csv = file_engine();
    registry.register_engine(csv);
    EngineClass excel = file_engine().derive("EngineConnectionTestExcel");
    excel.name = "excel";
    excel.extensions = {"xlsx"};
    registry.register_engine(excel);

    // A subclass without a name of its own takes its parent's place under the parent's name
    // and extensions.
    EngineClass csv2 = csv.derive("EngineConnectionTestCsv2");
    csv2.display_name = "CSV 2";
    registry.register_engine(csv2);

    EngineClass server = server_engine();
    server.kind = models::ConnectionKind::sql;
    registry.register_engine(server);

    std::vector<std::string> names;
    for (const auto& [name, engine] : registry.engines()) {
        names.push_back(name + "=" + engine->class_name);
    }
    EXPECT_THAT(names,
                ElementsAre("csv=EngineConnectionTestCsv2", "excel=EngineConnectionTestExcel",
                            "postgres=EngineConnectionTestServer"));
    EXPECT_EQ(registry.engine_kind().at("csv"), models::ConnectionKind::local);
    EXPECT_EQ(registry.engine_kind().at("postgres"), models::ConnectionKind::sql);
    EXPECT_EQ(registry.engine_extensions().at("tsv")->display_name, "CSV 2");
    EXPECT_EQ(registry.engine_extensions().at("xlsx")->name, "excel");
    EXPECT_FALSE(registry.engine_extensions().contains("db"));

    const std::string text = log();
    EXPECT_THAT(text, HasSubstr("DEBUG - Registering EngineConnectionDuckDBFile\n"));
    EXPECT_THAT(text, HasSubstr("DEBUG - Registering EngineConnectionTestCsv2\n"));
    EXPECT_THAT(text, HasSubstr("DEBUG -   csv\n"));
}

TEST_F(Connections, ADerivedClassExtendsItsParentsKeyOptions) {
    EngineClass base = server_engine();
    EngineClass derived = base.derive("EngineConnectionTestSsl");
    derived.key_options.push_back("ssl_mode");
    derived.options = [base] {
        auto options = base.custom_option_description();
        options.push_back(option("ssl_mode", OptionValueType::str_));
        return options;
    };
    EXPECT_EQ(base.key_options, base_key_options());
    auto conn = test::build(
        derived, test::connection_params("postgres", {{"host", "h"}, {"ssl_mode", "require"}}));
    EXPECT_EQ(conn->key(), sha256_hex("postgreshrequire"));
}

// ---- small operations ----

TEST_F(Connections, NameWithSchemaQuotesBothParts) {
    auto plain = test::build(server_engine(), test::connection_params("postgres"));
    EXPECT_EQ(plain->name_with_schema("t\"1"), "\"t\"\"1\"");
    auto with_schema =
        test::build(server_engine(), test::connection_params("postgres", {{"db_schema", "s"}}));
    EXPECT_EQ(with_schema->name_with_schema("t"), "\"s\".\"t\"");
}

class ConnectionsOnSqlite : public test::ConnectionTest {
  protected:
    std::shared_ptr<test::SqliteTestEngine> engine(const std::string& file) {
        auto conn = test::build(test::sqlite_test_engine_class(),
                                test::connection_params("sqlite_test", {{"database", file}}));
        return std::static_pointer_cast<test::SqliteTestEngine>(conn);
    }
    std::string db_file() const { return (work() / "data.db").string(); }
    void run(const std::string& sql) {
        sqlite::SqliteConnection conn = sqlite::SqliteConnection::open(db_file());
        conn.run(sql);
        conn.commit();
    }
};

TEST_F(ConnectionsOnSqlite, TheCheckAnswersOkOrTheRunsErrorAndClosesTheEngine) {
    run("CREATE TABLE t (v)");
    auto good = engine(db_file());
    EXPECT_EQ(good->check(), Json({{"status", "ok"}}));
    EXPECT_EQ(good->closes, 1u);

    const std::string missing = (work() / "no such folder" / "x.db").string();
    auto bad = engine(missing);
    EXPECT_EQ(bad->check(),
              Json({{"status", "error"},
                    {"message",
                     "Unexpected exception in code: Connect to database error: unable to open "
                     "database file: " +
                         missing + " does not exist"}}));
}

TEST_F(ConnectionsOnSqlite, PickListsKeepEachValueOnceInItsFirstPlace) {
    run("CREATE TABLE t (v)");
    run("INSERT INTO t VALUES ('a'), ('b'), ('a'), (5)");
    auto conn = engine(db_file());
    models::UserOptionUpdate update;
    fill_option_from_query(*conn, update, "SELECT v FROM t");
    EXPECT_EQ(util::to_json(update.options), Json({{"a", "a"}, {"b", "b"}, {"5", 5}}));
    EXPECT_EQ(conn->opens, 1u);
    EXPECT_EQ(conn->closes, 1u);

    fill_option_from_query(*conn, update, "SELECT v FROM t WHERE v = 'none'");
    EXPECT_EQ(util::to_json(update.options), Json::object());

    update.options.reset();
    EXPECT_ANY_THROW(fill_option_from_query(*conn, update, "SELECT v FROM nosuch"));
    EXPECT_FALSE(update.options.has_value());
}

}  // namespace
}  // namespace vexa::core
