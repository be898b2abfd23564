/*
 * Builds the route table for /connection: the connections themselves, browsing and previewing
 * their data, custom settings, import and export, and facts about engines. Each parameter is
 * declared once as an object that does two jobs: it is listed in .params of a route, and it is the
 * index with which the handler takes its value from http::Args. The lambdas only unpack those
 * values and call a handler function that does the work. They capture parameters by copy, so the
 * table stays usable after router() returns. When a handler starts to read another parameter, add
 * it to .params as well.
 */
#include "api/connection.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/connection_handlers.hpp"
#include "api/dependencies.hpp"
#include "core/connection.hpp"
#include "models/auth.hpp"
#include "models/connection.hpp"

namespace vexa::api::connection {

namespace {

// With std::nullopt as the default, a query that leaves the parameter out gives the handler an
// empty optional, so the handler can tell that no value was given.
http::Param<OptionalText> optional_text(std::string name) {
    return http::query<OptionalText>(std::move(name), std::nullopt);
}

// The adjacent literals join into one string, so each piece that continues a sentence needs its
// trailing space. The blank line made by \n\n sets the first sentence apart from the details.
constexpr const char* k_add_description =
    "Create new connection.\n\n"
    "A connection is given a unique key computed from its essential parameters (for a database "
    "server connection, the host and the database among them). Parameters such as the name the "
    "user gives or the paths of key files are not part of the key, so the same connection may "
    "have different names on different machines and still match exported data.";

}  // namespace

// Parameters used by several groups of routes are declared at the top; the others stand just
// before the first route that needs them. Several of them share a request name but differ in type
// or default, so check which object a handler indexes before reusing one.
http::RouteTable router() {
    using namespace dependencies;
    http::RouteTable table("/connection", {"connection"});
    // Extra tags, passed through .tags by the routes that belong to these two groups; the other
    // routes set no .tags of their own.
    const std::vector<std::string> preview = {"preview"};
    const std::vector<std::string> custom_settings = {"custom settings"};
    // Gives the handler a connection object, which the lambdas dereference without a check, so the
    // dependency must either produce an object or fail before the handler runs.
    const auto& conn = connection_obj_dep();
    // Gives an identifier, not an object. Delete, edit and the apply and unlink routes of the
    // settings use it, so their lambdas do not ask for a connection object.
    const auto& connection_id = connection_key_dep();
    const auto& setting_id = settings_key_dep();
    // Shared by both imports and both exports, and optional in all four, so the handlers must cope
    // with having no password.
    const auto password = optional_text("password");
    // Shared by both import routes. A request that does not mention it passes true, so keeping
    // existing credential data has to be asked for with false.
    const auto replace_auth_data = http::query<bool>("replace_auth_data", true);
    // Off unless the request sets it; the table, view and field listings read it, while the
    // preview routes do not take it.
    const auto is_admin = http::query<bool>("is_admin", false);
    // Has no default, unlike scope_table further down, which reads the same query name as optional
    // text for the settings routes.
    const auto table_name = http::query<std::string>("table_name");

    // The body is called "conn" in the request, as is the one of /edit, but the models differ:
    // NewConnectionParams here, ConnectionParams there. Neither is the conn object above, which
    // stands for an existing connection.
    const auto new_conn = http::body<models::NewConnectionParams>("conn");
    table.add({.method = "POST",
               .path = "/add",
               .name = "connection_new",
               .handler = [=](http::Args& a) { return connection_new(a[new_conn]); },
               .params = {new_conn},
               .summary = "Create new connection",
               .description = k_add_description});
    // The model is the one /export declares as its response, so an exported document has the form
    // this route accepts.
    const auto data = http::body<models::ConnectionsExport>("data");
    table.add({.method = "POST",
               .path = "/import",
               .name = "connection_import_all",
               .handler =
                   [=](http::Args& a) {
                       return connection_import_all(a[data], a[password], a[replace_auth_data]);
                   },
               .params = {data, password, replace_auth_data},
               .summary = "Import connections"});
    // Import takes its path from path_in() and export from path_out(). Keep them apart, because
    // one names a file to read and the other a file to write.
    const auto& file_in = path_in();
    const auto load_auth_data = http::query<bool>("load_auth_data", true);
    table.add({.method = "POST",
               .path = "/import_file",
               .name = "connection_import_file",
               .handler =
                   [=](http::Args& a) {
                       // load_auth_data goes before replace_auth_data. Both are bool, so swapping
                       // them would still compile and silently change what the import does.
                       return connection_import_file(a[file_in], a[password], a[load_auth_data],
                                                     a[replace_auth_data]);
                   },
               .params = {file_in, password, load_auth_data, replace_auth_data},
               .summary = "Import connections from file"});
    table.add({.method = "GET",
               .path = "/del",
               .name = "connection_delete",
               .handler = [=](http::Args& a) { return connection_delete(a[connection_id]); },
               .params = {connection_id},
               .summary = "Delete connection"});
    // Named edited in the code because conn is already taken by the connection object; the request
    // still calls it "conn".
    const auto edited = http::body<models::ConnectionParams>("conn");
    table.add(
        {.method = "POST",
         .path = "/edit",
         .name = "connection_edit",
         .handler = [=](http::Args& a) { return connection_edit(a[connection_id], a[edited]); },
         .params = {connection_id, edited},
         .summary = "Edit connection"});
    // connection_list already has the handler signature, so it is passed as it is. The same holds
    // for the engine and type listings near the end.
    table.add({.method = "GET",
               .path = "/list",
               .name = "connection_list",
               .handler = connection_list,
               .summary = "Get connection list"});
    table.add({.method = "GET",
               .path = "/info",
               .name = "connection_info",
               .handler = [=](http::Args& a) { return connection_info(*a[conn]); },
               .params = {conn},
               .summary = "Get connection info"});

    table.add({.method = "GET",
               .path = "/check",
               .name = "connection_check",
               .handler = [=](http::Args& a) { return connection_check(*a[conn]); },
               .params = {conn},
               .summary = "Check connection"});
    table.add(
        {.method = "GET",
         .path = "/get_tables",
         .name = "connection_get_tables",
         .handler = [=](http::Args& a) { return connection_get_tables(*a[conn], a[is_admin]); },
         .params = {conn, is_admin},
         .summary = "List Tables"});
    table.add({.method = "GET",
               .path = "/get_tables_preview",
               .name = "connection_get_tables_preview",
               .handler = [=](http::Args& a) { return connection_get_tables_preview(*a[conn]); },
               .params = {conn},
               .summary = "List Tables in preview mode, before actually loading them",
               .tags = preview});
    table.add(
        {.method = "GET",
         .path = "/get_views",
         .name = "connection_get_views",
         .handler = [=](http::Args& a) { return connection_get_views(*a[conn], a[is_admin]); },
         .params = {conn, is_admin},
         .summary = "List Views"});
    table.add(
        {.method = "GET",
         .path = "/get_files",
         .name = "connection_get_files",
         .handler = [=](http::Args& a) { return connection_get_files(*a[conn]); },
         .params = {conn},
         .summary =
             "List file paths (relative), only for connections able to work with many files"});
    // Declared as TableType, so the handler gets a converted value and not the raw query text. It
    // has no default, so the caller has to say which type is meant.
    const auto table_type = http::query<TableType>("table_type");
    table.add({.method = "GET",
               .path = "/get_fields",
               .name = "connection_get_fields",
               .handler =
                   [=](http::Args& a) {
                       return connection_get_fields(*a[conn], a[table_name], a[table_type],
                                                    a[is_admin]);
                   },
               .params = {conn, table_name, table_type, is_admin},
               .summary = "List Fields"});
    table.add(
        {.method = "GET",
         .path = "/get_fields_preview",
         .name = "connection_get_fields_preview",
         .handler =
             [=](http::Args& a) { return connection_get_fields_preview(*a[conn], a[table_name]); },
         .params = {conn, table_name},
         .summary = "List Fields in preview mode, partially loading them",
         .tags = preview});
    table.add({.method = "GET",
               .path = "/get_preview_nav",
               .name = "connection_get_preview_nav",
               .handler = [=](http::Args& a) { return connection_get_preview_nav(*a[conn]); },
               .params = {conn},
               .summary = "Get preview tables list with some connection specific info",
               .tags = preview});
    // With these defaults a request that gives a connection and table_name=sales, and nothing
    // else, calls connection_get_preview_data with "sales", true and false.
    const auto use_params = http::query<bool>("use_params", true);
    const auto use_schema = http::query<bool>("use_schema", false);
    table.add({.method = "GET",
               .path = "/get_preview_data",
               .name = "connection_get_preview_data",
               .handler =
                   [=](http::Args& a) {
                       // Two bools side by side again: use_params first, then use_schema, in the
                       // order the handler function expects.
                       return connection_get_preview_data(*a[conn], a[table_name], a[use_params],
                                                          a[use_schema]);
                   },
               .params = {conn, table_name, use_params, use_schema},
               .summary = "Get some data fast",
               .tags = preview});

    // These two narrow custom settings to a file, a table or both. They are optional, so settings
    // can also be applied to a connection without naming either.
    const auto file_name = optional_text("file_name");
    const auto scope_table = optional_text("table_name");
    // Builds the scope in one place for apply and unlink, so both read the same two parameters.
    // With file_name=a.csv and no table_name the result holds "a.csv" and an empty table name. The
    // lambda owns copies of the parameters and is itself copied into both handlers.
    const auto scope = [=](http::Args& a) {
        return catalogue::connection_settings::Scope{.file_name = a[file_name],
                                                     .table_name = a[scope_table]};
    };
    table.add({.method = "POST",
               .path = "/settings/apply",
               .name = "settings_apply",
               .handler =
                   [=](http::Args& a) {
                       // The qualified name switches off argument-dependent lookup, so the
                       // namespace of the Scope argument adds no candidates to the call. The
                       // unlink handler does the same.
                       return connection::settings_apply(a[connection_id], a[setting_id], scope(a));
                   },
               .params = {connection_id, setting_id, file_name, scope_table},
               .summary = "Apply custom settings to connection",
               .tags = custom_settings});
    table.add({.method = "POST",
               .path = "/settings/unlink",
               .name = "settings_unlink",
               .handler =
                   [=](http::Args& a) {
                       // Takes the same three arguments as apply, so a client that wants to undo
                       // an apply sends the same connection, setting and scope.
                       return connection::settings_unlink(a[connection_id], a[setting_id],
                                                          scope(a));
                   },
               .params = {connection_id, setting_id, file_name, scope_table},
               .summary = "Make custom settings to not apply to connection",
               .tags = custom_settings});
    // Both settings bodies are called "item" in the request, but creating takes
    // NewConnectionSettings while editing takes ConnectionSettings plus the key of the setting to
    // change.
    const auto new_settings = http::body<models::NewConnectionSettings>("item");
    table.add({.method = "POST",
               .path = "/settings/new",
               .name = "settings_new",
               .handler = [=](http::Args& a) { return settings_new(a[new_settings]); },
               .params = {new_settings},
               .summary = "Create custom settings",
               .tags = custom_settings});
    const auto settings = http::body<models::ConnectionSettings>("item");
    table.add({.method = "POST",
               .path = "/settings/edit",
               .name = "settings_edit",
               .handler = [=](http::Args& a) { return settings_edit(a[setting_id], a[settings]); },
               .params = {setting_id, settings},
               .summary = "Modify custom settings",
               .tags = custom_settings});
    table.add({.method = "GET",
               .path = "/settings/delete",
               .name = "settings_delete",
               .handler = [=](http::Args& a) { return settings_delete(a[setting_id]); },
               .params = {setting_id},
               .summary = "Delete custom settings",
               .tags = custom_settings});
    // Read as plain optional text instead of through connection_key_dep(), because here the key is
    // just a filter and may be left out.
    const auto connection_key = optional_text("connection_key");
    const auto engine = optional_text("engine");
    table.add({.method = "GET",
               .path = "/settings/list",
               .name = "settings_list",
               .handler =
                   [=](http::Args& a) {
                       // Designated initializers must follow the order in which the fields are
                       // declared, so a new filter has to go in at the matching place. A request
                       // without parameters passes four empty values.
                       return settings_list({.connection_key = a[connection_key],
                                             .engine = a[engine],
                                             .file_name = a[file_name],
                                             .table_name = a[scope_table]});
                   },
               .params = {connection_key, engine, file_name, scope_table},
               .summary = "List custom settings",
               .tags = custom_settings});
    table.add({.method = "GET",
               .path = "/settings/info",
               .name = "settings_info",
               .handler = [=](http::Args& a) { return settings_info(a[setting_id]); },
               .params = {setting_id},
               .summary = "Info about custom settings",
               .tags = custom_settings});

    // The single route here that declares a response model, which ties the form of the answer to
    // the type that /import takes as its body.
    table.add({.method = "GET",
               .path = "/export",
               .name = "connection_export_all",
               .handler = [=](http::Args& a) { return connection_export_all(a[password]); },
               .params = {password},
               .summary = "Export connections",
               .response_model = http::response_model<models::ConnectionsExport>()});
    const auto& file_out = path_out();
    table.add(
        {.method = "POST",
         .path = "/export_file",
         .name = "connection_export_file",
         .handler = [=](http::Args& a) { return connection_export_file(a[file_out], a[password]); },
         .params = {file_out, password},
         .summary = "Export connections to file"});
    table.add({.method = "GET",
               .path = "/get_engines",
               .name = "connection_get_engines",
               .handler = connection_get_engines,
               .summary = "List implemented engines"});
    table.add({.method = "GET",
               .path = "/get_engines_info",
               .name = "connection_get_engines_info",
               .handler = connection_get_engines_info,
               .summary = "List implemented engines"});
    table.add({.method = "GET",
               .path = "/get_types",
               .name = "connection_get_types",
               .handler = connection_get_types,
               .summary = "List types used in schema operations for file connections"});
    // Reads the same query name as the optional engine filter of /settings/list but has no
    // default, since the options to list depend on the engine.
    const auto engine_name = http::query<std::string>("engine");
    table.add(
        {.method = "GET",
         .path = "/get_custom_options",
         .name = "connection_get_custom_options",
         .handler = [=](http::Args& a) { return connection_get_custom_options(a[engine_name]); },
         .params = {engine_name},
         .summary = "List custom options description"});
    table.add({.method = "POST",
               .path = "/refresh",
               .name = "connection_refresh",
               .handler = [=](http::Args& a) { return connection_refresh(*a[conn]); },
               .params = {conn},
               .summary = "Refresh connection, reread files, resets cache, etc."});
    const auto option_name = http::query<std::string>("name");
    const auto params = http::body<models::ConnectionParams>("params");
    // Optional in both type and default, so a caller can update an option without sending
    // credentials; the handler then receives std::nullopt.
    const auto auth_params =
        http::body<std::optional<models::AuthDataParams>>("auth_params", std::nullopt);
    table.add({.method = "POST",
               .path = "/update_custom_option",
               .name = "update_custom_option",
               .handler =
                   [=](http::Args& a) {
                       // The connection parameters come from the request body and no stored
                       // connection is looked up by this lambda, so the route also suits a
                       // connection that has not been saved yet.
                       return update_custom_option(a[option_name], a[params], a[auth_params]);
                   },
               .params = {option_name, params, auth_params},
               .summary = "Update option parameters"});
    return table;
}

}  // namespace vexa::api::connection
