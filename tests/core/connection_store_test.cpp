#include "core/connection_store.hpp"

#include <gtest/gtest.h>

#include "support/connection_env.hpp"

namespace vexa::core::connection_store {
namespace {

using Json = nlohmann::ordered_json;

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
    EXPECT_TRUE(unique_columns("connection_applied_settings").empty());
}

TEST_F(ConnectionTables, CreatingAgainKeepsTheRowsAndTheRowIdIsSQLitesOwn) {
    const std::int64_t id = store_connection("k1", "csv", Json::object());
    init_tables();
    EXPECT_EQ(get_id("k1"), id);
    EXPECT_EQ(get_id("k2"), std::nullopt);
    EXPECT_EQ(get_id(std::nullopt), std::nullopt);
    EXPECT_EQ(get_key(id), "k1");
    EXPECT_EQ(get_key(id + 1), std::nullopt);
    const auto row = get_raw_record(std::nullopt, id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["engine"], "csv");
    EXPECT_EQ((*row)["custom_options"], "{}");
    EXPECT_EQ(get_raw_record("k1")->at("connection_id"), id);
    // A second connection with the key is refused by the table itself.
    EXPECT_THROW(store_connection("k1", "csv", Json::object()), sqlite::IntegrityError);
}

}  // namespace
}  // namespace vexa::core::connection_store
