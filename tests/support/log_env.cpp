/*
 * Attaches the log to a file in the test's working directory once the base class has made that
 * directory, and detaches it before the base class tears down. Reading is incremental, through an
 * offset kept between calls.
 */
#include "support/log_env.hpp"

#include <sstream>

#include "logger_conf.hpp"

namespace vexa::test {

void LoggedTest::SetUp() {
    FoundationTest::SetUp();
    init_logging(work() / "log.txt", "debug");
}

void LoggedTest::TearDown() {
    init_logging(temp_ / "after.log", "error");
    FoundationTest::TearDown();
}

std::string LoggedTest::log() const { return read_file(work() / "log.txt"); }

std::vector<std::string> LoggedTest::new_log_lines() {
    const std::string text = log();
    std::istringstream in(text.substr(log_read_));
    // The offset moves to the end of the text just read, so the next call starts at the first byte
    // written after it.
    log_read_ = text.size();
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // "2024-01-05 10:00:00,123 4242-139872 DEBUG - message": the level and the message.
        const auto dash = line.find(" - ");
        const auto level = dash == std::string::npos ? dash : line.rfind(' ', dash - 1);
        if (level == std::string::npos) {
            lines.push_back(line);
        } else {
            lines.push_back(line.substr(level + 1, dash - level - 1) + " " + line.substr(dash + 3));
        }
    }
    return lines;
}

}  // namespace vexa::test
