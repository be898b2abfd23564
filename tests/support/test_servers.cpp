#include "support/test_servers.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexa::test {

namespace {

constexpr const char* k_variable = "VEXA_TEST_SERVERS";

TestServers load() {
    const char* file = std::getenv(k_variable);
    if (file == nullptr || *file == '\0') {
        // Never skip: a run without its servers would pass while testing nothing.
        throw std::runtime_error(
            std::string(k_variable) +
            " is not set, so the test database servers are unknown. Run integration tests "
            "through CTest (ctest -L integration), which starts and stops the servers, or start "
            "them by hand with `scripts/test-servers start DIR`, set " +
            k_variable +
            "=DIR/servers.json, and stop them afterwards with `scripts/test-servers stop DIR`.");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + file + " (named by " + k_variable +
                                 "): are the test servers running?");
    }
    try {
        return util::from_json<TestServers>(nlohmann::ordered_json::parse(in));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("bad test server description ") + file + ": " +
                                 e.what());
    }
}

}  // namespace

const TestServers& servers() {
    // A throwing initialisation is tried again on the next call, so every test reports the cause.
    static const TestServers described = load();
    return described;
}

void postgres_admin(const std::string& sql) {
    const PostgresServer& server = servers().postgres;
    const std::string port = std::to_string(server.port);
    const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
    const char* values[] = {server.host.c_str(),
                            port.c_str(),
                            server.database.c_str(),
                            server.superuser.user.c_str(),
                            server.superuser.password.c_str(),
                            "disable",
                            nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    const std::string error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << error;
}

std::string own_name(std::string_view stem) {
    return std::string(stem) + "_" + std::to_string(::getpid());
}

}  // namespace vexa::test
