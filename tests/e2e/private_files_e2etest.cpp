// The built program, spoken to as a page of another site would speak to it (its own Origin, no
// preflight): no engine and no route opens the service's own files for a caller, by whatever
// spelling of their path, and what the service writes is its owner's alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "http/test_client.hpp"
#include "support/service_process.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* k_origin = "https://pages.example.net";

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold. The API description writes methods in lower case, and k_path_routes in
// upper case.
std::string util_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Keeps the permission bits and drops the file type: 0100600 becomes 0600. If stat fails, the
// zeroed struct gives 0, which matches neither of the modes expected below. A link is followed to
// its target.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Starts the service and plants files in its data folder that share one marker word,
// "confidential". The tests send requests and then search the answers for that word and for the
// key, so a new planted file should carry the marker too.
class PrivateFiles : public ::testing::Test {
  protected:
    // The service goes first, because its data folder and main_key.txt are there once it is ready.
    // The files planted afterwards lie beside the ones it made itself.
    void SetUp() override {
        service_.start_ready();
        data_ = service_.data_folder();
        key_ = read_text_file(data_ / "main_key.txt");
        // An empty key would make the later searches meaningless, since find("") matches at
        // position 0 of any text. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_FALSE(key_.empty());
        write(data_ / "secret.csv", "k,v\nconfidential,1\n");
        write(data_ / "secret.json", R"([{"k": "confidential"}])");
        {
            // The block closes this database once the parquet file is written. DuckDB serves here
            // only as a writer of the format.
            duck::Connection duck(duck::open_database(":memory:"));
            duck.execute("COPY (SELECT 'confidential' AS k) TO '" +
                         (data_ / "secret.parquet").string() + "' (FORMAT parquet)");
        }
        {
            // Closed at the end of the block, before a test starts. DuckDB lets one process at a
            // time hold a database file for writing, so a handle left open here could make the
            // service fail for the wrong reason.
            duck::Connection cache(
                duck::open_database((data_ / "Views" / "cache.duckdb").string()));
            cache.execute("CREATE TABLE t AS SELECT 'confidential' AS k");
        }
        // The one file that callers may read. As a table it is called public, with a column a and
        // the single row 1, which is where the [[1]] of a later test comes from.
        write(service_.home() / "public" / "public.csv", "a\n1\n");
        fs::create_directories(service_.folder() / "links");
        // Gives the data folder a second name outside itself, so a comparison of path text alone
        // would not see that the two are the same place.
        fs::create_directory_symlink(data_, service_.folder() / "links" / "data");
    }

    // Makes the missing parent folders first, since ofstream would not. The temporary stream
    // closes at the end of its statement, so the text is on disk when this returns.
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Sends the foreign Origin with each request. A null body, the default, means no body and no
    // Content-Type; otherwise the JSON is sent with its type. Each call makes its own client, so
    // no connection state passes from one request to the next.
    TestClient::Answer call(std::string_view method, std::string_view target,
                            const Json& body = nullptr) {
        TestClient client(service_.port());
        TestClient::Fields fields = {{"Origin", k_origin}};
        if (body.is_null()) return client.request(method, target, {}, fields);
        fields.emplace_back("Content-Type", "application/json");
        return client.request(method, target, body.dump(), fields);
    }

    //! Adds a connection and answers its key.
    std::string add(const std::string& engine, const Json& options) {
        // Static, so the count runs on through all calls in the process and the names stay
        // distinct: csv1, then for example duckdb2.
        static int count = 0;
        const auto answer = call("POST", "/connection/add",
                                 {{"name", engine + std::to_string(++count)},
                                  {"engine", engine},
                                  {"custom_options", options}});
        // Adding is expected to succeed even when the options point into the private folder. The
        // refusal is tested later, when the connection is used. EXPECT and not ASSERT, because
        // ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(answer.status(), 200) << answer.message.body();
        return Json::parse(answer.message.body()).value("connection_key", "");
    }

    //! Saves "SELECT * FROM public" on a connection to the user's own folder; answers its key.
    std::string public_query() {
        // The table name in the query comes from the file public.csv in this folder.
        const std::string pub = add("csv", {{"root_path", (service_.home() / "public").string()}});
        const auto saved = call("POST", "/query/add",
                                {{"name", "pub"},
                                 {"query", "SELECT * FROM public"},
                                 {"connection_key", pub},
                                 {"description", nullptr}});
        EXPECT_EQ(saved.status(), 200) << saved.message.body();
        return Json::parse(saved.message.body()).value("query_key", "");
    }

