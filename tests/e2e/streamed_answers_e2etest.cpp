// Many streamed /query/execute answers of the built service at once: each is within its rows while
// the others are, and the service's threads stay those it had after a first answer (the worker
// pool, the formatting pool, DuckDB's own) instead of growing with the answers.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "http/test_client.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The threads of process `pid` now.
std::size_t thread_count(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

constexpr int k_rows = 300000;
constexpr std::size_t k_answers = 64;

TEST(StreamedAnswers, SixtyFourAtOnceAddNoThreads) {
    ServiceSite site("salt");
    ServiceProcess& service = site.service();
    const fs::path file = service.folder() / "rows.duckdb";
    {
        duck::Connection connection(duck::open_database(file.string()));
        connection.execute("CREATE TABLE t AS SELECT i AS id, 'name_' || i AS name FROM range(" +
                           std::to_string(k_rows) + ") r(i)");
    }
    const Json added = site.ok("POST", "/connection/add",
                               {{"name", "rows"},
                                {"engine", "duckdb"},
                                {"custom_options", {{"database", file.string()}}}});
    const Json saved = site.ok("POST", "/query/add",
                               {{"name", "rows"},
                                {"query", "SELECT * FROM t"},
                                {"connection_key", added.at("connection_key")},
                                {"description", nullptr}});
    const std::string target =
        "/query/execute?limit=0&query_key=" + saved.at("query_key").get<std::string>();

    // A first answer whole.
    const Json first = site.ok("POST", target);
    EXPECT_EQ(first.at("rows"), k_rows);
    EXPECT_EQ(first.at("data").at(k_rows - 1), Json::parse("[299999,\"name_299999\"]"));

    // Answers begun and then left unread, so that all of them are within their rows at once.
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<std::unique_ptr<TestClient::Parser>> parsers;
    auto begin_answers = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<TestClient>(service.port()));
            ASSERT_FALSE(clients.back()->send("POST", target));
        }
        for (std::size_t i = parsers.size(); i < clients.size(); ++i) {
            parsers.push_back(std::make_unique<TestClient::Parser>());
            ASSERT_FALSE(clients[i]->read_header_and_some(*parsers.back(), 1));
            EXPECT_EQ(parsers.back()->get().result_int(), 200U);
            EXPECT_FALSE(parsers.back()->is_done());
        }
    };
    auto most_threads = [&] {
        std::size_t most = 0;
        for (int i = 0; i < 10; ++i) {
            most = std::max(most, thread_count(service.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return most;
    };
    // With one answer under way the pools and the database are up.
    begin_answers(1);
    const std::size_t with_one = most_threads();
    begin_answers(k_answers - 1);
    const std::size_t with_all = most_threads();
    std::printf("threads with one answer under way %zu, with %zu at once %zu\n", with_one,
                k_answers, with_all);
    // A thread may come and go (the access log's, the database's); none comes per answer.
    EXPECT_LE(with_all, with_one + 4);

    // Clients that go away mid-answer leave the service whole.
    for (auto& client : clients) client->close();
    const Json again = site.ok("POST", target);
    EXPECT_EQ(again.at("rows"), k_rows);
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vexa::test
