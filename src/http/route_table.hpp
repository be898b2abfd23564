#pragma once
// Route tables: the one declaration of each route of the API, from which come its place in the
// router, the binding and validation of its parameters, and its entry in the API description.
//
//     http::RouteTable auth("/auth", {"auth"});
//     const auto auth_type = http::query<std::string>("auth_type");
//     auth.add({.method = "GET", .path = "/get_options", .name = "auth_get_options",
//               .handler = [=](http::Args& a) { return get_options(a[auth_type]); },
//               .params = {auth_type},
//               .summary = "List options description"});
//
// Before a handler runs, its request is checked in the order callers have always seen: a body
// that is not JSON is refused first (422 "json_invalid"); then each dependency runs in the order
// declared (a dependency whose own parameters fail is skipped, and its refusal, say a 404, ends
// the request at once); then the route's path, query and body parameters are read. All the
// problems of one request are answered together, 422 {"detail": [...]}, by the exception layer.
//
// The handlers of a table run on the server's worker pool, many at once, unless the table asks
// for the serial executor: then one request of the table is handled at a time (see Executor).
//
// Tables are built while the application is assembled and are not changed once included; the
// handlers built from them are called from many threads at once.

#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "http/params.hpp"
#include "http/pipeline.hpp"
#include "http/response.hpp"

namespace vexa::http {

//! A route's handler: answers from its arguments. What it throws travels outwards (an HttpError
//! to the exception layer, anything else to the exception middleware).
using RouteHandler = std::function<Response(Args& args)>;

struct RouteSpec {
    std::string method;
    //! The path below the table's prefix, with `{name}` segments; starts with '/'.
    std::string path;
    //! The handler's name: the operation's name in the API description.
    std::string name;
    RouteHandler handler;
    //! The parameters the handler reads, in the order the API description lists them.
    std::vector<AnyParam> params = {};
    //! The operation's summary; empty: the name title-cased with blanks for "_".
    std::string summary = {};
    //! The handler's documentation text.
    std::string description = {};
    //! Tags of the route's own, after those of its table.
    std::vector<std::string> tags = {};
    //! The schema of the successful answer in the API description; empty: any JSON.
    ParamSpec::Schema response_model = {};
};

//! The response model of a route answering a T (see RouteSpec::response_model).
template <class T>
ParamSpec::Schema response_model() {
    return [](util::SchemaDefs& defs) { return util::json_schema<T>(defs); };
}

//! How the handlers of a table are run.
enum class Executor {
    //! On the worker pool, as many at once as requests come.
    pool,
    //! On the worker pool, one request of the table at a time, for work that must not run
    //! concurrently on one backend. A request waits (holding its worker) until the one before
    //! it is done: its handler has returned or thrown and, for a streamed answer, the answer's
    //! chunk source has been released (the answer sent, cut, or its client gone). Binding,
    //! dependencies and the table's route layer are inside the turn.
    serial,
};

class RouteTable {
  public:
    //! A table whose routes lie below `prefix` (empty, or a path without a final '/') and carry
    //! `tags` first. `route_layer`, when set, wraps each route's whole handling (binding and
    //! handler), so that it sees the route's refusals and errors before any other layer: the
    //! place for a table's own error funnel. `executor` says how its handlers run.
    explicit RouteTable(std::string prefix = {}, std::vector<std::string> tags = {},
                        Layer route_layer = {}, Executor executor = Executor::pool);

    //! Adds a route after those already added. Throws std::invalid_argument when the method,
    //! name or handler is empty, the path does not start with '/', a parameter name repeats, a
    //! path parameter names no `{segment}` of the path, or a dependency is missing.
    RouteTable& add(RouteSpec spec);

    [[nodiscard]] const std::string& prefix() const { return prefix_; }
    [[nodiscard]] const std::vector<std::string>& tags() const { return tags_; }
    [[nodiscard]] const Layer& route_layer() const { return route_layer_; }
    [[nodiscard]] Executor executor() const { return executor_; }
    [[nodiscard]] const std::vector<RouteSpec>& routes() const { return routes_; }

  private:
    std::string prefix_;
    std::vector<std::string> tags_;
    Layer route_layer_;
    Executor executor_;
    std::vector<RouteSpec> routes_;
};

//! The turns of a serial table (Executor::serial): the handlers one gate wraps run one call at
//! a time, all of them together; a call waits for the one before it, and a streamed answer
//! keeps the turn until its chunk source is released. Copies share the gate.
class SerialGate {
  public:
    SerialGate();

    //! `handler` taking its turn at this gate. Throws std::invalid_argument for an empty one.
    [[nodiscard]] Handler wrap(Handler handler) const;

  private:
    // A semaphore rather than a mutex: a streamed answer's source is released on another
    // thread than the one that took the turn.
    std::shared_ptr<std::binary_semaphore> semaphore_;
};

//! Checks a request against `spec`'s parameters and calls its handler with the arguments.
//! Throws RequestValidationError with every problem, or HttpError(400) for a body that cannot be
//! read as text; whatever a dependency or the handler throws passes through.
[[nodiscard]] Response bind_and_call(const RouteSpec& spec, Request& request);

}  // namespace vexa::http
