// Result files of the built service across a crash: an export killed half-way leaves the previous
// file as it was, and what it left beside it is gone after the next export to that file, which
// here fails and leaves nothing of its own either.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "http/test_client.hpp"
#include "support/service_process.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ExportCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path data = service_.folder() / "data";
        fs::create_directories(data);
        std::ofstream(data / "a.csv") << "x\n1\n";
        const Json added = site_.ok("POST", "/connection/add",
                                    {{"name", "files"},
                                     {"engine", "csv"},
                                     {"custom_options", {{"root_path", data.string()}}}});
        connection_key_ = added.value("connection_key", "");
        fs::create_directories(out_);
    }

    std::string add_query(const std::string& name, const std::string& sql) {
        return site_
            .ok("POST", "/query/add",
                {{"name", name},
                 {"query", sql},
                 {"connection_key", connection_key_},
                 {"description", ""}})
            .value("query_key", "");
    }

    std::string export_target(const std::string& query_key, const fs::path& path,
                              const std::string& fmt) const {
        return "/query/export_data?query_key=" + query_key + "&path=" + path.string() +
               "&fmt=" + fmt;
    }

    std::set<std::string> names_in_out() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(out_))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The bytes in the folder of results besides those of `target`.
    std::uintmax_t bytes_beside(const fs::path& target) const {
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::directory_iterator(out_)) {
            std::error_code ec;
            if (entry.path() != target) bytes += fs::file_size(entry.path(), ec);
        }
        return bytes;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ServiceSite site_{"salt"};
    ServiceProcess& service_ = site_.service();
    std::string connection_key_;
    const fs::path out_ = service_.folder() / "out";
};

TEST_F(ExportCrash, AKilledExportLeavesThePreviousFileAndTheNextExportCleansUp) {
    const std::string small = add_query("small", "SELECT 'previous' AS v");
    const std::string big =
        add_query("big", "SELECT i, repeat('x', 40) AS pad FROM range(200000000) t(i)");
    const std::string failing = add_query(
        "failing",
        "SELECT CASE WHEN i < 300000 THEN i ELSE error('boom') END AS i FROM range(600000) t(i)");
    for (const std::string fmt : {"csv", "parquet"}) {
        const fs::path target = out_ / ("result." + fmt);
        {
            TestClient client(service_.port());
            ASSERT_EQ(client.request("GET", export_target(small, target, fmt)).status(), 200);
        }
        const std::string previous = read(target);
        ASSERT_FALSE(previous.empty());

        // Killed once a megabyte of the large result is on disk, wherever it goes.
        TestClient exporting(service_.port());
        ASSERT_FALSE(exporting.send("GET", export_target(big, target, fmt)));
        bool writing = false;
        for (int i = 0; i < 12'000 && !writing; ++i) {
            writing = bytes_beside(target) > (1U << 20) || read(target) != previous;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(writing) << fmt;
        EXPECT_EQ(service_.kill(), 128 + 9);
        exporting.close();
        EXPECT_TRUE(read(target) == previous) << fmt << ": the previous file changed";
        EXPECT_EQ(names_in_out().size(), 2U) << fmt;  // the half-written file beside it

        // After the restart, an export to the same file that fails half-way.
        service_.start_ready();
        {
            TestClient client(service_.port());
            EXPECT_NE(client.request("GET", export_target(failing, target, fmt)).status(), 200);
        }
        EXPECT_TRUE(read(target) == previous) << fmt << ": the previous file changed";
        EXPECT_EQ(names_in_out(), (std::set<std::string>{target.filename().string()})) << fmt;
        fs::remove(target);
    }
    EXPECT_EQ(service_.stop(), 0);
}

}  // namespace
}  // namespace vexa::test
