// Loading a large CSV file into DuckDB through the CSV engine's loader beside DuckDB's own
// CREATE TABLE AS SELECT * FROM read_csv(...) of the same file, in one process run: a file of
// ten columns (three integers, three floats, two texts, a boolean and a date-like text) written
// once into a temporary folder, then loaded by each side several times, alternating, into an
// in-memory database. Medians are reported with rows/s and the ratio of ours to DuckDB's.
//
//   bench_csv_load [--rows=N] [--runs=N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../support/bench_support.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/csv_load.hpp"
#include "util/allocator.hpp"

namespace {

namespace duck = vexa::duck;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vexa::bench::median;
using vexa::bench::seconds_since;

void write_csv(const fs::path& path, long rows) {
    duck::Connection writer(duck::open_database(":memory:"));
    writer.execute(
        "COPY (SELECT i AS id, i % 1000 AS qty, (i * 7919) % 100003 AS code, i * 1.5 / 7 AS "
        "amount, (i % 997) / 13.0 AS rate, -i / 3.0 AS score, 'name_' || i AS name, "
        "['Москва', 'Paris', 'New York, NY'][i % 3 + 1] AS city, i % 2 = 0 AS flag, "
        "(DATE '2024-01-01' + (i % 365)::INTEGER)::VARCHAR AS day FROM range(" +
        std::to_string(rows) + ") r(i)) TO " +
        vexa::sql::string_literal(vexa::sql::Dialect::duckdb, path.string()) +
        " (FORMAT csv, HEADER true)");
}

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();  // as the service sets it
    vexa::bench::Scale options{.runs = 7};
    options.read(vexa::bench::Arguments(argc, argv));
    vexa::bench::TempFolder folder;
    const fs::path file = folder.path() / "data.csv";
    write_csv(file, options.rows);
    std::printf("file: %ld rows, %.1f MB\n", options.rows,
                static_cast<double>(fs::file_size(file)) / 1e6);

    duck::Connection connection(duck::open_database(":memory:csv_load_bench"));
    const std::string duckdb_load =
        "CREATE OR REPLACE TABLE theirs AS SELECT * FROM read_csv(" +
        vexa::sql::string_literal(vexa::sql::Dialect::duckdb, file.string()) + ")";
    const vexa::sqlengines::CsvReadOptions read_options;
    std::vector<double> ours, theirs;
    for (int run = 0; run < options.runs; ++run) {
        auto start = Clock::now();
        vexa::sqlengines::load_csv_table(connection, "ours", file, read_options);
        ours.push_back(seconds_since(start));
        start = Clock::now();
        connection.execute(duckdb_load);
        theirs.push_back(seconds_since(start));
    }
    const double ours_median = median(ours), theirs_median = median(theirs);
    const double rows = static_cast<double>(options.rows);
    std::printf("engine loader: %.3f s median, %.0f rows/s\n", ours_median, rows / ours_median);
    std::printf("duckdb read_csv: %.3f s median, %.0f rows/s\n", theirs_median,
                rows / theirs_median);
    std::printf("ratio engine / duckdb: %.2f\n", ours_median / theirs_median);
    return 0;
}
