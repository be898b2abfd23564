#include "api/connection.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/connection_handlers.hpp"
#include "api/dependencies.hpp"
#include "models/auth.hpp"
#include "models/connection.hpp"

namespace vexa::api::connection {

namespace {

using OptionalText = std::optional<std::string>;

http::Param optional_text(std::string name) {
    return http::query<OptionalText>(std::move(name), std::nullopt);
}

constexpr const char* k_add_description =
    "Create new connection.\n\n"
    "A connection is given a unique key computed from its essential parameters (for a database "
    "server connection, the host and the database among them). Parameters such as the name the "
    "user gives or the paths of key files are not part of the key, so the same connection may "
    "have different names on different machines and still match exported data.";

}  // namespace

http::RouteTable router() {
    using namespace dependencies;
    http::RouteTable table("/connection", {"connection"});
    const std::vector<std::string> preview = {"preview"};
    const std::vector<std::string> custom_settings = {"custom settings"};
    const http::Param conn = http::depends("conn", connection_obj_dep());
    const http::Param connection_id = http::depends("connection_id", connection_key_dep());
    const http::Param setting_id = http::depends("setting_id", settings_key_dep());
    const http::Param password = optional_text("password");
    const http::Param replace_auth_data = http::query<bool>("replace_auth_data", true);
    const http::Param is_admin = http::query<bool>("is_admin", false);
    const http::Param table_name = http::query<std::string>("table_name");

    table.add("POST", "/add", "connection_new", connection_new, "Create new connection",
              {http::body<models::NewConnectionParams>("conn")}, {}, k_add_description);
    table.add("POST", "/import", "connection_import_all", connection_import_all,
              "Import connections",
              {http::body<models::ConnectionsExport>("data"), password, replace_auth_data});
    table.add("POST", "/import_file", "connection_import_file", connection_import_file,
              "Import connections from file",
              {http::depends("file_path", path_in()), password,
               http::query<bool>("load_auth_data", true), replace_auth_data});
    table.add("GET", "/del", "connection_delete", connection_delete, "Delete connection",
              {connection_id});
    table.add("POST", "/edit", "connection_edit", connection_edit, "Edit connection",
              {connection_id, http::body<models::ConnectionParams>("conn")});
    table.add("GET", "/list", "connection_list", connection_list, "Get connection list");
    table.add("GET", "/info", "connection_info", connection_info, "Get connection info", {conn});

    table.add("GET", "/check", "connection_check", connection_check, "Check connection", {conn});
    table.add("GET", "/get_tables", "connection_get_tables", connection_get_tables, "List Tables",
              {conn, is_admin});
    table.add("GET", "/get_tables_preview", "connection_get_tables_preview",
              connection_get_tables_preview,
              "List Tables in preview mode, before actually loading them", {conn}, preview);
    table.add("GET", "/get_views", "connection_get_views", connection_get_views, "List Views",
              {conn, is_admin});
    table.add("GET", "/get_files", "connection_get_files", connection_get_files,
              "List file paths (relative), only for connections able to work with many files",
              {conn});
    table.add("GET", "/get_fields", "connection_get_fields", connection_get_fields, "List Fields",
              {conn, table_name, http::query<TableType>("table_type"), is_admin});
    table.add("GET", "/get_fields_preview", "connection_get_fields_preview",
              connection_get_fields_preview, "List Fields in preview mode, partially loading them",
              {conn, table_name}, preview);
    table.add("GET", "/get_preview_nav", "connection_get_preview_nav", connection_get_preview_nav,
              "Get preview tables list with some connection specific info", {conn}, preview);
    table.add("GET", "/get_preview_data", "connection_get_preview_data",
              connection_get_preview_data, "Get some data fast",
              {conn, table_name, http::query<bool>("use_params", true),
               http::query<bool>("use_schema", false)},
              preview);

    const std::vector<http::Param> scope = {connection_id, setting_id, optional_text("file_name"),
                                            optional_text("table_name")};
    table.add("POST", "/settings/apply", "settings_apply", settings_apply,
              "Apply custom settings to connection", scope, custom_settings);
    table.add("POST", "/settings/unlink", "settings_unlink", settings_unlink,
              "Make custom settings to not apply to connection", scope, custom_settings);
    table.add("POST", "/settings/new", "settings_new", settings_new, "Create custom settings",
              {http::body<models::NewConnectionSettings>("item")}, custom_settings);
    table.add("POST", "/settings/edit", "settings_edit", settings_edit, "Modify custom settings",
              {setting_id, http::body<models::ConnectionSettings>("item")}, custom_settings);
    table.add("GET", "/settings/delete", "settings_delete", settings_delete,
              "Delete custom settings", {setting_id}, custom_settings);
    table.add("GET", "/settings/list", "settings_list", settings_list, "List custom settings",
              {optional_text("connection_key"), optional_text("engine"), optional_text("file_name"),
               optional_text("table_name")},
              custom_settings);
    table.add("GET", "/settings/info", "settings_info", settings_info, "Info about custom settings",
              {setting_id}, custom_settings);

    table.add("GET", "/export", "connection_export_all", connection_export_all,
              "Export connections", {password});
    table.add("POST", "/export_file", "connection_export_file", connection_export_file,
              "Export connections to file", {http::depends("file_path", path_out()), password});
    table.add("GET", "/get_engines", "connection_get_engines", connection_get_engines,
              "List implemented engines");
    table.add("GET", "/get_engines_info", "connection_get_engines_info",
              connection_get_engines_info, "List implemented engines");
    table.add("GET", "/get_types", "connection_get_types", connection_get_types,
              "List types used in schema operations for file connections");
    table.add("GET", "/get_custom_options", "connection_get_custom_options",
              connection_get_custom_options, "List custom options description",
              {http::query<std::string>("engine")});
    table.add("POST", "/refresh", "connection_refresh", connection_refresh,
              "Refresh connection, reread files, resets cache, etc.", {conn});
    table.add("POST", "/update_custom_option", "update_custom_option", update_custom_option,
              "Update option parameters",
              {http::query<std::string>("name"), http::body<models::ConnectionParams>("params"),
               http::body<std::optional<models::AuthDataParams>>("auth_params", std::nullopt)});
    return table;
}

}  // namespace vexa::api::connection
