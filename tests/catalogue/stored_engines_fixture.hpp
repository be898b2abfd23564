#pragma once
// Engines and fixtures of the stored-connection tests: a server-like engine, a file engine, and
// an engine over SQLite files that logs in the way a database server does, refusing a
// credential its file does not list. All three are entered in the process-wide engine
// registry, since the stored connections find engines there.

#include <filesystem>
#include <string>

#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "models/common.hpp"
#include "state_database.hpp"
#include "support/connection_env.hpp"
#include "support/sqlite_engine.hpp"

namespace vexa::test {

//! "testserver": host, port (int, default 5432), database, db_schema (default "public") and a
//! bool option `flag`; it takes "basic" credentials.
inline core::EngineClass test_server_engine() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionTestServer";
    engine.name = "testserver";
    engine.valid_auth = {"basic"};
    engine.options = [] {
        std::vector<models::UserOption> options = models::net_options();
        models::change_option(options, "port", &models::UserOption::default_value,
                              models::OptionDefault(std::int64_t{5432}));
        options.push_back(models::database_option());
        options.push_back(models::db_schema_option());
        models::change_option(options, "db_schema", &models::UserOption::default_value,
                              models::OptionDefault(std::string("public")));
        models::UserOption flag;
        flag.name = "flag";
        flag.display_name = "flag";
        flag.value_type = models::OptionValueType::bool_;
        options.push_back(flag);
        return options;
    };
    return engine;
}

//! "csvtest", kind local, opening the extensions "csv" and "tsv": the file options and the
//! cache options.
inline core::EngineClass test_file_engine() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionCsvTest";
    engine.name = "csvtest";
    engine.kind = models::ConnectionKind::local;
    engine.extensions = {"csv", "tsv"};
    engine.options = [] {
        std::vector<models::UserOption> options = models::file_options();
        for (models::UserOption& option : models::cache_options()) options.push_back(option);
        return options;
    };
    return engine;
}

//! The SQLite test engine behind a login: open() refuses ("login refused") unless the
//! credential item is of the kind "basic" and its decrypted user name and password are a row
//! of the file's table `logins`.
class LoginTestEngine : public SqliteTestEngine {
  public:
    using SqliteTestEngine::SqliteTestEngine;

    void open() override {
        const auto& item = auth();
        if (!item || item->auth_type != "basic" || !item->content) {
            throw SqliteError("login refused: no credential");
        }
        const auto& options = custom_options();
        auto login = sqlite::SqliteConnection::open(options.at("database").get<std::string>());
        const auto found =
            login.run("SELECT 1 FROM logins WHERE user = :user AND password = :password",
                      {{"user", item->content->at("user_name")},
                       {"password", item->content->at("password")}});
        if (found.rows.empty()) throw SqliteError("login refused");
        SqliteTestEngine::open();
    }
};

//! "logintest": the SQLite test engine's class with LoginTestEngine objects.
inline core::EngineClass login_test_engine() {
    core::EngineClass engine = sqlite_test_engine_class().derive("EngineConnectionLoginTest");
    engine.name = "logintest";
    engine.valid_auth = {"basic"};
    engine.factory = core::engine_factory<LoginTestEngine>();
    return engine;
}

//! A SQLite file at `path` whose table `logins` lists the one login `user` / `password`.
inline void make_login_database(const std::filesystem::path& path, const std::string& user,
                                const std::string& password) {
    auto conn = sqlite::SqliteConnection::open(path);
    conn.run("CREATE TABLE logins (user TEXT, password TEXT)");
    conn.run("INSERT INTO logins VALUES (:user, :password)",
             {{"user", user}, {"password", password}});
    conn.commit();
}

//! Enters the three engines in the process-wide registry (again: each replaces itself).
inline void register_test_engines() {
    auto& registry = core::engine_registry();
    registry.register_engine(test_server_engine());
    registry.register_engine(test_file_engine());
    registry.register_engine(login_test_engine());
}

}  // namespace vexa::test
