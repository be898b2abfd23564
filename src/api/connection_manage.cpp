// Stored connections (add, delete, edit, list, describe, refresh) and the registered engines
// (names, descriptions, option forms, the pick-lists of an unsaved connection form).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/connection_handlers.hpp"
#include "catalogue/connection_store.hpp"
#include "catalogue/md_query.hpp"
#include "core/connection.hpp"
#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "models/auth.hpp"
#include "models/connection.hpp"
#include "util/known_error.hpp"
#include "util/record.hpp"
#include "xmla/endpoint.hpp"

namespace vexa::api::connection {

namespace {

namespace store = catalogue::connection_store;
using Json = nlohmann::ordered_json;

Json status_ok() { return {{"status", "ok"}}; }

}  // namespace

http::Response connection_new(const models::NewConnectionParams& conn) {
    debug_log("New connection");
    const std::string key = store::store_new(conn.to_params());
    return http::json_response({{"status", "ok"}, {"connection_key", key}});
}

http::Response connection_delete(std::int64_t connection_id) {
    const std::optional<std::string> key = store::get_key(connection_id);
    store::delete_(connection_id);
    // The cube served for it goes with it: a connection stored later under the key is its own.
    if (key) xmla::invalidate_cache(*key, xmla::XMLARouteType::connection);
    // Its id is handed out again: the MDX queries run through it must not move to the next
    // connection stored.
    catalogue::md_query::detach_source(models::MDSourceType::xmla_proxy, connection_id);
    return http::json_response(status_ok());
}

http::Response connection_edit(std::int64_t connection_id, const models::ConnectionParams& conn) {
    debug_log("Edit connection");
    const std::optional<std::string> old_key = store::get_key(connection_id);
    const std::string key = store::store_edit(conn, {.item_id = connection_id});
    // The cube served for the connection holds the engine object of its old options and
    // credential item: the next XMLA request builds it anew, under the old key or the new.
    if (old_key) xmla::invalidate_cache(*old_key, xmla::XMLARouteType::connection);
    xmla::invalidate_cache(key, xmla::XMLARouteType::connection);
    return http::json_response(status_ok());
}

http::Response connection_list(http::Args&) { return http::Response::json(*store::listing_text()); }

http::Response connection_info(core::Connection& conn) {
    return http::json_response(store::get_connection_info(conn));
}

http::Response connection_refresh(core::Connection& conn) {
    conn.refresh();
    return http::json_response(status_ok());
}

http::Response connection_get_engines(http::Args&) {
    Json names = Json::array();
    for (const auto& [name, engine] : core::engine_registry().engines()) names.push_back(name);
    return http::json_response(names);
}

http::Response connection_get_engines_info(http::Args&) {
    Json engines = Json::array();
    for (const auto& [name, engine] : core::engine_registry().engines()) {
        engines.push_back({{"name", name},
                           {"kind", util::to_json(engine->kind)},
                           {"display_name", engine->display_name},
                           {"icon_file", engine->icon_file},
                           {"valid_auth", engine->valid_auth},
                           {"options", util::to_json(engine->custom_option_description())}});
    }
    return http::json_response(engines);
}

http::Response connection_get_types(http::Args&) {
    Json types = Json::array();
    for (std::string_view type : models::dtypes_supported) types.push_back(type);
    return http::json_response(types);
}

http::Response connection_get_custom_options(const std::string& engine) {
    // Looked up as sent: the registry's names are lower case, and so must be the caller's.
    const auto& engines = core::engine_registry().engines();
    if (const auto found = engines.find(engine); found != engines.end()) {
        return http::json_response(util::to_json(found->second->custom_option_description()));
    }
    throw util::KnownError("Engine '" + engine + "' not found.", nullptr, 404);
}

http::Response update_custom_option(const std::string& name, const models::ConnectionParams& params,
                                    const std::optional<models::AuthDataParams>& auth_params) {
    // The log hides the credential content of both records (their secrets come in the clear).
    const Json answer = log_params(
        "update_custom_option",
        [&]() -> Json {
            core::AuthItem item;
            if (auth_params) item = models::AuthDataItem::from_params(*auth_params);
            debug_log(item);
            const std::shared_ptr<core::Connection> obj = store::create_instance(params, item);
            if (!obj) throw util::NoEngineError("No such engine: ");
            const auto update = obj->update_custom_option(name);
            return update ? util::to_json(*update) : Json(nullptr);
        },
        log_kw("name", name), log_kw("params", params), log_kw("auth_params", auth_params));
    return http::json_response(answer);
}

}  // namespace vexa::api::connection
