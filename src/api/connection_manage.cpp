// Stored connections (add, delete, edit, list, describe, refresh) and the registered engines
// (names, descriptions, option forms, the pick-lists of an unsaved connection form).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/connection_handlers.hpp"
#include "core/connection.hpp"
#include "core/connection_store.hpp"
#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "models/auth.hpp"
#include "models/common.hpp"
#include "models/connection.hpp"
#include "state_database.hpp"
#include "util/record.hpp"

namespace vexa::api::connection {

namespace {

namespace store = core::connection_store;
using Json = nlohmann::ordered_json;

Json status_ok() { return {{"status", "ok"}}; }

core::Connection& engine_of(http::Args& args) {
    return *args.get<std::shared_ptr<core::Connection>>("conn");
}

}  // namespace

http::Response connection_new(http::Args& args) {
    debug_log("New connection");
    const std::string key =
        store::store_new(args.get<models::NewConnectionParams>("conn").to_params());
    return http::json_response({{"status", "ok"}, {"connection_key", key}});
}

http::Response connection_delete(http::Args& args) {
    store::delete_(args.get<std::int64_t>("connection_id"));
    return http::json_response(status_ok());
}

http::Response connection_edit(http::Args& args) {
    debug_log("Edit connection");
    (void)store::store_edit(args.get<models::ConnectionParams>("conn"),
                            {.item_id = args.get<std::int64_t>("connection_id")});
    return http::json_response(status_ok());
}

http::Response connection_list(http::Args&) {
    Json answer = Json::array();
    for (const Json& row : state_db()->execute("SELECT connection_id FROM connections")) {
        std::shared_ptr<core::Connection> obj;
        try {
            obj = store::load_instance({.item_id = row["connection_id"].get<std::int64_t>()});
        } catch (const models::NoEngineError& error) {
            debug_log(error.message());
            continue;
        }
        // Deleted in the meantime, or stored without an engine name.
        if (obj) answer.push_back(store::get_connection_info(*obj));
    }
    return http::json_response(answer);
}

http::Response connection_info(http::Args& args) {
    return http::json_response(store::get_connection_info(engine_of(args)));
}

http::Response connection_refresh(http::Args& args) {
    engine_of(args).refresh();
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

http::Response connection_get_custom_options(http::Args& args) {
    // Looked up as sent: the registry's names are lower case, and so must be the caller's.
    const std::string& engine = args.get<std::string>("engine");
    const auto& engines = core::engine_registry().engines();
    if (const auto found = engines.find(engine); found != engines.end()) {
        return http::json_response(util::to_json(found->second->custom_option_description()));
    }
    throw models::KnownError("Engine '" + engine + "' not found.", nullptr, 404);
}

http::Response update_custom_option(http::Args& args) {
    const std::string& name = args.get<std::string>("name");
    const auto& params = args.get<models::ConnectionParams>("params");
    const auto& auth_params = args.get<std::optional<models::AuthDataParams>>("auth_params");
    // The log hides the credential content of both records (their secrets come in the clear).
    const Json answer = log_params(
        "update_custom_option",
        [&]() -> Json {
            core::AuthItem item;
            if (auth_params) item = models::AuthDataItem::from_params(*auth_params);
            debug_log(item);
            const std::shared_ptr<core::Connection> obj = store::create_instance(params, item);
            if (!obj) throw models::NoEngineError("No such engine: ");
            const auto update = obj->update_custom_option(name);
            return update ? util::to_json(*update) : Json(nullptr);
        },
        log_kw("name", name), log_kw("params", params), log_kw("auth_params", auth_params));
    return http::json_response(answer);
}

}  // namespace vexa::api::connection
