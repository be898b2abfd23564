/*
 * Runs the application built by create_app on a real HTTP server and checks its answers as a
 * client receives them. A small route table throws one kind of error per route, and the hooks
 * passed to create_app tell known errors from others and collect what is logged. The tests compare
 * the answer with those records, then cover the CORS headers, the API description and the
 * documentation page. The records are shared between the server's threads and the test, so they
 * are reached only under a lock.
 */
#include "app/application.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "http/server.hpp"
#include "http/test_client.hpp"
#include "util/error.hpp"

namespace vexa::app {
namespace {

using Json = nlohmann::ordered_json;

// Kinds shaped like the system's own KnownError family, for the routes of this test only.
class KnownError : public util::Error {
  public:
    // The default for where is evaluated at the caller, so it names the line of the throw and not
    // this one. The base is initialised first and copies the message before message_ takes it
    // over.
    KnownError(std::string message, Json info = nullptr, int status_code = 400,
               std::source_location where = std::source_location::current())
        : Error(where, {message}),
          message_(std::move(message)),
          info_(std::move(info)),
          status_code_(status_code) {}
    const std::string& message() const { return message_; }
    const Json& info() const { return info_; }
    int status_code() const { return status_code_; }

  private:
    std::string message_;
    Json info_;
    int status_code_;
};
// Adds nothing of its own, so it shows that a derived error is still found by the cast in the hook
// and is answered under the type "KnownError".
class NoEngineError : public KnownError {
  public:
    using KnownError::KnownError;
};
// Not derived from KnownError, so the hook returns nothing for it and it gets the general 500
// answer under its own class name.
class ValueError : public util::Error {
  public:
    using Error::Error;
};

struct LogRecord {
    std::string level;
    Json value;
};

// The service's layers with a router that exists only here, served on a real server.
class AppTest : public ::testing::Test {
  protected:
    AppTest() {
        // The hooks hold a pointer to this fixture and are called while requests are served, so
        // the fixture must outlive the server.
        MiddlewareHooks hooks{
            .known_error = [](const std::exception& e) -> std::optional<KnownErrorFields> {
                const auto* known = dynamic_cast<const KnownError*>(&e);
                // An empty result marks the error as not known and leaves it to the general
                // answer.
                if (!known) return std::nullopt;
                return KnownErrorFields{known->status_code(), known->message(), known->info()};
            },
            .info_log = [this](const Json& value) { record("info", value); },
            .error_log = [this](const Json& value) { record("error", value); }};
        api_ = create_app({.version = "09.26.11.02",
                           .docs_assets_dir = std::filesystem::path(VEXA_TEST_BIN_DIR) /
                                              std::string(k_docs_assets_folder),
                           .hooks = std::move(hooks)});
        // The routes are added before the server takes the handler, so they are there from the
        // first request.
        api_->include(test_routes());
        http::ServerOptions options;
        options.worker_threads = 4;
        server_.emplace(std::move(options), api_->handler());
    }

    static http::RouteTable test_routes() {
        http::RouteTable table("/test", {"test"});
        // All routes share one name, and the operation id in the API description is built from
        // name, path and method: test_route, /test/known and GET give test_route_test_known_get.
        auto route = [&](std::string path, http::RouteHandler handler,
                         std::vector<http::AnyParam> params = {}) {
            table.add({.method = "GET",
                       .path = std::move(path),
                       .name = "test_route",
                       .handler = std::move(handler),
                       .params = std::move(params)});
        };
        // The key has no default and is therefore required, while a missing status becomes 400.
        // Each object both declares the parameter and looks up its value, so the handler captures
        // them by copy; it is called long after this function has returned.
        const auto key = http::query<std::string>("key");
        const auto status = http::query<std::int64_t>("status", 400);
        route("/known",
              [=](http::Args& args) -> http::Response {
                  throw KnownError("Нет такого", {{"key", args[key]}},
                                   static_cast<int>(args[status]));
              },
              {key, status});
        route("/derived",
              [](http::Args&) -> http::Response { throw NoEngineError("No such engine: x"); });
        route("/boom", [](http::Args&) -> http::Response { throw ValueError("boom"); });
        // A standard exception carries no source location, so its answer has an empty trace.
        route("/standard",
              [](http::Args&) -> http::Response { throw std::out_of_range("it's gone"); });
        route("/http_error", [](http::Args&) -> http::Response {
            throw util::HttpError(404, "Nav item not found");
        });
        route("/needs",
              [](http::Args&) {
                  return http::json_response({{"status", "ok"}});
              },
              {http::query<std::int64_t>("n")});
        return table;
    }

