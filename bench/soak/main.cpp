// The built service under load, as many add-in windows use it at once. In a temporary folder: a
// SQLite file and a DuckDB file with a table t of --rows rows, the service started on a data folder
// of its own holding a connection and a saved query on each file, a CSV connection on the same
// rows, 61 more stored connections (64 in all) and a variable per client. Then:
//   1. /connection/list alone (one client), then from --clients clients at once: requests/s;
//   2. the soak: --clients clients for --seconds, each sending a mix of streamed /query/execute
//      answers of both files, previews of the CSV file, listings, variable edits and settings
//      edits, each answer checked (status 200, a whole body, JSON that parses, every row there);
//   3. --settle seconds of rest.
// Reports requests, errors, answers cut or not parseable, p50/p99 per kind and overall, and the
// service's resident size, threads and open descriptors at the start, at their peak and after the
// rest (goal: resident size after at most twice the start plus 100 MB, threads and descriptors
// back to the start). A listing counts as broken unless it is the very answer of the first one.
//
//   bench_soak [--rows=N] [--clients=N] [--seconds=N] [--listing-seconds=N] [--settle=N]
//              [--bin-dir=FOLDER]
// --bin-dir runs the program of another build (its bin folder), to compare two builds in one
// session; --seconds=0 measures the listings alone.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_support.hpp"
#include "http/test_client.hpp"
#include "state_database.hpp"
#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using vexa::bench::TempFolder;
using vexa::test::TestClient;

//! What /proc tells of the service process.
struct Figures {
    long rss_kib = -1;
    long threads = -1;
    long fds = -1;
};

//! The CPU time the service has used so far (user and system), in seconds.
double cpu_seconds_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i >= 12) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Figures figures_of(pid_t pid) {
    Figures out;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) out.rss_kib = std::atol(line.c_str() + 6);
        if (line.starts_with("Threads:")) out.threads = std::atol(line.c_str() + 8);
    }
    if (DIR* dir = ::opendir((base + "/fd").c_str())) {
        out.fds = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++out.fds;
        }
        ::closedir(dir);
    }
    return out;
}

//! What the service's descriptors point at (files, sockets, pipes), sorted.
std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> out;
    const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec) out.push_back(target.string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

//! Reads a streamed /query/execute answer without building it: whether it parses, the rows of
//! its `data`, its `rows` and its `error`.
class ExecuteCheck final : public nlohmann::json_sax<Json> {
  public:
    std::int64_t data_rows = 0;
    std::optional<std::int64_t> rows;
    std::string error;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t value) override { return number(value); }
    bool number_unsigned(number_unsigned_t value) override {
        return number(static_cast<std::int64_t>(value));
    }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& value) override {
        if (depth_ == 1 && key_ == "error") error = value;
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth_;
        return true;
    }
    bool key(string_t& value) override {
        if (depth_ == 1) key_ = value;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        if (depth_ == 3 && key_ == "data") ++data_rows;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool number(std::int64_t value) {
        if (depth_ == 1 && key_ == "rows") rows = value;
        return true;
    }
    int depth_ = 0;
    std::string key_;
};

enum Kind {
    execute_sqlite,
    execute_duckdb,
    preview_csv,
    fields_duckdb,
    list_connections,
    list_queries,
    list_variables,
    edit_variable,
    edit_settings,
    k_kinds
};
constexpr const char* k_kind_names[k_kinds] = {
    "execute sqlite", "execute duckdb", "preview csv",   "fields duckdb", "/connection/list",
    "/query/list",    "/variable/list", "variable edit", "settings edit"};
// Shares of the soak's requests, in percent.
constexpr int k_weights[k_kinds] = {8, 8, 12, 4, 30, 12, 12, 9, 5};

struct Outcome {
    std::vector<double> ms[k_kinds];
    long errors[k_kinds] = {};
    long broken[k_kinds] = {};         // cut, not parseable, or rows missing
    std::vector<std::string> samples;  // the first few failures, to show

    void add(const Outcome& other) {
        for (int k = 0; k < k_kinds; ++k) {
            ms[k].insert(ms[k].end(), other.ms[k].begin(), other.ms[k].end());
            errors[k] += other.errors[k];
            broken[k] += other.broken[k];
        }
        for (const std::string& sample : other.samples) {
            if (samples.size() < 8) samples.push_back(sample);
        }
    }
};

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

//! What the clients call and expect.
struct Site {
    std::uint16_t port = 0;
    std::string sqlite_key, duckdb_key, csv_key;  // connections
    std::string sqlite_query, duckdb_query;       // saved query keys
    long rows = 0;
    //! /connection/list's answer once everything is stored: every later listing must be the
    //! same bytes (a comparison, which costs the clients far less than parsing it each time).
    std::string listing;
};

