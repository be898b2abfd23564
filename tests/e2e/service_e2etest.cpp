// The built program, started as its users start it (its own HOME, working directory and
// settings), spoken to over HTTP: the start-up sequence, the service routes, the layers around
// every request, and the ways a start can fail.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/test_client.hpp"
#include "state_database.hpp"
#include "support/golden.hpp"
#include "support/service_process.hpp"

namespace vexa::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The version the service must report in three places: the `version=` line of its output, `/about`
// and the `info` of `/openapi.json`. A new version number has to be entered here too, or the tests
// of those places fail.
constexpr std::string_view k_version = "09.26.11.02";

// Splits at each newline and drops it. A closing newline adds no empty last element, so "a\nb\n"
// gives {"a", "b"} and `back()` is the last line written; an empty line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; `start` then passes `size()`
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The search goes on one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string log_target(const fs::path& path) {
    return "/show_file_content?path=" + query_value(path.string());
}

int user_version_of(const fs::path& db) {
    auto conn = sqlite::SqliteConnection::open(db);
    return conn.run("PRAGMA user_version").rows.at(0).at(0).get<int>();
}

// One running service per test.
class ServiceTest : public ::testing::Test {
  protected:
    // Only stores the setup; the process starts in `SetUp`. A derived fixture can therefore choose
    // another program or other settings here, before anything runs.
    explicit ServiceTest(ServiceSetup setup = {}) : service_(std::move(setup)) {}
    void SetUp() override { service_.start_ready(); }

