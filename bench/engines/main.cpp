// Reading a large result through the server engines into batches, beside each server's own
// command-line client writing the same query's rows to /dev/null, in one process run:
//   - PostgreSQL: psql with COPY (...) TO STDOUT;
//   - ClickHouse: clickhouse-client with FORMAT Native (its binary columns, no text formatting);
//   - Firebird: isql-fb with its text table output.
// Each server gets a table of six columns (an integer, a float, a text, a time stamp, a boolean
// or its ClickHouse stand-in UInt8, a decimal(18,2)) made for the run. The servers are those
// VEXA_TEST_SERVERS describes, or throwaway ones started (and stopped) here with
// scripts/test-servers. Each side runs several times; medians are reported with rows/s and our
// rate as a share of the client's.
//
//   bench_engines [--rows=N] [--runs=N] [--only=postgres|clickhouse|firebird]

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../support/bench_support.hpp"
#include "ch_native/client.hpp"
#include "sqlengines/clickhouse.hpp"
#include "sqlengines/firebird.hpp"
#include "sqlengines/postgres.hpp"
#include "util/allocator.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using namespace vexa;

// Used unquoted in the statements of the three servers. Firebird then stores it in upper case, so
// the lookup in RDB$RELATIONS spells BENCH_ENGINES_T as a literal: a new name here has to be
// carried into that block by hand, in both places.
constexpr std::string_view k_table = "bench_engines_t";

// The servers of VEXA_TEST_SERVERS, or ones started in a folder of our own until the end.
class Servers {
  public:
    // Takes the description from VEXA_TEST_SERVERS when it is set and starts nothing. Otherwise
    // the script starts the servers and has to leave servers.json in the state folder, which load
    // then reads.
    Servers() {
        if (const char* given = std::getenv("VEXA_TEST_SERVERS")) {
            load(given);
            return;
        }
        state_ = folder_.path() / "servers";
        // The script's output goes to stderr, so stdout carries the results alone.
        run("'" VEXA_SOURCE_DIR "/scripts/test-servers' start '" + state_.string() + "' >&2");
        started_ = true;
        load((state_ / "servers.json").string());
    }
    // Calls std::system directly and ignores its status, because run would throw, and an exception
    // leaving a destructor ends the program.
    ~Servers() {
        if (started_) {
            std::system(
                ("'" VEXA_SOURCE_DIR "/scripts/test-servers' stop '" + state_.string() + "' >&2")
                    .c_str());
        }
    }
    // A copy would run the stop command a second time for the same servers.
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    // The const subscript of the JSON library inserts nothing, so the name must be a key of the
    // description.
    const Json& operator[](std::string_view name) const { return description_[name]; }

    // Throws on a non-zero status. The timed client commands go through here too, so a client that
    // fails ends the run and leaves no time behind.
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

  private:
    // An unreadable file or malformed text makes the parser throw, so a description is taken whole
    // or not at all.
    void load(const std::string& file) { description_ = Json::parse(std::ifstream(file)); }

    // Members are destroyed after the destructor's body, so the folder is still held while the
    // stop command uses the state path inside it.
    bench::TempFolder folder_;
    fs::path state_;
    // Stays false when the servers were given, which keeps the destructor from stopping servers
    // this run did not start.
    bool started_ = false;
    Json description_;
};

// Builds the login an engine takes. The optional content has to be emplaced before the two values
// can be put into it.
models::AuthDataItem credential(const Json& user, const Json& password) {
    models::AuthDataItem auth;
    auth.auth_type = "basic";
    auth.auth_key = "temp";
    auth.content.emplace();
    auth.content->insert_or_assign("user_name", user);
    auth.content->insert_or_assign("password", password);
    return auth;
}

// Builds an engine as a connection item and a login would describe it. The item's engine name
// comes from the same class object that is handed to the constructor, so the two agree.
template <class Engine>
std::shared_ptr<Engine> engine(core::EngineClass engine_class, util::JsonObject options,
                               models::AuthDataItem auth) {
    models::ConnectionItem item;
    item.connection_id = 1;
    item.connection_key = "bench";
    item.engine = engine_class.name;
    item.custom_options = std::move(options);
    return std::make_shared<Engine>(std::make_shared<const core::EngineClass>(engine_class),
                                    core::ConnectionSource(std::move(item)),
                                    core::AuthItem(std::move(auth)));
}

