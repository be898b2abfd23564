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
#include "util/record.hpp"

namespace vexa::api::connection {

namespace {

core::Connection& engine_of(http::Args& args) {
    return *args.get<std::shared_ptr<core::Connection>>("conn");
}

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

http::Response connection_check(http::Args& args) {
    return http::json_response(engine_of(args).check());
}

http::Response connection_get_tables(http::Args& args) {
    return values_response(engine_of(args).get_tables(args.get<bool>("is_admin")));
}

http::Response connection_get_tables_preview(http::Args& args) {
    return http::json_response(engine_of(args).get_tables_preview());
}

http::Response connection_get_views(http::Args& args) {
    return values_response(engine_of(args).get_views(args.get<bool>("is_admin")));
}

http::Response connection_get_files(http::Args& args) {
    // Only the file engines keep a file set.
    const auto* files =
        dynamic_cast<const sqlengines::EngineConnectionDuckDBFile*>(&engine_of(args));
    if (!files) {
        error_log("Connection is not file connection");
        throw models::KnownError("Connection is not file connection");
    }
    return http::json_response(util::to_json(files->file_options().get_file_paths_relative()));
}

http::Response connection_get_fields(http::Args& args) {
    const std::string_view table_type = util::enum_text(args.get<TableType>("table_type"));
    const auto fields = engine_of(args).get_fields(args.get<bool>("is_admin"),
                                                   args.get<std::string>("table_name"), table_type);
    // A failed catalogue query gives no rows at all.
    if (!fields) return http::json_response(nullptr);
    return rows_response(*fields);
}

http::Response connection_get_fields_preview(http::Args& args) {
    return rows_response(engine_of(args).get_fields_preview(args.get<std::string>("table_name")));
}

http::Response connection_get_preview_nav(http::Args& args) {
    return http::json_response(util::to_json(engine_of(args).get_preview_nav()));
}

http::Response connection_get_preview_data(http::Args& args) {
    const core::PreviewData preview = engine_of(args).get_preview_data(
        args.get<std::string>("table_name"), args.get<bool>("use_params"),
        args.get<bool>("use_schema"));
    util::JsonWriter out;
    core::write_json(out, preview);
    std::string text = out.take();
    debug_log(text);
    return http::Response::json(std::move(text));
}

}  // namespace vexa::api::connection
