// Loading a large CSV file into DuckDB through the CSV engine's loader beside DuckDB's own
// CREATE TABLE AS SELECT * FROM read_csv(...) of the same file, in one process run: a file of
// ten columns (three integers, three floats, two texts, a boolean and a date-like text) written
// once into a temporary folder, then loaded by each side several times, alternating, into an
// in-memory database. Medians are reported with rows/s and the ratio of ours to DuckDB's.
// Then the file's folder as a CSV connection of the built service, without cache, so that each
// request loads it: a saved query counting its rows posted to /query/execute (timed by curl,
// from the request to the last byte), alternating with DuckDB's load of the same file followed
// by the same count, in-process.
//
//   bench_csv_load [--rows=N] [--runs=N]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../support/bench_support.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/csv_load.hpp"
#include "support/service_process.hpp"
#include "util/allocator.hpp"

namespace {

namespace duck = vexa::duck;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using vexa::bench::median;
using vexa::bench::post;
using vexa::bench::run_command;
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

// The seconds curl takes for the saved query `key`'s answer, from the request to its last byte.
double http_count(std::uint16_t port, const std::string& key, long rows) {
    const std::string written =
        run_command("curl -sS -w '\\n%{http_code} %{time_total}' -X POST 'http://127.0.0.1:" +
                    std::to_string(port) + "/query/execute?query_key=" + key + "'");
    const std::size_t line = written.rfind('\n');
    const std::string answer = written.substr(0, line), status = written.substr(line + 1);
    if (!status.starts_with("200 ")) throw std::runtime_error("answer: " + written);
    const Json data = Json::parse(answer).at("data");
    if (data.at(0).at(0).get<long>() != rows) throw std::runtime_error("count: " + answer);
    return std::strtod(status.c_str() + 4, nullptr);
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

    vexa::test::ServiceProcess service;
    service.start_ready();
    const Json added =
        post(service.port(), "/connection/add",
             {{"name", "bench csv"},
              {"engine", "csv"},
              {"custom_options", {{"root_path", folder.path().string()}, {"cache", false}}}});
    const Json saved = post(service.port(), "/query/add",
                            {{"name", "bench count"},
                             {"query", "SELECT count(*) AS n FROM data"},
                             {"connection_key", added.at("connection_key")},
                             {"description", nullptr}});
    const std::string key = saved.at("query_key");
    const std::string duckdb_count = "SELECT count(*) FROM theirs";
    std::vector<double> http, counted;
    http_count(service.port(), key, options.rows);  // warm-up
    for (int run = 0; run < options.runs; ++run) {
        http.push_back(http_count(service.port(), key, options.rows));
        const auto start = Clock::now();
        connection.execute(duckdb_load);
        connection.execute(duckdb_count);
        counted.push_back(seconds_since(start));
    }
    service.stop();
    const double http_median = median(http), counted_median = median(counted);
    std::printf("folder loaded and counted over HTTP: %.3f s median\n", http_median);
    std::printf("duckdb read_csv and count: %.3f s median\n", counted_median);
    std::printf("ratio HTTP / duckdb: %.2f (goal <= 1.1)\n", http_median / counted_median);
    return 0;
}
