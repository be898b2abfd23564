// The /tools and /local routers of the built service over HTTP: a SQLite table compared with a
// CSV file, the refusals of a comparison, the port check against a listener, a closed port, a
// name that does not resolve and a peer that does not answer; the home folder, joining and
// splitting paths, and folder listings with their filters, hidden names and links.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "state_database.hpp"
#include "support/loopback_port.hpp"
#include "support/service_site.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Exercises the comparison, port-check and folder routes of a running service, with each test
// building its own Site. Its compare and get helpers check the status and then parse the body, so
// a reply that is not JSON throws out of the test. Input files live in files(), under the
// service's own folder. Many replies are compared as dumped text, and since Json keeps insertion
// order, the order of members is part of what is checked. Listings are instead compared with what
// the file system itself enumerates during the test.
class Site : public ServiceSite {
  public:
    Site() : ServiceSite("the salt of the tools") {}
    fs::path files() const {
        // The cast lets a const method call service(), which is not callable on a const Site; the
        // Site objects the tests create are not const themselves.
        const fs::path out = const_cast<Site*>(this)->service().folder() / "files";
        // Does nothing when the folder already exists, so files() can be called again for each
        // path a test builds.
        fs::create_directories(out);
        return out;
    }
    Json compare(const Json& body, int status = 200) {
        const auto answer = call("POST", "/tools/compare", body);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns Json. After a wrong status the body is still parsed and
        // returned.
        EXPECT_EQ(answer.status(), status) << answer.message.body();
        return Json::parse(answer.message.body());
    }
    Json get(const std::string& target, int status = 200) {
        const auto answer = call("GET", target);
        EXPECT_EQ(answer.status(), status) << target << ": " << answer.message.body();
        return Json::parse(answer.message.body());
    }
};

