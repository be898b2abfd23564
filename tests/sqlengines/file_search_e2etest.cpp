// File searches of the built service over HTTP: trees that link back into themselves, the whole
// file system as the root, a client that leaves while its search runs, and a stop of the service
// during a search.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "http/test_client.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class FileSearch : public ::testing::Test {
  protected:
    //! A CSV connection on `root` that searches its subfolders; answers its key.
    std::string add_connection(const std::string& root) {
        return site_
            .ok("POST", "/connection/add",
                {{"name", "files " + std::to_string(++connections_)},
                 {"engine", "csv"},
                 {"custom_options", {{"root_path", root}, {"include_subdirectories", true}}}})
            .value("connection_key", "");
    }

    static std::string files_target(const std::string& key) {
        return "/connection/get_files?connection_key=" + key;
    }

    //! Whether the access log shows `line` within a while.
    bool logged_soon(const std::string& line) {
        for (int i = 0; i < 3000; ++i) {
            if (service_.out_text().find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    ServiceSite site_{"salt"};
    ServiceProcess& service_ = site_.service();
    int connections_ = 0;
};

TEST_F(FileSearch, FoldersLinkedBackIntoTheTreeAreSearchedOnce) {
    const fs::path root = service_.folder() / "data";
    for (const char* folder : {"2023/q1", "2023/q2", "2024/q1"}) {
        fs::create_directories(root / folder);
        std::ofstream(root / folder / "sales.csv") << "a\n1\n";
        fs::create_directory_symlink("..", root / folder / "up");
        fs::create_directory_symlink("../..", root / folder / "top");
    }
    std::ofstream(root / "2023" / "plan.csv") << "a\n1\n";
    TestClient client(service_.port());
    const auto answer = client.request("GET", files_target(add_connection(root.string())));
    ASSERT_FALSE(answer.ec) << answer.ec.message();
    ASSERT_EQ(answer.status(), 200) << answer.message.body();
    const Json files = Json::parse(answer.message.body());
    // One table per name; the sales file listed last wins, reached without a link.
    ASSERT_EQ(files.size(), 2U) << files;
    EXPECT_EQ(files["plan"], "2023/plan.csv");
    EXPECT_THAT(files["sales"].get<std::string>(),
                ::testing::MatchesRegex("202[34]/q[12]/sales.csv"));
}

TEST_F(FileSearch, TheWholeFileSystemAsRootGetsAnAnswer) {
    TestClient client(service_.port());
    const auto answer = client.request("GET", files_target(add_connection("/")));
    ASSERT_FALSE(answer.ec) << answer.ec.message();
    // Either every file (a small system) or the refusal of a search too large.
    if (answer.status() != 200) {
        EXPECT_EQ(answer.status(), 400);
        EXPECT_THAT(answer.message.body(), ::testing::HasSubstr("поиск остановлен после 200000"));
    }
    EXPECT_EQ(client.request("GET", "/ping").status(), 200);
}

TEST_F(FileSearch, AClientThatLeavesStopsItsSearch) {
    const std::string target = files_target(add_connection("/"));
    {
        TestClient client(service_.port());
        ASSERT_FALSE(client.send("GET", target));
        client.close();
    }
    // The cancelled search answers no one; the access log shows that it ended as cancelled.
    EXPECT_TRUE(logged_soon("\"GET " + target + " HTTP/1.1\" 503")) << service_.out_text();
    TestClient other(service_.port());
    EXPECT_EQ(other.request("GET", "/ping").status(), 200);
}

TEST_F(FileSearch, TheServiceStopsPromptlyDuringASearch) {
    const std::string target = files_target(add_connection("/"));
    TestClient client(service_.port());
    ASSERT_FALSE(client.send("GET", target));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Killed, status 137, if it has not ended within the limit.
    EXPECT_EQ(service_.stop(std::chrono::seconds(10)), 0);
    const auto answer = client.read();
    // The search was cancelled and told so, unless it had ended just before.
    if (!answer.ec) {
        EXPECT_THAT(answer.status(), ::testing::AnyOf(503, 400, 200));
    }
}

}  // namespace
}  // namespace vexa::test
