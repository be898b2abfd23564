// The streamed JSON answer of a large DuckDB result beside DuckDB's own JSON export of the same
// query, in one process run: a table of six columns (BIGINT, DOUBLE, VARCHAR, TIMESTAMP,
// BOOLEAN, DECIMAL(18,2)) in a DuckDB file of a temporary folder, streamed to JSON bytes by the
// Reporter's generator, and exported by COPY (...) TO '/dev/null' (FORMAT json) once with
// SET threads=1 and once with all threads. Each side runs several times; medians are reported,
// with rows/s, MB/s, the ratios to DuckDB and the growth of peak memory during our runs.
//
//   bench_stream_json [--rows=N] [--runs=N] [--helpers=N] [--ours-only]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/bench_support.hpp"
#include "core/reporting.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "util/allocator.hpp"

namespace {

namespace duck = vexa::duck;
namespace core = vexa::core;
using Clock = std::chrono::steady_clock;
using vexa::bench::measure;
using vexa::bench::median;
using vexa::bench::Run;
using vexa::bench::seconds_since;
using vexa::bench::stream_json_answer;
using vexa::bench::TableFile;

constexpr std::string_view k_query = "SELECT * FROM t";

struct Options : vexa::bench::Scale {
    unsigned helpers = 0;
    bool helpers_given = false;
    bool ours_only = false;  // for profiling our side alone
};

Options parse(int argc, char** argv) {
    const vexa::bench::Arguments args(argc, argv);
    Options options;
    options.read(args);
    options.ours_only = args.flag("ours-only");
    options.helpers_given = args.value("helpers").has_value();
    options.helpers = static_cast<unsigned>(args.number("helpers", 0));
    return options;
}

Run stream_answer(duck::Connection& connection, unsigned helpers) {
    return measure([&] { return stream_json_answer(connection, k_query, helpers); });
}

double duck_export(duck::Connection& connection) {
    const auto start = Clock::now();
    connection.execute("COPY (" + std::string(k_query) + ") TO '/dev/null' (FORMAT json)");
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();  // as the service sets it
    const Options options = parse(argc, argv);
    const TableFile table(options.rows);
    duck::Connection connection(duck::open_database(table.path().string()));
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const unsigned helpers = options.helpers_given ? options.helpers : core::default_json_helpers();

    // Ours first, before DuckDB's export has filled its caches.
    std::vector<double> ours;
    std::size_t bytes = 0;
    long peak = 0;
    stream_answer(connection, helpers);  // warm-up
    for (int i = 0; i < options.runs; ++i) {
        const Run run = stream_answer(connection, helpers);
        ours.push_back(run.seconds);
        bytes = run.bytes;
        peak = std::max(peak, run.peak_growth_kib);
    }
    if (options.ours_only) {
        std::printf("streamed JSON answer: %.3f s median\n", median(ours));
        return 0;
    }
    std::vector<double> one_thread;
    connection.execute("SET threads=1");
    for (int i = 0; i < options.runs; ++i) one_thread.push_back(duck_export(connection));
    std::vector<double> all_threads;
    connection.execute("SET threads=" + std::to_string(cores));
    for (int i = 0; i < options.runs; ++i) all_threads.push_back(duck_export(connection));

    const double rows = static_cast<double>(options.rows);
    const double t_ours = median(ours);
    const double t_one = median(one_thread);
    const double t_all = median(all_threads);
    std::printf("rows %ld, runs %d, helper threads %u, cores %u, answer %.1f MB\n", options.rows,
                options.runs, helpers, cores, static_cast<double>(bytes) / 1e6);
    std::printf("%-28s %10s %12s %10s\n", "", "seconds", "rows/s", "MB/s");
    std::printf("%-28s %10.3f %12.0f %10.1f\n", "streamed JSON answer", t_ours, rows / t_ours,
                static_cast<double>(bytes) / 1e6 / t_ours);
    std::printf("%-28s %10.3f %12.0f\n", "DuckDB COPY json, 1 thread", t_one, rows / t_one);
    std::printf("%-28s %10.3f %12.0f\n", "DuckDB COPY json, all", t_all, rows / t_all);
    std::printf("ratio to DuckDB 1 thread %.2f (goal >= 1.0), to all threads %.2f (goal >= 0.5)\n",
                t_one / t_ours, t_all / t_ours);
    std::printf("peak memory growth while streaming %.1f MiB (goal < 64)\n",
                static_cast<double>(peak) / 1024.0);
    return 0;
}