// The two sources differ in three ways, one of each kind: column only_here is missing from the
// CSV, row b holds 2 against 5, and row d exists only in the CSV.
TEST(ToolsEndToEnd, ASqliteTableAgainstACsvFile) {
    Site site;
    const fs::path db = site.files() / "shop.db";
    {
        // The inner scope ends the connection after the commit, before the service opens the same
        // file.
        auto shop = sqlite::SqliteConnection::open(db);
        shop.run("CREATE TABLE sales (k TEXT, v INTEGER, only_here TEXT)");
        shop.run("INSERT INTO sales VALUES ('a', 1, 'x'), ('b', 2, 'y'), ('c', 3, 'z')");
        shop.commit();
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a request reads it.
    std::ofstream(site.files() / "sales.csv", std::ios::binary) << "k,v\na,1\nb,5\nc,3\nd,4\n";
    const std::string key = site.ok("POST", "/connection/add",
                                    {{"name", "shop"},
                                     {"engine", "sqlite"},
                                     {"custom_options", {{"database", db.string()}}}})
                                .value("connection_key", "");
    // A source is named either by a stored connection and a table, or by a file path; the tests
    // below mix both forms on either side.
    const Json sqlite_link = {{"connection_key", key}, {"table_name", "sales"}};
    const Json csv_link = {{"path", (site.files() / "sales.csv").string()}};

    const Json result =
        site.compare({{"id1", sqlite_link}, {"id2", csv_link}, {"options", Json::object()}});
    // Rows count from 0: b is row 1 on both sides, and the added d is row 3 of the CSV, one past
    // the table's last row 2. The column item comes first and has null rows, and compared values
    // are texts ("2", "5"). No preview was asked for, so the meta and data arrays are present but
    // empty.
    EXPECT_EQ(result.dump(), Json({{"items",
                                    {{{"column", "only_here"},
                                      {"row1", nullptr},
                                      {"row2", nullptr},
                                      {"value1", nullptr},
                                      {"value2", nullptr},
                                      {"type", "col_delete"}},
                                     {{"column", "v"},
                                      {"row1", 1},
                                      {"row2", 1},
                                      {"value1", "2"},
                                      {"value2", "5"},
                                      {"type", "value_changed"}},
                                     {{"column", nullptr},
                                      {"row1", 3},
                                      {"row2", 3},
                                      {"value1", nullptr},
                                      {"value2", nullptr},
                                      {"type", "row_insert"}}}},
                                   {"meta1", Json::array()},
                                   {"data1", Json::array()},
                                   {"meta2", Json::array()},
                                   {"data2", Json::array()}})
                                 .dump());

    // The sources are swapped here, so meta1 and data1 describe the CSV. Rows b and d both differ,
    // but result_limit 1 keeps one row item; the column item is not counted against that limit,
    // which gives two items.
    const Json previewed = site.compare(
        {{"id1", csv_link},
         {"id2", sqlite_link},
         {"options", {{"include_preview", true}, {"preview_size", 2}, {"result_limit", 1}}}});
    EXPECT_EQ(previewed["items"].size(), 2u) << previewed;  // a column, then one row item
    EXPECT_EQ(previewed["meta1"].dump(),
              R"([{"column_name":"k","data_type":"str"},{"column_name":"v","data_type":"int"}])");
    EXPECT_EQ(previewed["data1"].dump(), R"([["a",1],["b",5]])");
    // preview_size 2 cuts each side to its first two rows, and the table's rows keep the column
    // that the CSV lacks.
    EXPECT_EQ(previewed["data2"].dump(), R"([["a",1,"x"],["b",2,"y"]])");

    // The refusals, with their texts.
    EXPECT_EQ(site.compare({{"id1", csv_link},
                            {"id2", {{"connection_key", key}, {"table_name", "gone"}}},
                            {"options", Json::object()}},
                           404)["detail"]
                  .get<std::string>()
                  .rfind("Error loading source 2 metadata: ", 0),
              0u);
    // An unknown connection key is answered with a type, message and info, not with the "detail"
    // member that the refusal of an unknown table carries.
    const Json missing = site.compare({{"id1", {{"connection_key", "nobody"}, {"table_name", "t"}}},
                                       {"id2", csv_link},
                                       {"options", Json::object()}},
                                      404);
    EXPECT_EQ(missing.dump(),
              R"({"type":"KnownError","message":"Connection not found","info":{"key":"nobody"}})");
    const fs::path empty_db = site.files() / "empty.db";
    // Leaves a database without a single table. Asking it for table t is refused as "No data
    // found", whereas a missing table in shop.db, which has another table, is refused as a
    // metadata error.
    sqlite::SqliteConnection::open(empty_db).commit();
    const std::string empty_key = site.ok("POST", "/connection/add",
                                          {{"name", "empty"},
                                           {"engine", "sqlite"},
                                           {"custom_options", {{"database", empty_db.string()}}}})
                                      .value("connection_key", "");
    EXPECT_EQ(
        site.compare({{"id1", sqlite_link},
                      {"id2", {{"connection_key", empty_key}, {"table_name", "t"}}},
                      {"options", Json::object()}},
                     404)
            .dump(),
        Json({{"detail", "No data found in connection_key='" + empty_key + "' table_name='t'"}})
            .dump());
    const Json odd = site.compare({{"id1", {{"path", db.string() + ".nothing"}}},
                                   {"id2", csv_link},
                                   {"options", Json::object()}},
                                  404);
    // Only the message is compared, since the path in the request changes with the site's folder.
    EXPECT_EQ(odd["message"], "File not found");
    // A source that is neither link, and a missing member.
    EXPECT_EQ(site.call("POST", "/tools/compare",
                        {{"id1", {{"connection_key", key}}},
                         {"id2", csv_link},
                         {"options", Json::object()}})
                  .status(),
              422);
    EXPECT_EQ(site.call("POST", "/tools/compare", {{"id1", csv_link}, {"id2", csv_link}}).status(),
              422);
}

// Goes through the four outcomes of a check in turn; the timed-out one needs a listener whose
// queue is filled beforehand.
TEST(ToolsEndToEnd, CheckPortAnswersOpenRefusedUnresolvedAndTimedOut) {
    Site site;
    // The kernel completes a TCP handshake for a listening socket by itself, so the port counts as
    // open without the listener sending anything.
    const SilentListener listener;
    EXPECT_EQ(
        site.get("/tools/check_port?host=127.0.0.1&port=" + std::to_string(listener.port())).dump(),
        R"({"is_open":true,"reason":"OK"})");
    EXPECT_EQ(
        site.get("/tools/check_port?host=127.0.0.1&port=" + std::to_string(free_port())).dump(),
        R"({"is_open":false,"reason":"Connection refused"})");
    // The .invalid top-level domain is reserved so that it never resolves. The words after the
    // prefix come from the resolver and vary between systems, so rfind(..., 0) == 0 tests the
    // beginning only.
    const Json unresolved = site.get("/tools/check_port?host=no-such-host.invalid&port=80");
    EXPECT_EQ(unresolved["is_open"], false);
    EXPECT_EQ(unresolved["reason"].get<std::string>().rfind("Connection error: ", 0), 0u)
        << unresolved;
    // A listener whose queue is full leaves further attempts unanswered.
    const SilentListener full;
    // Keeps the descriptors open until the check is over; closing them earlier could free places
    // in the queue.
    std::vector<int> waiting;
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so connect returns at once even when the handshake cannot finish. A
        // blocking socket would hang this loop at the first attempt beyond the queue, and for the
        // same reason the result of connect is not looked at.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(full.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        waiting.push_back(fd);
    }
    // Gives the handshakes time to settle, so that the queue is full before the measured request
    // starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        site.get("/tools/check_port?host=127.0.0.1&timeout=1&port=" + std::to_string(full.port()))
            .dump(),
        R"({"is_open":false,"reason":"Connection timed out"})");
    const auto waited = std::chrono::steady_clock::now() - started;
    // timeout=1 means one second. The lower bound allows a slightly early end but rules out an
    // immediate refusal; the upper one leaves room for a slow machine while still showing that the
    // timeout bounded the wait.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(4));
    for (const int fd : waiting) ::close(fd);
    // A port that is not a number is a malformed request, not a closed port.
    EXPECT_EQ(site.call("GET", "/tools/check_port?host=127.0.0.1&port=x").status(), 422);
}

