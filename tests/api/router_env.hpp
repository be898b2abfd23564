#pragma once
// The /connection and /auth routers in an application of their own (the service's layers, no
// server), over a test installation of the connection framework with the SQLite preview engine
// registered, and a few SQLite files to point connections at.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/auth.hpp"
#include "api/connection.hpp"
#include "api_caller.hpp"
#include "catalogue/md_query.hpp"
#include "core/engine_registry.hpp"
#include "core/security.hpp"
#include "preview_engine.hpp"
#include "state_database.hpp"
#include "support/connection_env.hpp"
#include "util/json_writer.hpp"

namespace vexa::test {

//! A key under which the installation's default export key is made (few rounds).
inline std::string test_default_export_key() {
    static const std::string key =
        core::get_key("default export", core::security::default_salt, k_test_key_iterations);
    return key;
}

class RouterTest : public ConnectionTest, public ApiCaller {
  protected:
    void SetUp() override {
        ConnectionTest::SetUp();
        // Deleting a connection detaches the saved MDX queries run through it.
        catalogue::md_query::init_tables();
        core::engine_registry().register_engine(preview_sqlite_engine_class());
        make_api({api::connection::router(), api::auth::router()});
    }

    //! The installation gets a default export key (the test key material has none).
    static void with_default_export_key() {
        core::security::KeyMaterial keys = test_key_material();
        keys.default_export_key = test_default_export_key();
        core::security::set_key_material(std::move(keys));
    }

    //! A SQLite file `name` in the test's folder with the table t(id, name) holding two rows and
    //! the view v over it.
    std::string make_database(const std::string& name = "data.db") const {
        const std::string path = (temp_ / name).string();
        auto conn = sqlite::SqliteConnection::open(path);
        conn.run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
        conn.run("INSERT INTO t VALUES (1, 'один'), (2, NULL)");
        conn.run("CREATE VIEW v AS SELECT name FROM t");
        conn.commit();
        return path;
    }

    //! Stores a connection to `database` through /connection/add and answers its key.
    std::string add_connection(const std::string& database, const std::string& name = "db",
                               const Json& auth_key = nullptr) {
        const Answer added =
            post("/connection/add", {{"name", name},
                                     {"engine", "sqlite_preview"},
                                     {"auth_key", auth_key},
                                     {"custom_options", {{"database", database}}}});
        EXPECT_EQ(added.status, 200) << added.body.dump();
        return added.body.value("connection_key", "");
    }

    //! Stores a basic credential item through /auth/new and answers its key.
    std::string add_basic_item(const Json& name = "login") {
        const Answer added =
            post("/auth/new", {{"name", name},
                               {"auth_type", "basic"},
                               {"content", {{"user_name", "alice"}, {"password", "s3cret-pw"}}}});
        EXPECT_EQ(added.status, 200) << added.body.dump();
        return added.body.value("auth_key", "");
    }
};

}  // namespace vexa::test
