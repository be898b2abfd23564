/*
 * Runs a program in a private folder and follows its life by process id. The constructor lays out
 * the folder and settles the port, start() forks and executes the copy, and wait_ready() polls it
 * over HTTP. pid_ and exit_status_ carry the state: a positive pid without a status is a child not
 * yet collected, and reap() sets the status. Signals go only to an uncollected child, whose pid
 * the system cannot have given away. Once a run is collected, start() may be called again on the
 * same folder and port.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "http/test_client.hpp"

extern char** environ;

namespace vexa::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed sin_port asks the kernel to choose a port, which getsockname reads back.
    const bool found = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!found) throw std::system_error(error, std::generic_category(), "bind");
    return ntohs(address.sin_port);
}

fs::path built_programs_folder() {
#if defined(VEXA_TEST_BIN_DIR)
    return VEXA_TEST_BIN_DIR;
#else
    return fs::path(VEXA_BINARY_DIR) / "bin";
#endif
}

std::string query_value(std::string_view text) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and a byte must print as two
    // digits: a space gives %20, the UTF-8 bytes of é give %C3%A9.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

std::string read_text_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// A hard link where the file system allows one, else a copy; links stay links.
void place(const fs::path& from, const fs::path& to) {
    // Asked first, since copy_file would follow the link and duplicate its target; a relative link
    // copied as it is resolves inside the new folder.
    if (fs::is_symlink(from)) {
        fs::copy_symlink(from, to);
        return;
    }
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
}

bool belongs_beside_program(const std::string& name, const std::string& program) {
    return name == program || name.starts_with("libmdxparse.so") || name == "libduckdb.so";
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceSetup setup) : setup_(std::move(setup)) {
    for (const char* folder : {"prog", "home", "work", "root"})
        fs::create_directory(temp_ / folder);
    copy_program();
    if (!setup_.default_settings.is_null()) {
        nlohmann::ordered_json settings = setup_.default_settings;
        if (!settings.contains("port")) settings["port"] = free_port();
        // A given port that is no integer still reaches the settings file, but port_ then stays 0.
        if (settings["port"].is_number_integer()) port_ = settings["port"].get<std::uint16_t>();
        std::ofstream(work() / "default_settings.json", std::ios::binary) << settings.dump(2);
    } else {
        port_ = 55080;
    }
}

ServiceProcess::~ServiceProcess() {
    // Runs before temp_ is destroyed, so the process is gone when its folder is removed.
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

void ServiceProcess::copy_program() const {
    const fs::path target = temp_ / "prog";
    for (const auto& entry : fs::directory_iterator(setup_.bin_dir)) {
        const std::string name = entry.path().filename().string();
        if (!belongs_beside_program(name, setup_.program)) continue;
        bool left_out = false;
        for (const std::string& skip : setup_.left_out)
            left_out = left_out || name.starts_with(skip);
        if (!left_out) place(entry.path(), target / name);
    }
    // Also catches a program excluded by a left_out prefix, not just one that was never built.
    if (!fs::exists(target / setup_.program)) {
        throw std::runtime_error("no program " + setup_.program + " in " + setup_.bin_dir.string());
    }
    const fs::path assets = setup_.bin_dir / "swagger-ui";
    fs::create_directory(target / "swagger-ui");
    for (const auto& entry : fs::directory_iterator(assets)) {
        if (entry.is_regular_file()) {
            place(entry.path(), target / "swagger-ui" / entry.path().filename());
        }
    }
}

void ServiceProcess::start() {
    if (pid_ > 0 && !exit_status_) throw std::logic_error("the service runs already");
    // Everything the child needs is made before the fork: it only changes folder and execs.
    std::vector<std::string> changes = setup_.environment;
    changes.push_back("HOME=" + home().string());
    changes.push_back("VEXA_ROOT_DIR=" + root().string());
    // Compares with the "=" included, so a change of HOME drops "HOME=/x" but keeps "HOMEPAGE=1".
    // A bare name has no "=", and substr then takes it whole.
    auto changed = [&](std::string_view entry) {
        for (const std::string& change : changes) {
            const std::string name = change.substr(0, change.find('='));
            if (entry.starts_with(name + "=")) return true;
        }
        return false;
    };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!changed(*entry)) environment.emplace_back(*entry);
    }
    for (const std::string& change : changes) {
        if (change.find('=') != std::string::npos) environment.push_back(change);
    }
    // These pointers reach into the strings of `environment`, which must not change from here to
    // the exec.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string program_text = program().string();
    const std::string work_text = work().string();
    const std::string console_path = (temp_ / "console.txt").string();
    char* argv[] = {const_cast<char*>(program_text.c_str()), nullptr};

    // Forgets the former run's status; otherwise reap() would report the new child as already
    // ended.
    exit_status_.reset();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // A signal mask survives exec, so a SIGTERM blocked in the calling thread would stay
        // blocked in the service and stop() would have to wait out its limit.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Appending keeps the console text of earlier starts in the same folder.
        const int console = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The child cannot throw to the parent, so failures show as exit statuses: 126 for this
        // preparation, 127 for the exec.
        if (console < 0 || ::dup2(console, STDOUT_FILENO) < 0 ||
            ::dup2(console, STDERR_FILENO) < 0 || ::chdir(work_text.c_str()) != 0) {
            ::_exit(126);
        }
        ::close_range(3, ~0U, 0);
        ::execve(program_text.c_str(), argv, envp.data());
        ::_exit(127);
    }
}

// True means nothing is left to wait for: never started, collected earlier, or collected now. The
// stored status keeps waitpid from being called again for a collected child.
bool ServiceProcess::reap(bool block) {
    if (pid_ <= 0) return true;
    if (exit_status_) return true;
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return false;
    // A SIGTERM death gives 128 + 15 = 143, a SIGKILL one 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool ServiceProcess::running() { return pid_ > 0 && !reap(false); }

bool ServiceProcess::wait_ready(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Checked on each round, so a program that dies at start-up ends the wait at once instead
        // of using up the limit.
        if (!running()) return false;
        try {
            TestClient client(port_);
            // Any other status counts as not ready and is tried again, like a refused connection.
            if (client.request("GET", "/ping").status() == 200) return true;
        } catch (const std::exception&) {
            // Not listening yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void ServiceProcess::start_ready() {
    start();
    if (!wait_ready()) {
        throw std::runtime_error("the service did not start; its error output:\n" + err_text());
    }
}

int ServiceProcess::stop(std::chrono::milliseconds limit) {
    // running() collects a child that has already ended, so no signal is sent then and wait_exit()
    // returns the stored status.
    if (running()) ::kill(pid_, SIGTERM);
    return wait_exit(limit);
}

int ServiceProcess::kill() {
    if (running()) ::kill(pid_, SIGKILL);
    return wait_exit();
}

int ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) throw std::logic_error("the service was never started");
    const auto deadline = Clock::now() + limit;
    // For a started process reap() answers true only with exit_status_ set, which the return below
    // relies on.
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            reap(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return *exit_status_;
}

// Named after the program, as in vexa-database-proxy.out.txt; empty until that file exists.
std::string ServiceProcess::out_text() const {
    return read_text_file(temp_ / "prog" / (setup_.program + ".out.txt"));
}

std::string ServiceProcess::err_text() const {
    return read_text_file(temp_ / "prog" / (setup_.program + ".err.txt"));
}

std::string ServiceProcess::console_text() const { return read_text_file(temp_ / "console.txt"); }

}  // namespace vexa::test
