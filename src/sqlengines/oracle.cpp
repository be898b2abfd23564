/*
 * Turns the options and credential of an Oracle source into a session and supplies its catalogue
 * SQL. The constructor reads the engine's own options, open() passes them with the credential
 * through connect_login() to connect_oracle(), and close() ends the resulting session. The query
 * methods only build text and need no session.
 */
#include "sqlengines/oracle.hpp"

#include <utility>

#include "core/engine_registry.hpp"
#include "sql/quoting.hpp"

namespace vexa::sqlengines {

namespace {

// The engine's own record, made once and shared by every form.
const models::UserOption& login_timeout_option() {
    // Initialised on the first call, which C++ makes thread-safe; oracle_options() copies it into
    // its list, so changing a form leaves the record as it was.
    static const models::UserOption record = [] {
        models::UserOption option;
        option.name = "login_timeout";
        option.display_name = "timeout for connection and login in seconds";
        option.value_type = models::OptionValueType::int_;
        option.default_value = std::int64_t{20};
        return option;
    }();
    return record;
}

}  // namespace

// Both members are read from the base once it is built, as params has already been moved from.
EngineConnectionOracle::EngineConnectionOracle(std::shared_ptr<const core::EngineClass> engine,
                                               core::ConnectionSource params,
                                               core::AuthItem auth_item)
    : ServerConnection(std::move(engine), std::move(params), std::move(auth_item)),
      db_schema_(option_text("db_schema")),
      login_timeout_(option_int(custom_options(), "login_timeout")) {}

OracleLogin EngineConnectionOracle::connect_login(const BasicLogin& credential) const {
    OracleLogin login;
    login.host = host().value_or("");
    login.port = port().value_or(1521);
    login.sid = database().value_or("");
    login.user = credential.user_name;
    login.password = credential.password;
    // The 20 repeats the form's default. call_timeout_ms and fetch_rows are not set here, so they
    // keep 600,000 ms and 1,000 rows.
    login.tcp_connect_timeout = login_timeout_.value_or(20);
    return login;
}

void EngineConnectionOracle::open() {
    const BasicLogin credential = basic_login(auth());
    const OracleLogin login = connect_login(credential);
    // Assigned only after connect_oracle() returns, so a failed login leaves an earlier connection
    // in place.
    connection_ = connect_oracle(find_oci_library(), login);
}

void EngineConnectionOracle::close() {
    // The cast gives null when nothing was opened. The closed object stays in connection_, where
    // asking it for a cursor throws until the next open().
    if (auto* session = dynamic_cast<OracleConnection*>(connection_.get())) session->close();
}

std::string EngineConnectionOracle::check_query() const {
    return "SELECT 'Connection verified successfully!' FROM DUAL";
}

std::string EngineConnectionOracle::tables_query(bool) const {
    return "SELECT DISTINCT table_name FROM user_tables ORDER BY 1";
}

std::string EngineConnectionOracle::views_query(bool) const {
    return "SELECT DISTINCT view_name FROM user_views ORDER BY 1";
}

std::string EngineConnectionOracle::fields_query(bool, std::string_view table_name,
                                                 std::string_view) const {
    // Oracle stores unquoted names in upper case and compares text by case, so a table created as
    // orders is found by 'ORDERS', not 'orders'.
    return "SELECT column_name, data_type FROM USER_TAB_COLUMNS WHERE table_name = " +
           sql::string_literal(sql::Dialect::oracle, table_name);
}

std::optional<models::UserOptionUpdate> EngineConnectionOracle::update_custom_option(
    std::string_view name) {
    return fill_pick_list(*this, name,
                          {{"db_schema", "SELECT username FROM all_users ORDER BY username"}});
}

std::vector<models::UserOption> oracle_options() {
    std::vector<models::UserOption> options = models::net_options();
    options.push_back(models::database_option());
    add_schema_option(options);
    options.push_back(login_timeout_option());
    models::change_option(options, "port", &models::UserOption::default_value,
                          models::OptionDefault(std::int64_t{1521}));
    return options;
}

core::EngineClass oracle_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionOracle";
    engine.name = "oracle";
    engine.display_name = "Oracle Database";
    engine.icon_file = "oracle.svg";
    engine.dialect = "oracle";
    engine.valid_auth = {"basic"};
    engine.options = oracle_options;
    engine.factory = core::engine_factory<EngineConnectionOracle>();
    return engine;
}

void register_oracle() { core::engine_registry().register_engine(oracle_engine_class()); }

}  // namespace vexa::sqlengines