    // Called from the server's threads through the hooks, hence the lock.
    void record(std::string level, const Json& value) {
        std::scoped_lock lock(mutex_);
        logs_.push_back({std::move(level), value});
    }
    // Returns a copy made under the lock, so a test can go through it while requests add more.
    std::vector<LogRecord> logs() {
        std::scoped_lock lock(mutex_);
        return logs_;
    }

    // Opens a new connection for each request, so no answer depends on the state of an earlier
    // one.
    test::TestClient::Answer get(std::string target, test::TestClient::Fields fields = {}) {
        test::TestClient client(server_->port());
        return client.request("GET", target, {}, fields);
    }

    // Members are destroyed in reverse order. The server stands last so that it goes first, while
    // the handler, the records and the mutex that its threads use still exist.
    std::mutex mutex_;
    std::vector<LogRecord> logs_;
    std::unique_ptr<http::Api> api_;
    std::optional<http::Server> server_;
};

Json body_of(const test::TestClient::Answer& answer) { return Json::parse(answer.message.body()); }

TEST_F(AppTest, KnownErrorsBecomeTheKnownErrorAnswerWithTheirStatus) {
    const auto answer = get("/test/known?key=k1&status=404");
    EXPECT_EQ(answer.status(), 404);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    // Compared as text, which also fixes the order of the members and that Cyrillic is sent as it
    // is and not escaped.
    EXPECT_EQ(answer.message.body(),
              R"({"type":"KnownError","message":"Нет такого","info":{"key":"k1"}})");
    const auto records = logs();
    // A known error is logged as three records, all at info level: a title, the arguments and the
    // trace.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, "info");
    EXPECT_EQ(records[0].value, "Known Error");
    EXPECT_EQ(records[1].value, Json::array({"Нет такого"}));
    EXPECT_TRUE(records[2].value.is_array());
    EXPECT_EQ(records[2].level, "info");

    // This route gives neither status nor info, so the defaults 400 and null must appear.
    const auto derived = get("/test/derived");
    EXPECT_EQ(derived.status(), 400);
    EXPECT_EQ(body_of(derived),
              Json::parse(R"({"type":"KnownError","message":"No such engine: x","info":null})"));
}

TEST_F(AppTest, OtherErrorsBecomeTheGeneralAnswerWithTypeArgumentsAndTrace) {
    const auto answer = get("/test/boom");
    EXPECT_EQ(answer.status(), 500);
    const Json body = body_of(answer);
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(body["type"], "ValueError");
    // The detail is written like a Python tuple of one element, with the comma after it.
    EXPECT_EQ(body["detail"], "('boom',)");
    ASSERT_EQ(body["trace"].size(), 2u);  // the frame where it was made, then ""
    const std::string frame = body["trace"][0];
    // The line number is left open, because it moves with edits to this file.
    EXPECT_TRUE(frame.starts_with("  File \"vexa/tests/app/application_test.cpp\", line "))
        << frame;
    EXPECT_EQ(body["trace"][1], "");
    const auto records = logs();
    // Two records here, against three for a known error: there is no title, and both are at error
    // level.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, "error");
    EXPECT_EQ(records[0].value, Json::array({"boom"}));
    EXPECT_EQ(records[1].level, "error");
    EXPECT_EQ(records[1].value, body["trace"]);

    const auto standard = get("/test/standard");
    EXPECT_EQ(standard.status(), 500);
    // The apostrophe in the message switches the quotes around it from single to double. The raw
    // string needs the delimiter j because its text contains a closing bracket followed by a
    // quote, which would end a plain one.
    EXPECT_EQ(body_of(standard), Json::parse(R"j({"type":"out_of_range",
        "detail":"(\"it's gone\",)","trace":[]})j"));
}

TEST_F(AppTest, HttpErrorsAndRefusedParametersNeverReachTheMiddleware) {
    const auto refused = get("/test/http_error");
    EXPECT_EQ(refused.status(), 404);
    EXPECT_EQ(refused.message.body(), R"({"detail":"Nav item not found"})");
    const auto invalid = get("/test/needs?n=x");
    EXPECT_EQ(invalid.status(), 422);
    EXPECT_EQ(body_of(invalid)["detail"][0]["type"], "int_parsing");
    EXPECT_EQ(get("/nothing").message.body(), R"({"detail":"Not Found"})");
    // The empty log is the proof: had one of these errors reached the middleware, a hook would
    // have recorded it.
    EXPECT_TRUE(logs().empty());
}

TEST_F(AppTest, EveryAnswerToACrossOriginRequestCarriesTheCorsHeaders) {
    const test::TestClient::Fields origin = {{"Origin", "https://addin.example"}};
    // The targets cover a good answer, a known error, a general error, an HTTP error, a missing
    // parameter, an unknown path and the API description, since a browser hides any answer without
    // these headers from the calling page.
    for (const char* target : {"/test/needs?n=1", "/test/known?key=k", "/test/boom",
                               "/test/http_error", "/test/needs", "/nothing", "/openapi.json"}) {
        const auto answer = get(target, origin);
        // The origin is repeated and not given as a star, which browsers refuse together with
        // credentials. As the answer then differs by origin, Vary has to tell caches so.
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "https://addin.example") << target;
        EXPECT_EQ(answer.header("Access-Control-Allow-Credentials"), "true") << target;
        EXPECT_EQ(answer.header("Vary"), "Origin") << target;
    }
    EXPECT_EQ(get("/test/boom").header("Access-Control-Allow-Origin"), "");

