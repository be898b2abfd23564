/*
 * Runs the service routes in process: a fixture prepares a data directory, settings and a log
 * file, builds the app with the middleware hooks, includes the routes and passes requests straight
 * to the handler, without a socket. The tests check both the answers and what a request leaves
 * behind in the settings, the user file and the log. Two helpers, the log path check and the line
 * splitter, are called directly with tables of inputs. The setup order matters, since the app is
 * created after settings and logging are in place.
 */
#include "app/service_routes.hpp"

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "app/startup.hpp"
#include "compat.hpp"
#include "logger_conf.hpp"
#include "models/user_settings.hpp"
#include "support/foundation_env.hpp"
#include "vexa_config.hpp"

namespace vexa::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class ServiceRoutes : public test::FoundationTest {
  protected:
    void SetUp() override {
        FoundationTest::SetUp();
        setup_data_directory();
        init_settings();
        // The log lies in a subfolder of its own, which is made before logging is pointed at a
        // file in it.
        fs::create_directories(log_file().parent_path());
        init_logging(log_file(), "debug");
        api_ = create_app({.version = "test", .docs_assets_dir = {}, .hooks = middleware_hooks()});
        api_->include(service_routes());
        handler_ = api_->handler();
    }
    fs::path log_file() const { return temp_ / "logs" / "vexa_back.log"; }

    http::Response call(std::string method, std::string target, std::string body = {}) {
        http::Request request;
        request.method = std::move(method);
        request.set_target(std::move(target));
        request.body = std::move(body);
        // The type is set only along with a body, so a GET from these tests carries no content
        // type.
        if (!request.body.empty()) request.headers.set("Content-Type", "application/json");
        return handler_(request);
    }

    std::unique_ptr<http::Api> api_;
    // Declared after api_, so it is destroyed before the app it was taken from.
    http::Handler handler_;
};

