#pragma once
// The fake Analysis Services server over TCP (tests/sqlengines/fake_ssas) as a test's object:
// started in a folder of its own with NTLM_USER_FILE naming the user "VEXA\tester" with the
// password "s3cret" in its environment only, listening on a loopback port; killed with the
// object. Used by one thread.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace vexa::test {

class FakeSsas {
  public:
    static constexpr const char* k_user = "VEXA\\tester";
    static constexpr const char* k_password = "s3cret";

    //! Starts the fake with `script` ("normal" and the others of fake_ssas.cpp), forwarding to
    //! `forward` (empty: echoing the request), sealing answers in records of `record_bytes`
    //! plain bytes at most (0: the fake's default), answering `answer_bytes` of made-up text
    //! instead when not 0. Throws std::runtime_error when it does not
    //! come up within 10 s.
    explicit FakeSsas(const std::string& script = "normal", const std::string& forward = {},
                      std::size_t record_bytes = 0, std::size_t answer_bytes = 0) {
        {
            std::ofstream users(folder_ / "users");
            users << "VEXA:tester:" << k_password << '\n';
        }
        std::vector<std::string> args = {VEXA_TEST_BIN_DIR "/vexa-fake-ssas", "--log", log_path(),
                                         "--script", script};
        if (!forward.empty()) args.insert(args.end(), {"--forward", forward});
        if (record_bytes != 0)
            args.insert(args.end(), {"--record-bytes", std::to_string(record_bytes)});
        if (answer_bytes != 0)
            args.insert(args.end(), {"--answer-bytes", std::to_string(answer_bytes)});
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = {"NTLM_USER_FILE=" + (folder_ / "users").string()};
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).starts_with("NTLM_USER_FILE=")) continue;
            env.emplace_back(*e);
        }
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = (folder_ / "out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const int spawned =
            posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start vexa-fake-ssas");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(out);
            std::string word;
            if (in >> word >> port_ && word == "port") return;
            port_ = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        throw std::runtime_error("vexa-fake-ssas did not come up");
    }
    ~FakeSsas() { stop(); }
    FakeSsas(const FakeSsas&) = delete;
    FakeSsas& operator=(const FakeSsas&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string log_path() const { return (folder_ / "log").string(); }
    //! The fake's log lines so far.
    [[nodiscard]] std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    //! The option bytes of the messages it took, in order.
    [[nodiscard]] std::vector<int> options() const {
        std::vector<int> out;
        for (const std::string& line : log()) {
            if (line.starts_with("message options=")) out.push_back(std::stoi(line.substr(16)));
        }
        return out;
    }
    //! The unsealed requests it took, in Base64.
    [[nodiscard]] std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const std::string& line : log()) {
            if (line.starts_with("request ")) out.push_back(line.substr(8));
        }
        return out;
    }

  private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    TempDir folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vexa::test
