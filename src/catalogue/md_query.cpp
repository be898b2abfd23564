/*
 * Stores saved MDX queries in one table whose source_id is a row number in either connections or
 * models, with source_type telling which. Reads meant for display or export start from the joined
 * statement of list_query and pass through format_record, which folds the two sets of join columns
 * into one set of source members. Writes use the source's row id, while interchange records carry
 * its key, so get_export and import_item translate between the two. On start-up the table is
 * created before the upgrade step alters it.
 */
#include "catalogue/md_query.hpp"

#include <exception>
#include <utility>

#include "catalogue/data_model.hpp"
#include "catalogue/user_var.hpp"
#include "logger_conf.hpp"
#include "util/record.hpp"

namespace vexa::catalogue::md_query {

namespace {

using Json = nlohmann::ordered_json;

// The type test has to come first, because get_ref throws on a value that is not a string. A null
// from an unmatched LEFT JOIN therefore gives false.
bool has_text(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The joins in list_query spell the same two words inside their SQL text, so a change here has to
// be made there as well.
constexpr const char* k_xmla_proxy = "xmla_proxy";
constexpr const char* k_model = "model";

}  // namespace

void create_tables(sqlite::SqliteConnection& connection) {
    // source_id carries no foreign key, since it may point into either of two tables. The database
    // will not clear it when a source goes; detach_source does that.
    connection.run(
        "CREATE TABLE IF NOT EXISTS \"md_queries\" (\"md_query_id\" INTEGER PRIMARY KEY, "
        "\"md_query_key\" VARCHAR UNIQUE, \"source_type\" VARCHAR, \"source_id\" INTEGER, "
        "\"name\" VARCHAR, \"query\" VARCHAR NULL, \"format\" VARCHAR NULL, "
        "\"description\" VARCHAR NULL)");
    connection.run(
        "CREATE INDEX IF NOT EXISTS \"md_query_key_index\" ON \"md_queries\" (\"md_query_key\")");
    connection.run(
        "CREATE INDEX IF NOT EXISTS \"md_source_type_index\" ON \"md_queries\" (\"source_type\")");
}

void update_tables(sqlite::SqliteConnection& connection, int version) {
    if (version >= 1) return;
    try {
        debug_log("try updating md_queries");
        // SQLite has no IF NOT EXISTS for ADD COLUMN, so the statement is simply tried. On a table
        // just made by create_tables the column exists and the failure lands in the handler below.
        connection.run("ALTER TABLE \"md_queries\" ADD COLUMN \"format\" VARCHAR NULL");
    } catch (const std::exception& error) {
        // Usually the column is there already: the table was made in this start.
        debug_log(error);
    }
}

void init_tables() {
    const std::shared_ptr<const StateDB> db = state_db();
    // The callback uses db by reference; the local shared_ptr keeps the database object alive
    // until the scope has ended.
    db->connection([&](sqlite::SqliteConnection& connection) {
        create_tables(connection);
        update_tables(connection, db->user_version());
    });
}

void wipe(sqlite::SqliteConnection& connection) {
    connection.run("DELETE FROM md_queries", nullptr, 0);
}

// ---- listing ----

std::string list_query() {
    // The type tests sit in the ON clauses because ids of the two tables overlap: a query with
    // source_id 7 and type 'model' must not pick up connection 7. Placed in a WHERE they would
    // drop rows of the other type. Callers append their own WHERE directly, so the text must not
    // end in a filter or an ORDER BY.
    return "SELECT md_queries.name AS name, md_queries.format AS format, "
           "md_queries.query AS query, md_queries.description AS description, md_query_key, "
           "source_type, connections.name AS connection_name, "
           "connections.connection_key AS connection_key, models.name AS model_name, "
           "models.model_key AS model_key FROM md_queries "
           "LEFT JOIN connections ON connections.connection_id = md_queries.source_id "
           "AND md_queries.source_type = 'xmla_proxy' "
           "LEFT JOIN models ON models.model_id = md_queries.source_id "
           "AND md_queries.source_type = 'model'";
}

void format_record(sqlite::Row& record) {
    // value() with a null default copes with a missing column; a null type equals neither word, so
    // both branches are skipped.
    const Json type = record.value("source_type", Json());
    if (type == k_xmla_proxy) {
        record["source_name"] = record.value("connection_name", Json());
        record["source_key"] = record.value("connection_key", Json());
        record["source_link"] = "/xmla_proxy/";
    }
    if (type == k_model) {
        record["source_name"] = record.value("model_name", Json());
        record["source_key"] = record.value("model_key", Json());
        record["source_link"] = "/xmla/";
    }
    // The listing has no source_key column, so the member is there only if a branch above set it,
    // and source_link with it. Key "sales" of a connection gives "/xmla_proxy/sales"; a null key
    // leaves "/xmla_proxy/".
    if (const auto key = record.find("source_key"); key != record.end() && has_text(*key)) {
        record["source_link"] = record["source_link"].get<std::string>() + key->get<std::string>();
    }
    // This must follow the copying above. Every row carries all four columns, those of the other
    // source type being null.
    for (const char* join : {"connection_key", "connection_name", "model_name", "model_key"}) {
        record.erase(join);
    }
}

std::vector<sqlite::Row> get_records(std::optional<models::MDSourceType> source_type,
                                     const std::optional<std::string>& source_key) {
    std::string sql = list_query();
    Json params = Json::object();
    // A source_key without a source_type filters nothing, since only the type says which table's
    // key is meant.
    if (source_type) {
        const std::string type(util::enum_text(*source_type));
        sql += " WHERE md_queries.source_type = :source_type";
        params["source_type"] = type;
        if (source_key && !source_key->empty()) {
            // Testing a joined column in the WHERE also drops queries whose source is gone, as
            // their key is null. Only fixed text is appended; the key itself is bound as a
            // parameter.
            sql += *source_type == models::MDSourceType::xmla_proxy
                       ? " AND connections.connection_key = :source_key"
                       : " AND models.model_key = :source_key";
            params["source_key"] = *source_key;
        }
    }
    debug_log(sql);
    std::vector<sqlite::Row> rows = state_db()->execute(sql, params);
    for (sqlite::Row& row : rows) format_record(row);
    return rows;
}

// ---- lookups ----

const ItemTable& table() {
    // Built once on the first call; the returned reference stays valid until the program ends.
    static const ItemTable lookups{"md_query_id", "md_query_key", "md_queries"};
    return lookups;
}

std::optional<std::int64_t> get_id(const std::optional<std::string>& key) {
    return table().get_item_id({.key = key});
}

std::optional<models::MDQuery> get_item(const ItemSelector& selector) {
    return table().get_item_record<models::MDQuery>(selector);
}

// ---- rows ----

std::int64_t add(const nlohmann::ordered_json& record) {
    return state_db()->add_record("md_queries", record, "md_query_id");
}

void update(std::int64_t md_query_id, const nlohmann::ordered_json& record) {
    // An UPDATE needs an assignment.
    bool changes = false;
    // Null stands for "leave as it is": {"name": null, "query": "SELECT"} counts as a change,
    // {"name": null} does not. A column therefore cannot be cleared this way, and detach_source
    // runs its own statement.
    for (const auto& [name, value] : record.items()) changes = changes || !value.is_null();
    if (changes) state_db()->update_record("md_queries", record, "md_query_id", md_query_id);
}

void delete_(std::int64_t md_query_id) {
    state_db()->exec("DELETE FROM md_queries WHERE md_query_id=:md_query_id",
                     {{"md_query_id", md_query_id}});
}

void detach_source(sqlite::SqliteConnection& connection, models::MDSourceType source_type,
                   std::int64_t source_id) {
    // Both conditions are needed, because connection 3 and model 3 are different sources.
    // source_type is kept, so format_record still gives the query its link prefix, while a null
    // source_id matches neither join.
    connection.run(
        "UPDATE md_queries SET source_id = NULL "
        "WHERE source_type=:source_type AND source_id=:source_id",
        {{"source_type", util::enum_text(source_type)}, {"source_id", source_id}}, 0);
}

void detach_source(models::MDSourceType source_type, std::int64_t source_id) {
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        detach_source(connection, source_type, source_id);
    });
}