// One server's comparison: a fresh engine per run reading `query` to the last batch, then the
// client's command.
struct Side {
    std::string name;
    std::string client;
    // Called inside the timed span, so connecting counts for the engine just as starting and
    // connecting count for the client program.
    std::function<std::shared_ptr<core::Connection>()> make_engine;
    std::string query;
    // Run by the shell and expected to discard its own output, so its redirection is part of the
    // string.
    std::string command;
};

// Times both sides in turn, prints their medians and throws when the engine's row count differs
// from the rows asked for.
void compare(const Side& side, long rows, int runs) {
    std::vector<double> ours;
    std::vector<double> theirs;
    long rows_read = 0;
    // The two sides alternate within each run, so a slow drift of the machine falls on both
    // instead of on the one measured last.
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        auto conn = side.make_engine();
        auto stream = conn->exec(side.query, std::nullopt);
        // Starts again for each run, so the check after the loop sees the last run's count and not
        // a sum.
        rows_read = 0;
        while (auto batch = stream->next()) rows_read += static_cast<long>(batch->num_rows());
        // The stream is let go before the connection it reads from is closed; both steps are still
        // part of the measured time.
        stream.reset();
        conn->close();
        ours.push_back(bench::seconds_since(start));

        start = Clock::now();
        Servers::run(side.command);
        theirs.push_back(bench::seconds_since(start));
    }
    // A short read would look fast, so a wrong count stops the report before a rate is printed.
    if (rows_read != rows) {
        throw std::runtime_error(side.name + ": read " + std::to_string(rows_read) + " rows of " +
                                 std::to_string(rows));
    }
    const double our_median = bench::median(ours);
    const double their_median = bench::median(theirs);
    std::printf("%s: %ld rows x 6 columns, runs: %d\n", side.name.c_str(), rows_read, runs);
    std::printf("  engine into batches : %8.3f s  %12.0f rows/s\n", our_median,
                static_cast<double>(rows_read) / our_median);
    std::printf("  %-20s: %8.3f s  %12.0f rows/s\n", side.client.c_str(), their_median,
                static_cast<double>(rows) / their_median);
    // The row count cancels out, so the ratio of rates is the inverse ratio of times: 2 s here
    // against 3 s for the client prints 1.50, and above 1 the engine is the faster side.
    std::printf("  engine rate / client rate: %.2f\n", their_median / our_median);
}

// Runs SQL on a connection of its own as the superuser. A failed connection needs no check of its
// own: the result status is then not PGRES_COMMAND_OK either, and the message of the connection
// says why. A statement that returns rows would also count as a failure.
void pg_admin(const Json& pg, const std::string& sql) {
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
    // Copied before PQfinish, which frees the connection that owns the message.
    const std::string error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(sql + ": " + error);
}

void postgres(const Json& pg, long rows, int runs) {
    const std::string table(k_table);
    // generate_series includes both ends, hence rows - 1: 1000 rows are i = 0 to 999. The price
    // wraps every million rows, so i = 1234567 gives 234567 / 100.0 = 2345.67. Dropping first
    // clears a table left by a run that stopped early.
    pg_admin(pg, "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                     " AS SELECT i::bigint AS id, i * 1.5 / 7 AS amount, 'name_' || i AS name, "
                     "TIMESTAMP '2024-01-01' + i * INTERVAL '1 second' AS ts, i % 2 = 0 AS flag, "
                     "((i % 1000000) / 100.0)::numeric(18,2) AS price FROM generate_series(0, " +
                     std::to_string(rows - 1) + ") i");
    // Sent by itself because VACUUM refuses to run inside a transaction, and several statements in
    // one PQexec string form one.
    pg_admin(pg, "VACUUM ANALYZE " + table);
    const std::string query = "SELECT id, amount, name, ts, flag, price FROM " + table;
    // The lambda captures by reference, which holds because compare finishes before this function
    // returns. For psql, -X skips the startup files, so local settings cannot change the output,
    // and PGPASSWORD avoids a prompt.
    const Side side{
        .name = "PostgreSQL",
        .client = "psql COPY to stdout",
        .make_engine =
            [&] {
                return engine<sqlengines::EngineConnectionPostgres>(
                    sqlengines::postgres_engine_class(),
                    {{"host", pg["host"]}, {"port", pg["port"]}, {"database", pg["database"]}},
                    credential(pg["superuser"]["user"], pg["superuser"]["password"]));
            },
        .query = query,
        .command = "PGPASSWORD='" + pg["superuser"]["password"].get<std::string>() +
                   "' psql -X -q -h " + pg["host"].get<std::string>() + " -p " +
                   std::to_string(pg["port"].get<int>()) + " -U " +
                   pg["superuser"]["user"].get<std::string>() + " -d " +
                   pg["database"].get<std::string>() + " -c \"COPY (" + query +
                   ") TO STDOUT\" > /dev/null"};
    compare(side, rows, runs);
    pg_admin(pg, "DROP TABLE " + table);
}