    // Each call connects with a client of its own, so a test never depends on the state an earlier
    // request left on a connection. The port is asked for anew as well.
    TestClient::Answer request(std::string_view method, std::string_view target,
                               std::string body = {}, const TestClient::Fields& fields = {}) {
        TestClient client(service_.port());
        return client.request(method, target, std::move(body), fields);
    }
    TestClient::Answer get(std::string_view target, const TestClient::Fields& fields = {}) {
        return request("GET", target, {}, fields);
    }
    // The status check does not end the test: after a failed one the body is still parsed. A body
    // that is not JSON then throws, which fails the test as well, with the status and body already
    // reported.
    Json get_json(std::string_view target) {
        const auto answer = get(target);
        EXPECT_EQ(answer.status(), 200) << target << ": " << answer.message.body();
        return Json::parse(answer.message.body());
    }
    Json post_json(std::string_view target, const Json& body) {
        const auto answer =
            request("POST", target, body.dump(), {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer.status(), 200) << target << ": " << answer.message.body();
        return Json::parse(answer.message.body());
    }
    // Tests call this after stopping the service, so that what they search or count is the
    // complete log of the run.
    std::string log_text() const {
        return read_text_file(service_.user_folder() / "vexa_back.log");
    }

    ServiceProcess service_;
};

TEST_F(ServiceTest, StartsWithItsDiagnosticLinesAndStopsCleanlyOnSigterm) {
    EXPECT_EQ(get("/ping").message.body(), R"({"status":"ok"})");
    // Each diagnostic line is in the file as soon as it is written.
    EXPECT_NE(service_.out_text().find("version="), std::string::npos) << service_.out_text();
    // Zero means that the program handled the signal and returned by itself; a process that had to
    // be killed gives 137.
    EXPECT_EQ(service_.stop(), 0);

    // Read again after the stop, when nothing more is written. The ping above was the last
    // request, so its access line must be the last line.
    const std::vector<std::string> out = lines_of(service_.out_text());
    // An assertion that ends the test, because the lines below index `out`. Three is the least
    // possible: the settings file, the version and one access line.
    ASSERT_GE(out.size(), 3u) << service_.out_text();
    EXPECT_EQ(out[0], "Using default settings file default_settings.json");
    EXPECT_EQ(out[1], "version=" + std::string(k_version));
    // One access line per request, the readiness probe's included.
    EXPECT_NE(out.back().find("\"GET /ping HTTP/1.1\" 200"), std::string::npos) << out.back();
    const std::string err = service_.err_text();
    EXPECT_NE(err.find("Started server process"), std::string::npos) << err;
    EXPECT_NE(err.find("Finished server process"), std::string::npos) << err;

    // A new installation: the data folder and a state database of the current version, no copy.
    EXPECT_EQ(user_version_of(service_.data_folder() / "state.db"), 2);
    // A copy belongs to the upgrade of an older database, and here there was none to upgrade.
    for (const auto& entry : fs::directory_iterator(service_.data_folder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("backup_")) << entry.path();
    }

    // The output files start empty at every start.
    service_.start_ready();
    EXPECT_EQ(service_.stop(), 0);
    // The second run writes its own version line, so a file that was appended to would hold two.
    EXPECT_EQ(count_of(service_.out_text(), "version="), 1u);
    EXPECT_EQ(count_of(service_.err_text(), "Started server process"), 1u);
}

TEST_F(ServiceTest, PingAboutMainFolderAndConfig) {
    EXPECT_EQ(get_json("/ping"), Json({{"status", "ok"}}));

    const auto about = get("/about");
    EXPECT_EQ(about.header("Content-Type"), "application/json");
    const Json record = Json::parse(about.message.body());
    // The JSON type keeps members in the order received, so comparing the collected names checks
    // their order as well as their presence.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "description", "vendor", "support", "version"}));
    EXPECT_EQ(record["name"], "Плагин Ondrel Данные");
    EXPECT_EQ(record["vendor"], "ООО Kestrum");
    EXPECT_TRUE(record["support"]["mail"].is_string());
    EXPECT_TRUE(record["support"]["tg"].is_string());
    EXPECT_EQ(record["version"], k_version);
    // Non-ASCII text travels as it is, not escaped.
    EXPECT_NE(about.message.body().find("Плагин"), std::string::npos);

    // The answer is a bare JSON string, not an object.
    EXPECT_EQ(get_json("/mainfolder"), service_.data_folder().string());

    const Json config = get_json("/config");
    std::vector<std::string> fields;
    for (const auto& [key, value] : config.items()) fields.push_back(key);
    EXPECT_EQ(fields, (std::vector<std::string>{"port", "logfile", "state_db", "query_max_rows",
                                                "log_level", "have_default_password",
                                                "meta_query_size", "preview_size", "vaz_on_disk"}));
    EXPECT_EQ(config["port"], service_.port());
    EXPECT_EQ(config["logfile"], (service_.user_folder() / "vexa_back.log").string());
}

TEST_F(ServiceTest, SettingsAreShownEditedWrittenAndReloaded) {
    Json options = get_json("/get_settings");
    // Settings are addressed by position below, so the length is checked first. Adding or moving a
    // setting shifts the indexes 0, 6 and 7.
    ASSERT_EQ(options.size(), 9u);
    EXPECT_EQ(options[0]["name"], "port");
    EXPECT_EQ(options[0]["default_value"], service_.port());
    EXPECT_EQ(options[6]["name"], "preview_size");
    EXPECT_EQ(options[6]["default_value"], 1000);
    // A braced list of pairs that each begin with a string becomes a JSON object, so this expects
    // three members, not an array of arrays.
    EXPECT_EQ(options[7]["options"],
              Json({{"debug", "debug"}, {"info", "info"}, {"error", "error"}}));

    // Digits in a text become the integer; settings that are not the user's stay as they are.
    EXPECT_EQ(post_json("/edit_settings", {{"preview_size", "250"}, {"port", 1}, {"nothing", 2}}),
              Json({{"status", "ok"}}));
    const Json config = get_json("/config");
    EXPECT_EQ(config["preview_size"], 250);
    EXPECT_EQ(config["port"], service_.port());
    // `default_value` carries the value now in force, not the built-in one: it was 1000 before the
    // edit and is 250 after it.
    EXPECT_EQ(get_json("/get_settings")[6]["default_value"], 250);
    // The file receives all five user settings, not just the edited one, and neither `port` nor
    // `nothing`. The ordered JSON type compares members in sequence, so their order counts too.
    EXPECT_EQ(Json::parse(read_text_file(service_.user_folder() / "user_settings.json")),
              Json::parse(R"({"query_max_rows": 1000000, "meta_query_size": 100,
                  "preview_size": 250, "log_level": "debug", "vaz_on_disk": false})"));

    // A value the record refuses: a 422 naming the setting, nothing changes.
    const auto refused = request("POST", "/edit_settings", R"({"query_max_rows": "many"})",
                                 {{"Content-Type", "application/json"}});
    EXPECT_EQ(refused.status(), 422);
    EXPECT_EQ(Json::parse(refused.message.body())["detail"][0]["loc"],
              Json({"body", "query_max_rows"}));
    EXPECT_EQ(get_json("/config")["query_max_rows"], 1000000);

    // A reload reads the files again.
    std::ofstream(service_.user_folder() / "user_settings.json") << R"({"meta_query_size": 7})";
    // The temporary stream above is destroyed at the end of its statement, so the file is flushed
    // and closed before the service reads it.
    EXPECT_EQ(get_json("/update_settings"), Json({{"status", "ok"}}));
    EXPECT_EQ(get_json("/config")["meta_query_size"], 7);
    // The rewritten file no longer names `preview_size`, so the 250 saved earlier is gone and the
    // default returns. A reload starts from the files, not from the values in memory.
    EXPECT_EQ(get_json("/config")["preview_size"], 1000);
}

// The `Views` folder exists from the start, while the database file exists only in disk mode. Its
// presence is therefore the sign of the mode the context is in: absent, created by `true`, removed
// by `false`.
TEST_F(ServiceTest, EditingVazOnDiskReopensTheLocalContextInThatMode) {
    const fs::path vaz = service_.data_folder() / "Views" / "vaz.db";
    EXPECT_TRUE(fs::is_directory(vaz.parent_path()));
    EXPECT_FALSE(fs::exists(vaz));
    post_json("/edit_settings", {{"vaz_on_disk", true}});
    EXPECT_TRUE(fs::exists(vaz));
    // "yes" is taken as true, which equals the current value.
    post_json("/edit_settings", {{"vaz_on_disk", "yes"}});  // the same value: nothing reopens
    EXPECT_TRUE(fs::exists(vaz));
    post_json("/edit_settings", {{"vaz_on_disk", false}});
    EXPECT_FALSE(fs::exists(vaz));
}

TEST_F(ServiceTest, TheLogIsTheOnlyFileItsRouteReads) {
    const fs::path log = service_.user_folder() / "vexa_back.log";
    const Json lines = get_json(log_target(log));
    ASSERT_TRUE(lines.is_array());
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_TRUE(line.get<std::string>().ends_with("\n")) << line;
    }
    EXPECT_NE(lines[0].get<std::string>().find("state database path"), std::string::npos);

