#pragma once
// The router /tools (tag "Tools"): tools of the add-in that belong to no stored item. So far
// the sheet listing of a workbook file, /tools/get_excel_sheets?file_path=..., which answers the
// workbook's sheet names in workbook order (the path goes to the workbook reader as the caller
// sent it).
//
// The handlers keep no state and run on many threads at once.

#include "http/route_table.hpp"

namespace vexa::api::tools {

//! The routes of /tools, in their order.
[[nodiscard]] http::RouteTable router();

}  // namespace vexa::api::tools
