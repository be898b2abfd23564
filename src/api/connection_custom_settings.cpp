// Custom settings sets and their applications to stored connections, over the store of
// core/connection_settings.hpp.

#include <cstdint>
#include <optional>
#include <string>

#include "api/connection_handlers.hpp"
#include "catalogue/connection_settings.hpp"
#include "models/connection.hpp"
#include "util/error.hpp"

namespace vexa::api::connection {

namespace {

namespace store = catalogue::connection_settings;
using Json = nlohmann::ordered_json;

// The body for handlers with nothing to report but success. A failing store call leaves the
// handler as an exception, so this is reached only once the call has returned.
Json status_ok() { return {{"status", "ok"}}; }

}  // namespace

http::Response settings_apply(std::int64_t connection_id, std::int64_t setting_id,
                              const store::Scope& scope) {
    store::settings_apply(connection_id, setting_id, scope);
    return http::json_response(status_ok());
}

http::Response settings_unlink(std::int64_t connection_id, std::int64_t setting_id,
                               const store::Scope& scope) {
    store::settings_unlink(connection_id, setting_id, scope);
    return http::json_response(status_ok());
}

http::Response settings_new(const models::NewConnectionSettings& item) {
    // The key comes from the store, not from the caller, and is answered so that the caller can
    // name the set in later requests.
    const std::string key = store::settings_new(item);
    return http::json_response({{"status", "ok"}, {"setting_key", key}});
}

http::Response settings_edit(std::int64_t setting_id, const models::ConnectionSettings& item) {
    store::settings_edit(setting_id, item);
    return http::json_response(status_ok());
}

http::Response settings_delete(std::int64_t setting_id) {
    store::settings_delete(setting_id);
    return http::json_response(status_ok());
}

http::Response settings_list(const store::ListFilter& filter) {
    // The filter goes to the store as it came: nothing is narrowed or sorted here, so a change to
    // what is listed belongs in the store.
    return http::json_response(Json(store::settings_list(filter)));
}

http::Response settings_info(std::int64_t setting_id) {
    // Empty when no such set is found, so it has to be tested before it is dereferenced for the
    // answer.
    auto info = store::settings_info(setting_id);
    // The set may have gone since its key was resolved.
    if (!info) throw util::HttpError(404, "Settings not found");
    return http::json_response(*info);
}

}  // namespace vexa::api::connection
