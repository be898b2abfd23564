#pragma once
// A test whose log goes to a file of its own at debug level (in the test's working folder), with
// the messages read back; the log is moved to a file at error level afterwards, so that later
// tests write nothing there.

#include <sstream>
#include <string>
#include <vector>

#include "logger_conf.hpp"
#include "support/foundation_env.hpp"

namespace vexa::test {

class LogCaptureTest : public FoundationTest {
  protected:
    void SetUp() override {
        FoundationTest::SetUp();
        init_logging(log_file(), "debug");
    }
    void TearDown() override {
        init_logging(temp_ / "after.log", "error");
        FoundationTest::TearDown();
    }

    std::filesystem::path log_file() const { return work() / "log.txt"; }

    //! The messages of the log, one per line, each with its level ("DEBUG - batch 2"); the
    //! lines that go on a message are left out.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream lines(read_file(log_file()));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t dash = line.find(" - ");
            if (dash != std::string::npos) {
                out.push_back(line.substr(line.rfind(' ', dash - 1) + 1));
            }
        }
        return out;
    }
};

}  // namespace vexa::test