    const fs::path rotated = service_.user_folder() / "vexa_back.log.2024-01-05";
    std::ofstream(rotated, std::ios::binary) << "one\r\ntwo\rthree";
    // The file is read with universal line ends: "\r\n" and a lone "\r" both come back as "\n".
    // The last piece has no line end and gets none, so the three results are "one\n", "two\n" and
    // "three".
    EXPECT_EQ(get_json(log_target(rotated)), Json({"one\n", "two\n", "three"}));

    // A proper log name in the wrong folder; the link made next is the opposite case, a proper
    // name in the right folder that leads to another file.
    const fs::path elsewhere = service_.work() / "vexa_back.log.2024-01-05";
    std::ofstream(elsewhere) << "x";
    fs::create_symlink(service_.work() / "default_settings.json",
                       service_.user_folder() / "vexa_back.log.2024-01-06");
    // Each path breaks the rule in its own way: another file of the service, the right name in the
    // wrong folder, a link to a different file, a suffix that is no date, a system file. The
    // `.bak` file does not exist, yet the answer is 403 and not 500, so the refusal comes before
    // any attempt to open it.
    for (const fs::path& path :
         {service_.work() / "default_settings.json", service_.data_folder() / "state.db",
          service_.user_folder() / "user_settings.json", elsewhere,
          service_.user_folder() / "vexa_back.log.2024-01-06",
          service_.user_folder() / "data" / ".." / "vexa_back.log.bak", fs::path("/etc/passwd")}) {
        const auto answer = get(log_target(path));
        EXPECT_EQ(answer.status(), 403) << path;
        EXPECT_EQ(Json::parse(answer.message.body())["type"], "KnownError") << path;
    }

