/*
 * Gives the route table and the handler sources one set of signatures, so that a handler works on
 * typed values and never parses a request. What a handler takes shows how its connection was
 * named: an engine object where the engine itself is asked, a row id where only stored records are
 * changed, a whole model where the data comes from the caller. Each handler answers success as a
 * returned response, while failures travel as exceptions. The declarations share no state and ask
 * for no order of calls.
 */
#pragma once
// The handlers of the /connection router (api/connection.cpp declares their routes and hands
// each its arguments), by topic: schema browsing and previews (connection_browse.cpp), custom
// settings (connection_custom_settings.cpp), management and engines (connection_manage.cpp),
// export and import (connection_transfer.cpp). Handlers without arguments take the request's
// (unused) Args, so that they are route handlers themselves.

#include <cstdint>
#include <optional>
#include <string>

#include "api/connection.hpp"
#include "catalogue/connection_settings.hpp"
#include "http/params.hpp"
#include "http/response.hpp"
#include "models/auth.hpp"
#include "models/connection.hpp"
#include "models/interchange.hpp"

namespace vexa::core {
// Declared only: references are all this header needs. A source that calls a member of it includes
// core/connection.hpp itself.
class Connection;
}

namespace vexa::api::connection {

using OptionalText = std::optional<std::string>;

// ---- schema browsing and previews, on the engine object of the request's connection ----
http::Response connection_check(core::Connection& conn);
http::Response connection_get_tables(core::Connection& conn, bool is_admin);
http::Response connection_get_tables_preview(core::Connection& conn);
http::Response connection_get_views(core::Connection& conn, bool is_admin);
// Works for file engines alone: a connection of another kind ends in a KnownError, not in an empty
// list.
http::Response connection_get_files(core::Connection& conn);
// Answers null when the engine gives no result and an array of rows otherwise, so a caller can
// tell a failed query from a table without fields.
http::Response connection_get_fields(core::Connection& conn, const std::string& table_name,
                                     TableType table_type, bool is_admin);
http::Response connection_get_fields_preview(core::Connection& conn, const std::string& table_name);
http::Response connection_get_preview_nav(core::Connection& conn);
http::Response connection_get_preview_data(core::Connection& conn, const std::string& table_name,
                                           bool use_params, bool use_schema);

// ---- custom settings ----
http::Response settings_apply(std::int64_t connection_id, std::int64_t setting_id,
                              const catalogue::connection_settings::Scope& scope);
http::Response settings_unlink(std::int64_t connection_id, std::int64_t setting_id,
                               const catalogue::connection_settings::Scope& scope);
http::Response settings_new(const models::NewConnectionSettings& item);
http::Response settings_edit(std::int64_t setting_id, const models::ConnectionSettings& item);
http::Response settings_delete(std::int64_t setting_id);
http::Response settings_list(const catalogue::connection_settings::ListFilter& filter);
http::Response settings_info(std::int64_t setting_id);

// ---- management and engines ----
http::Response connection_new(const models::NewConnectionParams& conn);
http::Response connection_delete(std::int64_t connection_id);
http::Response connection_edit(std::int64_t connection_id, const models::ConnectionParams& conn);
http::Response connection_list(http::Args& args);
http::Response connection_info(core::Connection& conn);
http::Response connection_refresh(core::Connection& conn);
http::Response connection_get_engines(http::Args& args);
http::Response connection_get_engines_info(http::Args& args);
http::Response connection_get_types(http::Args& args);
// The name has to match a registered engine exactly, letter case included; an unknown one is a
// 404.
http::Response connection_get_custom_options(const std::string& engine);
// Builds an engine object from the form's values, with an empty credential item when auth_params
// is absent, and answers null when the engine has no update for the option.
http::Response update_custom_option(const std::string& name, const models::ConnectionParams& params,
                                    const std::optional<models::AuthDataParams>& auth_params);

// ---- export and import ----
http::Response connection_export_all(const OptionalText& password);
http::Response connection_export_file(const std::string& file_path, const OptionalText& password);
http::Response connection_import_all(const models::ConnectionsExport& data,
                                     const OptionalText& password, bool replace_auth_data);
// With load_auth_data false the credential part of the document is dropped before the import
// starts, so replace_auth_data then has no items from the file to act on.
http::Response connection_import_file(const std::string& file_path, const OptionalText& password,
                                      bool load_auth_data, bool replace_auth_data);

}  // namespace vexa::api::connection
