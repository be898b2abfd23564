// The built program started on state databases from before statement formats (version 0): the
// saved MDX queries' table gains its format column while the service starts, or is made with
// it, and the catalogue's other tables are made beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_database.hpp"
#include "support/service_process.hpp"

namespace vexa::test {
namespace {

using Json = nlohmann::ordered_json;

// SQLite returns one row per column, in table order, and no rows for a table that does not exist.
// An empty result therefore means "no such table", which the check on the other tables relies on.
// The name is put between quotes as it is and must not contain any.
std::vector<std::string> columns_of(sqlite::SqliteConnection& conn, const std::string& table) {
    std::vector<std::string> names;
    for (const auto& row : conn.execute("PRAGMA table_info(\"" + table + "\")")) {
        names.push_back(row.at("name").get<std::string>());
    }
    return names;
}

// Both starting points must end with a usable table, though they get there differently: an old
// table is altered, while a missing one is created whole.
TEST(MdQueryUpgradeAtStart, AVersion0DatabaseGetsTheFormatColumnWithOrWithoutTheTable) {
    for (const bool with_table : {true, false}) {
        SCOPED_TRACE(with_table ? "with the table" : "without the table");
        // Each round has its own process object and seeds its own database before starting it.
        ServiceProcess service;
        std::filesystem::create_directories(service.data_folder());
        const auto db_path = service.data_folder() / "state.db";
        {
            auto conn = sqlite::SqliteConnection::open(db_path);
            // In the other round the database holds nothing but its version mark.
            if (with_table) {
                conn.run(R"(CREATE TABLE "md_queries" ("md_query_id" INTEGER PRIMARY KEY,
                    "md_query_key" VARCHAR UNIQUE, "source_type" VARCHAR, "source_id" INTEGER,
                    "name" VARCHAR, "query" VARCHAR NULL, "description" VARCHAR NULL))");
                conn.run(
                    "INSERT INTO md_queries (md_query_key, source_type, source_id, name, query) "
                    "VALUES ('old', 'model', 1, 'old one', 'SELECT 1')");
            }
            conn.run("PRAGMA user_version = 0");
            // Committed and closed before the start, so that the service finds the seeded state
            // and no open transaction.
            conn.commit();
        }

        service.start_ready();
        EXPECT_EQ(service.stop(), 0);

        auto conn = sqlite::SqliteConnection::open(db_path);
        // The column order shows which way was taken: SQLite appends an added column at the end,
        // so format follows description in the old table. In a newly created one it stands before
        // description.
        const std::vector<std::string> expected =
            with_table ? std::vector<std::string>{"md_query_id", "md_query_key", "source_type",
                                                  "source_id",   "name",         "query",
                                                  "description", "format"}
                       : std::vector<std::string>{"md_query_id", "md_query_key", "source_type",
                                                  "source_id",   "name",         "query",
                                                  "format",      "description"};
        EXPECT_EQ(columns_of(conn, "md_queries"), expected);
        if (with_table) {
            const auto rows = conn.execute("SELECT * FROM md_queries");
            ASSERT_EQ(rows.size(), 1U);
            EXPECT_EQ(rows[0].at("name"), "old one");
            // The old row is kept, and its format stays null instead of getting a default.
            EXPECT_TRUE(rows[0].at("format").is_null());
        }
        // Both indexes are expected in either round, so an old table that came without them gets
        // them too.
        EXPECT_EQ(conn.run("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                           "('md_query_key_index', 'md_source_type_index')")
                      .rows.at(0)
                      .at(0),
                  2);
        for (const char* table : {"measures", "models", "model_link", "model_content"}) {
            EXPECT_FALSE(columns_of(conn, table).empty()) << table;
        }
        const std::string log = read_text_file(service.user_folder() / "vexa_back.log");
        // The attempt is logged in both rounds, even when the table was created with the column.
        EXPECT_THAT(log, testing::HasSubstr("try updating md_queries"));
        // Made in this start, the table has the column already: the addition fails and the
        // start goes on.
        if (!with_table) {
            EXPECT_THAT(log, testing::HasSubstr("duplicate column name: format"));
        }
    }
}

}  // namespace
}  // namespace vexa::test
