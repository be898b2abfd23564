// The cache file of a file connection across a crash of the built service: a first load that the
// crash cuts is never taken for a complete cache after the restart.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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
using ::testing::UnorderedElementsAre;

// Opens the pipe for writing once a reader has opened it; -1 when none does within a while.
int open_when_read(const fs::path& pipe) {
    for (int i = 0; i < 3000; ++i) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(FileCacheCrash, AFirstLoadCutByACrashIsLoadedAgainAfterTheRestart) {
    ServiceSite site("salt");
    ServiceProcess& service = site.service();
    const fs::path data = service.folder() / "data";
    fs::create_directories(data);
    std::ofstream(data / "a.csv") << "x\n1\n";
    // csv files are loaded before tsv ones: the load is held inside b while a is in the cache.
    ASSERT_EQ(::mkfifo((data / "b.tsv").c_str(), 0600), 0);
    const Json added =
        site.ok("POST", "/connection/add",
                {{"name", "cached files"},
                 {"engine", "csv"},
                 {"custom_options",
                  {{"root_path", data.string()}, {"cache", true}, {"load_to_memory", false}}}});
    const std::string key = added.value("connection_key", "");
    const Json saved = site.ok("POST", "/query/add",
                               {{"name", "b rows"},
                                {"query", "SELECT * FROM b"},
                                {"connection_key", key},
                                {"description", ""}});
    const std::string query_key = saved.value("query_key", "");

    TestClient loading(service.port());
    ASSERT_FALSE(loading.send("POST", "/query/execute?query_key=" + query_key));
    const int pipe = open_when_read(data / "b.tsv");
    ASSERT_GE(pipe, 0) << "the load never reached b.tsv: " << service.err_text();
    EXPECT_EQ(service.kill(), 128 + 9);
    ::close(pipe);
    loading.close();

    fs::remove(data / "b.tsv");
    std::ofstream(data / "b.tsv") << "y\n2\n";
    service.start_ready();
    EXPECT_THAT(site.ok("GET", "/connection/get_tables?connection_key=" + key),
                UnorderedElementsAre("a", "b"));
    const Json rows = site.ok("POST", "/query/execute?query_key=" + query_key);
    EXPECT_EQ(rows["data"], Json::parse("[[2]]")) << rows;
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace vexa::test
