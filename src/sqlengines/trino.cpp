/*
 * Turns the options and the basic credential of one request into a Trino client session and into
 * the SQL of the listings. Opening runs from the credential check through the client settings and
 * a debug log line to a new TrinoConnection, which later statements use. The three listing queries
 * share two helpers that give either a quoted option or the session's current catalog or schema,
 * so a listing and the session look at the same place. The registration at the end hands the
 * registry a description from which it can create engine objects and option forms.
 */
#include "sqlengines/trino.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "sql/quoting.hpp"

namespace vexa::sqlengines {

namespace {

// Names reach the listing SQL only through this quoting, so a quote inside a table, schema or
// catalog name cannot end the literal.
std::string literal(std::string_view text) {
    return sql::string_literal(sql::Dialect::trino, text);
}

}  // namespace

EngineConnectionTrino::EngineConnectionTrino(std::shared_ptr<const core::EngineClass> engine,
                                             core::ConnectionSource params,
                                             core::AuthItem auth_item)
    : ServerConnection(std::move(engine), std::move(params), std::move(auth_item)),
      db_schema_(option_text("db_schema")) {}

TrinoLogin EngineConnectionTrino::connect_login(const BasicLogin& credential) const {
    TrinoLogin login;
    login.host = host().value_or("");
    login.port = port().value_or(8080);
    login.catalog = database();
    login.schema = db_schema_;
    login.user = credential.user_name;
    // An empty password counts as none. Without this, a user with a blank password on port 8080
    // would be refused by the TrinoConnection constructor, which accepts a password only on port
    // 443.
    if (credential.password && !credential.password->empty()) login.password = credential.password;
    return login;
}

nlohmann::ordered_json EngineConnectionTrino::log_form(const TrinoLogin& login) {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    // An option that is not set shows as JSON null rather than being left out, so the log line has
    // the same first five keys for each login.
    nlohmann::ordered_json form = {{"host", login.host},
                                   {"port", login.port},
                                   {"catalog", optional(login.catalog)},
                                   {"schema", optional(login.schema)},
                                   {"user", optional(login.user)}};
    if (login.password) form["auth"] = "BasicAuthentication";
    return form;
}

void EngineConnectionTrino::open() {
    const BasicLogin credential = basic_login(auth());
    TrinoLogin login = connect_login(credential);
    // Logging comes before the move below, which leaves login without its contents.
    debug_log(log_form(login));
    connection_ = std::make_shared<TrinoConnection>(std::move(login));
}

void EngineConnectionTrino::close() { connection_.reset(); }

std::string EngineConnectionTrino::catalog_sql() const {
    // The fallback is a bare SQL expression that the server evaluates, so it must stay unquoted:
    // catalog hive gives 'hive' in quotes, no catalog gives current_catalog without them.
    return database() ? literal(*database()) : "current_catalog";
}

std::string EngineConnectionTrino::schema_sql() const {
    return db_schema_ ? literal(*db_schema_) : "current_schema";
}

std::string EngineConnectionTrino::tables_query(bool) const {
    return information_schema_tables(schema_sql(), " AND table_catalog=" + catalog_sql());
}

std::string EngineConnectionTrino::views_query(bool) const {
    return "SELECT DISTINCT table_name as view_name FROM information_schema.views WHERE "
           "table_schema=" +
           schema_sql() + " AND table_catalog=" + catalog_sql() + " ORDER BY 1";
}

std::string EngineConnectionTrino::fields_query(bool, std::string_view table_name,
                                                std::string_view) const {
    return "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = " +
           schema_sql() + " AND table_catalog=" + catalog_sql() +
           " AND table_name = " + literal(table_name) + " ORDER BY ordinal_position ASC";
}

std::optional<models::UserOptionUpdate> EngineConnectionTrino::update_custom_option(
    std::string_view name) {
    // SHOW SCHEMAS names no catalog, so it lists the schemas of the session's catalog, the one set
    // by the option database.
    return fill_pick_list(*this, name,
                          {{"db_schema", "SHOW SCHEMAS"}, {"database", "SHOW CATALOGS"}});
}

std::vector<models::UserOption> trino_options() {
    std::vector<models::UserOption> options = server_options(8080);
    add_schema_option(options);
    return options;
}

core::EngineClass trino_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionTrino";
    engine.name = "trino";
    engine.display_name = "Trino";
    engine.icon_file = "trino.svg";
    engine.dialect = "trino";
    engine.valid_auth = {"basic"};
    // The function itself is stored, not a list made by it, so a form is built when it is asked
    // for.
    engine.options = trino_options;
    engine.factory = core::engine_factory<EngineConnectionTrino>();
    return engine;
}

void register_trino() { core::engine_registry().register_engine(trino_engine_class()); }

}  // namespace vexa::sqlengines
