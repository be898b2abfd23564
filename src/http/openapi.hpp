#pragma once
// The API description (/openapi.json), an OpenAPI 3.1 document made from the route tables: one
// operation per included route with its operation id, summary, description and tags, its query
// and path parameters (those of its dependencies included), its request body and its answers,
// the 422 answer with the validation error schemas that clients of the API have always seen.
// Schemas come from the record codec. Built from routes that are no longer changed; the
// functions are thread-safe.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/route_table.hpp"
#include "http/router.hpp"

namespace vexa::http {

//! What the router keeps of an included route for the API description.
struct OperationDoc : RouteDescriptor {
    OperationDoc(RouteSpec declared, std::string full_path, std::vector<std::string> all_tags)
        : spec(std::move(declared)), path(std::move(full_path)), tags(std::move(all_tags)) {}

    const RouteSpec spec;
    //! The path with the table's prefix.
    const std::string path;
    //! The table's tags, then the route's own.
    const std::vector<std::string> tags;
};

//! The operation id of a handler on a path and method: "get_config_config_get" for get_config on
//! GET /config; every character of the path that is no letter, digit or "_" becomes "_".
[[nodiscard]] std::string operation_id(std::string_view name, std::string_view path,
                                       std::string_view method);

//! The description of every route of `router` that carries an OperationDoc, in router order.
[[nodiscard]] nlohmann::ordered_json openapi_document(std::string_view title,
                                                      std::string_view version,
                                                      const Router& router);

}  // namespace vexa::http
