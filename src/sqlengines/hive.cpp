/*
 * Turns the stored options and a basic credential into a HiveLogin and writes the catalogue
 * statements for Hive. open() puts the driver's session in connection_ and close() ends it there,
 * while the statement builders read only the options and work without a session. Names pass
 * through identifier(), so they are quoted before they join a statement.
 */
#include "sqlengines/hive.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "sql/quoting.hpp"

namespace vexa::sqlengines {

namespace {

std::string identifier(std::string_view name) {
    return sql::quote_identifier(sql::Dialect::hive, name);
}

}  // namespace

EngineConnectionHive::EngineConnectionHive(std::shared_ptr<const core::EngineClass> engine,
                                           core::ConnectionSource params, core::AuthItem auth_item)
    : ServerConnection(std::move(engine), std::move(params), std::move(auth_item)) {}

void EngineConnectionHive::open() {
    BasicLogin credential = basic_login(auth());
    HiveLogin login;
    login.host = host().value_or("");
    login.port = port().value_or(10000);
    login.user = std::move(credential.user_name);
    login.password = std::move(credential.password);
    login.database = database();
    // The assignment happens only after connect_hive() returns, so a failed login leaves an
    // earlier connection_ in place.
    connection_ = connect_hive(login);
}

void EngineConnectionHive::close() {
    // The cast of an empty connection_ gives null, so nothing happens without an earlier open().
    // The pointer itself stays set afterwards, and asking that closed connection for a cursor
    // throws.
    if (auto* session = dynamic_cast<HiveConnection*>(connection_.get())) session->close();
}

std::string EngineConnectionHive::quoted_database() const {
    return identifier(database().value_or("default"));
}

std::string EngineConnectionHive::tables_query(bool) const {
    return "SHOW TABLES IN " + quoted_database();
}

std::string EngineConnectionHive::views_query(bool) const {
    return "SHOW VIEWS IN " + quoted_database();
}

std::string EngineConnectionHive::fields_query(bool, std::string_view table_name,
                                               std::string_view) const {
    return "DESCRIBE " + quoted_database() + "." + identifier(table_name);
}

std::vector<models::UserOption> hive_options() {
    std::vector<models::UserOption> options = server_options(10000);
    // Only this copy of the list changes; quoted_database() falls back to the same name when the
    // option is missing.
    models::change_option(options, "database", &models::UserOption::default_value,
                          models::OptionDefault(std::string("default")));
    return options;
}

core::EngineClass hive_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionHive";
    engine.name = "hive";
    engine.display_name = "Hive";
    engine.icon_file = "hive.svg";
    engine.dialect = "hive";
    engine.valid_auth = {"basic"};
    engine.options = hive_options;
    engine.factory = core::engine_factory<EngineConnectionHive>();
    return engine;
}

void register_hive() { core::engine_registry().register_engine(hive_engine_class()); }

}  // namespace vexa::sqlengines
