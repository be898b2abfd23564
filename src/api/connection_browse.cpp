// Schema browsing and previews of a stored connection: each handler makes one call on the
// engine object that the request's connection_key resolved to and answers its result.

#include <memory>
#include <string>

#include "api/connection.hpp"
#include "api/connection_handlers.hpp"
#include "core/connection.hpp"
#include "data/value.hpp"
#include "logger_conf.hpp"
#include "models/common.hpp"
#include "sqlengines/file_duckdb.hpp"
#include "util/json_writer.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"

namespace vexa::api::connection {

namespace {

// Catalogue values as the data writer shows them: decimals, dates and times that a driver hands
// out have no form in a JSON document.
http::Response values_response(const std::vector<data::Value>& values) {
    util::JsonWriter out;
    out.begin_array();
    for (const data::Value& value : values) data::write_json(out, value);
    out.end_array();
    return http::Response::json(out.take());
}

http::Response rows_response(const core::Rows& rows) {
    util::JsonWriter out;
    out.begin_array();
    for (const auto& row : rows) {
        out.begin_array();
        for (const data::Value& value : row) data::write_json(out, value);
        out.end_array();
    }
    out.end_array();
    return http::Response::json(out.take());
}

}  // namespace

http::Response connection_check(core::Connection& conn) {
    return http::json_response(conn.check());
}

http::Response connection_get_tables(core::Connection& conn, bool is_admin) {
    return values_response(conn.get_tables(is_admin));
}

http::Response connection_get_tables_preview(core::Connection& conn) {
    return http::json_response(conn.get_tables_preview());
}

http::Response connection_get_views(core::Connection& conn, bool is_admin) {
    return values_response(conn.get_views(is_admin));
}

http::Response connection_get_files(core::Connection& conn) {
    // Only the file engines keep a file set.
    const auto* files = dynamic_cast<const sqlengines::EngineConnectionDuckDBFile*>(&conn);
    if (!files) {
        error_log("Connection is not file connection");
        throw util::KnownError("Connection is not file connection");
    }
    return http::json_response(util::to_json(files->file_options().get_file_paths_relative()));
}

http::Response connection_get_fields(core::Connection& conn, const std::string& table_name,
                                     TableType table_type, bool is_admin) {
    const auto fields = conn.get_fields(is_admin, table_name, util::enum_text(table_type));
    // A failed catalogue query gives no rows at all.
    if (!fields) return http::json_response(nullptr);
    return rows_response(*fields);
}

http::Response connection_get_fields_preview(core::Connection& conn,
                                             const std::string& table_name) {
    return rows_response(conn.get_fields_preview(table_name));
}

http::Response connection_get_preview_nav(core::Connection& conn) {
    return http::json_response(util::to_json(conn.get_preview_nav()));
}

http::Response connection_get_preview_data(core::Connection& conn, const std::string& table_name,
                                           bool use_params, bool use_schema) {
    const core::PreviewData preview = conn.get_preview_data(table_name, use_params, use_schema);
    util::JsonWriter out;
    core::write_json(out, preview);
    std::string text = out.take();
    debug_log(text);
    return http::Response::json(std::move(text));
}

}  // namespace vexa::api::connection
