// Result files of a large DuckDB result in all four formats, and the CSV file beside DuckDB's own
// CSV export of the same query, in one process run: a table of six columns (BIGINT, DOUBLE,
// VARCHAR, TIMESTAMP, BOOLEAN, DECIMAL(18,2)) in a DuckDB file of a temporary folder, written
// by do_export as csv, json, parquet and xlsx, and exported by COPY (...) TO (FORMAT csv) once
// with SET threads=1 and once with all threads. Each side runs several times (the workbook
// once by default, it is slow by nature); medians are reported with rows/s, MB/s, the ratios
// of our CSV to DuckDB's and the growth of peak memory while each format is written.
//
//   bench_export [--rows=N] [--runs=N] [--xlsx-runs=N] [--only=csv|json|parquet|xlsx]
//                [--ours-only]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/bench_support.hpp"
#include "catalogue/export.hpp"
#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sql/quoting.hpp"
#include "util/allocator.hpp"

namespace {

namespace duck = vexa::duck;
namespace data = vexa::data;
namespace catalogue = vexa::catalogue;
namespace models = vexa::models;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vexa::bench::measure;
using vexa::bench::median;
using vexa::bench::Run;
using vexa::bench::seconds_since;
using vexa::bench::TableFile;

constexpr std::string_view k_query = "SELECT * FROM t";

struct Options : vexa::bench::Scale {
    Options() : Scale{.runs = 3} {}
    int xlsx_runs = 1;
    std::string only;        // one format alone, for profiling
    bool ours_only = false;  // without DuckDB's export, for profiling
};

Options parse(int argc, char** argv) {
    const vexa::bench::Arguments args(argc, argv);
    Options options;
    options.read(args);
    options.xlsx_runs = static_cast<int>(args.number("xlsx-runs", options.xlsx_runs));
    options.only = args.value("only").value_or(options.only);
    options.ours_only = args.flag("ours-only");
    return options;
}

Run export_file(duck::Connection& connection, const fs::path& path, models::ExportFormat format) {
    Run run = measure([&] {
        catalogue::do_export(std::make_unique<data::DuckStream>(connection.stream(k_query)),
                             path.string(), format);
    });
    run.bytes = fs::file_size(path);
    fs::remove(path);
    return run;
}

Run duck_csv(duck::Connection& connection, const fs::path& path) {
    const auto start = Clock::now();
    connection.execute("COPY (" + std::string(k_query) + ") TO " +
                       vexa::sql::string_literal(vexa::sql::Dialect::duckdb, path.string()) +
                       " (FORMAT csv)");
    Run run;
    run.seconds = seconds_since(start);
    run.bytes = fs::file_size(path);
    fs::remove(path);
    return run;
}

struct Summary {
    double seconds = 0;
    std::uintmax_t bytes = 0;
    long peak_kib = 0;
};

Summary repeat(int runs, auto&& once) {
    std::vector<double> times;
    Summary summary;
    for (int i = 0; i < runs; ++i) {
        const Run run = once();
        times.push_back(run.seconds);
        summary.bytes = run.bytes;
        summary.peak_kib = std::max(summary.peak_kib, run.peak_growth_kib);
    }
    summary.seconds = median(times);
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();  // as the service sets it
    const Options options = parse(argc, argv);
    const TableFile table(options.rows);
    const fs::path& folder = table.folder();
    duck::Connection connection(duck::open_database(table.path().string()));
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const double rows = static_cast<double>(options.rows);

    struct Format {
        const char* name;
        models::ExportFormat format;
    };
    const Format formats[] = {{"csv", models::ExportFormat::csv},
                              {"json", models::ExportFormat::json},
                              {"parquet", models::ExportFormat::parquet},
                              {"xlsx", models::ExportFormat::xlsx}};
    std::map<std::string, Summary> ours;
    for (const Format& f : formats) {
        if (!options.only.empty() && options.only != f.name) continue;
        const fs::path path = folder / (std::string("out.") + f.name);
        const bool workbook = f.format == models::ExportFormat::xlsx;
        if (!workbook) export_file(connection, path, f.format);  // warm-up
        ours[f.name] = repeat(workbook ? options.xlsx_runs : options.runs,
                              [&] { return export_file(connection, path, f.format); });
    }

    std::printf("rows %ld, runs %d (xlsx %d), cores %u\n", options.rows, options.runs,
                options.xlsx_runs, cores);
    std::printf("%-28s %10s %12s %10s %12s\n", "", "seconds", "rows/s", "MB/s", "peak MiB");
    for (const auto& [name, s] : ours) {
        std::printf("%-28s %10.3f %12.0f %10.1f %12.1f\n", name.c_str(), s.seconds,
                    rows / s.seconds, static_cast<double>(s.bytes) / 1e6 / s.seconds,
                    static_cast<double>(s.peak_kib) / 1024.0);
    }
    if (!ours.count("csv") || options.ours_only) return 0;

    const fs::path duck_path = folder / "duck.csv";
    connection.execute("SET threads=1");
    const Summary one = repeat(options.runs, [&] { return duck_csv(connection, duck_path); });
    connection.execute("SET threads=" + std::to_string(cores));
    const Summary all = repeat(options.runs, [&] { return duck_csv(connection, duck_path); });
    std::printf("%-28s %10.3f %12.0f %10.1f\n", "DuckDB COPY csv, 1 thread", one.seconds,
                rows / one.seconds, static_cast<double>(one.bytes) / 1e6 / one.seconds);
    std::printf("%-28s %10.3f %12.0f %10.1f\n", "DuckDB COPY csv, all", all.seconds,
                rows / all.seconds, static_cast<double>(all.bytes) / 1e6 / all.seconds);
    const double t_csv = ours["csv"].seconds;
    std::printf(
        "csv ratio to DuckDB 1 thread %.2f (goal >= 1.0), to all threads %.2f "
        "(goal >= 0.5)\n",
        one.seconds / t_csv, all.seconds / t_csv);
    std::printf("peak memory growth goal: < 64 MiB for each format\n");
    return 0;
}
