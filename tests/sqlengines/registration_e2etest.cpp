#include <gtest/gtest.h>

#include <string>

#include "support/service_process.hpp"

namespace vexa::test {
namespace {

// The service registers the database file engines at start, each in its place of the order.
TEST(EngineRegistration, TheServiceRegistersTheDatabaseFileEnginesInOrder) {
    ServiceProcess service({.default_settings = {{"log_level", "debug"}}});
    service.start_ready();
    EXPECT_EQ(service.stop(), 0);
    const std::string log = read_text_file(service.user_folder() / "vexa_back.log");
    const auto duckdb = log.find("DEBUG - Registering EngineConnectionDuckDB\n");
    const auto sqlite = log.find("DEBUG - Registering EngineConnectionSQLite\n");
    ASSERT_NE(duckdb, std::string::npos) << log;
    ASSERT_NE(sqlite, std::string::npos) << log;
    EXPECT_LT(duckdb, sqlite);
    // Each under its registry name, on the line after.
    EXPECT_NE(log.find("DEBUG -   duckdb\n", duckdb), std::string::npos);
    EXPECT_NE(log.find("DEBUG -   sqlite\n", sqlite), std::string::npos);
}

}  // namespace
}  // namespace vexa::test
