#pragma once
// The router /tools (tag "Tools"): tools of the add-in that belong to no stored item.
//   POST /tools/compare           the comparison of two data sets (core/compare.hpp), body
//                                 {"id1": source, "id2": source, "options": {...}}, answered as
//                                 the CompareResult by the data writer;
//   GET  /tools/get_excel_sheets  a workbook's sheet names in workbook order (403 for the
//                                 service's own files, 400 for a NUL or anything but a
//                                 regular file of at most 1 GiB);
//   GET  /tools/check_port        whether a TCP port of a host accepts connections, within
//                                 `timeout` seconds: {"is_open", "reason"}.
//
// The handlers keep no state and run on the worker pool, many at once; a comparison holds its
// worker for its whole run, a port check for at most its time-out.

#include "http/route_table.hpp"

namespace vexa::api::tools {

//! The routes of /tools, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::tools