// Runs one statement over the native protocol on a new client.
void ch_admin(const Json& ch, const std::string& sql) {
    ch_native::Login login;
    login.endpoint.host = ch["host"];
    login.endpoint.port = ch["port"].get<std::uint16_t>();
    login.user = ch["user"];
    login.password = ch["password"];
    auto client = ch_native::Client::connect(login);
    client->send_query(sql);
    // The blocks are dropped, but the answer is read to its end, so the next statement starts
    // after this one has finished.
    while (client->next_block()) {
    }
}

// Runs one statement on a connection of its own and commits it. The commit matters between calls:
// the INSERT comes over another connection and needs the created table to be visible there.
void fb_admin(const Json& fb, const std::string& sql) {
    sqlengines::fb::Login login;
    // The form is host/port:database, so host db, port 3050 and database /data/t.fdb give
    // db/3050:/data/t.fdb.
    login.dsn = fb["host"].get<std::string>() + "/" + std::to_string(fb["port"].get<int>()) + ":" +
                fb["database"].get<std::string>();
    login.user = fb["user"];
    login.password = fb["password"];
    auto connection = sqlengines::fb::connect(login);
    auto cursor = connection->cursor();
    cursor->execute(sql, nullptr);
    cursor->close();
    connection->commit();
}

void clickhouse(const Json& ch, long rows, int runs) {
    // Qualified with the database, since the login in ch_admin names none.
    const std::string table = ch["database"].get<std::string>() + "." + std::string(k_table);
    ch_admin(ch, "DROP TABLE IF EXISTS " + table);
    // numbers(rows) counts from 0 to rows - 1 by itself, unlike generate_series above. The Memory
    // engine keeps the rows in RAM, so neither side's time includes reading a table from disk.
    ch_admin(ch, "CREATE TABLE " + table +
                     " ENGINE = Memory AS SELECT toInt64(number) AS id, number * 1.5 / 7 AS "
                     "amount, concat('name_', toString(number)) AS name, "
                     "toDateTime('2024-01-01 00:00:00') + number AS ts, "
                     "toUInt8(number % 2 = 0) AS flag, "
                     "toDecimal64((number % 1000000) / 100, 2) AS price FROM numbers(" +
                     std::to_string(rows) + ")");
    const std::string query = "SELECT id, amount, name, ts, flag, price FROM " + table;
    // The engine and clickhouse-client are given the same port, the one ch_admin speaks the native
    // protocol to.
    const Side side{
        .name = "ClickHouse",
        .client = "clickhouse-client",
        .make_engine =
            [&] {
                return engine<sqlengines::EngineConnectionCH>(
                    sqlengines::clickhouse_engine_class(),
                    {{"host", ch["host"]}, {"port", ch["port"]}, {"database", ch["database"]}},
                    credential(ch["user"], ch["password"]));
            },
        .query = query,
        .command = "clickhouse-client --host " + ch["host"].get<std::string>() + " --port " +
                   std::to_string(ch["port"].get<int>()) + " --user " +
                   ch["user"].get<std::string>() + " --password " +
                   ch["password"].get<std::string>() + " --query \"" + query +
                   " FORMAT Native\" > /dev/null"};
    compare(side, rows, runs);
    ch_admin(ch, "DROP TABLE " + table);
}

