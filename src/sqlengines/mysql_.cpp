/*
 * Reads host, port and database from the custom options once, at construction, and uses them in
 * two ways: open() builds a login from them and keeps the resulting session in connection_, and
 * the listing queries put the database into information_schema SQL. Those queries are plain text
 * and need no session. update_custom_option() hands the object itself to a helper together with
 * SHOW DATABASES, and the functions at the end describe the engine and enter it in the registry.
 */
#include "sqlengines/mysql_.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "sql/quoting.hpp"
#include "sqlengines/server_login.hpp"

namespace vexa::sqlengines {

namespace {

std::optional<std::string> text_option(const util::JsonObject& options, std::string_view name) {
    const auto found = options.find(name);
    // A missing key and a value of another type are treated alike: a host given as the number 5
    // gives none, just as an absent host does.
    if (found == options.end() || !found->second.is_string()) return std::nullopt;
    return found->second.get<std::string>();
}

std::string literal(std::string_view text) {
    return sql::string_literal(sql::Dialect::mysql, text);
}

}  // namespace

EngineConnectionMySql::EngineConnectionMySql(std::shared_ptr<const core::EngineClass> engine,
                                             core::ConnectionSource params,
                                             core::AuthItem auth_item)
    : Connection(std::move(engine), std::move(params), std::move(auth_item)) {
    const util::JsonObject& options = custom_options();
    host_ = text_option(options, "host");
    database_ = text_option(options, "database");
    // Only a JSON integer counts: 3307 is kept, while the text "3307" leaves port_ empty, and
    // open() then sets no port in the login.
    if (const auto port = options.find("port");
        port != options.end() && port->second.is_number_integer()) {
        port_ = port->second.get<std::int64_t>();
    }
}

void EngineConnectionMySql::open() {
    BasicLogin credential = basic_login(auth());
    MySqlLogin login;
    login.host = host_.value_or("");
    if (port_) {
        // The range is tested while the number is still signed; after the cast -1 would be
        // 4294967295.
        if (*port_ < 0 || *port_ > 65535) {
            throw util::ValueError("port must be in 0..65535, not " + std::to_string(*port_));
        }
        login.port = static_cast<unsigned>(*port_);
    }
    login.user = std::move(credential.user_name);
    login.password = std::move(credential.password);
    login.database = database_;
    // Assigned only once connect_mysql() has returned: if it throws, connection_ still holds what
    // it held before.
    connection_ = connect_mysql(login);
}

void EngineConnectionMySql::close() {
    if (auto* session = dynamic_cast<MySqlConnection*>(connection_.get())) session->close();
}

std::string EngineConnectionMySql::database_sql() const {
    return database_ ? literal(*database_) : "DATABASE()";
}

std::string EngineConnectionMySql::tables_query(bool) const {
    // Without a database this ends in "WHERE table_schema=DATABASE() ORDER BY 1", where 1 means
    // the first selected column, so the names come back sorted.
    return "SELECT DISTINCT table_name FROM information_schema.tables WHERE table_schema=" +
           database_sql() + " ORDER BY 1";
}

std::string EngineConnectionMySql::views_query(bool) const {
    return "SELECT DISTINCT table_name as view_name FROM information_schema.views WHERE "
           "table_schema=" +
           database_sql() + " ORDER BY 1";
}

std::string EngineConnectionMySql::fields_query(bool, std::string_view table_name,
                                                std::string_view table_type) const {
    // The comparison is exact, so "VIEW" takes the second text. Both texts return the same two
    // columns, in the order the table declares its fields.
    if (table_type == "view") {
        return "SELECT column_name, data_type FROM information_schema.columns WHERE "
               "table_schema =" +
               database_sql() + " AND table_name =" + literal(table_name) +
               " ORDER BY ordinal_position ASC";
    }
    return "SELECT cn.column_name AS column_name, cn.data_type AS data_type FROM "
           "information_schema.columns AS cn WHERE cn.table_schema =" +
           database_sql() + " AND cn.table_name =" + literal(table_name) +
           " ORDER BY ordinal_position ASC";
}

std::optional<models::UserOptionUpdate> EngineConnectionMySql::update_custom_option(
    std::string_view name) {
    if (name != "database") return std::nullopt;
    models::UserOptionUpdate update;
    core::fill_option_from_query(*this, update, "SHOW DATABASES");
    return update;
}

std::vector<models::UserOption> mysql_options() {
    std::vector<models::UserOption> options = models::net_options();
    // Has to be appended before the changes below, which address this option by its name
    // "database".
    options.push_back(models::database_option());
    models::change_option(options, "port", &models::UserOption::default_value,
                          models::OptionDefault{std::int64_t{3306}});
    models::change_option(options, "database", &models::UserOption::call,
                          std::optional<std::string>("/connection/update_custom_option"));
    models::change_option(options, "database", &models::UserOption::call_params,
                          std::optional<std::vector<std::string>>({"host", "port"}));
    return options;
}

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
