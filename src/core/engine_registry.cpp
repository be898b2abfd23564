/*
 * Keeps the table of engine classes and builds connection objects from them. register_engine turns
 * a class into one shared, constant entry, reachable by name and by file extension, with its kind
 * held in a separate map. make_engine takes such a class and lets its factory, or plain
 * Connection, make the object.
 */
#include "core/engine_registry.hpp"

#include "core/connection.hpp"
#include "core/file_set.hpp"
#include "logger_conf.hpp"

namespace vexa::core {

const std::vector<std::string>& base_key_options() {
    // Built on first use, so the default of EngineClass::key_options can call this at any time,
    // even during static initialisation.
    static const std::vector<std::string> names = {"host",
                                                   "port",
                                                   "database",
                                                   "db_schema",
                                                   std::string(FilesOptions::k_root_path),
                                                   std::string(FilesOptions::k_path_pattern)};
    return names;
}

std::vector<models::UserOption> EngineClass::custom_option_description() const {
    // Calling an empty std::function would throw std::bad_function_call, hence the test.
    return options ? options() : std::vector<models::UserOption>{};
}

EngineClass EngineClass::derive(std::string derived_class_name) const {
    // The registry name is copied too: registering the result without changing `name` replaces the
    // parent's entry.
    EngineClass derived = *this;
    derived.class_name = std::move(derived_class_name);
    return derived;
}

std::shared_ptr<Connection> make_engine(const std::shared_ptr<const EngineClass>& engine,
                                        ConnectionSource params, AuthItem auth_item) {
    if (engine->factory) return engine->factory(engine, std::move(params), std::move(auth_item));
    return std::make_shared<Connection>(engine, std::move(params), std::move(auth_item));
}

void EngineRegistry::register_engine(EngineClass engine) {
    debug_log("Registering " + engine.class_name);
    if (engine.name.empty()) return;
    debug_log("  " + engine.name);
    // `engine` is moved from here, so everything below reads `entry`.
    auto entry = std::make_shared<const EngineClass>(std::move(engine));
    engines_.insert_or_assign(entry->name, entry);
    engine_kind_.insert_or_assign(entry->name, entry->kind);
    // Extensions are added or taken over, not removed: if a replaced class listed "csv" and its
    // successor does not, "csv" still leads to the old class.
    for (const std::string& extension : entry->extensions) {
        engine_extensions_.insert_or_assign(extension, entry);
    }
}

EngineRegistry& engine_registry() {
    static EngineRegistry registry;
    return registry;
}

std::optional<models::ConnectionKind> registered_engine_kind(std::string_view engine) {
    const auto& kinds = engine_registry().engine_kind();
    const auto found = kinds.find(engine);
    if (found == kinds.end()) return std::nullopt;
    return found->second;
}

}  // namespace vexa::core
