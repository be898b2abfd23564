#pragma once
// The start of the service process, from its first instruction to the moment it accepts
// connections, and its run until it is told to stop. Before anything else the process's file
// creation mask becomes 077, so every file it creates is its owner's alone (0600; folders
// 0700). The steps, in their binding order:
//  1. standard output and standard error go to "<program>.out.txt" and "<program>.err.txt"
//     beside the program file, both created anew;
//  2. the foundation: program folders, settings, the log, the state database with its version;
//  3. the line "version=<version>" on standard output;
//  4. a copy of the state database when its version is older than this build's;
//  5. every part of the service in its order (modules.hpp), then the new schema version stored,
//     then (at its marked place in startup.cpp) the default credential rows;
//  6. the application: its layers, the service routes, the routers;
//  7. the server on 127.0.0.1 at the setting `port`; only now does anything listen.
// The port, the server's log level and the log stay as the start found them until the next
// start. Any failure before the server listens ends the process with its reason on standard
// error and a non-zero status; the service never serves a partly loaded application.

#include <filesystem>
#include <utility>
#include <vector>

#include "app/middleware.hpp"
#include "http/route_table.hpp"

namespace vexa::app {

struct StartOptions {
    //! Route tables included after the service routes and before the routers. The shipped
    //! program has none; the end-to-end tests' build of it adds routes of its own.
    std::vector<http::RouteTable> extra_routes = {};
};

//! Runs the process's whole life on the calling (main) thread, which must be the only thread.
//! Returns the exit status: 0 once the server has stopped after SIGINT or SIGTERM, 1 when the
//! start failed (the reason, with its trace, written to standard error).
[[nodiscard]] int start(StartOptions options = {});

//! The program file as the system ran it, links resolved. Throws std::filesystem::filesystem_error
//! when the system cannot tell.
[[nodiscard]] std::filesystem::path program_path();

//! The files that standard output and standard error go to: the program's path less a trailing
//! ".exe" (any letter case), with ".out.txt" and ".err.txt" appended.
[[nodiscard]] std::pair<std::filesystem::path, std::filesystem::path> output_files(
    const std::filesystem::path& program);

//! The exception middleware's hooks: the service's KnownError family and its log.
[[nodiscard]] MiddlewareHooks middleware_hooks();

}  // namespace vexa::app
