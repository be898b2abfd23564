/*
 * Connects to Firebird servers and supplies the catalogue SQL for them. open() builds a login from
 * the engine's credential, host and database and stores the resulting connection in connection_,
 * which close() then works on. The catalogue methods only return query text and touch no
 * connection. Two engine classes are registered on this one implementation.
 */
#include "sqlengines/firebird.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "sql/quoting.hpp"

namespace vexa::sqlengines {

EngineConnectionFirebird::EngineConnectionFirebird(std::shared_ptr<const core::EngineClass> engine,
                                                   core::ConnectionSource params,
                                                   core::AuthItem auth_item)
    : ServerConnection(std::move(engine), std::move(params), std::move(auth_item)) {}

fb::Login EngineConnectionFirebird::login() const {
    BasicLogin credential = basic_login(auth());
    fb::Login login;
    login.dsn = fb::connection_string(host(), database());
    login.user = std::move(credential.user_name);
    login.password = std::move(credential.password);
    login.connect_timeout = k_firebird_connect_timeout;
    return login;
}

void EngineConnectionFirebird::open() { connection_ = fb::connect(login()); }

// The cast gives null when connection_ is empty, so closing before open() does nothing. The closed
// object stays in connection_ until the next open() replaces it.
void EngineConnectionFirebird::close() {
    if (auto* session = dynamic_cast<fb::FirebirdConnection*>(connection_.get())) session->close();
}

std::string EngineConnectionFirebird::check_query() const { return "SELECT * FROM RDB$DATABASE"; }

// System flag 0 keeps user-defined relations; type 0 is an ordinary table and type 1, used by
// views_query, a view.
std::string EngineConnectionFirebird::tables_query(bool) const {
    return "SELECT RDB$RELATION_NAME \n"
           "FROM RDB$RELATIONS \n"
           "WHERE RDB$SYSTEM_FLAG=0 AND RDB$RELATION_TYPE = 0";
}

std::string EngineConnectionFirebird::views_query(bool) const {
    return "SELECT RDB$RELATION_NAME \n"
           "FROM RDB$RELATIONS \n"
           "WHERE RDB$SYSTEM_FLAG=0 AND RDB$RELATION_TYPE = 1";
}

std::string EngineConnectionFirebird::fields_query(bool, std::string_view table_name,
                                                   std::string_view) const {
    // A column's type is stored with its domain, which RDB$FIELD_SOURCE names, hence the join.
    // Rows come in name order, not in the table's column order.
    return "SELECT rf.RDB$FIELD_NAME, f.RDB$FIELD_TYPE\n"
           "FROM RDB$RELATION_FIELDS rf\n"
           "LEFT JOIN RDB$FIELDS f ON rf.RDB$FIELD_SOURCE = f.RDB$FIELD_NAME\n"
           "WHERE rf.RDB$RELATION_NAME = " +
           sql::sql_escape(table_name) +
           "\n"
           "ORDER BY rf.RDB$FIELD_NAME";
}

std::vector<models::UserOption> firebird_options() {
    return {models::host_option(), models::database_option()};
}

core::EngineClass firebird_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionFirebird";
    engine.name = "firebird";
    engine.display_name = "Firebird";
    engine.icon_file = "firebird.svg";
    engine.dialect = "firebird";
    // login() needs a user name and password, so basic is the one kind offered.
    engine.valid_auth = {"basic"};
    engine.options = firebird_options;
    engine.factory = core::engine_factory<EngineConnectionFirebird>();
    return engine;
}

core::EngineClass red_db_engine_class() {
    core::EngineClass engine = firebird_engine_class().derive("EngineConnectionRedDB");
    engine.name = "red_db";
    engine.display_name = "Red Database";
    return engine;
}

void register_firebird() {
    core::engine_registry().register_engine(firebird_engine_class());
    core::engine_registry().register_engine(red_db_engine_class());
}

}  // namespace vexa::sqlengines