Json post_json(std::uint16_t port, const std::string& target, const Json& body) {
    TestClient client(port);
    const auto answer =
        client.request("POST", target, body.dump(), {{"Content-Type", "application/json"}});
    if (answer.ec || answer.status() != 200) {
        throw std::runtime_error(target + ": " + std::to_string(answer.status()) + " " +
                                 answer.message.body());
    }
    return Json::parse(answer.message.body());
}

//! One client's loop: a kept-alive connection, opened anew after a failure.
class Client {
  public:
    Client(const Site& site, int index) : site_(site), index_(index), random_(1234 + index) {}

    void run_one(Kind kind, Outcome& outcome) {
        std::string method = "GET";
        std::string target;
        std::string body;
        switch (kind) {
            case execute_sqlite:
            case execute_duckdb:
                method = "POST";
                target = "/query/execute?limit=0&query_key=" +
                         (kind == execute_sqlite ? site_.sqlite_query : site_.duckdb_query);
                break;
            case preview_csv:
                target =
                    "/connection/get_preview_data?table_name=t&connection_key=" + site_.csv_key;
                break;
            case fields_duckdb:
                target = "/connection/get_fields?table_name=t&table_type=table&connection_key=" +
                         site_.duckdb_key;
                break;
            case list_connections:
                target = "/connection/list";
                break;
            case list_queries:
                target = "/query/list";
                break;
            case list_variables:
                target = "/variable/list";
                break;
            case edit_variable: {
                method = "POST";
                const std::string name = "v" + std::to_string(index_);
                target = "/variable/edit?name=" + name;
                body = Json{{"name", name}, {"is_string", false}, {"val", std::to_string(++edits_)}}
                           .dump();
                break;
            }
            case edit_settings:
                method = "POST";
                target = "/edit_settings";
                body = Json{{"preview_size", 1000 - static_cast<int>(++edits_ % 2)}}.dump();
                break;
            case k_kinds:
                return;
        }
        const auto start = Clock::now();
        TestClient::Answer answer;
        try {
            if (!client_) client_.emplace(site_.port);
            TestClient::Fields fields;
            if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
            answer = client_->request(method, target, std::move(body), fields);
        } catch (const std::exception& e) {
            client_.reset();
            ++outcome.errors[kind];
            note(outcome, kind, std::string("transport: ") + e.what());
            return;
        }
        outcome.ms[kind].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (answer.ec) {
            client_.reset();
            ++outcome.broken[kind];
            note(outcome, kind, "cut: " + answer.ec.message());
            return;
        }
        if (answer.status() != 200) {
            ++outcome.errors[kind];
            note(outcome, kind,
                 std::to_string(answer.status()) + " " + answer.message.body().substr(0, 300));
            return;
        }
        const std::string& text = answer.message.body();
        if (kind == execute_sqlite || kind == execute_duckdb) {
            ExecuteCheck check;
            const bool parsed = Json::sax_parse(text, &check);
            if (!parsed || check.data_rows != site_.rows || check.rows != site_.rows ||
                !check.error.empty()) {
                ++outcome.broken[kind];
                note(outcome, kind,
                     "answer of " + std::to_string(text.size()) + " bytes, parsed " +
                         std::to_string(parsed) + ", rows " + std::to_string(check.data_rows) +
                         ", error " + check.error.substr(0, 200));
            }
        } else if (kind == list_connections && !site_.listing.empty()) {
            if (text != site_.listing) {
                ++outcome.broken[kind];
                note(outcome, kind, "another listing: " + text.substr(0, 200));
            }
        } else if (!Json::accept(text)) {
            ++outcome.broken[kind];
            note(outcome, kind, "not JSON: " + text.substr(0, 200));
        }
    }

    Kind pick() {
        int roll = std::uniform_int_distribution<int>(0, 99)(random_);
        for (int k = 0; k < k_kinds; ++k) {
            roll -= k_weights[k];
            if (roll < 0) return static_cast<Kind>(k);
        }
        return list_connections;
    }

  private:
    static void note(Outcome& outcome, Kind kind, std::string text) {
        if (outcome.samples.size() < 8) {
            outcome.samples.push_back(std::string(k_kind_names[kind]) + ": " + std::move(text));
        }
    }

    const Site& site_;
    const int index_;
    std::mt19937 random_;
    long edits_ = 0;
    std::optional<TestClient> client_;
};

