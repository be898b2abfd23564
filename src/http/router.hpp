#pragma once
// Routing by method and path template. A template is a path whose segments are literal text or a
// whole-segment parameter `{name}`; a request path matches segment by segment, each segment
// percent-decoded, a parameter matching any non-empty segment. Routes are tried in the order they
// were added and the first that matches path and method wins. A path that some route matches with
// another method is answered 405 {"detail":"Method Not Allowed"} with an Allow header; a path no
// route matches, 404 {"detail":"Not Found"}.
//
// Routes are added while the application is built, before serving; after that the router is only
// read, and dispatching from many threads at once is safe.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace vexa::http {

//! Answers one request. Handlers and whole pipelines have this shape.
using Handler = std::function<Response(Request&)>;

//! What the layer that declares routes attaches to one (its parameters, summary, tags): the router
//! only keeps it, so that the declaring layer and the API description can find it again.
class RouteDescriptor {
  public:
    virtual ~RouteDescriptor() = default;
};

struct Route {
    std::string method;
    //! The path template as declared, e.g. "/query/{query_key}".
    std::string path;
    Handler handler;
    std::shared_ptr<const RouteDescriptor> descriptor;
};

class Router {
  public:
    //! Adds a route after those already added and returns it; the reference stays valid for the
    //! router's life. Throws std::invalid_argument when `path` does not start with '/', holds
    //! braces other than whole `{name}` segments, or repeats a parameter name, or when `method`
    //! is empty or `handler` is empty.
    const Route& add(std::string method, std::string path, Handler handler,
                     std::shared_ptr<const RouteDescriptor> descriptor = {});

    //! Every route in the order added.
    [[nodiscard]] const std::deque<Route>& routes() const { return routes_; }

    //! Picks the route for the request, fills its `path_params` and `route`, and answers it with
    //! the route's handler (whatever that throws passes through), or answers 404 or 405.
    Response operator()(Request& request) const;

  private:
    struct Segment {
        std::string text;  // the literal text, or the parameter name
        bool parameter = false;
    };

    std::deque<Route> routes_;
    std::deque<std::vector<Segment>> templates_;  // templates_[i] is routes_[i]'s path, split
};

}  // namespace vexa::http
