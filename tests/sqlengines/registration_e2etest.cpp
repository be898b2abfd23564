#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/test_client.hpp"
#include "support/service_process.hpp"

namespace vexa::test {
namespace {

// The service registers the database engines at start, each in its place of the order.
TEST(EngineRegistration, TheServiceRegistersTheDatabaseEnginesInOrder) {
    ServiceProcess service({.default_settings = {{"log_level", "debug"}}});
    service.start_ready();
    EXPECT_EQ(service.stop(), 0);
    const std::string log = read_text_file(service.user_folder() / "vexa_back.log");
    // Class name and registry name, in the order of registration.
    const std::vector<std::pair<std::string, std::string>> order = {
        {"EngineConnectionCH", "clickhouse"},
        {"EngineConnectionDuckDB", "duckdb"},
        {"EngineConnectionVAZ", "vaz"},
        {"EngineConnectionFirebird", "firebird"},
        {"EngineConnectionRedDB", "red_db"},
        {"EngineConnectionForesight", "foresight"},
        {"EngineConnectionMySql", "mysql"},
        {"EngineConnectionPostgres", "postgres"},
        {"EngineConnectionSQLite", "sqlite"},
        {"EngineConnectionSSASHTTP", "ssas_http"},
        {"EngineConnectionLUXXMLA", "lux_xmla"},
        {"EngineConnectionAlphaBI", "alpha_bi"},
        {"EngineConnectionOracleXMLA", "oracle_xmla"},
        {"EngineConnectionSSASTCP", "ssas_tcp"},
        {"EngineConnectionVisiology", "visiology"},
    };
    // The XMLA client bases say they register, and enter nothing: they have no name.
    const auto base = log.find("DEBUG - Registering EngineConnectionXMLAProxy\n");
    const auto http = log.find("DEBUG - Registering EngineConnectionXMLAProxyHTTP\n");
    ASSERT_NE(base, std::string::npos) << log;
    EXPECT_LT(base, http);
    EXPECT_LT(http, log.find("DEBUG - Registering EngineConnectionSSASHTTP\n"));
    const auto tcp = log.find("DEBUG - Registering EngineConnectionXMLAProxyTCP\n");
    EXPECT_LT(log.find("DEBUG - Registering EngineConnectionOracleXMLA\n"), tcp);
    EXPECT_LT(tcp, log.find("DEBUG - Registering EngineConnectionSSASTCP\n"));
    std::size_t previous = 0;
    for (const auto& [class_name, name] : order) {
        SCOPED_TRACE(class_name);
        const std::string line = "DEBUG - Registering " + class_name + "\n";
        const auto at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_GE(at, previous);
        previous = at;
        // Each under its registry name, on the line after.
        const auto next = log.find('\n', log.find(" - ", at + line.size()));
        EXPECT_NE(log.substr(at + line.size(), next - at - line.size()).find("DEBUG -   " + name),
                  std::string::npos);
    }
}

// Both engine routes answer the registry's order, the one in which the engine classes are defined
// at start: the local engine "vaz" comes just before "excel", whose loading defines it.
TEST(EngineRegistration, TheEngineRoutesAnswerTheOrderOfDefinition) {
    ServiceProcess service;
    service.start_ready();
    const auto get = [&](std::string_view target) {
        TestClient client(service.port());
        const TestClient::Answer answer = client.request("GET", target, {}, {});
        EXPECT_EQ(answer.status(), 200) << answer.message.body();
        return nlohmann::ordered_json::parse(answer.message.body());
    };
    const nlohmann::ordered_json names = get("/connection/get_engines");
    // The engines built so far, each in its place of the whole order.
    const std::vector<std::string> order = {
        "clickhouse", "csv",         "dbf",      "duckdb",   "vaz",   "excel",     "excel_binary",
        "firebird",   "red_db",      "foresight", "html",     "hive",     "json",  "mssql",     "mysql",
        "oracle",     "parquet",     "postgres", "sqlite",   "trino", "ssas_http", "lux_xmla",
        "alpha_bi",   "oracle_xmla", "ssas_tcp", "visiology"};
    EXPECT_EQ(names, nlohmann::ordered_json(order));
    const nlohmann::ordered_json infos = get("/connection/get_engines_info");
    ASSERT_EQ(infos.size(), names.size());
    for (std::size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(infos[i]["name"], names[i]);
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vexa::test
