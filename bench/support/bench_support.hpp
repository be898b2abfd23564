#pragma once
// What the benchmarks share: their command line and its --rows and --runs, a temporary folder,
// timing a run with the growth of the process's peak resident size, medians, the table of six
// columns (BIGINT, DOUBLE, VARCHAR, TIMESTAMP, BOOLEAN, DECIMAL(18,2)) in a DuckDB file that the
// result benchmarks read, the streamed JSON answer of a query made in-process, and commands run
// for their output (curl calls of the built service).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/reporting.hpp"
#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"

namespace vexa::bench {

namespace fs = std::filesystem;

//! A benchmark's command line: options written --name=value and switches written --name. An
//! option given twice counts with its last value; arguments of other forms are passed over.
class Arguments {
  public:
    Arguments(int argc, char** argv) : args_(argv + 1, argv + argc) {}

    //! The value of --name=..., or none when it is not given.
    [[nodiscard]] std::optional<std::string> value(std::string_view name) const {
        std::optional<std::string> found;
        for (const std::string_view arg : args_) {
            if (arg.starts_with("--") && arg.substr(2).starts_with(name) &&
                arg.substr(2 + name.size()).starts_with("=")) {
                found = std::string(arg.substr(3 + name.size()));
            }
        }
        return found;
    }
    //! The value of --name=N as a number (its leading digits, 0 for none), or `fallback`.
    [[nodiscard]] long number(std::string_view name, long fallback) const {
        const auto text = value(name);
        return text ? std::atol(text->c_str()) : fallback;
    }
    //! Whether the switch --name is given.
    [[nodiscard]] bool flag(std::string_view name) const {
        for (const std::string_view arg : args_) {
            if (arg.starts_with("--") && arg.substr(2) == name) return true;
        }
        return false;
    }

  private:
    std::vector<std::string_view> args_;
};

//! How much a benchmark does: rows of data, and runs of each side.
struct Scale {
    long rows = 1'000'000;
    int runs = 5;

    //! Takes --rows=N and --runs=N when they are given.
    void read(const Arguments& args) {
        rows = args.number("rows", rows);
        runs = static_cast<int>(args.number("runs", runs));
    }
};

//! A folder of its own under the system's temporary folder, removed at the end.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "vexa_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

//! A field of /proc/self/status in KiB (VmRSS, VmHWM), or -1.
inline long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

//! Resets the peak resident size to the current one (Linux), so that a run's peak is its own.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

//! Seconds since `start`.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

//! One run of a side: how long it took, the bytes it made, and how far the peak resident size
//! rose above the resident size at its start.
struct Run {
    double seconds = 0;
    std::uintmax_t bytes = 0;
    long peak_growth_kib = 0;
};

//! Runs `work` once from a reset peak. When `work` answers a number, it is the run's bytes;
//! otherwise the caller sets them.
template <class Work>
Run measure(Work&& work) {
    reset_peak();
    const long base = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    Run run;
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
    } else {
        run.bytes = work();
    }
    run.seconds = seconds_since(start);
    run.peak_growth_kib = status_kib("VmHWM") - base;
    return run;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

//! The DuckDB file bench.duckdb holding the table t of `rows` rows, in a folder of its own that
//! goes at the end.
class TableFile {
  public:
    explicit TableFile(long rows) : path_(folder_.path() / "bench.duckdb") {
        duck::Connection connection(duck::open_database(path_.string()));
        connection.execute(
            "CREATE TABLE t AS SELECT i::BIGINT AS id, i * 1.5 / 7 AS amount, 'name_' || i AS "
            "name, TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND AS ts, i % 2 = 0 AS flag, "
            "((i % 1000000) / 100)::DECIMAL(18,2) AS price FROM range(" +
            std::to_string(rows) + ") r(i)");
        connection.execute("CHECKPOINT");
    }
    const fs::path& path() const { return path_; }
    //! The folder the file lies in, for other files of the benchmark.
    const fs::path& folder() const { return folder_.path(); }

  private:
    TempFolder folder_;
    fs::path path_;
};

//! The streamed JSON answer of `query` on `connection`, made by the reporter's generator with
//! `helpers` formatting threads in batches of the engines' 100,000 rows; answers its bytes.
inline std::uintmax_t stream_json_answer(duck::Connection& connection, std::string_view query,
                                         unsigned helpers) {
    core::Reporter reporter;
    reporter.set_df(std::make_unique<data::DuckStream>(connection.stream(query)));
    core::JsonGenerator generator = reporter.json_generator(helpers);
    std::string out;
    std::uintmax_t bytes = 0;
    for (bool more = true; more;) {
        out.clear();
        more = generator.next(out);
        bytes += out.size();
    }
    if (generator.error()) std::rethrow_exception(generator.error());
    return bytes;
}

//! Runs a shell command and answers what it printed; throws when it fails.
inline std::string run_command(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
        output.append(buffer.data(), n);
    if (pclose(pipe.release()) != 0) throw std::runtime_error("failed: " + command);
    return output;
}

//! POSTs `body` as JSON to `target` of the service on `port` with curl and answers the parsed
//! answer.
inline nlohmann::ordered_json post(std::uint16_t port, const std::string& target,
                                   const nlohmann::ordered_json& body) {
    TempFolder folder;
    const fs::path file = folder.path() / "body.json";
    std::ofstream(file, std::ios::binary) << body.dump();
    return nlohmann::ordered_json::parse(
        run_command("curl -sS -X POST -H 'Content-Type: application/json' --data-binary @" +
                    file.string() + " 'http://127.0.0.1:" + std::to_string(port) + target + "'"));
}

}  // namespace vexa::bench