    // The loop above has already logged errors, so the preflight is measured against this count
    // and not against zero. Its target throws and logs whenever its handler runs.
    const std::size_t logged = logs().size();
    test::TestClient client(server_->port());
    const auto preflight = client.request("OPTIONS", "/test/boom", {},
                                          {{"Origin", "https://addin.example"},
                                           {"Access-Control-Request-Method", "POST"},
                                           {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.status(), 200);
    EXPECT_EQ(preflight.message.body(), "OK");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "https://addin.example");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"),
              "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type");
    EXPECT_EQ(preflight.header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(logs().size(), logged);  // the preflight never reached the handler
}

TEST_F(AppTest, ServesItsDescriptionAndDocumentationPageWithoutCompression) {
    const test::TestClient::Fields gzip = {{"Accept-Encoding", "gzip, br"}};
    const auto description = get("/openapi.json", gzip);
    EXPECT_EQ(description.status(), 200);
    EXPECT_EQ(description.header("Content-Encoding"), "");
    const Json doc = body_of(description);
    EXPECT_EQ(doc["info"], Json::parse(R"({"title":"FastAPI","version":"09.26.11.02"})"));
    EXPECT_TRUE(doc["paths"].contains("/test/known"));
    EXPECT_EQ(doc["paths"]["/test/known"]["get"]["operationId"], "test_route_test_known_get");

    const auto page = get("/docs", gzip);
    EXPECT_EQ(page.status(), 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = page.message.body();
    EXPECT_NE(html.find(R"("docExpansion": "none")"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(url: "/openapi.json")"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(<script src="/docs/assets/swagger-ui-bundle.js">)"), std::string::npos);
    // Searches for the bare letters, so even a link in a comment on the page would fail here.
    EXPECT_EQ(html.find("http"), std::string::npos) << "the page loads nothing from outside";

    const auto bundle = get("/docs/assets/swagger-ui-bundle.js", gzip);
    EXPECT_EQ(bundle.status(), 200);
    EXPECT_EQ(bundle.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(bundle.header("Content-Encoding"), "");
    std::ifstream file(std::filesystem::path(VEXA_TEST_BIN_DIR) / "swagger-ui/swagger-ui-bundle.js",
                       std::ios::binary);
    std::stringstream expected;
    expected << file.rdbuf();
    // Guards the comparison below: if the file could not be read, expected would be empty and an
    // empty answer would pass as equal.
    EXPECT_GT(expected.str().size(), 100'000u);
    EXPECT_EQ(bundle.message.body(), expected.str());
    EXPECT_EQ(get("/docs/assets/swagger-ui.css").header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(get("/docs/assets/favicon-32x32.png").header("Content-Type"), "image/png");

    // The escapes %2E and %2F stand for a dot and a slash, so the last two targets climb out of
    // the assets folder only once they are decoded. They must be answered like any unknown name.
    for (const char* target : {"/docs/assets/index.html", "/docs/assets/..%2Fopenapi.json",
                               "/docs/assets/%2E%2E%2F%2E%2E%2FCMakeCache.txt"}) {
        EXPECT_EQ(get(target).status(), 404) << target;
    }
    EXPECT_EQ(get("/redoc").status(), 404);
}

}  // namespace
}  // namespace vexa::app