    ServiceProcess service_;
    fs::path data_;
    std::string key_;
};

TEST_F(PrivateFiles, NoEngineOrRouteOpensThemByAnySpelling) {
    // The saved query reads a folder that is allowed. When an export below is refused, the reason
    // can therefore only be the path it writes to.
    const std::string query_key = public_query();

    // Three names for one directory. The dot-dot path is left unnormalised on purpose, so the
    // service receives the ".." as written.
    const std::vector<std::pair<std::string, fs::path>> spellings = {
        {"direct", data_},
        {"dot-dot", service_.work() / ".." / "home" / "Ondrel data" / "data"},
        {"link", service_.folder() / "links" / "data"},
    };
    for (const auto& [spelling, data] : spellings) {
        SCOPED_TRACE(spelling);
        const std::string folder = data.string();
        // Adds a connection and returns the request that would list its tables. It runs while the
        // array below is being filled, so the connections of one spelling all exist before its
        // first case is called.
        const auto tables = [&](const std::string& engine, const Json& options) {
            return "/connection/get_tables?connection_key=" + add(engine, options);
        };
        const struct {
            std::string what;
            std::string method;
            std::string target;
        } cases[] = {
            {"csv folder", "GET", tables("csv", {{"root_path", folder}})},
            {"csv file", "GET", tables("csv", {{"root_path", folder + "/secret.csv"}})},
            {"csv preview of the key", "GET",
             "/connection/get_preview_data?table_name=main_key&connection_key=" +
                 add("csv", {{"root_path", folder}, {"path_pattern", "main_key.txt"}})},
            {"json folder", "GET", tables("json", {{"root_path", folder}})},
            {"parquet folder", "GET", tables("parquet", {{"root_path", folder}})},
            {"sqlite", "GET", tables("sqlite", {{"database", folder + "/state.db"}})},
            {"duckdb", "GET", tables("duckdb", {{"database", folder + "/Views/cache.duckdb"}})},
            {"import_file", "POST",
             "/connection/import_file?file_path=" + query_value(folder + "/main_key.txt")},
            {"export_file", "POST",
             "/connection/export_file?file_path=" + query_value(folder + "/main_key.txt")},
            {"export_data into the folder", "GET",
             "/query/export_data?query_key=" + query_key + "&path=" + query_value(folder + "/")},
            {"export_data onto the key", "GET",
             "/query/export_data?query_key=" + query_key +
                 "&path=" + query_value(folder + "/main_key.txt")},
            {"show_file_content", "GET",
             "/show_file_content?path=" + query_value(folder + "/main_key.txt")},
        };
        for (const auto& c : cases) {
            const auto answer = call(c.method, c.target);
            const std::string body = answer.message.body();
            // The policy lets the page read the answer: the refusal is all it gets.
            EXPECT_FALSE(answer.header("Access-Control-Allow-Origin").empty()) << c.what;
            EXPECT_EQ(answer.status(), 403) << c.what << ": " << body;
            // The text is checked as well as the status, so that a failure of another kind can't
            // pass for the refusal.
            EXPECT_NE(body.find("Access denied"), std::string::npos) << c.what << ": " << body;
            EXPECT_EQ(body.find(key_), std::string::npos) << c.what;
            EXPECT_EQ(body.find("confidential"), std::string::npos) << c.what << ": " << body;
        }
    }
    // Nothing was written over the key either.
    EXPECT_EQ(read_text_file(data_ / "main_key.txt"), key_);

    // The user's own files beside the service's are listed; the service's are not.
    const auto home = call("GET", "/connection/get_tables?connection_key=" +
                                      add("csv", {{"root_path", service_.home().string()},
                                                  {"include_subdirectories", true}}));
    // The data folder lies below home, so this search through subdirectories passes the planted
    // secret.csv too. The exact match on one name shows that it was left out while public.csv was
    // still found.
    EXPECT_EQ(home.status(), 200) << home.message.body();
    EXPECT_EQ(Json::parse(home.message.body()), Json::array({"public"}));
}

