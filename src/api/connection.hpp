#pragma once
// The router /connection (tag "connection"): one table of 31 routes that manage the stored
// connections (add, edit, delete, list, describe, refresh), browse a connection's schema and
// preview its data, manage the custom settings sets and their applications, describe the
// registered engines, and carry connections between installations (export and import). Stored
// connections are named by the query parameter `connection_key`, resolved by the request
// dependencies into a row id or a new engine object before a handler runs.
//
// The handlers keep no state and run on many threads at once; every engine object is built for
// its one request.

#include <boost/describe.hpp>

#include "http/route_table.hpp"

namespace vexa::api::connection {

//! What /connection/get_fields lists the fields of; travels as its name.
enum class TableType { view, table };
BOOST_DESCRIBE_ENUM(TableType, view, table)

//! The routes of /connection, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::connection
