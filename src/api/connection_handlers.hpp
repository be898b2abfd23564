#pragma once
// The handlers of the /connection router (api/connection.cpp declares their routes), by topic:
// schema browsing and previews (connection_browse.cpp), custom settings
// (connection_custom_settings.cpp), management and engines (connection_manage.cpp), export and
// import (connection_transfer.cpp). Each reads the arguments its route declares under the names
// used here.

#include "http/params.hpp"
#include "http/response.hpp"

namespace vexa::api::connection {

// ---- schema browsing and previews: argument "conn" (a std::shared_ptr<core::Connection>) ----
http::Response connection_check(http::Args& args);
http::Response connection_get_tables(http::Args& args);  // is_admin
http::Response connection_get_tables_preview(http::Args& args);
http::Response connection_get_views(http::Args& args);  // is_admin
http::Response connection_get_files(http::Args& args);
http::Response connection_get_fields(http::Args& args);          // table_name, table_type, is_admin
http::Response connection_get_fields_preview(http::Args& args);  // table_name
http::Response connection_get_preview_nav(http::Args& args);
http::Response connection_get_preview_data(http::Args& args);  // table_name, use_params, use_schema

// ---- custom settings: "connection_id", "setting_id" (std::int64_t) ----
http::Response settings_apply(http::Args& args);   // file_name, table_name
http::Response settings_unlink(http::Args& args);  // file_name, table_name
http::Response settings_new(http::Args& args);     // item
http::Response settings_edit(http::Args& args);    // item
http::Response settings_delete(http::Args& args);
http::Response settings_list(http::Args& args);  // connection_key, engine, file_name, table_name
http::Response settings_info(http::Args& args);

// ---- management and engines ----
http::Response connection_new(http::Args& args);     // conn (NewConnectionParams)
http::Response connection_delete(http::Args& args);  // connection_id
http::Response connection_edit(http::Args& args);    // connection_id, conn (ConnectionParams)
http::Response connection_list(http::Args& args);
http::Response connection_info(http::Args& args);     // conn
http::Response connection_refresh(http::Args& args);  // conn
http::Response connection_get_engines(http::Args& args);
http::Response connection_get_engines_info(http::Args& args);
http::Response connection_get_types(http::Args& args);
http::Response connection_get_custom_options(http::Args& args);  // engine
http::Response update_custom_option(http::Args& args);           // name, params, auth_params

// ---- export and import ----
http::Response connection_export_all(http::Args& args);   // password
http::Response connection_export_file(http::Args& args);  // file_path, password
http::Response connection_import_all(http::Args& args);   // data, password, replace_auth_data
http::Response connection_import_file(http::Args& args);  // file_path, password,
                                                          // load_auth_data, replace_auth_data

}  // namespace vexa::api::connection
