/*
 * Checks the access log's writer and the masking of secret values in its lines. Both writer tests
 * give the log an open stream, let the log go out of scope, and only then close the stream and
 * split what came out into lines. One has four threads writing at once, the other a pipe that
 * nobody reads at first. The masking test only compares strings.
 */
#include "app/access_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vexa::app {
namespace {

// Text after the last line end is reported as a failure: start equals the size only if the text
// ends with a line end. Empty text passes and gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "a line without its end";
    return lines;
}

TEST(AccessLog, EveryLineWholeAndInTheOrderEachThreadWroteIt) {
    test::TempDir temp;
    std::FILE* out = std::fopen((temp / "out.txt").c_str(), "w");
    ASSERT_NE(out, nullptr);
    {
        // The log lives in its own block because its end must come before the fclose: lines still
        // waiting are written to the stream by then.
        AccessLog log(out);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < 500; ++i) {
                    log.write_line("thread " + std::to_string(t) + " line " + std::to_string(i));
                }
            });
        }
        for (auto& writer : writers) writer.join();
    }
    std::fclose(out);
    std::FILE* in = std::fopen((temp / "out.txt").c_str(), "r");
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
    std::vector<int> next(4, 0);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2000u);
    for (const std::string& line : lines) {
        const int t = line[7] - '0';
        EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(next[t]++));
    }
}

TEST(AccessLog, AnOutputThatFallsBehindLosesLinesNotTime) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::FILE* out = ::fdopen(pipe_fds[1], "w");
    const std::string long_line(4000, 'x');
    constexpr int k_lines = 200;  // far more than the pipe holds while nobody reads it
    std::string received;
    std::thread reader;
    {
        AccessLog log(out, 8);
        // Nobody reads yet: the log's thread soon waits on the full pipe, the callers do not.
        for (int i = 0; i < k_lines; ++i) log.write_line(long_line);
        // The reader has to start before the log's block ends. The log finishes its writing there,
        // and on a full pipe without a reader that would never end.
        reader = std::thread([&received, fd = pipe_fds[0]] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                received.append(buffer, n);
        });
    }
    // Closing the writing end is what lets read return 0 and the reader finish, so it must come
    // before the join.
    std::fclose(out);
    reader.join();
    ::close(pipe_fds[0]);
    std::size_t written = 0;
    std::size_t dropped = 0;
    for (const std::string& line : lines_of(received)) {
        if (line == long_line) {
            ++written;
        } else {
            std::size_t count = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "(%zu access lines dropped", &count), 1) << line;
            dropped += count;
        }
    }
    EXPECT_GT(dropped, 0u);
    // Each line is either received whole or counted in a notice: 30 received lines, say, need
    // notices that add up to 170.
    EXPECT_EQ(written + dropped, static_cast<std::size_t>(k_lines));
}

// The parameter's name is matched without regard to case, and masking stops at the next & or #.
// The word as a value, or as a name without an equals sign, changes nothing.
TEST(AccessLine, SecretQueryValuesAreMasked) {
    const struct {
        std::string line;
        std::string shown;
    } cases[] = {
        {R"(127.0.0.1:5 - "GET /connection/export?password=pw%20x HTTP/1.1" 200)",
         R"(127.0.0.1:5 - "GET /connection/export?password=****** HTTP/1.1" 200)"},
        {R"(1:2 - "POST /c/import?replace_auth_data=false&password=a&x=1 HTTP/1.1" 200)",
         R"(1:2 - "POST /c/import?replace_auth_data=false&password=******&x=1 HTTP/1.1" 200)"},
        {R"(1:2 - "GET /x?Export_Key=k#frag HTTP/1.1" 200)",
         R"(1:2 - "GET /x?Export_Key=******#frag HTTP/1.1" 200)"},
        {R"(1:2 - "GET /ping HTTP/1.1" 200)", R"(1:2 - "GET /ping HTTP/1.1" 200)"},
        {R"(1:2 - "GET /x?name=password&password HTTP/1.1" 200)",
         R"(1:2 - "GET /x?name=password&password HTTP/1.1" 200)"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secret_query_values(c.line), c.shown) << c.line;
}

}  // namespace
}  // namespace vexa::app
