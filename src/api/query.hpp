#pragma once
// The router /query (tag "query"): the saved SQL queries of the catalogue as the add-in manages
// them: create, edit, list, describe, list the result columns, delete, run (a streamed answer
// with a row limit and common filters), write the result to a file, and release what the local
// analytic context holds. Saved queries are named by the query parameter `query_key`, resolved
// by the request dependencies (api/dependencies.hpp) before a handler runs.
//
// The handlers keep no state and run on many threads at once; every state-database operation
// commits on its own, so no route is atomic as a whole (the unique columns of `queries` are the
// last guard against duplicates).

#include "http/route_table.hpp"

namespace vexa::api::query {

//! The routes of /query, in their order. The default row limit of /query/execute is the
//! setting query_max_rows at the time of this call.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::query
