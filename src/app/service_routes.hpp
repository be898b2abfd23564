#pragma once
// The service's own routes, declared on the application before any router so that their paths
// win: a liveness check, the product description, the data folder, the current configuration,
// the settings form with its current values, reloading and editing the settings, and reading
// the log. They read the settings through the settings module at the moment of each request,
// so an edit or a reload is seen at once. Their errors travel to the exception middleware.
//
// Every handler runs on a worker thread of the server and keeps no state; they may run at the
// same time as each other and as any other request.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "http/route_table.hpp"

namespace vexa::app {

//! The support contacts of the about record: values of this deployment.
inline constexpr std::string_view k_support_mail = "support@kestrum.ru";
inline constexpr std::string_view k_support_tg = "@kestrum_support";

//! The eight routes, in their order: GET /show_file_content (getLogRecords), GET /about,
//! GET /mainfolder (getMainDataFolder), GET /config (get_config), GET /get_settings,
//! GET /update_settings, POST /edit_settings, GET /ping.
[[nodiscard]] http::RouteTable service_routes();

//! The lines of a text in order, each keeping its line end, where CR LF, LF and CR each read as
//! one LF; a last line without a line end stays without one. An empty text has no lines.
[[nodiscard]] std::vector<std::string> split_lines(std::string_view text);

}  // namespace vexa::app
