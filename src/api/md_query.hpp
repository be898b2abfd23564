#pragma once
// The router /md_query (tag "MD query"): saved MDX statements as the add-in keeps them (add,
// edit, delete, list) and runs them. A saved MDX query runs through a stored XMLA pass-through
// connection: the statement goes out in an XMLA Execute request and the remote server's SOAP
// answer comes back unchanged; a query on a local data model is not run here (the spreadsheet
// reaches those through the XMLA endpoint).
//
// The handlers keep no state and run on many threads at once.

#include "http/route_table.hpp"

namespace vexa::api::md_query {

//! The routes of /md_query, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::md_query