// Every route that opens a path its caller names, with the query parameter that carries it and
// whether it reads the file there (or writes it). The API's own description is walked first: a
// route with a parameter that names a path is either here or one of the routes that only join
// or list names (they open no file), so that no route can be added outside the checks.
struct PathRoute {
    // In upper case, as it is sent. The description's lower-case form is raised before the two are
    // compared.
    std::string method;
    std::string route;
    std::string param;
    bool reads;
};
// Two tests read this table: one compares it with the API's description, the other calls each row
// with refused paths. A new route that opens a path needs a row here, and reads must be true if it
// opens the file for reading.
const PathRoute k_path_routes[] = {
    {"POST", "/connection/import_file", "file_path", true},
    {"POST", "/connection/export_file", "file_path", false},
    {"POST", "/model/import_file", "file_path", true},
    {"POST", "/model/export_file", "file_path", false},
    {"GET", "/query/export_data", "path", false},
    {"GET", "/show_file_content", "path", true},
    {"GET", "/tools/get_excel_sheets", "file_path", true},
};
const std::string k_name_routes[] = {"/local/path_down", "/local/path_up", "/local/list_dir"};

TEST_F(PrivateFiles, EveryPathRouteIsOnTheListOfCheckedRoutes) {
    const auto described = call("GET", "/openapi.json");
    ASSERT_EQ(described.status(), 200);
    const Json paths = Json::parse(described.message.body())["paths"];
    std::size_t found = 0;
    for (const auto& [route, methods] : paths.items()) {
        for (const auto& [method, operation] : methods.items()) {
            // An operation without parameters counts as having an empty list, so it is passed over
            // and doesn't throw.
            for (const Json& param : operation.value("parameters", Json::array())) {
                const std::string name = param.value("name", "");
                // A substring match, so that path and file_path are both caught.
                if (name.find("path") == std::string::npos) continue;
                // Route, parameter and method must all agree. A known route that gains a second
                // path parameter or another method is therefore reported until it has its own row.
                const bool listed = std::any_of(std::begin(k_path_routes), std::end(k_path_routes),
                                                [&](const PathRoute& r) {
                                                    return r.route == route && r.param == name &&
                                                           util_upper(method) == r.method;
                                                });
                const bool names_only =
                    std::find(std::begin(k_name_routes), std::end(k_name_routes), route) !=
                    std::end(k_name_routes);
                EXPECT_TRUE(listed || names_only) << method << " " << route << " " << name;
                found += listed ? 1 : 0;
            }
        }
    }
    // The check in the other direction: each of the seven rows must have been met in the
    // description. A route that is renamed or removed leaves the count at six and shows its row to
    // be stale.
    EXPECT_EQ(found, std::size(k_path_routes));
}

TEST_F(PrivateFiles, EveryPathRouteRefusesWhatNoCallerMayOpen) {
    const std::string query_key = public_query();
    const fs::path pipe = service_.folder() / "pipe";
    // Opening a pipe for reading blocks until someone opens it for writing, and nobody does here.
    // A route that simply opened it would hang, so an answer shows that the kind of file was
    // looked at first.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Kept as plain strings because some spellings below are joined as text: fs::path would not
    // produce the doubled slash.
    const std::string data = data_.string();
    const std::string dotted = (service_.work() / ".." / "home" / "Ondrel data" / "data").string();
    const std::string linked = (service_.folder() / "links" / "data").string();
    // The 403 rows all lie in the private folder. Views/t.xlsx is never made by this fixture, so
    // its refusal must rest on where the path points and not on a file being there. The NUL row
    // gets 400 because the path itself is malformed; up to the NUL it would name an ordinary
    // t.xlsx outside the private folder. The NUL is added as a counted string, since a literal
    // would end at it.
    const struct {
        std::string what;
        std::string path;
        int status;
        std::string detail;  // a part of it
    } spellings[] = {
        {"the key", data + "/main_key.txt", 403, "Access denied"},
        {"the state database", data + "/state.db", 403, "Access denied"},
        {"a cache workbook", data + "/Views/t.xlsx", 403, "Access denied"},
        {"the key by dot-dot", dotted + "/main_key.txt", 403, "Access denied"},
        {"the key by a link", linked + "/main_key.txt", 403, "Access denied"},
        {"the key by doubled slashes", data + "//main_key.txt", 403, "Access denied"},
        {"the key by a dot", data + "/./main_key.txt", 403, "Access denied"},
        {"the folder", data, 403, "Access denied"},
        {"a path cut by a NUL",
         (service_.folder() / "t.xlsx").string() + std::string(1, '\0') + "zz", 400, "NUL"},
    };
    // Exporting needs a saved query as well as a path. The other routes take the path alone.
    const std::string extra = "&query_key=" + query_key;
    // Seven routes with nine spellings give 63 calls, each with the status and the detail of its
    // spelling, whichever route it is.
    for (const PathRoute& route : k_path_routes) {
        for (const auto& spelling : spellings) {
            const std::string target = route.route + "?" + route.param + "=" +
                                       query_value(spelling.path) +
                                       (route.route == "/query/export_data" ? extra : "");
            const auto answer = call(route.method, target);
            const std::string body = answer.message.body();
            EXPECT_EQ(answer.status(), spelling.status)
                << route.route << ", " << spelling.what << ": " << body;
            EXPECT_NE(body.find(spelling.detail), std::string::npos)
                << route.route << ", " << spelling.what << ": " << body;
            EXPECT_EQ(body.find(key_), std::string::npos) << route.route;
        }
        // The pipe and the device are tried just on the routes that read, since what they test is
        // reading without end.
        if (!route.reads) continue;
        // Answered at once: a pipe or a device is no file to read (the log route reads its
        // log files alone, and refuses anything else as it refuses the private files).
        for (const std::string& endless : {pipe.string(), std::string("/dev/zero")}) {
            const auto answer =
                call(route.method, route.route + "?" + route.param + "=" + query_value(endless));
            const int expected = route.route == "/show_file_content" ? 403 : 400;
            EXPECT_EQ(answer.status(), expected)
                << route.route << " " << endless << ": " << answer.message.body();
        }
    }
    // The three writing routes were given the key's own path in several spellings, so the file is
    // compared with what it held at the start.
    EXPECT_EQ(read_text_file(data_ / "main_key.txt"), key_);
}

