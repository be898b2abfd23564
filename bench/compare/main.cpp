// The comparison of two data sets, in two parts.
//
// The matcher: SequenceMatcher over 100,000, 200,000 and 400,000 row hashes, the second
// sequence the first with 1% of its rows changed, inserted or deleted at random places. Goal:
// at most 2.3x the time per doubling. Reported: median seconds, rows per second, and the ratio
// of each size to the one before.
//
// Over HTTP: /tools/compare of the benchmark table (bench_support, --http-rows rows, 100,000 by
// default) in a DuckDB file of a stored connection against a CSV copy of it with a few hundred
// rows changed, rows_limit the table's rows, in one run of the built service. Reported: median
// seconds, rows per second (rows of one side), the differences found, and the growth of the
// service's peak resident size during a comparison.
//
//   bench_compare [--runs=N] [--http-rows=N] [--skip-http]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/bench_support.hpp"
#include "catalogue/compare_matcher.hpp"
#include "support/service_process.hpp"
#include "util/allocator.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vexa::bench::median;

// `a` with about 1% of its positions edited: each edit a change, an insertion or a deletion.
std::vector<std::uint64_t> edited(const std::vector<std::uint64_t>& a, std::mt19937_64& random) {
    std::vector<std::uint64_t> b;
    b.reserve(a.size() + a.size() / 100);
    std::uniform_int_distribution<int> hundred(0, 99);
    std::uniform_int_distribution<int> kind(0, 2);
    for (const std::uint64_t element : a) {
        if (hundred(random) != 0) {
            b.push_back(element);
            continue;
        }
        switch (kind(random)) {
            case 0:
                b.push_back(random());  // changed
                break;
            case 1:
                b.push_back(random());  // inserted before it
                b.push_back(element);
                break;
            default:
                break;  // deleted
        }
    }
    return b;
}

void matcher_part(int runs) {
    std::printf("SequenceMatcher, 1%% of rows changed, inserted or deleted, %d runs\n", runs);
    std::printf("%10s %10s %12s %8s %10s\n", "rows", "seconds", "rows/s", "ratio", "opcodes");
    double previous = 0;
    for (const std::size_t n : {100'000u, 200'000u, 400'000u}) {
        std::mt19937_64 random(n);
        std::vector<std::uint64_t> a(n);
        for (std::uint64_t& element : a) element = random();
        const std::vector<std::uint64_t> b = edited(a, random);
        std::vector<double> seconds;
        std::size_t opcodes = 0;
        for (int run = 0; run < runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const vexa::catalogue::compare::SequenceMatcher matcher(a, b);
            opcodes = matcher.get_opcodes().size();
            seconds.push_back(vexa::bench::seconds_since(start));
        }
        const double t = median(seconds);
        if (previous > 0) {
            std::printf("%10zu %10.4f %12.0f %7.2fx %10zu\n", n, t, n / t, t / previous, opcodes);
        } else {
            std::printf("%10zu %10.4f %12.0f %8s %10zu\n", n, t, n / t, "-", opcodes);
        }
        previous = t;
    }
    std::printf("goal: at most 2.3x per doubling\n\n");
}

// A field of /proc/<pid>/status in KiB, or -1.
long process_kib(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

void http_part(long rows, int runs, bool args_show) {
    const vexa::bench::TableFile table(rows);
    const fs::path csv = table.folder() / "copy.csv";
    {
        vexa::duck::Connection duck(vexa::duck::open_database(table.path().string()));
        // Every 333rd row gets another name: a few hundred differences. The date-times and
        // decimals stay out: the CSV file reads them as texts and floats, other types.
        duck.execute(
            "COPY (SELECT id, amount, CASE WHEN id % 333 = 7 THEN name || '_changed' ELSE name "
            "END AS name, flag FROM t ORDER BY id) TO '" +
            csv.string() + "' (HEADER)");
    }
    vexa::test::ServiceProcess service;
    service.start_ready();
    const std::uint16_t port = service.port();
    const Json connection =
        vexa::bench::post(port, "/connection/add",
                          {{"name", "bench"},
                           {"engine", "duckdb"},
                           {"custom_options", {{"database", table.path().string()}}}});
    const Json body = {
        {"id1", {{"connection_key", connection.at("connection_key")}, {"table_name", "t"}}},
        {"id2", {{"path", csv.string()}}},
        {"options", {{"rows_limit", rows}, {"result_limit", rows}}}};
    const fs::path body_file = table.folder() / "body.json";
    std::ofstream(body_file, std::ios::binary) << body.dump();
    const fs::path answer_file = table.folder() / "answer.json";
    const std::string command = "curl -sS -o '" + answer_file.string() +
                                "' -w '%{http_code} %{time_total}' -X POST -H "
                                "'Content-Type: application/json' --data-binary @" +
                                body_file.string() + " 'http://127.0.0.1:" + std::to_string(port) +
                                "/tools/compare'";
    std::vector<double> seconds;
    long peak_growth = 0;
    std::size_t differences = 0;
    for (int run = 0; run <= runs; ++run) {
        std::ofstream("/proc/" + std::to_string(service.pid()) + "/clear_refs") << "5";
        const long base = process_kib(service.pid(), "VmRSS");
        const std::string written = vexa::bench::run_command(command);
        if (!written.starts_with("200 "))
            throw std::runtime_error("/tools/compare answered " + written);
        const long peak = process_kib(service.pid(), "VmHWM");
        std::ifstream in(answer_file);
        const Json result = Json::parse(in);
        differences = result.at("items").size();
        if (run == 0 && args_show) {
            for (std::size_t k = 0; k < std::min<std::size_t>(differences, 8); ++k)
                std::printf("  %s\n", result.at("items")[k].dump().c_str());
        }
        if (run == 0) continue;  // warm-up
        seconds.push_back(std::stod(written.substr(4)));
        peak_growth = std::max(peak_growth, peak - base);
    }
    service.stop();
    const double t = median(seconds);
    std::printf("/tools/compare, DuckDB file against CSV, %ld rows a side, %d runs\n", rows, runs);
    std::printf("  %.3f s median, %.0f rows/s, %zu differences, peak growth %.1f MiB\n", t,
                rows / t, differences, static_cast<double>(peak_growth) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();  // as the service sets it
    const vexa::bench::Arguments args(argc, argv);
    const int runs = static_cast<int>(args.number("runs", 5));
    matcher_part(runs);
    if (!args.flag("skip-http"))
        http_part(args.number("http-rows", 100'000), runs, args.flag("show"));
    return 0;
}
