#pragma once
// The XMLA pass-through, POST /xmla_proxy/{connection_key}: the body and the SOAPAction header
// go unchanged to the engine of the stored connection (Connection::request), and the remote
// answer comes back unchanged with status 200. Only a failure of the forwarding itself becomes
// a SOAP Fault ("3"); a body that is not UTF-8, and a connection that cannot be loaded, reach
// the exception middleware as JSON answers. Nothing is cached: every request loads its
// connection anew. Handlers run on the worker pool.

#include <nlohmann/json.hpp>
#include <string>

#include "http/headers.hpp"
#include "http/route_table.hpp"

namespace vexa::xmla {

//! The request's header fields as the log shows them: Authorization, Proxy-Authorization and
//! Cookie masked, so no secret reaches the log.
[[nodiscard]] nlohmann::ordered_json logged_headers(const http::Headers& headers);

//! The table holding the pass-through, a standard table.
[[nodiscard]] http::RouteTable proxy_router();

}  // namespace vexa::xmla
