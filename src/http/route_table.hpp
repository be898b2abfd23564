#pragma once
// Route tables: the one declaration of each route of the API, from which come its place in the
// router, the binding and validation of its parameters, and its entry in the API description.
//
//     http::RouteTable auth("/auth", {"auth"});
//     auth.add({.method = "GET", .path = "/get_options", .name = "auth_get_options",
//               .handler = [](http::Args& a) { ... return http::json_response(...); },
//               .params = {http::query<std::string>("auth_type")},
//               .summary = "List options description"});
//
// Before a handler runs, its request is checked in the order callers have always seen: a body
// that is not JSON is refused first (422 "json_invalid"); then each dependency runs in the order
// declared (a dependency whose own parameters fail is skipped, and its refusal, say a 404, ends
// the request at once); then the route's path, query and body parameters are read. All the
// problems of one request are answered together, 422 {"detail": [...]}, by the exception layer.
//
// Tables are built while the application is assembled and are not changed once included; the
// handlers built from them are called from many threads at once.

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
    std::vector<Param> params = {};
    //! The operation's summary; empty: the name title-cased with blanks for "_".
    std::string summary = {};
    //! The handler's documentation text.
    std::string description = {};
    //! Tags of the route's own, after those of its table.
    std::vector<std::string> tags = {};
    //! The schema of the successful answer in the API description; empty: any JSON.
    Param::Schema response_model = {};
};

//! The response model of a route answering a T (see RouteSpec::response_model).
template <class T>
Param::Schema response_model() {
    return [](util::SchemaDefs& defs) { return util::json_schema<T>(defs); };
}

class RouteTable {
  public:
    //! A table whose routes lie below `prefix` (empty, or a path without a final '/') and carry
    //! `tags` first. `route_layer`, when set, wraps each route's whole handling (binding and
    //! handler), so that it sees the route's refusals and errors before any other layer.
    explicit RouteTable(std::string prefix = {}, std::vector<std::string> tags = {},
                        Layer route_layer = {});

    //! Adds a route after those already added. Throws std::invalid_argument when the method,
    //! name or handler is empty, the path does not start with '/', a parameter name repeats, a
    //! path parameter names no `{segment}` of the path, or a dependency is missing.
    RouteTable& add(RouteSpec spec);
    //! The same for a route declared by its parts in the routers' usual order.
    RouteTable& add(std::string method, std::string path, std::string name, RouteHandler handler,
                    std::string summary, std::vector<Param> params = {},
                    std::vector<std::string> tags = {}, std::string description = {},
                    Param::Schema response = {});

    [[nodiscard]] const std::string& prefix() const { return prefix_; }
    [[nodiscard]] const std::vector<std::string>& tags() const { return tags_; }
    [[nodiscard]] const Layer& route_layer() const { return route_layer_; }
    [[nodiscard]] const std::vector<RouteSpec>& routes() const { return routes_; }

  private:
    std::string prefix_;
    std::vector<std::string> tags_;
    Layer route_layer_;
    std::vector<RouteSpec> routes_;
};

//! Checks a request against `spec`'s parameters and calls its handler with the arguments.
//! Throws RequestValidationError with every problem, or HttpError(400) for a body that cannot be
//! read as text; whatever a dependency or the handler throws passes through.
[[nodiscard]] Response bind_and_call(const RouteSpec& spec, Request& request);

}  // namespace vexa::http