//! `clients` threads for `seconds`, each sending what `choose` picks; answers their outcome.
template <class Choose>
Outcome load(const Site& site, int clients, double seconds, Choose choose) {
    std::vector<Outcome> outcomes(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Client client(site, i);
            while (Clock::now() < deadline) {
                client.run_one(choose(client), outcomes[static_cast<std::size_t>(i)]);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Outcome all;
    for (const Outcome& outcome : outcomes) all.add(outcome);
    return all;
}

//! Samples the service's figures until stopped, keeping the peaks.
class Sampler {
  public:
    explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
    ~Sampler() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Figures peak() {
        std::scoped_lock lock(mutex_);
        return peak_;
    }

  private:
    void run() {
        while (!stop_) {
            const Figures now = figures_of(pid_);
            {
                std::scoped_lock lock(mutex_);
                peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
                peak_.threads = std::max(peak_.threads, now.threads);
                peak_.fds = std::max(peak_.fds, now.fds);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const pid_t pid_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Figures peak_;
    std::thread thread_;
};

void print_outcome(const Outcome& outcome, double seconds, double cpu = -1) {
    std::printf("  %-18s %9s %9s %7s %7s %9s %9s\n", "", "requests", "per s", "errors", "broken",
                "p50 ms", "p99 ms");
    std::vector<double> all;
    long errors = 0, broken = 0;
    for (int k = 0; k < k_kinds; ++k) {
        const auto& ms = outcome.ms[k];
        all.insert(all.end(), ms.begin(), ms.end());
        errors += outcome.errors[k];
        broken += outcome.broken[k];
        if (ms.empty() && outcome.errors[k] == 0) continue;
        std::printf("  %-18s %9zu %9.0f %7ld %7ld %9.2f %9.2f\n", k_kind_names[k], ms.size(),
                    static_cast<double>(ms.size()) / seconds, outcome.errors[k], outcome.broken[k],
                    percentile(ms, 0.5), percentile(ms, 0.99));
    }
    std::printf("  %-18s %9zu %9.0f %7ld %7ld %9.2f %9.2f\n", "all", all.size(),
                static_cast<double>(all.size()) / seconds, errors, broken, percentile(all, 0.5),
                percentile(all, 0.99));
    if (cpu >= 0 && !all.empty()) {
        std::printf("  service CPU %.2f ms per request (%.1f cores)\n",
                    1000 * cpu / static_cast<double>(all.size()), cpu / seconds);
    }
    for (const std::string& sample : outcome.samples) std::printf("    %s\n", sample.c_str());
}

void print_figures(const char* when, const Figures& f) {
    std::printf("  %-22s rss %8.1f MB  threads %4ld  descriptors %4ld\n", when, mb(f.rss_kib),
                f.threads, f.fds);
}

// The SQLite file: t with the six columns of the DuckDB table, and its rows; the same rows as
// t.csv in a folder of their own (the CSV engine's previews).
void make_tables(const fs::path& path, const fs::path& csv_folder, long rows) {
    auto conn = vexa::sqlite::SqliteConnection::open(path);
    conn.run(
        "CREATE TABLE t (id INTEGER, amount REAL, name TEXT, ts TEXT, flag INTEGER, price "
        "REAL)");
    conn.run("WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i + 1 < " +
             std::to_string(rows) +
             ") INSERT INTO t SELECT i, i * 1.5 / 7, 'name_' || i, datetime('2024-01-01', '+' || "
             "i || ' seconds'), i % 2 = 0, (i % 1000000) / 100.0 FROM r");
    conn.commit();
    std::ofstream csv(csv_folder / "t.csv", std::ios::binary);
    csv << "id,amount,name,ts,flag,price\n";
    const vexa::sqlite::Result all = conn.run("SELECT * FROM t");
    for (const auto& row : all.rows) {
        for (std::size_t i = 0; i < row.size(); ++i) csv << (i ? "," : "") << row[i].dump();
        csv << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    const vexa::bench::Arguments args(argc, argv);
    Site site;
    site.rows = args.number("rows", 100'000);
    const int clients = static_cast<int>(args.number("clients", 64));
    const double seconds = static_cast<double>(args.number("seconds", 60));
    const double listing_seconds = static_cast<double>(args.number("listing-seconds", 10));
    const int settle = static_cast<int>(args.number("settle", 30));

    const vexa::bench::TableFile duck_table(site.rows);
    const fs::path sqlite_file = duck_table.folder() / "soak.sqlite";
    const fs::path csv_folder = duck_table.folder() / "csv";
    fs::create_directory(csv_folder);
    make_tables(sqlite_file, csv_folder, site.rows);

    vexa::test::ServiceSetup setup;
    if (const auto bin_dir = args.value("bin-dir")) setup.bin_dir = *bin_dir;
    vexa::test::ServiceProcess service(std::move(setup));
    service.start_ready();
    site.port = service.port();
    const pid_t pid = service.pid();
    const Figures ready = figures_of(pid);

    auto add_connection = [&](const std::string& name, const std::string& engine,
                              const fs::path& file, const char* option = "database") {
        return post_json(site.port, "/connection/add",
                         {{"name", name},
                          {"engine", engine},
                          {"custom_options", {{option, file.string()}}}})
            .at("connection_key")
            .get<std::string>();
    };
    auto add_query = [&](const std::string& name, const std::string& connection_key) {
        return post_json(site.port, "/query/add",
                         {{"name", name},
                          {"query", "SELECT * FROM t"},
                          {"connection_key", connection_key},
                          {"description", nullptr}})
            .at("query_key")
            .get<std::string>();
    };
    site.sqlite_key = add_connection("soak sqlite", "sqlite", sqlite_file);
    site.duckdb_key = add_connection("soak duckdb", "duckdb", duck_table.path());
    site.csv_key = add_connection("soak csv", "csv", csv_folder, "root_path");
    site.sqlite_query = add_query("soak sqlite", site.sqlite_key);
    site.duckdb_query = add_query("soak duckdb", site.duckdb_key);
    for (int i = 0; i < 61; ++i) {
        const fs::path file = duck_table.folder() / ("extra_" + std::to_string(i) + ".sqlite");
        {
            auto conn = vexa::sqlite::SqliteConnection::open(file);
            conn.run("CREATE TABLE x (a INTEGER)");
        }
        add_connection("extra " + std::to_string(i), "sqlite", file);
    }
    for (int i = 0; i < clients; ++i) {
        post_json(site.port, "/variable/add",
                  {{"name", "v" + std::to_string(i)}, {"is_string", false}, {"val", "0"}});
    }
    {
        TestClient client(site.port);
        const auto answer = client.request("GET", "/connection/list");
        // Without a first listing, each one is only checked to parse.
        if (!answer.ec && answer.status() == 200 && Json::accept(answer.message.body())) {
            site.listing = answer.message.body();
        } else {
            std::printf("the first /connection/list failed: %s\n",
                        answer.message.body().substr(0, 300).c_str());
        }
    }
    // One answer of each kind before anything is measured.
    {
        Client warm(site, 0);
        Outcome ignored;
        for (int k = 0; k < k_kinds; ++k) warm.run_one(static_cast<Kind>(k), ignored);
    }
    const Figures start = figures_of(pid);
    const std::vector<std::string> start_descriptors = descriptor_targets(pid);

    std::printf("service: %ld rows per table, %d clients; stored: 64 connections\n", site.rows,
                clients);
    const auto listing = [](Client&) { return list_connections; };
    double cpu = cpu_seconds_of(pid);
    const Outcome alone = load(site, 1, listing_seconds, listing);
    std::printf("/connection/list alone, %.0f s:\n", listing_seconds);
    print_outcome(alone, listing_seconds, cpu_seconds_of(pid) - cpu);
    cpu = cpu_seconds_of(pid);
    const Outcome crowd = load(site, clients, listing_seconds, listing);
    std::printf("/connection/list from %d clients, %.0f s (goal >= 5000/s):\n", clients,
                listing_seconds);
    print_outcome(crowd, listing_seconds, cpu_seconds_of(pid) - cpu);

    Sampler sampler(pid);
    cpu = cpu_seconds_of(pid);
    const Outcome soak = load(site, clients, seconds, [](Client& c) { return c.pick(); });
    std::printf("soak, %d clients, %.0f s (goal: no errors, nothing broken):\n", clients, seconds);
    print_outcome(soak, seconds, cpu_seconds_of(pid) - cpu);
    Figures after;
    std::vector<std::pair<int, Figures>> timeline;
    for (int s = 1; s <= settle; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        after = figures_of(pid);
        if (s == 1 || s == 5 || s == 10 || s == settle) timeline.emplace_back(s, after);
    }
    sampler.stop();

    std::printf("process:\n");
    print_figures("ready", ready);
    print_figures("start of the load", start);
    print_figures("peak", sampler.peak());
    for (const auto& [s, figures] : timeline) {
        print_figures(("after " + std::to_string(s) + " s of rest").c_str(), figures);
    }
    const double limit = 2 * mb(start.rss_kib) + 100;
    std::printf("  rss after the rest %.1f MB, goal <= %.1f MB: %s; threads %s, descriptors %s\n",
                mb(after.rss_kib), limit, mb(after.rss_kib) <= limit ? "met" : "missed",
                after.threads <= start.threads ? "back" : "not back",
                after.fds <= start.fds ? "back" : "not back");
    // What stays open beyond the start, to tell a leak from a cache.
    const std::vector<std::string> end_descriptors = descriptor_targets(pid);
    std::vector<std::string> extra;
    std::set_difference(end_descriptors.begin(), end_descriptors.end(), start_descriptors.begin(),
                        start_descriptors.end(), std::back_inserter(extra));
    for (const std::string& target : extra) std::printf("    still open: %s\n", target.c_str());
    const int status = service.stop();
    std::printf("service stopped with status %d\n", status);
    return 0;
}
