// Custom settings sets and their applications to stored connections, over the store of
// core/connection_settings.hpp.

#include <cstdint>
#include <optional>
#include <string>

#include "api/connection_handlers.hpp"
#include "core/connection_settings.hpp"
#include "models/connection.hpp"
#include "util/error.hpp"

namespace vexa::api::connection {

namespace {

namespace store = core::connection_settings;
using OptionalText = std::optional<std::string>;
using Json = nlohmann::ordered_json;

Json status_ok() { return {{"status", "ok"}}; }

store::Scope scope_of(const http::Args& args) {
    return {.file_name = args.get<OptionalText>("file_name"),
            .table_name = args.get<OptionalText>("table_name")};
}

}  // namespace

http::Response settings_apply(http::Args& args) {
    store::settings_apply(args.get<std::int64_t>("connection_id"),
                          args.get<std::int64_t>("setting_id"), scope_of(args));
    return http::json_response(status_ok());
}

http::Response settings_unlink(http::Args& args) {
    store::settings_unlink(args.get<std::int64_t>("connection_id"),
                           args.get<std::int64_t>("setting_id"), scope_of(args));
    return http::json_response(status_ok());
}

http::Response settings_new(http::Args& args) {
    const std::string key = store::settings_new(args.get<models::NewConnectionSettings>("item"));
    return http::json_response({{"status", "ok"}, {"setting_key", key}});
}

http::Response settings_edit(http::Args& args) {
    store::settings_edit(args.get<std::int64_t>("setting_id"),
                         args.get<models::ConnectionSettings>("item"));
    return http::json_response(status_ok());
}

http::Response settings_delete(http::Args& args) {
    store::settings_delete(args.get<std::int64_t>("setting_id"));
    return http::json_response(status_ok());
}

http::Response settings_list(http::Args& args) {
    const auto rows =
        store::settings_list({.connection_key = args.get<OptionalText>("connection_key"),
                              .engine = args.get<OptionalText>("engine"),
                              .file_name = args.get<OptionalText>("file_name"),
                              .table_name = args.get<OptionalText>("table_name")});
    return http::json_response(Json(rows));
}

http::Response settings_info(http::Args& args) {
    auto info = store::settings_info(args.get<std::int64_t>("setting_id"));
    // The set may have gone since its key was resolved.
    if (!info) throw util::HttpError(404, "Settings not found");
    return http::json_response(*info);
}

}  // namespace vexa::api::connection
