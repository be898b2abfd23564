/*
 * Turns a checked option form and a basic credential into a libpq connection, and writes the
 * catalogue SQL that lists tables, views and columns. Opening flows from basic_login through
 * connect_keywords, which joins the address, login and SSL options into one keyword list, to
 * pg::connect. The queries are only built as text here; the schema and table names in them pass
 * through literal, and the schema is fixed when the object is constructed. Registration hands the
 * registry a factory and a function that builds the form, so both run later, when an engine is
 * needed.
 */
#include "sqlengines/postgres.hpp"

#include "models/common.hpp"
#include "sql/quoting.hpp"

namespace vexa::sqlengines {

namespace {

models::UserOption option(std::string name, std::string display_name,
                          std::optional<std::string> doc, models::OptionValueType type) {
    models::UserOption result;
    result.name = std::move(name);
    result.display_name = std::move(display_name);
    result.doc = std::move(doc);
    result.value_type = type;
    return result;
}

// The four SSL records, made once and shared by every form.
const models::UserOption& ssl_mode_option() {
    // The record is built on the first call and then shared; postgres_options copies it into each
    // list, so a change made to one form does not reach the next.
    static const models::UserOption record = [] {
        models::UserOption o = option("ssl_mode", "Режим поддержки SSL", std::nullopt,
                                      models::OptionValueType::choice);
        // The choices are an optional map, which must exist before the first insert. Its keys
        // reach libpq unchanged as the value of sslmode, so they have to stay libpq's own
        // spellings; only the labels are free to change.
        o.options.emplace();
        o.options->insert_or_assign("disable", "Отключить");
        o.options->insert_or_assign("allow", "Разрешить SSL");
        o.options->insert_or_assign("prefer", "Предпочитать SSL и проверять через CA при наличии");
        o.options->insert_or_assign("require", "Только SSL и проверять через CA при наличии");
        o.options->insert_or_assign("verify-ca", "Только SSL c обязательной проверкой через CA");
        o.options->insert_or_assign(
            "verify-full", "Только SSL c обязательной проверкой через CA и проверкой имени");
        o.default_value = std::string("disable");
        return o;
    }();
    return record;
}

const models::UserOption& ssl_cert_option() {
    static const models::UserOption record =
        option("ssl_cert", "Файл клиентского сертификата", std::nullopt,
               models::OptionValueType::file_path);
    return record;
}

const models::UserOption& ssl_key_option() {
    static const models::UserOption record =
        option("ssl_key", "Файл приватного ключа для клиентского сертификата",
               "Поддерживаются только незашифрованные файлы", models::OptionValueType::file_path);
    return record;
}

const models::UserOption& ssl_ca_cert_option() {
    static const models::UserOption record =
        option("ssl_ca_cert", "Файл корневого сертификата (CA) сервера", std::nullopt,
               models::OptionValueType::file_path);
    return record;
}

// Names from the form or the caller enter the SQL as text, so they are quoted here by the Postgres
// rules instead of being joined in raw.
std::string literal(std::string_view text) {
    return sql::string_literal(sql::Dialect::postgres, text);
}

}  // namespace

EngineConnectionPostgres::EngineConnectionPostgres(std::shared_ptr<const core::EngineClass> engine,
                                                   core::ConnectionSource params,
                                                   core::AuthItem auth_item)
    : ServerConnection(std::move(engine), std::move(params), std::move(auth_item)),
      db_schema_(option_text("db_schema")) {}

std::vector<std::pair<std::string, std::optional<std::string>>>
EngineConnectionPostgres::get_ssl_params() const {
    const util::JsonObject& options = custom_options();
    auto mode = core::option_text(options, "ssl_mode");
    // A null ssl_mode drops the certificate options too, even when they are filled in, and libpq
    // then follows its own defaults for all four.
    if (!mode) return {};
    return {{"sslmode", std::move(mode)},
            {"sslcert", core::option_text(options, "ssl_cert")},
            {"sslkey", core::option_text(options, "ssl_key")},
            {"sslrootcert", core::option_text(options, "ssl_ca_cert")}};
}

pg::Keywords EngineConnectionPostgres::connect_keywords(const BasicLogin& login) const {
    pg::Keywords keywords;
    // Skips a missing value altogether. With ssl_mode "disable" and no files chosen, only
    // sslmode=disable is added out of the four SSL pairs.
    auto add = [&](std::string name, const std::optional<std::string>& value) {
        if (value) keywords.emplace_back(std::move(name), *value);
    };
    add("host", host());
    add("dbname", database());
    add("user", login.user_name);
    add("password", login.password);
    // libpq takes every keyword as text, so the integer 5432 becomes "5432"; the check comes first
    // because the port may be none.
    if (port()) add("port", std::to_string(*port()));
    for (auto& [name, value] : get_ssl_params()) add(name, value);
    // Without it a server that drops the packets would hold the request for minutes.
    add("connect_timeout", std::to_string(k_postgres_connect_timeout));
    return keywords;
}

void EngineConnectionPostgres::open() {
    check_file_options();  // the certificate and key files libpq reads
    // Throws for a credential of another kind, so it has to come before the connect call. The
    // member is assigned only once pg::connect has returned, which keeps the earlier connection if
    // anything here fails.
    const BasicLogin login = basic_login(auth());
    connection_ = pg::connect(connect_keywords(login));
}

void EngineConnectionPostgres::close() { connection_.reset(); }

std::string EngineConnectionPostgres::schema_literal() const {
    // Only a null option falls back to "public"; an empty text is kept and becomes an empty
    // literal.
    return literal(db_schema_.value_or("public"));
}

// Has no filter on table_type, so the views of the schema are listed along with its tables.
std::string EngineConnectionPostgres::admin_level_query() const {
    return "SELECT DISTINCT table_name FROM information_schema.tables WHERE table_schema =" +
           schema_literal() + " ORDER BY 1";
}

std::string EngineConnectionPostgres::tables_query(bool is_admin) const {
    // The condition starts with a space because it is appended directly after the schema literal.
    // The information_schema views show only what the current role has some right to, while
    // pg_catalog.pg_tables below lists tables regardless of rights.
    if (is_admin)
        return information_schema_tables(schema_literal(), " AND table_type = 'BASE TABLE'");
    return "SELECT DISTINCT tablename as table_name FROM pg_catalog.pg_tables WHERE schemaname =" +
           schema_literal() + " ORDER BY 1";
}

std::string EngineConnectionPostgres::views_query(bool is_admin) const {
    if (is_admin) return information_schema_views(schema_literal());
    // The column is renamed to view_name, the same name the information_schema variant gives, so
    // both branches return the same shape.
    return "SELECT DISTINCT viewname as view_name FROM pg_catalog.pg_views WHERE schemaname =" +
           schema_literal() + " ORDER BY 1";
}

std::string EngineConnectionPostgres::fields_query(bool is_admin, std::string_view table_name,
                                                   std::string_view table_type) const {
    if (is_admin)
        return information_schema_fields(schema_literal(), literal(table_name), table_type);
    // Joins each attribute to its type, its relation and that relation's schema. attnum > 0 leaves
    // out system columns such as ctid, and reltype <> 0 leaves out relations without a row type,
    // such as indexes. Dropped columns vanish in the join, since their atttypid is 0 and matches
    // no type. table_type plays no part here: views and tables are both found in pg_class.
    return "SELECT a.attname AS column_name, pt.typname AS data_type FROM "
           "pg_catalog.pg_attribute AS a JOIN pg_catalog.pg_type pt ON a.atttypid = pt.oid "
           "JOIN pg_catalog.pg_class c ON a.attrelid = c.oid JOIN pg_catalog.pg_namespace n "
           "ON c.relnamespace = n.oid WHERE c.relname=" +
           literal(table_name) + " AND a.attnum > 0 AND n.nspname =" + schema_literal() +
           " AND c.reltype <> 0";
}

std::optional<models::UserOptionUpdate> EngineConnectionPostgres::update_custom_option(
    std::string_view name) {
    // datistemplate = false keeps template0 and template1 out of the database list.
    return fill_pick_list(
        *this, name,
        {{"db_schema", "SELECT schema_name FROM information_schema.schemata"},
         {"database", "SELECT datname FROM pg_database WHERE datistemplate = false"}});
}

std::vector<models::UserOption> postgres_options() {
    std::vector<models::UserOption> options = server_options(5432);
    add_schema_option(options);
    options.push_back(ssl_mode_option());
    options.push_back(ssl_cert_option());
    options.push_back(ssl_key_option());
    options.push_back(ssl_ca_cert_option());
    using models::UserOption;
    // Replaces the default of the shared schema preset, in this list only; the record is looked up
    // by name, so it must have been appended before.
    models::change_option(options, "db_schema", &UserOption::default_value,
                          models::OptionDefault(std::string("public")));
    return options;
}

core::EngineClass postgres_engine_class() {
    core::EngineClass engine;
    engine.class_name = "EngineConnectionPostgres";
    engine.name = "postgres";
    engine.display_name = "PostgreSQL";
    engine.icon_file = "postgresql.svg";
    engine.dialect = "postgres";
    // The same kind that basic_login accepts; the two have to agree, or a credential allowed here
    // would be refused on open.
    engine.valid_auth = {"basic"};
    engine.key_options.push_back("ssl_mode");
    // Stores the function itself, not its result, so each use builds a fresh list.
    engine.options = postgres_options;
    engine.factory = core::engine_factory<EngineConnectionPostgres>();
    return engine;
}

void register_postgres(core::EngineRegistry& registry) {
    registry.register_engine(postgres_engine_class());
}

}  // namespace vexa::sqlengines
