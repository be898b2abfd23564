// The streamed answer of /query/execute over HTTP beside the same answer made in-process, in one
// run: a table of six columns (bench_support) in a DuckDB file of a temporary folder; in-process,
// the Reporter's generator streams SELECT * FROM t to JSON bytes as bench_stream_json does; over
// HTTP, the built service holds a DuckDB file connection and a saved query on it, and curl posts
// /query/execute?limit=0 and writes the answer to /dev/null (timed by curl, from the request to
// the last byte). Each side runs several times; medians are reported with rows/s and the share of
// throughput that HTTP costs (goal <= 10%), also against the in-process answer on a file opened
// anew for each run, as the service's engine opens it for each request.
//
//   bench_http_query [--rows=N] [--runs=N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../support/bench_support.hpp"
#include "core/reporting.hpp"
#include "duck/config.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "support/service_process.hpp"
#include "util/allocator.hpp"

namespace {

namespace duck = vexa::duck;
namespace core = vexa::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using vexa::bench::median;
using vexa::bench::post;
using vexa::bench::Run;
using vexa::bench::run_command;
using vexa::bench::Scale;
using vexa::bench::seconds_since;
using vexa::bench::stream_json_answer;
using vexa::bench::TableFile;

constexpr std::string_view k_query = "SELECT * FROM t";

// The in-process answer, with the formatting threads the service's answers take.
Run stream_answer(duck::Connection& connection) {
    const auto start = Clock::now();
    const std::uintmax_t bytes =
        stream_json_answer(connection, k_query, core::default_json_helpers());
    return {.seconds = seconds_since(start), .bytes = bytes};
}

// Times the answer as curl does, from the request to the answer's last byte: starting the curl
// program itself (some 15 ms here) is no cost of the service.
Run http_answer(std::uint16_t port, const std::string& key) {
    const std::string written = run_command(
        "curl -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total}' -X POST "
        "'http://127.0.0.1:" +
        std::to_string(port) + "/query/execute?query_key=" + key + "&limit=0'");
    if (!written.starts_with("200 ")) throw std::runtime_error("answer: " + written);
    char* end = nullptr;
    const std::uintmax_t bytes = std::strtoull(written.c_str() + 4, &end, 10);
    return {.seconds = std::strtod(end, nullptr), .bytes = bytes};
}

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();  // as the service sets it
    Scale options;
    options.read(vexa::bench::Arguments(argc, argv));
    const TableFile table(options.rows);
    const std::string file = table.path().string();

    // In-process, on a read-only instance, as the service's DuckDB file engine opens it.
    std::vector<double> ours;
    std::uintmax_t bytes = 0;
    {
        duck::Config config;
        config.read_only();
        duck::Connection connection(duck::open_database(file, config));
        stream_answer(connection);  // warm-up
        for (int i = 0; i < options.runs; ++i) {
            const Run run = stream_answer(connection);
            ours.push_back(run.seconds);
            bytes = run.bytes;
        }
    }

    // In-process again, opening the file anew for each run as the service's engine does for
    // each request: what the service's own road costs before any HTTP.
    std::vector<double> fresh;
    for (int i = 0; i < options.runs; ++i) {
        duck::Config config;
        config.read_only();
        const auto start = Clock::now();
        duck::Connection connection(duck::open_database(file, config));
        stream_answer(connection);
        fresh.push_back(seconds_since(start));
    }

    vexa::test::ServiceProcess service;
    service.start_ready();
    const Json connection =
        post(service.port(), "/connection/add",
             {{"name", "bench"}, {"engine", "duckdb"}, {"custom_options", {{"database", file}}}});
    const Json query = post(service.port(), "/query/add",
                            {{"name", "bench"},
                             {"query", std::string(k_query)},
                             {"connection_key", connection.at("connection_key")},
                             {"description", nullptr}});
    const std::string key = query.at("query_key");
    std::vector<double> http;
    std::uintmax_t http_bytes = 0;
    http_answer(service.port(), key);  // warm-up
    for (int i = 0; i < options.runs; ++i) {
        const Run run = http_answer(service.port(), key);
        http.push_back(run.seconds);
        http_bytes = run.bytes;
    }
    service.stop();

    const double rows = static_cast<double>(options.rows);
    const double t_ours = median(ours);
    const double t_http = median(http);
    std::printf("rows %ld, runs %d, answer %.1f MB in-process, %.1f MB over HTTP\n", options.rows,
                options.runs, static_cast<double>(bytes) / 1e6,
                static_cast<double>(http_bytes) / 1e6);
    std::printf("%-28s %10s %12s\n", "", "seconds", "rows/s");
    std::printf("%-28s %10.3f %12.0f\n", "in-process streamed answer", t_ours, rows / t_ours);
    std::printf("%-28s %10.3f %12.0f\n", "  the file opened each run", median(fresh),
                rows / median(fresh));
    std::printf("%-28s %10.3f %12.0f\n", "/query/execute over HTTP", t_http, rows / t_http);
    std::printf("throughput cost of HTTP %.1f%% (goal <= 10%%)\n", 100.0 * (1.0 - t_ours / t_http));
    // The service's engine opens the file for each request, which the in-process answer above
    // does once; against the same road in-process, what is left is the cost of the HTTP layer.
    std::printf("  against the file opened each run %.1f%%\n",
                100.0 * (1.0 - median(fresh) / t_http));
    return 0;
}
