/*
 * Registers an engine that can be configured like the others but never talks to a server. The
 * constructor copies three options out of the stored connection; api_call() goes through init() to
 * init_authentication(), which throws before a request is built. The remaining overrides return
 * fixed or empty answers without calling init(), so they need neither a sign-in nor an open()
 * first. At start-up register_foresight() hands the registry the form, the factory and the OLAP
 * backend name together.
 */
#include "sqlengines/foresight.hpp"

#include <algorithm>
#include <utility>

#include "auth_engines/basic.hpp"
#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "sqlengines/visiology.hpp"
#include "sqlengines/xmla_proxy.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

// The base must be constructed first, because option_text() and custom_options() read what it took
// from params. access_token_ is left empty here and no method sets it.
EngineConnectionForesight::EngineConnectionForesight(
    std::shared_ptr<const core::EngineClass> engine, core::ConnectionSource params,
    core::AuthItem auth_item)
    : Connection(std::move(engine), std::move(params), std::move(auth_item)),
      url_(option_text("url")),
      debug_content_(option_flag(custom_options(), "debug_content")),
      debug_api_(option_flag(custom_options(), "debug_api")) {}

void EngineConnectionForesight::init_authentication() {
    throw util::KnownError("Authentication type not supported");
}

void EngineConnectionForesight::init() { init_authentication(); }

nlohmann::ordered_json EngineConnectionForesight::api_call(std::string_view api_uri,
                                                           std::string_view method,
                                                           const nlohmann::ordered_json& data) {
    init();
    // Not reached: the routine is the Visiology engine's, for the day the engine signs in.
    return send_api_call({.url = url_.value_or(""),
                          .access_token = access_token_.value_or(""),
                          .debug_api = debug_api_},
                         api_uri, method, data);
}

nlohmann::ordered_json EngineConnectionForesight::check() { return {{"status", "error"}}; }

std::optional<models::UserOptionUpdate> EngineConnectionForesight::update_custom_option(
    std::string_view) {
    return std::nullopt;
}

std::optional<std::string> EngineConnectionForesight::request(const std::optional<std::string>&,
                                                              const std::string&) {
    return std::nullopt;
}

std::unique_ptr<data::BatchStream> EngineConnectionForesight::exec(
    std::string_view query, std::optional<std::int64_t> limit) {
    // The callback gives a null pointer, so a caller has to test the stream before reading from
    // it.
    return log_params(
        "EngineConnectionForesight.exec",
        []() -> std::unique_ptr<data::BatchStream> { return nullptr; }, *this, query, limit);
}

core::Reporter EngineConnectionForesight::execute_query(std::string_view,
                                                        std::optional<std::int64_t>,
                                                        std::optional<std::int64_t> query_id) {
    // shared_from_this() needs the engine to be owned by a shared_ptr already; on an object made
    // on the stack it throws std::bad_weak_ptr.
    return core::Reporter(shared_from_this(), query_id);
}

std::vector<models::UserOption> foresight_options() {
    // The Visiology engine's records of these three options.
    std::vector<models::UserOption> options = visiology_options();
    // Filtering by name keeps the order and defaults of the Visiology form. An option renamed
    // there would drop out of this form without an error.
    std::erase_if(options, [](const models::UserOption& option) {
        return option.name != "url" && option.name != "debug_content" && option.name != "debug_api";
    });
    return options;
}

void register_foresight() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionForesight";
    engine.name = "foresight";
    engine.display_name = "Foresight";
    engine.icon_file = "olap.svg";
    engine.kind = models::ConnectionKind::xmla;
    engine.olap_backend = "foresight";
    engine.valid_auth = {std::string(auth_engines::BasicAuthType::name)};
    engine.options = foresight_options;
    engine.factory = core::engine_factory<EngineConnectionForesight>();
    core::engine_registry().register_engine(std::move(engine));
}

}  // namespace vexa::sqlengines
