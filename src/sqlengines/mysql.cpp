/*
 * Turns a form's options and a basic credential into a MySqlLogin, and supplies the SQL that lists
 * a database's tables, views and columns. The base class keeps host, port and database; open()
 * reads them through its accessors and stores the session in connection_, which close() later
 * ends. The listing methods only build text, passing names through literal(), so they need no open
 * session.
 */
#include "sqlengines/mysql.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "sql/quoting.hpp"

namespace vexa::sqlengines {

namespace {

std::string literal(std::string_view text) {
    return sql::string_literal(sql::Dialect::mysql, text);
}

}  // namespace

EngineConnectionMySql::EngineConnectionMySql(std::shared_ptr<const core::EngineClass> engine,
                                             core::ConnectionSource params,
                                             core::AuthItem auth_item)
    : ServerConnection(std::move(engine), std::move(params), std::move(auth_item)) {}

void EngineConnectionMySql::open() {
    BasicLogin credential = basic_login(auth());
    MySqlLogin login;
    login.host = host().value_or("");
    if (const auto number = port()) {
        // Checked before the cast: as an unsigned, -1 would turn into 4294967295.
        if (*number < 0 || *number > 65535) {
            throw util::ValueError("port must be in 0..65535, not " + std::to_string(*number));
        }
        login.port = static_cast<unsigned>(*number);
    }
    login.user = std::move(credential.user_name);
    login.password = std::move(credential.password);
    login.database = database();
    connection_ = connect_mysql(login);
}

void EngineConnectionMySql::close() {
    // The cast gives null both when nothing was opened and when connection_ holds another driver's
    // type; either way nothing happens.
    if (auto* session = dynamic_cast<MySqlConnection*>(connection_.get())) session->close();
}

std::string EngineConnectionMySql::database_sql() const {
    // DATABASE() stays unquoted because the server has to evaluate it; as a literal it would be
    // compared as a plain name.
    return database() ? literal(*database()) : "DATABASE()";
}

std::string EngineConnectionMySql::tables_query(bool) const {
    return information_schema_tables(database_sql());
}

std::string EngineConnectionMySql::views_query(bool) const {
    return information_schema_views(database_sql());
}

std::string EngineConnectionMySql::fields_query(bool, std::string_view table_name,
                                                std::string_view table_type) const {
    return information_schema_fields(database_sql(), literal(table_name), table_type);
}

std::optional<models::UserOptionUpdate> EngineConnectionMySql::update_custom_option(
    std::string_view name) {
    // Each pair names an option and the query that fills it; a further pick-list would be one more
    // pair.
    return fill_pick_list(*this, name, {{"database", "SHOW DATABASES"}});
}

std::vector<models::UserOption> mysql_options() { return server_options(3306); }

core::EngineClass mysql_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionMySql";
    engine.name = "mysql";
    engine.display_name = "MySQL";
    engine.icon_file = "mysql.svg";
    engine.dialect = "mysql";
    engine.valid_auth = {"basic"};
    engine.options = mysql_options;
    engine.factory = core::engine_factory<EngineConnectionMySql>();
    return engine;
}

void register_mysql() { core::engine_registry().register_engine(mysql_engine_class()); }

}  // namespace vexa::sqlengines
