#pragma once
// The router /variable (tag "variable"): the user variables as the add-in manages them: add,
// edit, delete, list, and show a text with the variables substituted. Variables have no key:
// the routes name them by the query parameter `name`, resolved by the request dependency
// var_name_dep (api/dependencies.hpp).
//
// The handlers keep no state and run on many threads at once; the unique `name` column of
// `user_var` is the last guard against two adds of one name.

#include <cstdint>
#include <memory>
#include <string>

#include "http/params.hpp"
#include "http/route_table.hpp"
#include "models/interchange.hpp"

namespace vexa::api::user_var {

//! The row to store for `variable`: name, is_string, val and query_id (the saved query that
//! its query_key names, null when it names none).
[[nodiscard]] nlohmann::ordered_json to_record(const models::UserVarExport& variable);

//! The routes of /variable, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::user_var
