// A batch of four tasks run through /tasks/batch_run beside the same four exports made one after
// another with /query/export_data, in one run of the built service: a table of six columns
// (bench_support) in a DuckDB file of a temporary folder, one DuckDB file connection and one saved
// query on it, and four targets in csv, csv, parquet and json. The batch's overhead over the single
// exports (its ordering, the status rows, the streamed report) should stay small: goal, the batch
// within 1.2x of the four exports. Each side runs several times; medians are reported with the
// rows per second written (four times the table's rows per run).
//
//   bench_batch_run [--rows=N] [--runs=N]

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../support/bench_support.hpp"
#include "support/service_process.hpp"
#include "util/allocator.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vexa::bench::median;
using vexa::bench::post;
using vexa::bench::run_command;
using vexa::bench::Scale;
using vexa::bench::TableFile;

struct Target {
    std::string_view format;
    std::string_view file;
};
constexpr std::array<Target, 4> k_targets = {{{"csv", "first.csv"},
                                              {"csv", "second.csv"},
                                              {"parquet", "third.parquet"},
                                              {"json", "fourth.json"}}};

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The seconds of one request as curl times it, from the request to the answer's last byte;
// throws unless the answer is 200. The answer's body is handed back in `body`.
double timed(const std::string& method, const std::string& url, std::string& body,
             const fs::path& scratch) {
    const std::string written =
        run_command("curl -sS -o '" + scratch.string() + "' -w '%{http_code} %{time_total}' -X " +
                    method + " '" + url + "'");
    if (!written.starts_with("200 ")) throw std::runtime_error(url + " answered " + written);
    std::FILE* in = std::fopen(scratch.c_str(), "rb");
    body.clear();
    if (in != nullptr) {
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, in))
            body.append(buffer, n);
        std::fclose(in);
    }
    return std::stod(written.substr(4));
}

}  // namespace

int main(int argc, char** argv) {
    vexa::util::tune_allocator();  // as the service sets it
    Scale options;
    options.runs = 3;
    options.read(vexa::bench::Arguments(argc, argv));
    const TableFile table(options.rows);
    const fs::path out = table.folder() / "out";
    fs::create_directories(out);
    const fs::path scratch = table.folder() / "answer.txt";

    vexa::test::ServiceProcess service;
    service.start_ready();
    const std::uint16_t port = service.port();
    const Json connection = post(port, "/connection/add",
                                 {{"name", "bench"},
                                  {"engine", "duckdb"},
                                  {"custom_options", {{"database", table.path().string()}}}});
    const Json query = post(port, "/query/add",
                            {{"name", "bench"},
                             {"query", "SELECT * FROM t"},
                             {"connection_key", connection.at("connection_key")},
                             {"description", nullptr}});
    const std::string query_key = query.at("query_key");
    const Json batch = post(port, "/tasks/batch_add", {{"name", "bench"}});
    const std::string batch_key = batch.at("batch_key");
    for (const Target& target : k_targets) {
        (void)post(port, "/tasks/task_add",
                   {{"query_key", query_key},
                    {"batch_key", batch_key},
                    {"format", target.format},
                    {"path", (out / ("batch_" + std::string(target.file))).string()}});
    }

    std::string body;
    auto singles = [&] {
        double seconds = 0;
        for (const Target& target : k_targets) {
            seconds += timed("GET",
                             base_url(port) + "/query/export_data?query_key=" + query_key +
                                 "&fmt=" + std::string(target.format) +
                                 "&path=" + (out / ("single_" + std::string(target.file))).string(),
                             body, scratch);
        }
        return seconds;
    };
    auto whole_batch = [&] {
        const double seconds = timed(
            "POST", base_url(port) + "/tasks/batch_run?batch_key=" + batch_key, body, scratch);
        const Json report = Json::parse(body);
        if (report.at("last_error") != "") throw std::runtime_error("batch: " + body);
        for (const Json& task : report.at("content")) {
            if (task.at("error") != "") throw std::runtime_error("task: " + body);
        }
        return seconds;
    };

    singles();  // warm-up of both roads
    whole_batch();
    std::vector<double> single_runs;
    std::vector<double> batch_runs;
    for (int i = 0; i < options.runs; ++i) {
        single_runs.push_back(singles());
        batch_runs.push_back(whole_batch());
    }
    service.stop();

    const double rows = 4.0 * static_cast<double>(options.rows);
    const double t_single = median(single_runs);
    const double t_batch = median(batch_runs);
    std::printf("rows %ld per export, 4 exports (csv, csv, parquet, json), runs %d\n", options.rows,
                options.runs);
    std::printf("%-34s %10s %12s\n", "", "seconds", "rows/s");
    std::printf("%-34s %10.3f %12.0f\n", "/query/export_data, one by one", t_single,
                rows / t_single);
    std::printf("%-34s %10.3f %12.0f\n", "/tasks/batch_run", t_batch, rows / t_batch);
    std::printf("batch / single exports %.2fx (goal <= 1.2x)\n", t_batch / t_single);
    return 0;
}
