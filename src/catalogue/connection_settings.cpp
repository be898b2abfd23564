/*
 * Turns calls on settings sets into SQL statements on two SQLite tables, one for the sets and one
 * that links them to connections by row id. Option maps go in as JSON text and come back as that
 * text, never parsed here. Applying a set checks for an existing link and then inserts one, and
 * loading reads the links back in layers from general to specific. Nothing is cached between
 * calls, so the database holds all the shared state. Both tables must have been created before any
 * other operation runs.
 */
#include "catalogue/connection_settings.hpp"

#include <string_view>
#include <utility>

#include "logger_conf.hpp"
#include "state_database.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"
#include "util/uuid.hpp"

namespace vexa::catalogue::connection_settings {

namespace {

using Json = nlohmann::ordered_json;

// A none becomes JSON null, while an empty text stays a text, so the two remain distinct in the
// database.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

// The applications of a set with their connection's key and name; the connection may be gone.
constexpr std::string_view k_links_of_setting =
    "SELECT c.connection_key AS connection_key, c.name AS connection_name, "
    "a.table_name AS table_name, a.file_name AS file_name "
    "FROM connection_applied_settings AS a "
    "LEFT JOIN connections AS c ON c.connection_id = a.connection_id "
    "WHERE a.setting_id = :setting_id";

// A none filter passes everything; a given one differs from null.
bool passes(const std::optional<std::string>& wanted, const Json& value) {
    // The is_string() test has to come first: get_ref would throw on the null that the left join
    // yields for a missing connection. A wanted empty text is still a filter and matches only an
    // empty text.
    return !wanted || (value.is_string() && value.get_ref<const std::string&>() == *wanted);
}

}  // namespace

// An INTEGER primary key is SQLite's own row id, so inserts that leave setting_id out get one
// assigned.
const char* const k_connection_settings_ddl = R"(CREATE TABLE IF NOT EXISTS "connection_settings" (
    "setting_id" INTEGER,
    "setting_key" VARCHAR NOT NULL UNIQUE,
    "name" VARCHAR NOT NULL,
    "engine" VARCHAR NULL,
    "params" VARCHAR NULL,
    PRIMARY KEY ("setting_id")
))";

// There is no unique constraint and no foreign key here. Duplicate links are kept out only by
// calling is_applied() first, and links go away only through explicit deletes.
const char* const k_connection_applied_settings_ddl =
    R"(CREATE TABLE IF NOT EXISTS "connection_applied_settings" (
    "connection_id" INTEGER,
    "setting_id" INTEGER,
    "table_name" VARCHAR NULL,
    "file_name" VARCHAR NULL
))";

void create_tables(sqlite::SqliteConnection& conn) {
    conn.run(k_connection_settings_ddl);
    conn.run(k_connection_applied_settings_ddl);
}

// Built at the first call, which C++ makes thread-safe, and the reference stays valid until the
// program ends.
const ItemTable& table() {
    static const ItemTable lookups{"setting_id", "setting_key", "connection_settings"};
    return lookups;
}

std::optional<std::int64_t> get_id(const std::optional<std::string>& key) {
    return table().get_item_id({.key = key});
}

std::optional<std::string> get_params(const std::string& key) {
    const sqlite::Value params = state_db()->get_single_value(
        "SELECT params FROM connection_settings WHERE setting_key = :setting_key",
        {{"setting_key", key}});
    if (!params.is_string()) return std::nullopt;
    return params.get<std::string>();
}

// The key is made here, not by the database, so it can be returned without reading the row back;
// the row id is dropped. A none name is bound as null and fails the NOT NULL column.
std::string settings_new(const models::NewConnectionSettings& settings) {
    debug_log("Create new settings");
    std::string key = util::uuid1();
    const Json row = {{"setting_key", key},
                      {"engine", settings.engine},
                      {"name", optional_text(settings.name)},
                      {"params", util::dumps_python(util::to_json(settings.custom_options))}};
    debug_log(row);
    state_db()->add_record("connection_settings", row, "setting_id");
    return key;
}

void settings_edit(std::int64_t setting_id, const models::ConnectionSettings& settings) {
    Json update = {{"setting_key", optional_text(settings.setting_key)},
                   {"engine", optional_text(settings.engine)},
                   {"name", optional_text(settings.name)}};
    // The map is added only when given, since a none has nothing to dereference. A given but empty
    // map counts as given and replaces the stored one.
    if (settings.custom_options) {
        update["params"] = util::dumps_python(util::to_json(*settings.custom_options));
    }
    state_db()->update_record("connection_settings", update, "setting_id", setting_id);
}

