// Reading a large PostgreSQL result through the engine into batches, beside psql writing the
// same query's rows with COPY (...) TO STDOUT to /dev/null, in one process run. The table has
// six columns (bigint, double precision, text, timestamp, boolean, numeric(18,2)) and is made in
// the server's database for the run. The server is the one VEXA_TEST_SERVERS describes, or a
// throwaway one started (and stopped) here with scripts/test-servers. Each side runs several
// times; medians are reported with rows/s and our rate as a share of psql's.
//
//   bench_engines [--rows=N] [--runs=N]

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../support/bench_support.hpp"
#include "sqlengines/postgres.hpp"
#include "util/allocator.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using namespace vexa;

constexpr std::string_view k_table = "bench_engines_t";
constexpr std::string_view k_query =
    "SELECT id, amount, name, ts, flag, price FROM bench_engines_t";

// The servers of VEXA_TEST_SERVERS, or ones started in a folder of our own until the end.
class Servers {
  public:
    Servers() {
        if (const char* given = std::getenv("VEXA_TEST_SERVERS")) {
            load(given);
            return;
        }
        state_ = folder_.path() / "servers";
        run("'" VEXA_SOURCE_DIR "/scripts/test-servers' start '" + state_.string() + "' >&2");
        started_ = true;
        load((state_ / "servers.json").string());
    }
    ~Servers() {
        if (started_) {
            std::system(
                ("'" VEXA_SOURCE_DIR "/scripts/test-servers' stop '" + state_.string() + "' >&2")
                    .c_str());
        }
    }
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    const Json& postgres() const { return description_["postgres"]; }

    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

  private:
    void load(const std::string& file) { description_ = Json::parse(std::ifstream(file)); }

    bench::TempFolder folder_;
    fs::path state_;
    bool started_ = false;
    Json description_;
};

void admin(const Json& pg, const std::string& sql) {
    const std::string host = pg["host"];
    const std::string port = std::to_string(pg["port"].get<int>());
    const std::string db = pg["database"];
    const std::string user = pg["superuser"]["user"];
    const std::string password = pg["superuser"]["password"];
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {host.c_str(), port.c_str(),     db.c_str(),
                            user.c_str(), password.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    const std::string error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(sql + ": " + error);
}

std::shared_ptr<sqlengines::EngineConnectionPostgres> engine(const Json& pg) {
    models::ConnectionItem item;
    item.connection_id = 1;
    item.connection_key = "bench";
    item.engine = "postgres";
    item.custom_options.emplace();
    item.custom_options->insert_or_assign("host", pg["host"]);
    item.custom_options->insert_or_assign("port", pg["port"]);
    item.custom_options->insert_or_assign("database", pg["database"]);
    models::AuthDataItem auth;
    auth.auth_type = "basic";
    auth.auth_key = "temp";
    auth.content.emplace();
    auth.content->insert_or_assign("user_name", pg["superuser"]["user"]);
    auth.content->insert_or_assign("password", pg["superuser"]["password"]);
    return std::make_shared<sqlengines::EngineConnectionPostgres>(
        std::make_shared<const core::EngineClass>(sqlengines::postgres_engine_class()),
        core::ConnectionSource(std::move(item)), core::AuthItem(std::move(auth)));
}

}  // namespace

int main(int argc, char** argv) try {
    vexa::util::tune_allocator();  // as the service sets it
    bench::Scale options;
    options.read(bench::Arguments(argc, argv));
    Servers servers;
    const Json& pg = servers.postgres();
    admin(pg, "DROP TABLE IF EXISTS " + std::string(k_table) + "; CREATE TABLE " +
                  std::string(k_table) +
                  " AS SELECT i::bigint AS id, i * 1.5 / 7 AS amount, 'name_' || i AS name, "
                  "TIMESTAMP '2024-01-01' + i * INTERVAL '1 second' AS ts, i % 2 = 0 AS flag, "
                  "((i % 1000000) / 100.0)::numeric(18,2) AS price FROM generate_series(0, " +
                  std::to_string(options.rows - 1) + ") i");
    admin(pg, "VACUUM ANALYZE " + std::string(k_table));

    std::vector<double> ours;
    std::vector<double> psql;
    long rows_read = 0;
    const std::string copy =
        "PGPASSWORD='" + pg["superuser"]["password"].get<std::string>() + "' psql -X -q -h " +
        pg["host"].get<std::string>() + " -p " + std::to_string(pg["port"].get<int>()) + " -U " +
        pg["superuser"]["user"].get<std::string>() + " -d " + pg["database"].get<std::string>() +
        " -c \"COPY (" + std::string(k_query) + ") TO STDOUT\" > /dev/null";
    for (int run = 0; run < options.runs; ++run) {
        auto start = Clock::now();
        auto conn = engine(pg);
        auto stream = conn->exec(k_query, std::nullopt);
        rows_read = 0;
        while (auto batch = stream->next()) rows_read += static_cast<long>(batch->num_rows());
        stream.reset();
        conn->close();
        ours.push_back(bench::seconds_since(start));

        start = Clock::now();
        Servers::run(copy);
        psql.push_back(bench::seconds_since(start));
    }
    admin(pg, "DROP TABLE " + std::string(k_table));

    const double our_median = bench::median(ours);
    const double psql_median = bench::median(psql);
    std::printf("rows: %ld x 6 columns, runs: %d\n", rows_read, options.runs);
    std::printf("engine into batches : %8.3f s  %12.0f rows/s\n", our_median,
                static_cast<double>(rows_read) / our_median);
    std::printf("psql COPY to stdout : %8.3f s  %12.0f rows/s\n", psql_median,
                static_cast<double>(options.rows) / psql_median);
    std::printf("engine rate / psql rate: %.2f\n", psql_median / our_median);
    return 0;
} catch (const std::exception& error) {
    // Reached after the servers' destructor, so a server started here is stopped.
    std::fprintf(stderr, "bench_engines: %s\n", error.what());
    return 1;
}
