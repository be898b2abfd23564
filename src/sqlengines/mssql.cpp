/*
 * Turns the options and the basic credential of a SQL Server connection into a login, and builds
 * the T-SQL that lists tables, views and columns. open() passes the credential through
 * connect_login, which bounds the time-outs and checks the debug flags, then hands the login to
 * connect_mssql and keeps the session in connection_. The catalogue methods only build text;
 * database_sql and schema_sql give them either a quoted name or a server function.
 * mssql_engine_class ties form, factory and dialect together for the registry.
 */
#include "sqlengines/mssql.hpp"

#include <algorithm>
#include <utility>

#include "compat.hpp"
#include "core/engine_registry.hpp"
#include "sql/quoting.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {

namespace {

// Database, schema and table names are compared as values in the catalogue queries, so they are
// quoted as T-SQL strings and not as identifiers.
std::string literal(std::string_view text) { return sql::string_literal(sql::Dialect::tsql, text); }

models::UserOption own_option(std::string name, std::string display_name,
                              models::OptionValueType type, models::OptionDefault value) {
    models::UserOption option;
    option.name = std::move(name);
    option.display_name = std::move(display_name);
    option.value_type = type;
    option.default_value = std::move(value);
    return option;
}

// The engine's own four records, made once and shared by every form.
const std::vector<models::UserOption>& own_options() {
    using T = models::OptionValueType;
    static const std::vector<models::UserOption> records = {
        own_option("timeout", "query timeout in seconds, default 0 (no timeout)", T::int_,
                   std::int64_t{0}),
        own_option("login_timeout", "timeout for connection and login in seconds", T::int_,
                   std::int64_t{10}),
        own_option("debug_mode", "Режим отладки", T::bool_, false),
        own_option("debug_flags", "Флаги отладки", T::str_, std::string(k_default_debug_flags)),
    };
    return records;
}

}  // namespace

// The base has to be constructed first, because option_text reads the options it has taken over.
EngineConnectionMsSql::EngineConnectionMsSql(std::shared_ptr<const core::EngineClass> engine,
                                             core::ConnectionSource params,
                                             core::AuthItem auth_item)
    : ServerConnection(std::move(engine), std::move(params), std::move(auth_item)),
      db_schema_(option_text("db_schema")) {}