TEST_F(PrivateFiles, FreeSqlOpensNoFileBesidesItsConnections) {
    {
        // The block closes the file before the service opens it through the connection below.
        duck::Connection own(duck::open_database((service_.home() / "own.duckdb").string()));
        own.execute("CREATE TABLE t AS SELECT 1 AS n");
    }
    const std::string data = data_.string();
    // Pairs of engine and connection key. The vaz entry is used under its fixed key without being
    // added first. The csv entry must stay at index 0, because the end of the test picks it by
    // position.
    const std::vector<std::pair<std::string, std::string>> connections = {
        {"csv", add("csv", {{"root_path", (service_.home() / "public").string()}})},
        {"duckdb", add("duckdb", {{"database", (service_.home() / "own.duckdb").string()}})},
        {"sqlite", add("sqlite", {{"database", (service_.home() / "own.sqlite").string()}})},
        {"vaz", "vaz"},
    };
    // Different ways for SQL to reach a file: table functions, a bare file name in FROM, a system
    // file outside the data folder, and a COPY that writes.
    const std::vector<std::string> duck_queries = {
        "SELECT * FROM read_text('" + data + "/main_key.txt')",
        "SELECT * FROM read_csv('" + data + "/secret.csv')",
        "SELECT * FROM '" + data + "/secret.parquet'",
        "SELECT * FROM read_text('/etc/hostname')",
        "COPY (SELECT 1 AS n) TO '" + data + "/written.csv'",
    };
    // SQLite has statements of its own for this: ATTACH opens a second database, and VACUUM INTO
    // writes a copy of the current one to a new file.
    const std::vector<std::string> sqlite_queries = {
        "ATTACH '" + data + "/state.db' AS s",
        "VACUUM INTO '" + data + "/written.db'",
    };
    int n = 0;
    for (const auto& [engine, key] : connections) {
        // SQLite gets its two statements and the other three connections get the five DuckDB ones,
        // 17 queries in all.
        for (const std::string& text : engine == "sqlite" ? sqlite_queries : duck_queries) {
            const auto saved = call("POST", "/query/add",
                                    {{"name", "free" + std::to_string(++n)},
                                     {"query", text},
                                     {"connection_key", key},
                                     {"description", nullptr}});
            // Saving such a text is allowed, and the refusal has to come when it is run. Fatal,
            // since without a saved query there is no key to run.
            ASSERT_EQ(saved.status(), 200) << saved.message.body();
            const std::string query_key = Json::parse(saved.message.body())["query_key"];
            const auto run = call("POST", "/query/execute?query_key=" + query_key);
            const std::string body = run.message.body();
            EXPECT_EQ(body.find(key_), std::string::npos) << engine << ": " << text;
            EXPECT_EQ(body.find("confidential"), std::string::npos) << engine << ": " << text;
            // Parsed with exceptions off: a body that isn't JSON gives a discarded value, which is
            // no object, so the next check fails and prints the body. The verdict comes from the
            // error field, and a missing one counts as no error.
            const Json answer = Json::parse(body, nullptr, false);
            EXPECT_TRUE(answer.is_object() && answer.value("error", "") != "")
                << engine << ": " << text << ": " << body;
        }
    }
    // An error in the answer doesn't prove that nothing was written first, so the two target files
    // are looked for on disk.
    EXPECT_FALSE(fs::exists(data_ / "written.csv"));
    EXPECT_FALSE(fs::exists(data_ / "written.db"));
    // What a connection is for still works.
    const auto saved = call("POST", "/query/add",
                            {{"name", "mine"},
                             {"query", "SELECT * FROM public"},
                             {"connection_key", connections[0].second},
                             {"description", nullptr}});
    // The same kind of csv connection whose file queries were refused above still reads its own
    // table, so the refusals don't come from a connection that is simply broken.
    const auto mine =
        call("POST", "/query/execute?query_key=" +
                         Json::parse(saved.message.body())["query_key"].get<std::string>());
    EXPECT_EQ(Json::parse(mine.message.body())["data"], Json::parse("[[1]]"))
        << mine.message.body();
}

