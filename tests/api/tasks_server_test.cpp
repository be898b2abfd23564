// The runs of /tasks through the real HTTP server on loopback, with tasks whose queries take
// a while: a run longer than the server's idle time-out still answers whole, and a client that
// goes away after the first report of a batch stops the batch before its later tasks start.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "api/tasks.hpp"
#include "catalogue/tasks.hpp"
#include "http/server.hpp"
#include "http/test_client.hpp"
#include "query_router_env.hpp"
#include "state_database.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Some hundreds of milliseconds of SQLite work, one row of result.
constexpr const char* k_slow_query =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2500000) "
    "SELECT count(*) AS n FROM c";

class TaskServer : public QueryRouterTest {
  protected:
    void SetUp() override {
        QueryRouterTest::SetUp();
        catalogue::tasks::create_tables();
        make_api({api::connection::router(), api::query::router(), api::tasks::router()});
        const fs::path db = sqlite_file("slow.db", {"CREATE TABLE t (n INTEGER)"});
        add_connection("sqlite_test", db);
        query_key_ = add_saved("slow", k_slow_query, "sqlite_test:" + db.string());
        batch_key_ = post("/tasks/batch_add", {{"name", "slow"}}).body.value("batch_key", "");
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        QueryRouterTest::TearDown();
    }

    void start(std::chrono::milliseconds idle_timeout = std::chrono::seconds(60)) {
        http::ServerOptions options;
        options.idle_timeout = idle_timeout;
        server_.emplace(options, handler_);
    }
    std::string add_task(const std::string& file) {
        return post("/tasks/task_add", {{"query_key", query_key_},
                                        {"batch_key", batch_key_},
                                        {"format", "csv"},
                                        {"path", (work() / file).string()}})
            .body.value("task_key", "");
    }
    static Json task_row(const std::string& key) {
        return state_db()->execute("SELECT * FROM tasks WHERE task_key = :k", {{"k", key}}).at(0);
    }

    std::string query_key_;
    std::string batch_key_;
    std::optional<http::Server> server_;
};

TEST_F(TaskServer, ARunLongerThanTheIdleTimeOutStillAnswersWhole) {
    const std::string key = add_task("long.csv");
    const auto idle = std::chrono::milliseconds(100);
    start(idle);
    TestClient client(server_->port());
    const auto begun = Clock::now();
    const TestClient::Answer batch =
        client.request("POST", "/tasks/batch_run?batch_key=" + batch_key_);
    const auto took = Clock::now() - begun;
    ASSERT_EQ(batch.status(), 200);
    ASSERT_FALSE(batch.ec) << batch.ec.message();
    const Json report = Json::parse(batch.message.body());
    ASSERT_EQ(report["content"].size(), 1u) << report;
    EXPECT_EQ(report["content"][0]["error"], "");
    EXPECT_EQ(report["last_error"], "");
    // The task did outlast the time-out, so the answer was idle that long.
    EXPECT_GT(took, 2 * idle);

    const TestClient::Answer single = client.request("POST", "/tasks/task_run?task_key=" + key);
    ASSERT_EQ(single.status(), 200);
    EXPECT_EQ(Json::parse(single.message.body())["error"], "");
}

TEST_F(TaskServer, AClientThatGoesAwayStopsTheBatchAfterTheTaskUnderWay) {
    const std::string keys[] = {add_task("1.csv"), add_task("2.csv"), add_task("3.csv"),
                                add_task("4.csv")};
    start();
    {
        TestClient client(server_->port());
        ASSERT_FALSE(client.send("POST", "/tasks/batch_run?batch_key=" + batch_key_));
        TestClient::Parser parser;
        std::size_t want = 1;
        // Until the first report has come whole.
        while (parser.get().body().find("\"error\":\"\"}") == std::string::npos) {
            ASSERT_FALSE(client.read_header_and_some(parser, want)) << parser.get().body();
            want = parser.get().body().size() + 1;
        }
        client.close();
    }
    // The task under way when the client left (the server asks for the next chunk while it
    // sends the last) ends; none starts after it.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (task_row(keys[1])["error"].is_null() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(task_row(keys[3])["start_time"].is_null());
    EXPECT_FALSE(fs::exists(work() / "4.csv"));
    const Json batch =
        state_db()
            ->execute("SELECT * FROM batches WHERE batch_key = :k", {{"k", batch_key_}})
            .at(0);
    EXPECT_FALSE(batch["start_time"].is_null());
    EXPECT_TRUE(batch["finish_time"].is_null());
}

}  // namespace
}  // namespace vexa::test
