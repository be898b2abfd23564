#include "app/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app/access_log.hpp"
#include "app/application.hpp"
#include "app/modules.hpp"
#include "app/quiet_watch.hpp"
#include "app/service_routes.hpp"
#include "compat.hpp"
#include "core/auth_base.hpp"
#include "http/server.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "net/http_client.hpp"
#include "state_database.hpp"
#include "util/allocator.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/file_descriptor.hpp"
#include "util/input_file.hpp"
#include "util/replacing_file.hpp"
#include "vexa_config.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/main.hpp"

namespace vexa::app {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

void write_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// SIGINT and SIGTERM wait until the server has its handler for them (Server::run unblocks them
// in this thread); every thread started meanwhile inherits the mask, so an early signal can
// neither kill a half-started process nor reach a thread that is not listening for it.
void hold_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Both files are created anew before either stream moves, so a failure leaves the reason on
// the standard error the process was given.
bool redirect_output(const fs::path& program) {
    const auto [out_path, err_path] = output_files(program);
    auto create = [](const fs::path& path) {
        util::FileDescriptor fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) {
            write_stderr("cannot create the output file: " +
                         util::os_error_text(errno, path.string()) + "\n");
        }
        return fd;
    };
    const util::FileDescriptor out = create(out_path);
    if (!out) return false;
    const util::FileDescriptor err = create(err_path);
    if (!err) return false;
    const bool moved =
        ::dup2(out.get(), STDOUT_FILENO) >= 0 && ::dup2(err.get(), STDERR_FILENO) >= 0;
    const int error = errno;
    if (!moved) {
        write_stderr("cannot redirect the standard streams: " + util::os_error_text(error) + "\n");
        return false;
    }
    // Each diagnostic line reaches the file as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}

void report_start_failure(const std::exception* error) {
    const util::ErrorInfo info =
        error != nullptr ? util::describe(*error) : util::describe_current_exception();
    std::string text;
    for (const std::string& line : util::trace_lines(info.frames)) {
        if (!line.empty()) text += line + "\n";
    }
    if (!text.empty()) text.insert(0, "Traceback (most recent call last):\n");
    text += info.type_name;
    if (error != nullptr && *error->what() != '\0') text += std::string(": ") + error->what();
    text += "\n";
    write_stderr(text);
}

// The bound of each route's request body, so that no request can hold more memory than its
// route would ever read: SOAP messages have the XMLA reader's bound and are refused with its
// Fault; every other body (JSON documents, interchange files) has 64 MiB.
http::BodyBound request_body_bound(std::string_view target) {
    if (target.starts_with("/xmla/") || target.starts_with("/xmla_proxy/")) {
        return {xmla::k_max_request_body, [](std::uint64_t size) {
                    const std::string told =
                        size > 0 ? std::to_string(size)
                                 : "more than " + std::to_string(xmla::k_max_request_body);
                    return xmla::soap_error_response(
                        "3", "Error parsing query request body too large: " + told + " bytes");
                }};
    }
    return {util::k_interchange_file_limit, {}};
}

// How long the service goes without work before it gives back what a load left behind.
constexpr std::chrono::seconds k_quiet_period{1};

// Steps 2 to 7; returns once the server has stopped.
int serve(const fs::path& program_folder, StartOptions options) {
    // libcurl's global set-up is not safe beside other threads: it comes before any of them.
    net::init_http_client();
    setup_data_directory();
    init_settings();
    init_logging();
    // What writers killed in an earlier run left beside their targets.
    util::remove_abandoned_temporaries(get_data_dir());
    init_state_db();
    std::cout << "version=" << k_version << std::endl;
    if (state_db()->user_version() < app_database_version) state_db()->backup();

    load_modules();
    // Storing the version it already has would only cost a write and its syncs at every start.
    if (state_db()->user_version() != app_database_version) state_db()->update_user_version();
    core::auth_base::create_default();

    const std::unique_ptr<http::Api> api =
        create_app({.version = std::string(k_version),
                    .docs_assets_dir = program_folder / std::string(k_docs_assets_folder),
                    .hooks = middleware_hooks()});
    api->include(service_routes());
    for (const http::RouteTable& table : options.extra_routes) api->include(table);
    include_routers(*api);

    // Taken once: a later edit of the settings reaches the server at the next start.
    const auto current = settings();
    if (current->port < 0 || current->port > 65535) {
        throw util::ValueError("port must be 0-65535, not " + std::to_string(current->port));
    }
    // A log_level the server does not know leaves it at its own default, info.
    const LogLevel server_level = level_of_setting(current->log_level).value_or(LogLevel::info);
    const bool talkative = server_level <= LogLevel::info;

    // Declared before the server, so that it outlives every answer the server logs.
    AccessLog access_log(stdout);
    http::ServerOptions server_options;
    server_options.port = static_cast<std::uint16_t>(current->port);
    server_options.log_error = [](std::string_view message) { error_log(message); };
    server_options.body_bound = request_body_bound;
    if (talkative) {
        server_options.log_access = [&access_log](std::string_view line) {
            access_log.write_line(mask_secret_query_values(line));
        };
    }
    // The server for the quiet watch's task, from when it listens until it is about to go.
    std::mutex serving_mutex;
    http::Server* serving = nullptr;
    // Declared before the server too: its handler counts the server's requests.
    QuietWatch quiet(k_quiet_period, [&serving_mutex, &serving] {
        {
            // The server's threads first: what they held comes back with the heaps' free pages.
            std::scoped_lock lock(serving_mutex);
            if (serving != nullptr) serving->renew_threads();
        }
        state_db()->release_idle();
        util::release_free_memory();
    });
    std::optional<http::Server> server;
    try {
        server.emplace(std::move(server_options), quiet.watch(api->handler()));
    } catch (const std::system_error& e) {
        write_stderr(std::string("ERROR:    ") + e.what() + "\n");
        return 1;
    }
    {
        std::scoped_lock lock(serving_mutex);
        serving = &*server;
    }
    const std::string pid = std::to_string(::getpid());
    if (talkative) {
        write_stderr("INFO:     Started server process [" + pid + "]\n");
        write_stderr("INFO:     Listening on http://127.0.0.1:" + std::to_string(server->port()) +
                     " (press CTRL+C to quit)\n");
    }
    server->run();
    const bool left_running = server->left_running();
    {
        std::scoped_lock lock(serving_mutex);
        serving = nullptr;
    }
    server.reset();
    if (talkative) {
        write_stderr("INFO:     Shutting down\n");
        write_stderr("INFO:     Finished server process [" + pid + "]\n");
    }
    if (left_running) {
        // A handler that ignores its cancellation still runs and uses the routes, the settings
        // and the databases: the process ends here, without the destructors it would race with.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace

int start(StartOptions options) {
    // Whatever the service creates holds private data (the state database and its companions,
    // the log, the settings, the caches, the exported files): for the owner alone, 0600, and
    // folders 0700, whatever mode the program was started with.
    ::umask(077);
    util::tune_allocator();
    hold_stop_signals();
    fs::path program;
    try {
        program = program_path();
    } catch (const std::exception& e) {
        write_stderr(std::string("cannot find the program file: ") + e.what() + "\n");
        return 1;
    }
    if (!redirect_output(program)) return 1;
    try {
        return serve(program.parent_path(), std::move(options));
    } catch (const std::exception& e) {
        report_start_failure(&e);
    } catch (...) {
        report_start_failure(nullptr);
    }
    return 1;
}

fs::path program_path() { return fs::canonical("/proc/self/exe"); }

std::pair<fs::path, fs::path> output_files(const fs::path& program) {
    std::string base = program.string();
    if (util::ascii_lower(base).ends_with(".exe")) base.resize(base.size() - 4);
    return {fs::path(base + ".out.txt"), fs::path(base + ".err.txt")};
}

MiddlewareHooks middleware_hooks() {
    return {.known_error = [](const std::exception& error) -> std::optional<KnownErrorFields> {
                const auto* known = dynamic_cast<const models::KnownError*>(&error);
                if (known == nullptr) return std::nullopt;
                return KnownErrorFields{known->status_code(), known->message(), known->info()};
            },
            .info_log = [](const Json& value) { info_log(value); },
            .error_log = [](const Json& value) { error_log(value); }};
}

}  // namespace vexa::app