TEST_F(ServiceRoutes, LogFilesAreRecognisedByTheirResolvedPaths) {
    const fs::path logs = temp_ / "logs";
    write_file(log_file(), "x");
    write_file(logs / "vexa_back.log.2024-01-05", "x");
    write_file(temp_ / "other" / "vexa_back.log.2024-01-05", "x");
    write_file(temp_ / "secret.txt", "x");
    // A link with a valid name for a dated copy, whose target is outside the log. Accepting by
    // name alone would let a request read that file.
    fs::create_symlink(temp_ / "secret.txt", logs / "vexa_back.log.2024-01-06");
    fs::create_symlink(log_file(), temp_ / "link_to_log");
    // The path is resolved first and then compared, so the spelling of a path decides nothing:
    // "logs/../logs/vexa_back.log" and a link to the log are accepted, while a good name in
    // another folder is not. The suffix must be a date, which is why ".bak" and "log2" fail.
    const struct {
        fs::path path;
        bool accepted;
    } cases[] = {
        {log_file(), true},
        {logs / "vexa_back.log.2024-01-05", true},
        {logs / "vexa_back.log.2024-01-08", true},  // a copy not yet made: the reader's error
        {logs / ".." / "logs" / "vexa_back.log", true},
        {temp_ / "link_to_log", true},  // the log itself under another name
        {fs::relative(log_file(), work()), true},
        {logs / "vexa_back.log.2024-01-06", false},  // named like a copy, leads elsewhere
        {temp_ / "other" / "vexa_back.log.2024-01-05", false},
        {logs / "vexa_back.log.bak", false},
        {logs / "vexa_back.log2", false},
        {logs, false},
        {temp_ / "secret.txt", false},
        {"", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_log_file(c.path, log_file()), c.accepted) << c.path;
    // The setting may itself be relative to the working directory.
    EXPECT_TRUE(is_log_file(log_file(), fs::relative(log_file(), work())));
}

TEST(SplitLines, EachLineKeepsOneLineFeed) {
    using Lines = std::vector<std::string>;
    // A line ends at CR, LF or CRLF, and the ending becomes one LF. In "a\r\r\nb\n\r" the first CR
    // ends "a", the CRLF ends an empty line, the LF ends "b" and the last CR ends another empty
    // line: four lines. Text after the last ending stays without one, and empty text gives no
    // lines.
    const struct {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a\n"}},
        {"a\r\nb", {"a\n", "b"}},
        {"a\rb\r", {"a\n", "b\n"}},
        {"\n\n", {"\n", "\n"}},
        {"a\r\r\nb\n\r", {"a\n", "\n", "b\n", "\n"}},
        {"кириллица\r\n", {"кириллица\n"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST_F(ServiceRoutes, TheMainFolderIsAbsoluteAndNormalEvenForARelativeHome) {
    ::setenv("HOME", "relative/./home", 1);
    // HOME is set after the setup, so the route has to read it at the time of the request. The
    // answer gains the working directory in front and loses the "." segment.
    const http::Response answer = call("GET", "/mainfolder");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Json::parse(answer.body),
              (work() / "relative" / "home" / "Ondrel data" / "data").string());
}

TEST_F(ServiceRoutes, AnEditThatCannotBeWrittenStaysInForceAndIsLogged) {
    // A directory under the temporary file's name makes opening that file fail, whatever the
    // rights of the user running the tests.
    fs::create_directories(user_folder() / "user_settings.json.tmp");  // blocks the new file
    const http::Response answer = call("POST", "/edit_settings", R"({"preview_size": 5})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"status":"ok"})");
    EXPECT_EQ(settings()->preview_size, 5);
    // The text is matched only up to "[Errno", because the number and message after it depend on
    // the platform.
    EXPECT_NE(read_file(log_file()).find("ERROR - cannot write the user settings file: [Errno"),
              std::string::npos)
        << read_file(log_file());
}

// A value of the wrong type is the caller's fault, answered 422 at the setting's place in the
// body; a value that would leave the service useless is refused 400 with the setting's name.
// Neither changes a setting or the user file.
TEST_F(ServiceRoutes, RefusedEditsNameTheSettingAndChangeNothing) {
    // Gives the user file and the settings a known state that differs from the defaults, so a
    // refused edit that reset or rewrote them would show.
    ASSERT_EQ(edit_settings({{"query_max_rows", 10}}), std::nullopt);
    const std::string file = read_file(user_folder() / "user_settings.json");
    const auto before = settings();
    const std::string digits(5000, '9');
    // Builds the body of a 422 answer. "loc" leads from the body to the setting, and "input"
    // repeats the value as it was received.
    auto problem = [](std::string type, std::string name, std::string msg, Json input) {
        return Json{{"detail",
                     {{{"type", std::move(type)},
                       {"loc", {"body", std::move(name)}},
                       {"msg", std::move(msg)},
                       {"input", std::move(input)}}}}};
    };
    // Builds the body of a 400 answer. "value" is the number after conversion, so a refused "-3"
    // sent as a string appears here as -3.
    auto refusal = [](std::string name, std::string rule, std::int64_t value) {
        return Json{{"type", "KnownError"},
                    {"message", "The setting " + name + " must be " + rule},
                    {"info", {{"setting", name}, {"value", value}}}};
    };
    // JSON has no literal for NaN, so the refused value comes back as the string "NaN"; in the
    // same way -1e400, which overflows a double, comes back as "-Infinity".
    const Json not_finite =
        problem("finite_number", "preview_size", "Input should be a finite number", "NaN");
    // The position is the offset in the body at which the number starts. In {"meta_query_size":
    // -999... the brace is 0, the quoted name takes 1 to 17, the colon is 18, the space 19 and the
    // minus sign 20.
    const auto too_long = [](int position) {
        return Json{{"detail",
                     {{{"type", "json_invalid"},
                       {"loc", {"body", position}},
                       {"msg", "JSON decode error"},
                       {"input", Json::object()},
                       {"ctx", {{"error", "Number too long"}}}}}}};
    };
    // The rows go from values that cannot be read to values out of range. The row with
    // query_max_rows 0 also holds a valid preview_size of 5, which must not be applied: an edit is
    // taken whole or not at all.
    const struct {
        std::string body;
        int status;
        Json answer;
    } cases[] = {
        {R"({"preview_size": "many"})", 422,
         problem("int_parsing", "preview_size",
                 "Input should be a valid integer, unable to parse string as an integer", "many")},
        {R"({"preview_size": NaN})", 422, not_finite},
        {R"({"meta_query_size": -1e400})", 422,
         problem("finite_number", "meta_query_size", "Input should be a finite number",
                 "-Infinity")},
        // More digits than any client writes: a double would round 1.999... to 2.
        {R"({"meta_query_size": -)" + digits + "}", 422, too_long(20)},
        {R"({"query_max_rows": 1.)" + digits + "}", 422, too_long(19)},
        {R"({"log_level": "trace"})", 422,
         Json{{"detail",
               {{{"type", "literal_error"},
                 {"loc", {"body", "log_level"}},
                 {"msg", "Input should be 'debug', 'info' or 'error'"},
                 {"input", "trace"},
                 {"ctx", {{"expected", "'debug', 'info' or 'error'"}}}}}}}},
        {R"({"log_level": 5})", 422,
         problem("string_type", "log_level", "Input should be a valid string", 5)},
        {R"({"vaz_on_disk": "maybe"})", 422,
         problem("bool_parsing", "vaz_on_disk",
                 "Input should be a valid boolean, unable to interpret input", "maybe")},
        {R"({"preview_size": -1})", 400, refusal("preview_size", "0 or more", -1)},
        {R"({"query_max_rows": 0, "preview_size": 5})", 400,
         refusal("query_max_rows", "greater than 0", 0)},
        {R"({"query_max_rows": "-3"})", 400, refusal("query_max_rows", "greater than 0", -3)},
    };
    for (const auto& c : cases) {
        const http::Response answer = call("POST", "/edit_settings", c.body);
        // Cuts the label to 50 characters, since some bodies hold thousands of digits.
        const std::string name = c.body.substr(0, 50);
        EXPECT_EQ(answer.status, c.status) << name;
        EXPECT_EQ(Json::parse(answer.body), c.answer) << name << "\n" << answer.body;
        EXPECT_EQ(settings(), before) << name;
        // Compares the bytes of the file, so even a rewrite that changed only the formatting would
        // fail.
        EXPECT_EQ(read_file(user_folder() / "user_settings.json"), file) << name;
    }
    // The edges are taken.
    EXPECT_EQ(call("POST", "/edit_settings", R"({"preview_size": 0, "query_max_rows": 1})").status,
              200);
    EXPECT_EQ(settings()->preview_size, 0);
    EXPECT_EQ(settings()->query_max_rows, 1);
}

TEST_F(ServiceRoutes, TheSettingsFormShowsTheCurrentValues) {
    // Two values are moved off their defaults to prove that the form shows the settings in force.
    edit_settings({{"log_level", "info"}, {"vaz_on_disk", true}});
    const Json options = Json::parse(call("GET", "/get_settings").body);
    ASSERT_EQ(options.size(), 9u);
    Json values = Json::object();
    for (const Json& option : options) {
        EXPECT_EQ(option.size(), 12u) << option.dump();
        // Gathers name and current value of each option into one object, so a single comparison
        // covers the whole form.
        values[option["name"].get<std::string>()] = option["default_value"];
    }
    // Both sides are ordered JSON, whose objects compare equal only with their keys in the same
    // order, so this pins the order of the options too.
    EXPECT_EQ(values, Json::parse(R"({"port": 55080, "logfile": ")" + log_path().string() +
                                  R"(", "state_db": "state.db", "have_default_password": false,
        "query_max_rows": 1000000, "meta_query_size": 100, "preview_size": 1000,
        "log_level": "info", "vaz_on_disk": true})"));
    // The shared table itself keeps no current value.
    EXPECT_FALSE(models::user_options()[0].default_value.has_value());
}

}  // namespace
}  // namespace vexa::app