TEST(LocalEndToEnd, HomeDrivesAndPaths) {
    Site site;
    // The answer is a bare JSON string, which compares equal to a std::string directly.
    EXPECT_EQ(site.get("/local/get_home"), site.service().home().string());
    // Drive letters do not exist on this platform, so the list is empty rather than an error.
    EXPECT_EQ(site.get("/local/get_drives"), Json::array());
    // Joining adds a separator only where one is needed: none after a root that ends in one, and
    // none after an empty root. An absolute directory replaces the root altogether, so /a/b with
    // /etc gives /etc.
    EXPECT_EQ(site.get("/local/path_down?root_path=/a/b&directory=c"), "/a/b/c");
    EXPECT_EQ(site.get("/local/path_down?root_path=/a/b/&directory=c"), "/a/b/c");
    EXPECT_EQ(site.get("/local/path_down?root_path=/a/b&directory=/etc"), "/etc");
    EXPECT_EQ(site.get("/local/path_down?root_path=&directory=c"), "c");
    // Going up from a path with a trailing separator only drops that separator: /a/b/ gives /a/b,
    // not /a. The root is its own parent, and a bare file name has an empty one.
    EXPECT_EQ(site.get("/local/path_up?path=/a/b/"), "/a/b");
    EXPECT_EQ(site.get("/local/path_up?path=/a"), "/");
    EXPECT_EQ(site.get("/local/path_up?path=/"), "/");
    EXPECT_EQ(site.get("/local/path_up?path=report.csv"), "");
    EXPECT_EQ(site.call("GET", "/local/path_down?root_path=/a").status(), 422);
}

