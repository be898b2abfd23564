/*
 * Holds the parts that server engines build on: reading a login from a credential, assembling the
 * first form options, answering pick-list requests and writing information_schema queries. A
 * derived engine constructs ServerConnection, which reads host, port and database once from the
 * options the base class has prepared. Missing or wrongly typed values become none instead of
 * errors, and the engine decides what to do without them. The query builders join their arguments
 * in unchanged, so callers must pass finished SQL text.
 */
#include "sqlengines/server_login.hpp"

#include <string_view>
#include <utility>

#include "util/known_error.hpp"

namespace vexa::sqlengines {

namespace {

std::optional<std::string> content_text(const models::AuthDataItem& item, std::string_view name) {
    if (!item.content) return std::nullopt;
    auto it = item.content->find(name);
    // The type is tested before get, which would throw on a value that is no text. A password
    // stored as the number 1234 or as null therefore counts as missing.
    if (it == item.content->end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

}  // namespace

BasicLogin basic_login(const core::AuthItem& auth) {
    // The null test comes first, so that an absent item is refused before its type is read.
    if (!auth || auth->auth_type != "basic")
        throw util::KnownError("Authentication type not supported");
    return {.user_name = content_text(*auth, "user_name"),
            .password = content_text(*auth, "password")};
}

std::vector<models::UserOption> server_options(std::int64_t default_port) {
    std::vector<models::UserOption> options = models::net_options();
    options.push_back(models::database_option());
    using models::UserOption;
    // The changes find their record by name, so database has to be in the list before its call is
    // set.
    models::change_option(options, "port", &UserOption::default_value,
                          models::OptionDefault(default_port));
    models::change_option(options, "database", &UserOption::call,
                          std::string(k_update_option_call));
    models::change_option(options, "database", &UserOption::call_params,
                          std::vector<std::string>{"host", "port"});
    return options;
}

void add_schema_option(std::vector<models::UserOption>& options) {
    options.push_back(models::db_schema_option());
    using models::UserOption;
    models::change_option(options, "db_schema", &UserOption::call,
                          std::string(k_update_option_call));
    // Schemas belong to one database, so this list needs the database as well as the address.
    models::change_option(options, "db_schema", &UserOption::call_params,
                          std::vector<std::string>{"host", "port", "database"});
}

std::optional<models::UserOptionUpdate> fill_pick_list(core::Connection& conn,
                                                       std::string_view name,
                                                       std::initializer_list<PickList> queries) {
    for (const PickList& pick : queries) {
        // The connection is not touched until a name matches, so an unknown option costs no login.
        // The first match ends the search.
        if (pick.option != name) continue;
        models::UserOptionUpdate update;
        core::fill_option_from_query(conn, update, pick.query);
        return update;
    }
    return std::nullopt;
}

std::optional<std::int64_t> option_int(const util::JsonObject& options, std::string_view name) {
    const auto it = options.find(name);
    // The JSON value 5432 passes; the text "5432" and the number 5432.0 both give none.
    if (it == options.end() || !it->second.is_number_integer()) return std::nullopt;
    return it->second.get<std::int64_t>();
}

ServerConnection::ServerConnection(std::shared_ptr<const core::EngineClass> engine,
                                   core::ConnectionSource params, core::AuthItem auth_item)
    : Connection(std::move(engine), std::move(params), std::move(auth_item)) {
    // Read in the body, after the base constructor has finished, because the options belong to the
    // base.
    const util::JsonObject& options = custom_options();
    host_ = core::option_text(options, "host");
    port_ = option_int(options, "port");
    database_ = core::option_text(options, "database");
}

std::string information_schema_tables(std::string_view schema_sql, std::string_view condition) {
    // With the schema 'public' and the condition " AND table_type = 'BASE TABLE'", the filter
    // reads table_schema='public' AND table_type = 'BASE TABLE'. Without a condition only the
    // schema filter remains.
    return "SELECT DISTINCT table_name FROM information_schema.tables WHERE table_schema=" +
           std::string(schema_sql) + std::string(condition) + " ORDER BY 1";
}

std::string information_schema_views(std::string_view schema_sql) {
    return "SELECT DISTINCT table_name as view_name FROM information_schema.views WHERE "
           "table_schema=" +
           std::string(schema_sql) + " ORDER BY 1";
}

std::string information_schema_fields(std::string_view schema_sql, std::string_view table_literal,
                                      std::string_view table_type) {
    // The comparison is case-sensitive, so "VIEW" takes the second text. Both texts return the
    // same two columns in the same order.
    if (table_type == "view") {
        return "SELECT column_name, data_type FROM information_schema.columns WHERE "
               "table_schema =" +
               std::string(schema_sql) + " AND table_name =" + std::string(table_literal) +
               " ORDER BY ordinal_position ASC";
    }
    return "SELECT cn.column_name AS column_name, cn.data_type AS data_type FROM "
           "information_schema.columns AS cn WHERE cn.table_schema =" +
           std::string(schema_sql) + " AND cn.table_name =" + std::string(table_literal) +
           " ORDER BY ordinal_position ASC";
}

}  // namespace vexa::sqlengines
