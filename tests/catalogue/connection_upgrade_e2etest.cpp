// The built program started on the state database of an installation from before schema
// versions: its connection rows are upgraded while the service starts.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/crypto.hpp"
#include "core/security.hpp"
#include "state_database.hpp"
#include "support/service_process.hpp"
#include "util/json_writer.hpp"

namespace vexa::test {
namespace {

using Json = nlohmann::ordered_json;

// The value is used three times: it is written to the key file, it derives the test's own key, and
// it is searched for in the output at the end.
constexpr const char* k_installation_password = "fixture installation password";

// The data folder is seeded before the process starts, and the database is read only after it has
// stopped, so the checks see what the service left on disk.
TEST(ConnectionUpgradeAtStart, OldRowsGetTheirCredentialItemAndOptionMap) {
    ServiceProcess service;
    std::filesystem::create_directories(service.data_folder());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service can read it. No newline follows the password.
    std::ofstream(service.data_folder() / "main_key.txt", std::ios::binary)
        << k_installation_password;
    // The old rows kept the login encrypted under the installation key.
    const std::string key = core::get_key(k_installation_password, core::security::default_salt);
    // The ciphertexts are kept in variables because the upgraded credential item must hold these
    // same strings: the login is moved, not encrypted again.
    const std::string user = *core::encrypt("alice-at-start", key);
    const std::string password = *core::encrypt("pw-at-start", key);

    const auto db_path = service.data_folder() / "state.db";
    {
        // The inner scope closes this connection before the service opens the same file.
        auto conn = sqlite::SqliteConnection::open(db_path);
        conn.run(R"(CREATE TABLE "connections" ("connection_id" INTEGER,
            "name" VARCHAR NOT NULL, "connection_key" VARCHAR NOT NULL UNIQUE,
            "engine" VARCHAR NULL, "dbms_host" VARCHAR NULL, "dbms_port" INTEGER NULL,
            "database" VARCHAR NULL, "db_schema" VARCHAR NULL, "user" VARCHAR NULL,
            "password" VARCHAR NULL, "cp" VARCHAR NULL, "root_path" VARCHAR NULL,
            "pattern" VARCHAR NULL, "include_subdirectories" BOOLEAN NULL,
            "consolidate_files" BOOLEAN NULL, "load_to_memory" BOOLEAN NULL,
            "cache" BOOLEAN NULL, "ssl_mode" VARCHAR NULL, "ssl_cert" VARCHAR NULL,
            "ssl_key" VARCHAR NULL, "ssl_root_cert" VARCHAR NULL,
            "custom_options" VARCHAR NULL, PRIMARY KEY ("connection_id")))");
        // The values differ in kind on purpose: set texts, a number, a flag of 1, a flag of 0 and
        // a NULL, which the option map below treats differently.
        conn.run(
            "INSERT INTO connections (name, connection_key, engine, dbms_host, dbms_port, "
            "pattern, cache, load_to_memory, custom_options, user, password) VALUES ('old', "
            "'old-key', 'postgres', 'h', 5432, '*.csv', 1, 0, NULL, :user, :password)",
            {{"user", user}, {"password", password}});
        conn.run("PRAGMA user_version = 0");
        conn.commit();
    }

    service.start_ready();
    EXPECT_EQ(service.stop(), 0);

    // The 0 in the name matches the user_version set above.
    EXPECT_TRUE(std::filesystem::exists(service.data_folder() / "backup_0.db"));
    auto conn = sqlite::SqliteConnection::open(db_path);
    EXPECT_EQ(conn.run("PRAGMA user_version").rows.at(0).at(0), 2);
    // Start-up also adds the local engine's row "vaz".
    EXPECT_EQ(
        conn.run("SELECT count(*) FROM connections WHERE connection_key = 'vaz'").rows.at(0).at(0),
        1);
    const auto rows = conn.execute("SELECT * FROM connections WHERE connection_key = 'old-key'");
    ASSERT_EQ(rows.size(), 1u);
    // Columns are renamed (dbms_host to host, pattern to path_pattern) and cache 1 becomes true.
    // The load_to_memory of 0 and the columns left NULL give no entry.
    EXPECT_EQ(rows[0]["custom_options"],
              R"({"host": "h", "port": 5432, "path_pattern": "*.csv", "cache": true})");
    const auto items =
        conn.execute("SELECT * FROM auth_data WHERE auth_id = :id", {{"id", rows[0]["auth_id"]}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["auth_type"], "basic");
    // The comparison is on the exact text, so key order and spacing count too.
    EXPECT_EQ(items[0]["content"],
              util::dumps_python({{"user_name", user}, {"password", password}}));
    EXPECT_EQ(core::decrypt(user, key), "alice-at-start");

    // The log file is read after the stop, so lines written while shutting down are searched as
    // well.
    for (const std::string& text : {service.out_text(), service.err_text(),
                                    read_text_file(service.user_folder() / "vexa_back.log")}) {
        EXPECT_EQ(text.find("pw-at-start"), std::string::npos);
        EXPECT_EQ(text.find(k_installation_password), std::string::npos);
    }
}

}  // namespace
}  // namespace vexa::test