MsSqlLogin EngineConnectionMsSql::connect_login(const BasicLogin& credential,
                                                const std::filesystem::path& debug_folder) const {
    const util::JsonObject& options = custom_options();
    MsSqlLogin login;
    login.host = host().value_or("");
    login.port = port();
    login.user = credential.user_name;
    login.password = credential.password;
    login.database = database();
    // Clamped while still 64 bits wide, so the cast to int cannot overflow: a missing value gives
    // 0, -5 gives 0, and 100000 gives 86400, which is one day.
    login.timeout = static_cast<int>(
        std::clamp<std::int64_t>(option_int(options, "timeout").value_or(0), 0, 86'400));
    login.login_timeout = static_cast<int>(
        std::clamp<std::int64_t>(option_int(options, "login_timeout").value_or(10), 0, 86'400));
    const auto debug = options.find("debug_mode");
    // Only a JSON boolean true turns debug mode on; the text "true" does not. With it off,
    // debug_flags is not looked at, so a bad value there does not stop a login.
    if (debug != options.end() && debug->second.is_boolean() && debug->second.get<bool>()) {
        // The flags go into freetds.conf as they stand: anything but a number would add
        // directives of its own.
        const std::string flags =
            option_text("debug_flags").value_or(std::string(k_default_debug_flags));
        if (!valid_debug_flags(flags))
            throw util::KnownError(
                "debug_flags must be an integer, in decimal or in hexadecimal after 0x");
        login.debug = MsSqlDebug{debug_folder, flags};
    }
    return login;
}

void EngineConnectionMsSql::open() {
    const BasicLogin credential = basic_login(auth());
    connection_ = connect_mssql(connect_login(credential, get_user_dir()));
}

void EngineConnectionMsSql::close() {
    // The cast gives null for an empty connection_, so closing before opening does nothing. The
    // object stays in connection_ without its session, and a second close() changes nothing more.
    if (auto* session = dynamic_cast<MsSqlConnection*>(connection_.get())) session->close();
}

std::string EngineConnectionMsSql::database_sql() const {
    // DB_NAME() must stay outside quotes: the server evaluates it, while a quoted form would be
    // compared as plain text.
    return database() ? literal(*database()) : "DB_NAME()";
}

std::string EngineConnectionMsSql::schema_sql() const {
    return db_schema_ ? literal(*db_schema_) : "SCHEMA_NAME()";
}

std::string EngineConnectionMsSql::admin_level_query() const {
    // There is no filter on the table type, so views are listed beside tables.
    return "SELECT DISTINCT table_name FROM information_schema.tables WHERE table_schema =" +
           schema_sql() + " ORDER BY 1";
}

std::string EngineConnectionMsSql::tables_query(bool) const {
    return "SELECT DISTINCT table_name FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_CATALOG=" +
           database_sql() + " AND TABLE_SCHEMA=" + schema_sql() +
           " AND TABLE_TYPE='BASE TABLE' ORDER BY 1";
}

std::string EngineConnectionMsSql::views_query(bool) const {
    return "SELECT DISTINCT table_name as view_name FROM INFORMATION_SCHEMA.TABLES WHERE "
           "TABLE_CATALOG=" +
           database_sql() + " AND TABLE_SCHEMA=" + schema_sql() +
           " AND TABLE_TYPE='VIEW' ORDER BY 1";
}

std::string EngineConnectionMsSql::fields_query(bool, std::string_view table_name,
                                                std::string_view table_type) const {
    if (table_type == "view") {
        return "SELECT column_name, data_type FROM INFORMATION_SCHEMA.COLUMNS WHERE table_schema "
               "=" +
               schema_sql() + " AND table_name =" + literal(table_name) +
               " ORDER BY ordinal_position ASC";
    }
    // The LEFT JOIN keeps the columns outside the primary key; for them rk.column_name is NULL,
    // the comparison is not true and CASE gives 0. In a table with the key id and a column note,
    // id gets 1 and note gets 0.
    return "WITH column_usage_v AS ( SELECT C.column_name ,C.TABLE_NAME FROM "
           "INFORMATION_SCHEMA.KEY_COLUMN_USAGE AS C INNER JOIN "
           "INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS pk ON C.TABLE_NAME = pk.TABLE_NAME AND "
           "C.CONSTRAINT_NAME = pk.CONSTRAINT_NAME AND C.TABLE_SCHEMA = pk.TABLE_SCHEMA WHERE 1=1 "
           "AND pk.CONSTRAINT_TYPE = 'PRIMARY KEY' ) SELECT cn.column_name AS column_name, "
           "cn.data_type AS data_type, CASE WHEN cn.column_name=rk.column_name THEN 1 ELSE 0 END "
           "AS is_primarykey FROM INFORMATION_SCHEMA.COLUMNS AS cn LEFT JOIN column_usage_v rk ON "
           "cn.column_name = rk.column_name AND cn.TABLE_NAME = rk.TABLE_NAME WHERE "
           "cn.TABLE_SCHEMA =" +
           schema_sql() + " AND cn.table_name =" + literal(table_name);
}

std::optional<models::UserOptionUpdate> EngineConnectionMsSql::update_custom_option(
    std::string_view name) {
    // Each pair ties an option name to a one-column query. sys.schemas belongs to the database the
    // session is in, while sys.databases covers the server.
    return fill_pick_list(*this, name,
                          {{"db_schema", "SELECT name FROM sys.schemas"},
                           {"database", "SELECT name FROM sys.databases"}});
}

std::vector<models::UserOption> mssql_options() {
    std::vector<models::UserOption> options = server_options(1433);
    add_schema_option(options);
    // Each shared record is copied into the list, so changing this form leaves the static ones as
    // they are.
    for (const models::UserOption& record : own_options()) options.push_back(record);
    using models::UserOption;
    // Must come after add_schema_option, which puts the db_schema record into the list.
    models::change_option(options, "db_schema", &UserOption::default_value,
                          models::OptionDefault(std::string("dbo")));
    return options;
}

core::EngineClass mssql_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionMsSql";
    engine.name = "mssql";
    engine.display_name = "Microsoft SQL Server";
    engine.icon_file = "mssql.svg";
    engine.dialect = "tsql";
    engine.valid_auth = {"basic"};
    engine.options = mssql_options;
    engine.factory = core::engine_factory<EngineConnectionMsSql>();
    return engine;
}

void register_mssql() { core::engine_registry().register_engine(mssql_engine_class()); }

}  // namespace vexa::sqlengines