// The rows come from 1000 x 1000 numbers, i = a * 1000 + b, so at most 1,000,000 can be made; with
// more asked for, compare throws on the count. The recursion stops at 999 because Firebird limits
// its depth to 1024. The old table is dropped through EXECUTE STATEMENT, as a block cannot hold
// DDL directly.
void firebird(const Json& fb, long rows, int runs, const fs::path& folder) {
    const std::string table(k_table);
    // The port travels inside the host text, for the engine's option and for the isql-fb address
    // alike.
    const std::string host =
        fb["host"].get<std::string>() + "/" + std::to_string(fb["port"].get<int>());
    // A table is made once per database: drop one an interrupted run left behind.
    fb_admin(fb,
             "EXECUTE BLOCK AS BEGIN IF (EXISTS(SELECT 1 FROM RDB$RELATIONS WHERE "
             "RDB$RELATION_NAME = 'BENCH_ENGINES_T')) THEN EXECUTE STATEMENT 'DROP "
             "TABLE bench_engines_t'; END");
    fb_admin(fb, "CREATE TABLE " + table +
                     " (id BIGINT, amount DOUBLE PRECISION, name VARCHAR(20), ts TIMESTAMP, "
                     "flag BOOLEAN, price NUMERIC(18,2))");
    // Rows from a recursive list of 1000 numbers crossed with itself.
    fb_admin(
        fb,
        "INSERT INTO " + table +
            " WITH RECURSIVE r(n) AS (SELECT 0 FROM RDB$DATABASE UNION ALL SELECT n + 1 FROM r "
            "WHERE "
            "n < 999), i(i) AS (SELECT a.n * 1000 + b.n FROM r a CROSS JOIN r b) SELECT i, i * 1.5 "
            "/ "
            "7, 'name_' || i, DATEADD(SECOND, i, TIMESTAMP '2024-01-01 00:00:00'), MOD(i, 2) = 0, "
            "MOD(i, 1000000) / 100.0 FROM i WHERE i < " +
            std::to_string(rows));
    const std::string query = "SELECT id, amount, name, ts, flag, price FROM " + table;
    const fs::path script = folder / "firebird.sql";
    // The temporary stream closes at the end of this statement, so the text is on file before
    // isql-fb opens it. The semicolon ends the statement for isql.
    std::ofstream(script) << query << ";\n";
    const Side side{.name = "Firebird",
                    .client = "isql-fb",
                    .make_engine =
                        [&] {
                            return engine<sqlengines::EngineConnectionFirebird>(
                                sqlengines::firebird_engine_class(),
                                {{"host", host}, {"database", fb["database"]}},
                                credential(fb["user"], fb["password"]));
                        },
                    .query = query,
                    .command = "isql-fb -q -ch UTF8 -user " + fb["user"].get<std::string>() +
                               " -password " + fb["password"].get<std::string>() + " -i '" +
                               script.string() + "' '" + host + ":" +
                               fb["database"].get<std::string>() + "' > /dev/null"};
    compare(side, rows, runs);
    fb_admin(fb, "DROP TABLE " + table);
}

}  // namespace

int main(int argc, char** argv) try {
    vexa::util::tune_allocator();  // as the service sets it
    const bench::Arguments args(argc, argv);
    bench::Scale options;
    options.read(args);
    // Empty means all three servers; a name that matches none runs no comparison and still returns
    // 0.
    const std::string only = args.value("only").value_or("");
    Servers servers;
    // Holds the Firebird script, and lives until main's block ends, after the client has read it.
    bench::TempFolder folder;
    if (only.empty() || only == "postgres")
        postgres(servers["postgres"], options.rows, options.runs);
    if (only.empty() || only == "clickhouse") {
        clickhouse(servers["clickhouse"], options.rows, options.runs);
    }
    if (only.empty() || only == "firebird") {
        firebird(servers["firebird"], options.rows, options.runs, folder.path());
    }
    return 0;
} catch (const std::exception& error) {
    // Reached after the servers' destructor, so a server started here is stopped.
    std::fprintf(stderr, "bench_engines: %s\n", error.what());
    return 1;
}
