// The service as shipped plus routes under /test that raise each kind of error, so that the
// end-to-end tests see the error answers through the real start-up, layers and log, and one that
// keeps a worker busy whatever happens and one that blocks in a read, for the stop of the service.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "models/common.hpp"
#include "util/error.hpp"

namespace {

using vexa::http::Args;
using vexa::http::Response;

vexa::http::RouteTable test_routes() {
    vexa::http::RouteTable table("/test", {"test"});
    auto route = [&table](std::string path, std::string name, vexa::http::RouteHandler handler,
                          std::vector<vexa::http::AnyParam> params = {}) {
        table.add({.method = "GET",
                   .path = std::move(path),
                   .name = std::move(name),
                   .handler = std::move(handler),
                   .params = std::move(params)});
    };
    const auto key = vexa::http::query<std::string>("key");
    const auto status = vexa::http::query<std::int64_t>("status", 400);
    route("/known_error", "known_error",
          [=](Args& args) -> Response {
              throw vexa::models::KnownError("Нет такого", {{"key", args[key]}},
                                             static_cast<int>(args[status]));
          },
          {key, status});
    route("/known_error_without_info", "known_error_without_info",
          [](Args&) -> Response { throw vexa::models::KnownError("plain refusal"); });
    route("/no_engine", "no_engine",
          [](Args&) -> Response { throw vexa::models::NoEngineError("No such engine: nothing"); });
    route("/value_error", "value_error",
          [](Args&) -> Response { throw vexa::util::ValueError("boom"); });
    route("/http_error", "http_error",
          [](Args&) -> Response { throw vexa::util::HttpError(404, "Nav item not found"); });
    // Ignores its cancellation, as a handler blocked in a driver would.
    const auto seconds = vexa::http::query<std::int64_t>("seconds");
    route("/busy", "busy",
          [=](Args& args) -> Response {
              std::this_thread::sleep_for(std::chrono::seconds(args[seconds]));
              return Response::text("done");
          },
          {seconds});
    // Blocks in a read of `path` (a pipe without a writer) until something writes to it.
    const auto path = vexa::http::query<std::string>("path");
    route("/read", "read",
          [=](Args& args) -> Response {
              std::ifstream in(args[path]);
              std::string text;
              std::getline(in, text);
              return Response::text(text);
          },
          {path});
    return table;
}

}  // namespace

int main() {
    vexa::app::StartOptions options;
    options.extra_routes.push_back(test_routes());
    return vexa::app::start(std::move(options));
}
