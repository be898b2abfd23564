#pragma once
// One HTTP request as handlers see it. The server fills everything but `path_params` and `route`,
// which the router sets when it picks the route. A Request belongs to the one request being
// answered; it is handed to the layers and the handler by reference and is not shared.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"
#include "http/url.hpp"

namespace vexa::http {

struct Route;

struct Request {
    //! The method as sent, e.g. "GET".
    std::string method;
    //! The request target as sent, e.g. "/query/list?limit=5".
    std::string target;
    //! The target's path, percent-decoded.
    std::string path;
    //! The decoded query parameters in the order sent; repeated names are all kept.
    QueryParams query;
    Headers headers;
    //! The body bytes; empty when the request has none.
    std::string body;
    //! The decoded values of the matched route's `{name}` segments, in template order.
    std::vector<std::pair<std::string, std::string>> path_params;
    //! The route that matched, or nullptr before routing (and for unknown paths).
    const Route* route = nullptr;
    //! The client's address and port, e.g. "127.0.0.1" and 51234.
    std::string peer_address;
    std::uint16_t peer_port = 0;
    //! Stopped when the client closes its connection before the answer has been sent, or when
    //! the server stops. The server installs it (util::CancelScope) while the handler and the
    //! answer's chunk source run, so long work finds it through util::throw_if_cancelled().
    std::stop_token stop_token;

    //! Sets `target`, and `path` and `query` from it.
    void set_target(std::string target_text);

    //! The value of the last query parameter of that name (the last of repeated ones wins), or
    //! nullopt when there is none. The view lives as long as `query`.
    [[nodiscard]] std::optional<std::string_view> query_value(std::string_view name) const;
    //! The values of every query parameter of that name, in order.
    [[nodiscard]] std::vector<std::string_view> query_values(std::string_view name) const;
    //! The value of a path parameter, or nullopt when the route has none of that name.
    [[nodiscard]] std::optional<std::string_view> path_param(std::string_view name) const;
};

//! The raw (still encoded) path part of a request target: everything before '?' or '#'.
[[nodiscard]] std::string_view target_path(std::string_view target);

}  // namespace vexa::http