std::vector<std::string> keys() {
    std::vector<std::string> keys;
    for (const auto& row : state_db()->execute_raw("SELECT md_query_key FROM md_queries")) {
        // Raw rows are read by position. The column is UNIQUE but not NOT NULL, so a null key is
        // possible and is skipped.
        if (row.at(0).is_string()) keys.push_back(row.at(0).get<std::string>());
    }
    return keys;
}

// ---- interchange ----

std::optional<models::MDQueryExport> get_export(const std::string& md_query_key,
                                                models::ExportUses& uses) {
    // The key column is UNIQUE, so at most one row comes back.
    std::vector<sqlite::Row> rows = state_db()->execute(
        list_query() + " WHERE md_query_key = :md_query_key", {{"md_query_key", md_query_key}});
    if (rows.empty()) return std::nullopt;
    sqlite::Row& row = rows.front();
    const Json type = row.at("source_type");
    // A source that is gone has no key; it names nothing the document could carry.
    if (type == k_xmla_proxy && row.at("connection_key").is_string()) {
        const Json& name = row.at("connection_name");
        // Exporting several queries of one connection into the same uses leaves one entry for it,
        // with the name read last.
        uses.connections.insert_or_assign(
            row.at("connection_key").get<std::string>(),
            name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt);
    }
    if (type == k_model && row.at("model_key").is_string()) {
        uses.models.add(row.at("model_key").get<std::string>());
    }
    if (row.at("query").is_string()) {
        for (std::string& name :
             catalogue::user_var::get_names(row.at("query").get<std::string>())) {
            uses.variables.add(std::move(name));
        }
    }
    // Shaping has to wait until here: it erases the join columns read above, and it sets the
    // source_key that the export record takes.
    format_record(row);
    return util::from_json<models::MDQueryExport>(row);
}