    // Accepted but gone (a rotation just happened), or not UTF-8: the general error answer.
    const fs::path gone = service_.user_folder() / "vexa_back.log.2024-01-07";
    // The name and folder are acceptable, so the request gets past the check and fails only on
    // opening the file. That is why it is a 500 here and not a 403.
    const auto missing = get(log_target(gone));
    EXPECT_EQ(missing.status(), 500);
    EXPECT_EQ(Json::parse(missing.message.body())["type"], "FileNotFoundError");
    EXPECT_EQ(Json::parse(missing.message.body())["detail"], "(2, 'No such file or directory')");
    // The same path now exists, but the byte 0xFF cannot occur in UTF-8, so decoding fails after a
    // successful open.
    std::ofstream(gone, std::ios::binary) << "ok\n\xff\n";
    const auto undecodable = get(log_target(gone));
    EXPECT_EQ(undecodable.status(), 500);
    EXPECT_EQ(Json::parse(undecodable.message.body())["type"], "UnicodeDecodeError");
}

TEST_F(ServiceTest, RefusalsOfTheWebLayer) {
    struct Case {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string answer;
    };
    // The bodies are compared as whole texts, so member order and spacing are part of the
    // expectation. An empty body counts as missing, while `[1,2]` is valid JSON of the wrong kind
    // and is echoed in `input`.
    const std::vector<Case> cases = {
        {"GET", "/show_file_content", "", 422,
         R"({"detail":[{"type":"missing","loc":["query","path"],"msg":"Field required","input":null}]})"},
        {"POST", "/edit_settings", "[1,2]", 422,
         R"({"detail":[{"type":"dict_type","loc":["body"],"msg":"Input should be a valid dictionary","input":[1,2]}]})"},
        {"POST", "/edit_settings", "", 422,
         R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {"GET", "/nothing/here", "", 404, R"({"detail":"Not Found"})"},
        {"POST", "/ping", "", 405, R"({"detail":"Method Not Allowed"})"},
    };
    for (const Case& c : cases) {
        const auto answer =
            request(c.method, c.target, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer.status(), c.status) << c.method << " " << c.target;
        EXPECT_EQ(answer.message.body(), c.answer) << c.method << " " << c.target;
    }
    // Kept out of the table because just the error type is compared here, not the wording of the
    // parser's message.
    const auto broken =
        request("POST", "/edit_settings", R"({"a":)", {{"Content-Type", "application/json"}});
    EXPECT_EQ(broken.status(), 422);
    EXPECT_EQ(Json::parse(broken.message.body())["detail"][0]["type"], "json_invalid");

    // Only loopback names may reach the service.
    EXPECT_EQ(get("/ping", {{"Host", "attacker.example"}}).status(), 400);
    // The port after the name does not disturb the host check.
    EXPECT_EQ(get("/ping", {{"Host", "localhost:" + std::to_string(service_.port())}}).status(),
              200);
}

TEST_F(ServiceTest, CorsHeadersOnErrorAnswersAndPreflights) {
    const TestClient::Fields origin = {{"Origin", "https://addin.example"}};
    // These targets answer 404, 403, 422 and 200 in turn, so the headers must be added around
    // routing and error handling, not by the routes. The origin is echoed instead of "*" because
    // browsers reject the wildcard when credentials are allowed.
    for (const char* target :
         {"/nothing", "/show_file_content?path=/etc/passwd", "/show_file_content", "/ping"}) {
        const auto answer = get(target, origin);
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "https://addin.example") << target;
        EXPECT_EQ(answer.header("Access-Control-Allow-Credentials"), "true") << target;
    }
    // The path itself is described only with POST, yet OPTIONS gets 200 and not 405: the preflight
    // is answered ahead of the routes.
    const auto preflight = request("OPTIONS", "/edit_settings", {},
                                   {{"Origin", "http://127.0.0.1"},
                                    {"Access-Control-Request-Method", "POST"},
                                    {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.status(), 200);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://127.0.0.1");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type");
}

TEST_F(ServiceTest, TheApiDescriptionListsTheServiceRoutesBeforeTheRouters) {
    const Json doc = get_json("/openapi.json");
    EXPECT_EQ(doc["info"]["version"], k_version);
    struct Operation {
        std::string path;
        std::string method;
        std::string id;
    };
    // An id is the operation's name, its path with the slash turned into an underscore, and the
    // method: `getLogRecords` on `/show_file_content` with `get` gives
    // `getLogRecords_show_file_content_get`.
    const std::vector<Operation> expected = {
        {"/show_file_content", "get", "getLogRecords_show_file_content_get"},
        {"/about", "get", "about_about_get"},
        {"/mainfolder", "get", "getMainDataFolder_mainfolder_get"},
        {"/config", "get", "get_config_config_get"},
        {"/get_settings", "get", "get_settings_get_settings_get"},
        {"/update_settings", "get", "update_settings_update_settings_get"},
        {"/edit_settings", "post", "edit_settings_edit_settings_post"},
        {"/ping", "get", "ping_ping_get"},
    };
    // The routers' prefixes in their order of inclusion.
    const std::vector<std::string> routers = {"/local/",    "/model/", "/connection/", "/query/",
                                              "/md_query/", "/xmla/",  "/xmla_proxy/", "/variable/",
                                              "/measure/",  "/tasks/", "/tools/",      "/auth/"};
    // Without this a description with too few paths would pass, since the loop checks only the
    // paths it meets.
    ASSERT_GE(doc["paths"].size(), expected.size()) << doc["paths"].dump();
    std::size_t i = 0;
    // Moves only forward. A path of the same router leaves it in place and a later prefix advances
    // it, passing over routers without paths. A prefix already passed, such as `/query/` after
    // `/xmla/`, is not found again, so the index runs to the end and the check fails, as it does
    // for each path after that.
    std::size_t router = 0;
    for (const auto& [path, operations] : doc["paths"].items()) {
        if (i < expected.size()) {
            EXPECT_EQ(path, expected[i].path);
            EXPECT_EQ(operations[expected[i].method]["operationId"], expected[i].id) << path;
        } else {
            while (router < routers.size() && !path.starts_with(routers[router])) ++router;
            EXPECT_LT(router, routers.size()) << path << " is no router's, or out of order";
        }
        ++i;
    }
    EXPECT_EQ(doc["paths"]["/config"]["get"]["description"], "Return proxy configuration");
    EXPECT_EQ(get("/docs").status(), 200);
}

// The whole API description, byte for byte. The copy beside this test is kept indented for
// reading; the program answers it compact, in the same member order. A deliberate change of the
// API updates the copy in the same commit.
TEST_F(ServiceTest, TheApiDescriptionIsTheRecordedOne) {
    // Parsing and dumping removes the indentation but keeps the member order, so the layout of the
    // recorded copy does not matter while its order does.
    const std::string expected = Json::parse(read_golden("e2e/openapi.golden.json")).dump();
    const auto answer = get("/openapi.json");
    ASSERT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    const std::string& body = answer.message.body();
    // Compared by hand, since a failed equality check would print both documents in full.
    if (body == expected) return;
    // Ends as the index of the first differing byte, or as the length of the shorter text when one
    // is the beginning of the other.
    std::size_t at = 0;
    while (at < body.size() && at < expected.size() && body[at] == expected[at]) ++at;
    // Starts the excerpt up to 80 bytes before the difference: at byte 300 it shows 220 to 419.
    // Near the beginning it starts at 0, because the unsigned subtraction would wrap round. `from`
    // never exceeds either length, so both `substr` calls are valid.
    const std::size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << "the description differs from byte " << at
                  << ":\n  answered: " << body.substr(from, 200)
                  << "\n  recorded: " << expected.substr(from, 200);
}

// The program built with routes of its own that raise each kind of error.
class ErrorAnswerTest : public ServiceTest {
  protected:
    // Only the program differs; start-up, settings and the request helpers are those of the base
    // fixture.
    ErrorAnswerTest() : ServiceTest(ServiceSetup{.program = "vexa-database-proxy-test-routes"}) {}
};

TEST_F(ErrorAnswerTest, KnownErrorsOtherErrorsAndHttpErrors) {
    const auto known = get("/test/known_error?key=k1&status=404");
    EXPECT_EQ(known.status(), 404);
    EXPECT_EQ(known.message.body(),
              R"({"type":"KnownError","message":"Нет такого","info":{"key":"k1"}})");
    EXPECT_EQ(get("/test/known_error_without_info").message.body(),
              R"({"type":"KnownError","message":"plain refusal","info":null})");
    // The route throws `NoEngineError`, but the answer and the log count below treat it as a
    // `KnownError`. No status was given to it, and 400 results.
    const auto derived = get("/test/no_engine");
    EXPECT_EQ(derived.status(), 400);
    EXPECT_EQ(Json::parse(derived.message.body())["type"], "KnownError");

    // The origin is sent to check that even the answer to an unforeseen exception passes through
    // the CORS layer.
    const auto general = get("/test/value_error", {{"Origin", "http://127.0.0.1"}});
    EXPECT_EQ(general.status(), 500);
    EXPECT_EQ(general.header("Access-Control-Allow-Origin"), "http://127.0.0.1");
    const Json body = Json::parse(general.message.body());
    EXPECT_EQ(body["type"], "ValueError");
    EXPECT_EQ(body["detail"], "('boom',)");
    ASSERT_TRUE(body["trace"].is_array());
    ASSERT_FALSE(body["trace"].empty());
    // The first entry of the trace must name the file that holds the throwing route.
    EXPECT_TRUE(body["trace"][0].get<std::string>().starts_with(
        "  File \"vexa/tests/e2e/service_with_test_routes.cpp\", line "));

    const auto http_error = get("/test/http_error");
    EXPECT_EQ(http_error.status(), 404);
    EXPECT_EQ(http_error.message.body(), R"({"detail":"Nav item not found"})");

    EXPECT_EQ(service_.stop(), 0);
    const std::string log = log_text();
    // Three requests above raise a known error: with info, without info and as the derived type.
    // An `HttpError` is an ordinary answer and leaves no line in the log.
    EXPECT_EQ(count_of(log, "INFO - Known Error\n"), 3u) << log;
    EXPECT_EQ(count_of(log, "INFO - ['Нет такого']\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "ERROR - ['boom']\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "Nav item not found"), 0u) << log;
}

TEST_F(ErrorAnswerTest, SigtermEndsTheServiceSoonWhateverItsHandlersDo) {
    TestClient busy(service_.port());
    // Sends without waiting for the answer, so the handler is still asleep when the stop comes. A
    // true result would mean that the request was not sent.
    ASSERT_FALSE(busy.send("GET", "/test/busy?seconds=120"));
    // Time for the request to reach its handler; a stop that came earlier would find no running
    // request and the log line expected below would be absent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Killed, status 137, if it has not ended within the limit.
    EXPECT_EQ(service_.stop(std::chrono::seconds(10)), 0);
    EXPECT_NE(service_.err_text().find("Finished server process"), std::string::npos)
        << service_.err_text();
    EXPECT_NE(log_text().find("ERROR - stopped with 1 request(s) still running"), std::string::npos)
        << log_text();
    // The waiting client is released with the process, long before the 120 seconds are over.
    EXPECT_TRUE(busy.closed_by_server());
}

TEST_F(ErrorAnswerTest, SigtermEndsTheServiceSoonWhenEveryWorkerIsBlockedInARead) {
    const fs::path pipe = service_.folder() / "pipe";
    // Opening a pipe for reading blocks until somebody opens it for writing. Nobody does here, so
    // the handlers cannot return by themselves.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // More readers than the server has workers: the last ones wait for a turn.
    std::vector<std::unique_ptr<TestClient>> readers;
    for (int i = 0; i < 70; ++i) {
        // The clients are kept in the vector so that their connections stay open during the stop;
        // a client local to the loop would be gone after each pass.
        readers.push_back(std::make_unique<TestClient>(service_.port()));
        ASSERT_FALSE(readers.back()->send("GET", "/test/read?path=" + query_value(pipe.string())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service_.stop(std::chrono::seconds(10)), 0);
    // Tighter than the 10 seconds after which the process is killed, so the service has to give up
    // on its blocked workers by itself and soon.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_NE(service_.err_text().find("Finished server process"), std::string::npos)
        << service_.err_text();
}

// The head of a request, a little of its body, and the answer, read until the server closes: a
// body past its route's bound is refused before the rest of it is sent.
std::string answer_to_head(std::uint16_t port, const std::string& head, std::size_t body_bytes) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    // The filler follows the head in the same write. It may be far shorter than the length the
    // head announces.
    boost::asio::write(socket, boost::asio::buffer(head + std::string(body_bytes, 'x')));
    std::string answer;
    char buffer[4096];
    boost::system::error_code ec;
    // The end of the stream arrives as an error code too, and is the normal way out. The last read
    // then gives 0 bytes, so appending before the check adds nothing false.
    while (!ec) {
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
        answer.append(buffer, n);
    }
    return answer;
}

TEST_F(ErrorAnswerTest, ABodyPastItsRoutesBoundIsRefusedBeforeItIsRead) {
    // Needed in each hand-written head, since a request without a loopback host name would be
    // refused for that reason instead of its size.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service_.port()) + "\r\n";
    // The lengths are 500 MiB, 64 MiB plus one (67108864 + 1) and 100 MiB. A chunked request
    // announces no total, so there the size of the first chunk tells: hexadecimal 4000001 is again
    // 67108865. The SOAP case is recognised by the message in its answer, the others by their
    // status line.
    const struct {
        std::string what;
        std::string head;
        std::string answer;  // a part of it
    } cases[] = {
        {"a JSON body of 500 MB",
         "POST /connection/add HTTP/1.1\r\n" + host +
             "Content-Type: application/json\r\n"
             "Content-Length: 524288000\r\n\r\n",
         "HTTP/1.1 413"},
        {"a JSON body of one byte past 64 MiB",
         "POST /connection/import HTTP/1.1\r\n" + host + "Content-Length: 67108865\r\n\r\n",
         "HTTP/1.1 413"},
        {"a SOAP body past the XMLA bound",
         "POST /xmla/connection/m HTTP/1.1\r\n" + host + "Content-Length: 104857600\r\n\r\n",
         "Error parsing query request body too large: 104857600 bytes"},
        {"a chunked body past 64 MiB",
         "POST /connection/add HTTP/1.1\r\n" + host +
             "Transfer-Encoding: chunked\r\n\r\n"
             "4000001\r\n",
         "HTTP/1.1 413"},
    };
    // 1 MiB of filler is sent each time, while the smallest body announced is just over 64 MiB. A
    // server that waited for the whole body would leave the read without an end.
    for (const auto& c : cases) {
        // Far less than the body: the answer comes without the rest.
        const std::string answer = answer_to_head(service_.port(), c.head, 1 << 20);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << ": " << answer;
    }
    // A body within its bound is read as always.
    EXPECT_EQ(get("/ping").status(), 200);
}

TEST(ServiceStart, ThePortInUseEndsTheProgramWithItsReason) {
    boost::asio::io_context ioc;
    // Port 0 lets the system choose a free port. The acceptor is bound and listening from here on,
    // so the service, given the same number, cannot take it.
    boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    ServiceProcess service(
        ServiceSetup{.default_settings = {{"port", holder.local_endpoint().port()}}});
    service.start();
    EXPECT_NE(service.wait_exit(), 0);
    EXPECT_NE(service.err_text().find("Address already in use"), std::string::npos)
        << service.err_text();
    // The version line is written before the attempt to listen, so it is there even in a failed
    // start.
    EXPECT_NE(service.out_text().find("version="), std::string::npos);
    // Closed first, or the connection attempt below could be accepted by this holder instead of
    // showing that the service is not there.
    holder.close();
    EXPECT_FALSE(can_connect(service.port()));
}

TEST(ServiceStart, FailuresBeforeListeningEndTheProgramWithTheirReason) {
    struct Case {
        std::string name;
        // Runs after the process object exists, so its folders and port are known, and before the
        // program starts.
        std::function<void(ServiceProcess&)> prepare;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a settings value the record refuses",
         [](ServiceProcess& s) {
             std::ofstream(s.work() / "default_settings.json") << R"({"port": "many"})";
         },
         "ValidationError"},
        {"a state database that is no database",
         [](ServiceProcess& s) {
             fs::create_directories(s.data_folder());
             // Long enough to be read as a database, but without the header that SQLite requires.
             std::ofstream(s.data_folder() / "state.db") << std::string(4096, 'x');
         },
         "DatabaseError: file is not a database"},
        {"a local analytic context that cannot open",
         [](ServiceProcess& s) {
             // This replaces the whole settings file, so the port has to be written again along
             // with the option under test.
             std::ofstream(s.work() / "default_settings.json")
                 << R"({"port": )" << s.port() << R"(, "vaz_on_disk": true})";
             // A directory stands where the database file should be, so opening it fails.
             fs::create_directories(s.data_folder() / "Views" / "vaz.db");
         },
         "vaz.db"},
        {"a port beyond the range",
         [](ServiceProcess& s) {
             std::ofstream(s.work() / "default_settings.json") << R"({"port": 70000})";
         },
         "port must be 0-65535"},
        {"an output file that cannot be created",
         [](ServiceProcess& s) { fs::create_directory(s.program().string() + ".err.txt"); },
         "cannot create the output file: [Errno 21] Is a directory"},
    };
    for (const Case& c : cases) {
        // A new process object for each case, so that one preparation does not carry over to the
        // next.
        ServiceProcess service;
        c.prepare(service);
        service.start();
        EXPECT_EQ(service.wait_exit(), 1) << c.name;
        // Both texts are searched because a start that fails before its output files are open can
        // give its reason only on the console.
        const std::string reason = service.err_text() + service.console_text();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        EXPECT_FALSE(can_connect(service.port())) << c.name;
    }
}

TEST(ServiceStart, TheProgramDoesNotStartWithoutItsParserLibrary) {
    ServiceProcess service(ServiceSetup{.left_out = {"libmdxparse.so"}});
    service.start();
    EXPECT_NE(service.wait_exit(), 0);
    EXPECT_NE(service.console_text().find("libmdxparse.so"), std::string::npos)
        << service.console_text();
    EXPECT_FALSE(can_connect(service.port()));
}

TEST(ServiceStart, AnOlderStateDatabaseIsCopiedOnceBeforeItIsUpgraded) {
    ServiceProcess service;
    fs::create_directories(service.data_folder());
    const fs::path db = service.data_folder() / "state.db";
    {
        // The inner block closes the connection before the service opens the same file.
        auto conn = sqlite::SqliteConnection::open(db);
        conn.run("CREATE TABLE kept (id INTEGER)");
        // Marks the file as one version behind the current 2; the table makes it a database with
        // content.
        conn.run("PRAGMA user_version = 1");
    }
    service.start_ready();
    EXPECT_EQ(service.stop(), 0);
    const fs::path backup = service.data_folder() / "backup_1.db";
    ASSERT_TRUE(fs::exists(backup));
    // The copy still says 1 while the original says 2, so it was taken before the upgrade. Its
    // name carries the version it holds.
    EXPECT_EQ(user_version_of(backup), 1);
    EXPECT_EQ(user_version_of(db), 2);

    // With the copy removed, a second start shows what triggers it: the database is already at
    // version 2, so none is made. A check for a missing backup file would create it again.
    fs::remove(backup);
    service.start_ready();
    EXPECT_EQ(service.stop(), 0);
    EXPECT_FALSE(fs::exists(backup));
}

}  // namespace
}  // namespace vexa::test
