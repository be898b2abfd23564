#pragma once
// The router /measure (tag "measure"): the measures of data models as the add-in keeps them:
// add, edit, delete and list. A measure comes in the easy form (an aggregate over one column of
// one source) or the hard form (a free expression); either way its final expression and the
// columns it reads are stored.
//
// A new measure drops its model's cached cube so that the next XMLA request shows it; edits and
// deletions leave the cube as it is. The handlers keep no state and run on many threads at once.

#include "http/route_table.hpp"

namespace vexa::api::measure {

//! The routes of /measure, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::measure
