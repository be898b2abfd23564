/*
 * Finds the handler for a request by comparing its path, segment by segment, with the templates of
 * the routes in the order they were added. Templates are parsed once, when a route is added, and
 * stand at the same index as their route. The first route fitting in both path and method is
 * called; the methods of routes fitting in path only are remembered for a 405.
 */
#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "http/url.hpp"

namespace vexa::http {
namespace {

// The segments after the leading '/': "/" gives one empty segment, "/a/b" gives "a" and "b".
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    // Needs a path starting with '/'; both callers check this first.
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

}  // namespace

const Route& Router::add(std::string method, std::string path, Handler handler,
                         std::shared_ptr<const RouteDescriptor> descriptor) {
    if (method.empty()) throw std::invalid_argument("route without method: " + path);
    if (!handler) throw std::invalid_argument("route without handler: " + path);
    if (path.empty() || path.front() != '/') {
        throw std::invalid_argument("route path must start with '/': " + path);
    }
    std::vector<Segment> segments;
    for (const auto piece : split_path(path)) {
        Segment segment;
        // "{}" is too short for a parameter and "{a}b" does not end with its brace, so both pass
        // as literal text here and are refused by the brace check below.
        if (piece.size() > 2 && piece.front() == '{' && piece.back() == '}') {
            segment.text = piece.substr(1, piece.size() - 2);
            segment.parameter = true;
            const auto same = [&](const Segment& s) {
                return s.parameter && s.text == segment.text;
            };
            if (std::any_of(segments.begin(), segments.end(), same)) {
                throw std::invalid_argument("repeated path parameter in route: " + path);
            }
        } else {
            segment.text = piece;
        }
        if (segment.text.find_first_of("{}") != std::string::npos) {
            throw std::invalid_argument("malformed path parameter in route: " + path);
        }
        segments.push_back(std::move(segment));
    }
    templates_.push_back(std::move(segments));
    return routes_.emplace_back(
        Route{std::move(method), std::move(path), std::move(handler), std::move(descriptor)});
}

Response Router::operator()(Request& request) const {
    const auto raw_path = target_path(request.target);
    if (raw_path.empty() || raw_path.front() != '/') {
        return Response::json(R"({"detail":"Not Found"})", 404);
    }
    std::vector<std::string> segments;
    // Splitting comes before decoding, so an encoded slash stays inside its segment: "/a%2Fb" is
    // one segment, "a/b".
    for (const auto piece : split_path(raw_path)) segments.push_back(url_decode(piece));

    std::vector<std::string_view> allowed;  // methods of the routes whose path matches
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const auto& pattern = templates_[i];
        if (pattern.size() != segments.size()) continue;
        bool match = true;
        for (std::size_t k = 0; match && k < pattern.size(); ++k) {
            // A parameter takes no empty segment: "/items/" splits into "items" and "", so it does
            // not fit "/items/{id}".
            match = pattern[k].parameter ? !segments[k].empty() : pattern[k].text == segments[k];
        }
        if (!match) continue;
        const Route& route = routes_[i];
        if (route.method != request.method) {
            if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
                allowed.push_back(route.method);
            }
            // A later route may have the same path with the right method, so the search goes on.
            continue;
        }
        // Names and values are copied into the request before the handler runs, so they do not
        // depend on the local `segments`.
        request.path_params.clear();
        for (std::size_t k = 0; k < pattern.size(); ++k) {
            if (pattern[k].parameter)
                request.path_params.emplace_back(pattern[k].text, segments[k]);
        }
        request.route = &route;
        return route.handler(request);
    }
    // No path fitted; otherwise the methods seen, each once, go into Allow, e.g. "GET, POST".
    if (allowed.empty()) return Response::json(R"({"detail":"Not Found"})", 404);
    Response response = Response::json(R"({"detail":"Method Not Allowed"})", 405);
    std::string allow;
    for (const auto method : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += method;
    }
    response.headers.set("Allow", std::move(allow));
    return response;
}

}  // namespace vexa::http
