#include "util/input_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace vexa::util {
namespace {

namespace fs = std::filesystem;

// The status and detail of the HTTP refusal a read ends in; none when it reads.
std::optional<std::pair<int, std::string>> refusal(const std::string& path, std::size_t limit) {
    try {
        (void)read_file(path, limit);
    } catch (const HttpError& error) {
        return std::pair{error.status_code(), error.detail().get<std::string>()};
    }
    return std::nullopt;
}

TEST(ReadFile, AWholeRegularFileUpToTheLimit) {
    test::TempDir temp;
    std::ofstream(temp / "doc.json", std::ios::binary) << std::string(100, 'x');
    std::ofstream(temp / "big.json", std::ios::binary) << std::string((1 << 20) + 1, ' ');
    const std::string path = (temp / "doc.json").string();
    EXPECT_EQ(read_file(path, 100), std::string(100, 'x'));
    EXPECT_EQ(refusal(path, 99),
              std::pair(400, "The file " + path + " is larger than the limit of 99 bytes"));
    const std::string big = (temp / "big.json").string();
    EXPECT_EQ(refusal(big, 1 << 20),
              std::pair(400, "The file " + big + " is larger than the limit of 1 MiB"));
    EXPECT_THROW((void)read_file((temp / "missing").string(), 100), FileNotFoundError);
    EXPECT_THROW((void)read_file(temp.path().string(), 100), IsADirectoryError);
}

TEST(ReadFile, DevicesPipesAndEndlessFilesAreRefused) {
    test::TempDir temp;
    const std::string pipe = (temp / "pipe").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Neither waits: a device never ends, a pipe without a writer would hold the open.
    for (const std::string& path : {std::string("/dev/zero"), pipe}) {
        EXPECT_EQ(refusal(path, k_interchange_file_limit),
                  std::pair(400, "The path " + path + " is not a regular file"));
    }
    // A file that says it is empty is still read no further than the limit.
    const auto proc = refusal("/proc/self/maps", 16);
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->first, 400);
}

}  // namespace
}  // namespace vexa::util