std::optional<models::ImportConflict> import_item(const models::MDQueryExport& new_item,
                                                  std::optional<models::ConflictDecision> decision,
                                                  const models::ConnectionMap& connection_map) {
    models::ImportConflict conflict{.key = new_item.md_query_key,
                                    .location = models::ConflictLocation::md_query};
    // Only the key decides whether the query is already stored; an equal name under another key is
    // no match.
    const std::optional<models::MDQuery> stored = get_item({.key = new_item.md_query_key});
    if (!stored) {
        Json record = util::to_json(new_item);
        // The table has no source_key column, and add turns each member into a column. The key is
        // replaced by the row id it has in this database.
        record.erase("source_key");
        if (new_item.source_type == k_xmla_proxy) {
            // A key the map lacks throws here, before anything has been written.
            record["source_id"] = models::mapped_connection(connection_map, new_item.source_key);
        } else if (new_item.source_type == k_model) {
            const auto model_id =
                catalogue::data_model::get_model_id(std::nullopt, new_item.source_key);
            // An unknown model leaves the query stored with a null source. Models therefore have
            // to be imported before the queries that name them, or the link is not made.
            record["source_id"] = model_id ? Json(*model_id) : Json();
        }
        (void)add(record);
        return std::nullopt;
    }
    const bool name_eq = stored->name == new_item.name;
    // The source's key is not compared: the same text and type under a different connection still
    // counts as equal content.
    const bool content_eq =
        stored->query == new_item.query && stored->source_type == new_item.source_type;
    switch (models::import_action(conflict, name_eq, content_eq, decision)) {
        case models::ImportAction::none:
            return std::nullopt;
        case models::ImportAction::conflict:
            return conflict;
        case models::ImportAction::replace:
        case models::ImportAction::merge:
            // Replace and merge act alike here. The row keeps its id, key and source, so
            // references to it by id remain valid.
            update(stored->md_query_id, {{"name", new_item.name}, {"query", new_item.query}});
            return std::nullopt;
    }
    // Reached only for a value outside the enumerators; each listed case returns by itself.
    return conflict;
}

}  // namespace vexa::catalogue::md_query