void settings_delete(std::int64_t setting_id) {
    const Json id = {{"setting_id", setting_id}};
    state_db()->exec("DELETE FROM connection_settings WHERE setting_id = :setting_id", id);
    // The links need their own delete because nothing cascades. SQLite may give a freed highest
    // row id to a new set, which would then inherit any links left behind.
    state_db()->exec("DELETE FROM connection_applied_settings WHERE setting_id = :setting_id", id);
}

// Each given name adds one condition, with its value bound rather than pasted into the text. With
// a single stored link (file F, table null), a scope of F matches and so does an empty scope, but
// F with table T does not, since null = 'T' is not true.
bool is_applied(std::int64_t connection_id, std::int64_t setting_id, const Scope& scope) {
    std::string query =
        "SELECT 1 FROM connection_applied_settings "
        "WHERE connection_id = :connection_id AND setting_id = :setting_id";
    Json params = {{"connection_id", connection_id}, {"setting_id", setting_id}};
    if (scope.file_name) {
        query += " AND file_name = :file_name";
        params["file_name"] = *scope.file_name;
    }
    if (scope.table_name) {
        query += " AND table_name = :table_name";
        params["table_name"] = *scope.table_name;
    }
    return !state_db()->execute(query, params).empty();
}

void settings_apply(std::int64_t connection_id, std::int64_t setting_id, const Scope& scope) {
    if (is_applied(connection_id, setting_id, scope)) {
        error_log("Settings already applied");
        throw util::HttpError(400, "Settings already applied");
    }
    // This row serves the log only; add_link() builds its own from the same arguments.
    const Json row = {{"connection_id", connection_id},
                      {"setting_id", setting_id},
                      {"file_name", optional_text(scope.file_name)},
                      {"table_name", optional_text(scope.table_name)}};
    debug_log(row);
    add_link(connection_id, setting_id, scope);
}

// Unlike in is_applied(), a none name here narrows the match. With links (null, null) and (F,
// null), an empty scope deletes only the first, and is_applied() with an empty scope still holds
// afterwards because of the second.
void settings_unlink(std::int64_t connection_id, std::int64_t setting_id, const Scope& scope) {
    // IS compares a bound null with null and a bound text with an equal text.
    state_db()->exec(
        "DELETE FROM connection_applied_settings WHERE connection_id = :connection_id "
        "AND setting_id = :setting_id AND file_name IS :file_name AND table_name IS :table_name",
        {{"connection_id", connection_id},
         {"setting_id", setting_id},
         {"file_name", optional_text(scope.file_name)},
         {"table_name", optional_text(scope.table_name)}});
}

std::vector<Json> settings_list(const ListFilter& filter) {
    std::vector<Json> sets =
        filter.engine
            ? state_db()->execute(
                  "SELECT setting_id, setting_key, name, engine FROM connection_settings "
                  "WHERE engine = :engine",
                  {{"engine", *filter.engine}})
            : state_db()->execute(
                  "SELECT setting_id, setting_key, name, engine FROM connection_settings");
    // Without link filters the sets go back as they are, including those applied nowhere, and no
    // query per set is needed.
    if (!filter.connection_key && !filter.file_name && !filter.table_name) return sets;

    std::vector<Json> kept;
    for (Json& set : sets) {
        const std::vector<Json> links =
            state_db()->execute(k_links_of_setting, {{"setting_id", set["setting_id"]}});
        // Drops sets without applications and also guards front(), which is undefined on an empty
        // vector.
        if (links.empty()) continue;
        // Only the first application decides.
        const Json& first = links.front();
        // All three filters test the same link. A set linked to file F1 first and F2 second is
        // dropped when F2 is wanted.
        if (passes(filter.connection_key, first["connection_key"]) &&
            passes(filter.file_name, first["file_name"]) &&
            passes(filter.table_name, first["table_name"])) {
            kept.push_back(std::move(set));
        }
    }
    return kept;
}

