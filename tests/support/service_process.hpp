#pragma once
// The built service program run as its users run it, for end-to-end tests and the start-up
// benchmark. Each ServiceProcess has a temporary folder of its own with
//     prog/  a copy of the program (hard links where the file system allows) with its libraries
//            (libmdxparse.so*, libduckdb.so) and the documentation assets, so that the
//            program's .out.txt and .err.txt files, written beside it, belong to this test alone
//            and tests can run in parallel;
//     home/  the HOME of the process (its data lands in home/Ondrel data);
//     work/  its working directory, holding default_settings.json with a free port;
//     root/  its root folder (VEXA_ROOT_DIR), whose etc folder a test may fill;
//     console.txt  the standard output and error the process is given, where what is written
//            before the program moves them to its own files lands (the loader's complaints).
// The folder goes away with the object, after the process has been stopped.
//
// Nothing here uses the test framework, so the benchmarks use it too. An object belongs to the
// thread that made it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace vexa::test {

//! A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_port();

//! The folder of the built programs and their libraries of this build.
std::filesystem::path built_programs_folder();

struct ServiceSetup {
    //! The program's file name in `bin_dir`.
    std::string program = "vexa-database-proxy";
    std::filesystem::path bin_dir = built_programs_folder();
    //! The members of default_settings.json in the working directory; "port" is set to a free
    //! port unless given here. Null: no such file (the program then uses port 55080).
    nlohmann::ordered_json default_settings = nlohmann::ordered_json::object();
    //! Files of `bin_dir` whose names start with one of these are not put beside the copy (a
    //! start without its parser library: {"libmdxparse.so"}).
    std::vector<std::string> left_out = {};
    //! Changes of the environment the program inherits, in order: "NAME=value" sets a
    //! variable, a bare "NAME" removes it.
    std::vector<std::string> environment = {};
};

class ServiceProcess {
  public:
    //! Prepares the folder; start() runs the program. Throws std::runtime_error or
    //! std::filesystem::filesystem_error when the folder cannot be prepared.
    explicit ServiceProcess(ServiceSetup setup = {});
    //! Kills a process still running (SIGKILL), waits for it, and removes the folder.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    //! Runs the copy with HOME, VEXA_ROOT_DIR and the working directory of this folder.
    //! Throws std::system_error when the process cannot be made.
    void start();
    //! Waits until /ping answers 200 (true), or until the process has ended or `limit` has
    //! passed (false).
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));
    //! start() and wait_ready(); throws std::runtime_error, with the error file's text, when the
    //! service did not become ready.
    void start_ready();
    //! Sends SIGTERM and waits for the end, killing the process after `limit`; returns the exit
    //! status (see wait_exit()).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
    //! Ends the process at once (SIGKILL), as a crash would, and waits for it; returns the exit
    //! status (128 + 9). The folder stays, for a start() after it.
    int kill();
    //! Waits for the process to end by itself (killing it after `limit`) and returns its exit
    //! status: the code it exited with, or 128 + the signal that ended it.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    //! Whether the process runs now.
    bool running();

    [[nodiscard]] std::uint16_t port() const { return port_; }
    //! The process id of the last start(), or -1 before it (its threads are in /proc/<pid>/task).
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return temp_.path(); }
    [[nodiscard]] std::filesystem::path program() const { return temp_ / "prog" / setup_.program; }
    [[nodiscard]] std::filesystem::path home() const { return temp_ / "home"; }
    [[nodiscard]] std::filesystem::path work() const { return temp_ / "work"; }
    [[nodiscard]] std::filesystem::path root() const { return temp_ / "root"; }
    [[nodiscard]] std::filesystem::path user_folder() const { return home() / "Ondrel data"; }
    [[nodiscard]] std::filesystem::path data_folder() const { return user_folder() / "data"; }
    //! What the program wrote to its standard output / standard error files so far.
    [[nodiscard]] std::string out_text() const;
    [[nodiscard]] std::string err_text() const;
    [[nodiscard]] std::string console_text() const;

  private:
    void copy_program() const;
    //! Collects the process's end when it has ended (waitpid without waiting).
    bool reap(bool block);

    const ServiceSetup setup_;
    TempDir temp_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

//! The whole content of a file; empty when it is missing or no regular file.
std::string read_text_file(const std::filesystem::path& path);

//! `text` as a query value: everything but unreserved characters and "/" percent-encoded.
std::string query_value(std::string_view text);

}  // namespace vexa::test