TEST(LocalEndToEnd, ListingsFolderFirstFilteredCaseSensitively) {
    Site site;
    const fs::path root = site.files() / "browse";
    fs::create_directories(root / "sub");
    fs::create_directories(root / ".hidden_dir");
    // Each name probes the filter: another case, the extension in the middle, a double dot, a
    // leading dot, and an extension of two parts.
    for (const char* name : {"report.csv", "report.CSV", "report.csv.bak", "data.json", "a..csv",
                             ".dot.csv", "archive.tar.gz"})
        std::ofstream(root / name) << "x";
    fs::create_symlink(root / "report.csv", root / "link.csv");
    fs::create_symlink(root / "sub", root / "link_dir");
    // The target is never created, so this link resolves to nothing.
    fs::create_symlink(root / "gone", root / "dangling.csv");

    // What the system enumerates, folders and files apart, in its order.
    std::vector<std::string> folders, files;
    // The order of a directory iteration is unspecified, so the expected order is read from the
    // system instead of being written down or sorted. The folder must not change between this loop
    // and the requests.
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        // Both checks follow links, so link_dir counts as a folder and link.csv as a file.
        if (fs::is_directory(entry.path()))
            folders.push_back(name);
        else if (fs::is_regular_file(entry.path()))
            files.push_back(name);
    }
    const auto names = [](const Json& entries) {
        std::vector<std::string> out;
        for (const Json& entry : entries) out.push_back(entry["name"].get<std::string>());
        return out;
    };
    // The query text is appended after root_path and therefore has to start with "&"; the filter
    // travels as the request body, where an empty array lets every entry through.
    const auto list = [&](const std::string& query, const Json& filter) {
        const auto answer = site.call(
            "POST", "/local/list_dir?root_path=" + query_value(root.string()) + query, filter);
        EXPECT_EQ(answer.status(), 200) << answer.message.body();
        return Json::parse(answer.message.body());
    };

    const Json all = list("", Json::array());
    std::vector<std::string> expected = folders;
    // Folders come first and files after them, each group keeping its enumeration order.
    expected.insert(expected.end(), files.begin(), files.end());
    EXPECT_EQ(names(all), expected);
    EXPECT_EQ(folders.size(), 3u);  // sub, .hidden_dir and the link to sub
    // Seven files written above plus link.csv.
    EXPECT_EQ(files.size(), 8u);    // the dangling link is neither
    for (const Json& entry : all) {
        // Exactly name, path and is_dir, so an added member fails here.
        EXPECT_EQ(entry.size(), 3u);
        EXPECT_EQ(entry["path"], (root / entry["name"].get<std::string>()).string());
        EXPECT_EQ(entry["is_dir"], fs::is_directory(root / entry["name"].get<std::string>()));
    }
    EXPECT_EQ(names(list("&include_directories=false", Json::array())), files);

    std::vector<std::string> csv;
    for (const std::string& name : files) {
        // ends_with is case-sensitive, so report.CSV and report.csv.bak drop out while .dot.csv
        // and link.csv stay.
        if (name.ends_with(".csv")) csv.push_back(name);
    }
    EXPECT_EQ(names(list("&include_directories=false", {"csv"})), csv);
    // A filter item is matched with a dot put before it: ".csv" looks for names ending in "..csv",
    // which only a..csv does.
    EXPECT_EQ(names(list("&include_directories=false", {".csv"})),
              std::vector<std::string>{"a..csv"});
    // A name passes if it matches either item; "tar.gz" finds archive.tar.gz and "json" finds
    // data.json.
    EXPECT_EQ(names(list("&include_directories=false", {"tar.gz", "json"})).size(), 2u);

    // The root as sent, joined with each name.
    const auto slash = site.call(
        "POST",
        "/local/list_dir?include_directories=false&root_path=" + query_value(root.string() + "/"),
        {"json"});
    // A root sent with its trailing slash does not get a second one; data.json is the only match,
    // so it is entry 0.
    EXPECT_EQ(Json::parse(slash.message.body())[0]["path"], root.string() + "/data.json");

    // Refusals.
    const auto not_folder =
        site.call("POST", "/local/list_dir?root_path=" + query_value((root / "data.json").string()),
                  Json::array());
    EXPECT_EQ(not_folder.status(), 404);
    EXPECT_EQ(not_folder.message.body(), R"({"detail":"Directory not found"})");
    EXPECT_EQ(
        site.call("POST", "/local/list_dir?root_path=" + query_value((root / "none").string()),
                  Json::array())
            .status(),
        404);
    // The braces build an object {"csv":1}, an array holding a number, and a bare string. The
    // filter has to be an array of strings, so each is refused.
    for (const Json& body : {Json{{"csv", 1}}, Json{"csv", 1}, Json("csv")}) {
        EXPECT_EQ(site.call("POST", "/local/list_dir?root_path=" + query_value(root.string()), body)
                      .status(),
                  422)
            << body;
    }
    // Sent without a body: the filter is required even when nothing is to be filtered out.
    EXPECT_EQ(site.call("POST", "/local/list_dir?root_path=" + query_value(root.string())).status(),
              422);
    EXPECT_EQ(site.call("POST",
                        "/local/list_dir?include_directories=maybe&root_path=" +
                            query_value(root.string()),
                        Json::array())
                  .status(),
              422);
}

}  // namespace
}  // namespace vexa::test