std::optional<Json> settings_info(std::int64_t setting_id) {
    const Json id = {{"setting_id", setting_id}};
    std::vector<Json> rows =
        state_db()->execute("SELECT * FROM connection_settings WHERE setting_id = :setting_id", id);
    if (rows.empty()) return std::nullopt;
    Json info = std::move(rows.front());
    // Starting from an explicit array makes a set without applications show an empty list instead
    // of null.
    Json links = Json::array();
    for (Json& link : state_db()->execute(k_links_of_setting, id)) links.push_back(std::move(link));
    info["links"] = std::move(links);
    return info;
}

void unlink_connection(std::int64_t connection_id) {
    state_db()->exec("DELETE FROM connection_applied_settings WHERE connection_id = :connection_id",
                     {{"connection_id", connection_id}});
}

// Runs up to four queries whose conditions exclude each other, so a link lands in at most one
// layer. For file F and table T, the links (null, null), (F, null), (null, T) and (F, T) come out
// in that order; for F alone, only the first two do.
std::vector<sqlite::Value> applied_options(std::int64_t connection_id,
                                           std::optional<std::string_view> table_name,
                                           std::optional<std::string_view> file_name) {
    static constexpr std::string_view k_base =
        "SELECT s.params FROM connection_settings AS s JOIN connection_applied_settings AS a "
        "ON s.setting_id = a.setting_id WHERE a.connection_id = :connection_id";
    // An empty name is treated as absent, otherwise its layer would look for links stored with an
    // empty text.
    const bool has_table = table_name && !table_name->empty();
    const bool has_file = file_name && !file_name->empty();
    return state_db()->connection([&](sqlite::SqliteConnection& conn) {
        std::vector<sqlite::Value> options;
        auto layer = [&](std::string_view condition, sqlite::Params params) {
            // The parameters arrive by value, so the id that every layer needs can be added here
            // while callers pass only their names.
            params["connection_id"] = connection_id;
            for (auto& row : conn.run(std::string(k_base) + std::string(condition), params).rows) {
                // Rows from conn.run are read by position, and params is the only column selected.
                // A null is passed on, so the caller has to handle it.
                options.push_back(std::move(row.at(0)));
            }
        };
        // The name columns carry no table alias; that works only while connection_settings has no
        // columns called table_name or file_name.
        layer(" AND table_name IS NULL AND file_name IS NULL", Json::object());
        if (has_file) {
            layer(" AND table_name IS NULL AND file_name = :file_name",
                  {{"file_name", *file_name}});
        }
        if (has_table) {
            layer(" AND file_name IS NULL AND table_name = :table_name",
                  {{"table_name", *table_name}});
        }
        if (has_file && has_table) {
            layer(" AND file_name = :file_name AND table_name = :table_name",
                  {{"file_name", *file_name}, {"table_name", *table_name}});
        }
        return options;
    });
}

std::vector<sqlite::Row> list_sets() {
    return state_db()->execute("SELECT setting_key, name, engine, params FROM connection_settings");
}

// Left joins keep a link whose connection or set is gone, where an inner join would silently drop
// it.
std::vector<sqlite::Row> list_links() {
    return state_db()->execute(
        "SELECT c.connection_key AS connection_key, s.setting_key AS setting_key, "
        "a.table_name AS table_name, a.file_name AS file_name "
        "FROM connection_applied_settings AS a "
        "LEFT JOIN connections AS c ON c.connection_id = a.connection_id "
        "LEFT JOIN connection_settings AS s ON s.setting_id = a.setting_id");
}

// The row is written as given, so params must already be text; settings_new() does that encoding
// itself.
std::int64_t put_set(const Json& row, std::optional<std::int64_t> setting_id) {
    if (setting_id) {
        state_db()->update_record("connection_settings", row, "setting_id", *setting_id);
        return *setting_id;
    }
    return state_db()->add_record("connection_settings", row, "setting_id");
}

// A second call with the same arguments stores a second row, and applied_options() then returns
// the set's options twice. Callers that want one link check is_applied() first, as
// settings_apply() does.
void add_link(std::int64_t connection_id, std::int64_t setting_id, const Scope& scope) {
    state_db()->add_record("connection_applied_settings",
                           {{"connection_id", connection_id},
                            {"setting_id", setting_id},
                            {"table_name", optional_text(scope.table_name)},
                            {"file_name", optional_text(scope.file_name)}});
}

}  // namespace vexa::catalogue::connection_settings