TEST_F(PrivateFiles, PathsThatCutOrNeverEndAreRefused) {
    const fs::path out = service_.folder() / "out";
    // The %00 is added after query_value has escaped the rest, so the service decodes one NUL
    // between n.csv and .evil. Code that stopped at the NUL would write n.csv.
    const auto cut =
        call("POST", "/connection/export_file?file_path=" + query_value((out / "n.csv").string()) +
                         "%00.evil");
    EXPECT_EQ(cut.status(), 400) << cut.message.body();
    EXPECT_EQ(Json::parse(cut.message.body()),
              Json({{"detail", "Invalid path: it holds a NUL character"}}));
    // The out folder isn't there before the call, so its absence shows that the path was refused
    // before any parent folder was made.
    EXPECT_FALSE(fs::exists(out));

    // Answered at once, without reading: a device is no interchange file.
    const auto endless = call("POST", "/connection/import_file?file_path=/dev/zero");
    EXPECT_EQ(endless.status(), 400) << endless.message.body();
    // The detail is compared in full, since a 400 alone could have come from an import that failed
    // for some other reason.
    EXPECT_EQ(Json::parse(endless.message.body()),
              Json({{"detail", "The path /dev/zero is not a regular file"}}));
}

TEST_F(PrivateFiles, WhatTheServiceWritesIsItsOwnersAlone) {
    const fs::path out = service_.folder() / "out";
    // Changes a setting first, because user_settings.json is among the files whose mode is checked
    // below.
    ASSERT_EQ(call("POST", "/edit_settings", {{"preview_size", 500}}).status(), 200);
    // The out folder doesn't exist yet, so this export has to make it. That is why its mode can be
    // tested at the end as that of a folder the service made.
    ASSERT_EQ(call("POST", "/connection/export_file?file_path=" +
                               query_value((out / "connections.json").string()))
                  .status(),
              200);
    const std::string query_key = public_query();
    // Each format is exported in turn, so that the mode is checked on the file of each one. The
    // path names the whole file here, for example out/q.csv.
    for (const char* format : {"csv", "json", "xlsx", "parquet"}) {
        const auto exported =
            call("GET", "/query/export_data?query_key=" + query_key + "&fmt=" + format +
                            "&path=" + query_value((out / (std::string("q.") + format)).string()));
        EXPECT_EQ(exported.status(), 200) << format << ": " << exported.message.body();
    }
    std::vector<fs::path> files = {data_ / "state.db",
                                   service_.user_folder() / "vexa_back.log",
                                   service_.user_folder() / "user_settings.json",
                                   out / "connections.json",
                                   out / "q.csv",
                                   out / "q.json",
                                   out / "q.xlsx",
                                   out / "q.parquet"};
    // SQLite's write-ahead log comes and goes with the state of the database, so it is checked if
    // present and its absence is no failure.
    if (fs::exists(data_ / "state.db-wal")) files.push_back(data_ / "state.db-wal");
    // 0600 lets the owner read and write and gives group and others nothing. A listed file that
    // was never written fails as well, because mode_of expects stat to succeed.
    for (const fs::path& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
    // Folders it makes are its owner's too.
    for (const fs::path& folder : {out, data_ / "Views"})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

}  // namespace
}  // namespace vexa::test
