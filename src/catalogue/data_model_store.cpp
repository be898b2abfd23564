/*
 * Holds the SQL for three tables: models, the queries each model uses as sources (model_content),
 * and the links between fields of two queries (model_link). Functions that take a connection work
 * within the caller's scope and serve as steps of larger operations; the others go through
 * state_db() themselves. The tables declare no foreign keys, so deleting a row in one leaves the
 * others untouched, and removing a model entirely takes both delete_model and delete_content. A
 * source or link may point to no query: list_sources and list_links still return it with nulls,
 * while the exports leave it out.
 */
#include "catalogue/data_model_store.hpp"

#include <utility>

#include "util/record.hpp"

namespace vexa::catalogue::data_model_store {

namespace {

using Json = nlohmann::ordered_json;

// An absent id becomes a JSON null, which is stored as NULL in the column.
Json optional_id(std::optional<std::int64_t> id) { return id ? Json(*id) : Json(); }

// The names must match the :model_id and :query_id placeholders of the statements that receive
// these parameters.
Json pair_params(std::int64_t model_id, std::int64_t query_id) {
    return {{"model_id", model_id}, {"query_id", query_id}};
}

// Removes every row of the pair, as the table does not prevent a query from being entered twice
// for one model. A source stored without a query is not matched, since NULL equals nothing in SQL.
constexpr const char* k_delete_pair =
    "DELETE FROM model_content WHERE model_id=:model_id AND query_id=:query_id";

}  // namespace

// Every statement has IF NOT EXISTS, so running this again on an existing database changes
// nothing; it also means that a column added here would not reach a table that already exists.
void create_tables(sqlite::SqliteConnection& connection) {
    connection.run(
        "CREATE TABLE IF NOT EXISTS \"models\" (\"model_id\" INTEGER PRIMARY KEY, "
        "\"model_key\" VARCHAR NULL, \"name\" VARCHAR NULL, \"last_updated\" INTEGER NULL, "
        "\"is_olap_visible\" BOOLEAN)");
    connection.run(
        "CREATE TABLE IF NOT EXISTS \"model_link\" (\"link_id\" INTEGER PRIMARY KEY, "
        "\"model_id\" INTEGER, \"left_query_id\" INTEGER, \"left_field\" VARCHAR, "
        "\"right_query_id\" INTEGER, \"right_field\" VARCHAR)");
    // There is no primary key or uniqueness over model and query. Keeping a pair single is left to
    // the callers: put_source does so by deleting before it inserts, insert_content does not.
    connection.run(
        "CREATE TABLE IF NOT EXISTS \"model_content\" (\"model_id\" INTEGER, "
        "\"query_id\" INTEGER, \"is_olap_visible\" BOOLEAN)");
}

void init_tables() {
    state_db()->connection([](sqlite::SqliteConnection& connection) { create_tables(connection); });
}

// Deletes rows only; the tables stay. The measures of the models are not covered here, and the
// caller has to wipe them as well.
void wipe(sqlite::SqliteConnection& connection) {
    connection.run("DELETE FROM models", nullptr, 0);
    connection.run("DELETE FROM model_link", nullptr, 0);
    connection.run("DELETE FROM model_content", nullptr, 0);
}

const ItemTable& table() {
    // Built on the first call and shared from then on; the language guarantees that this happens
    // once even when several threads call at the same time.
    static const ItemTable lookups{"model_id", "model_key", "models"};
    return lookups;
}

std::optional<std::int64_t> get_id(const std::optional<std::string>& name,
                                   const std::optional<std::string>& key) {
    return table().get_item_id({.name = name, .key = key});
}

std::optional<std::int64_t> get_id(sqlite::SqliteConnection& connection,
                                   const std::optional<std::string>& key) {
    // Runs on the given connection, so it also finds a model that the caller has inserted but not
    // yet committed.
    return table().get_item_id({.key = key}, connection);
}

std::optional<sqlite::Row> get_raw_record(const ItemSelector& selector) {
    return table().get_item_raw_record(selector);
}

std::optional<std::string> get_key(const std::optional<std::string>& name,
                                   std::optional<std::int64_t> item_id) {
    return table().get_item_key({.name = name, .item_id = item_id});
}

// ---- models ----

std::int64_t add_model(sqlite::SqliteConnection& connection, const std::string& name,
                       const std::string& model_key, bool is_olap_visible) {
    // Naming the id column makes the call return the new row's model_id, which the caller needs
    // for writing sources, links and measures.
    return StateDB::bulk_add_record(
        connection, "models",
        {{"name", name}, {"model_key", model_key}, {"is_olap_visible", is_olap_visible}},
        "model_id");
}

std::int64_t add_model(const std::string& name, const std::string& model_key,
                       bool is_olap_visible) {
    return state_db()->connection([&](sqlite::SqliteConnection& connection) {
        return add_model(connection, name, model_key, is_olap_visible);
    });
}

void edit_model(std::int64_t model_id, const std::optional<std::string>& name,
                bool is_olap_visible) {
    // Visibility is written on each call, whereas an absent name leaves the stored one as it is.
    // An empty name is still a given name and is stored.
    Json record = {{"is_olap_visible", is_olap_visible}};
    if (name) record["name"] = *name;
    state_db()->update_record("models", record, "model_id", model_id);
}

void set_name(sqlite::SqliteConnection& connection, std::int64_t model_id,
              const std::string& name) {
    connection.run("UPDATE models SET name=:name WHERE model_id=:model_id",
                   {{"name", name}, {"model_id", model_id}}, 0);
}

void delete_model(sqlite::SqliteConnection& connection, std::int64_t model_id) {
    // Takes only the row in models. Sources and links keep the id until delete_content is run for
    // it, and should go in the same transaction.
    connection.run("DELETE FROM models WHERE model_id=:model_id", {{"model_id", model_id}}, 0);
}

std::vector<sqlite::Row> list_models() {
    return state_db()->execute("SELECT name, model_key, is_olap_visible FROM models");
}

std::vector<std::string> model_keys() {
    std::vector<std::string> keys;
    for (const auto& row : state_db()->execute_raw("SELECT model_key FROM models")) {
        // The key column allows NULL; models without a key are skipped, so the list can be shorter
        // than the table.
        if (row.at(0).is_string()) keys.push_back(row.at(0).get<std::string>());
    }
    return keys;
}

// ---- sources and links ----

std::vector<sqlite::Row> list_sources(std::int64_t model_id) {
    // Both joins are LEFT, so a source appears even when its query is gone or the query has no
    // matching connection; the columns concerned are then null. The visibility returned is that of
    // the source within this model, not the model's own.
    return state_db()->execute(
        "SELECT q.query_key, q.name, q.query, c.connection_key, c.name AS connection_name, "
        "mc.is_olap_visible FROM model_content mc "
        "LEFT JOIN queries q ON q.query_id = mc.query_id "
        "LEFT JOIN connections c ON c.connection_id = q.connection_id "
        "WHERE mc.model_id=:model_id",
        {{"model_id", model_id}});
}

std::vector<sqlite::Row> list_links(std::int64_t model_id) {
    // The queries table is joined twice, once for each end of the link, so one end can be null
    // while the other still has its name.
    return state_db()->execute(
        "SELECT ml.link_id, ql.name AS left_table, ml.left_field, qr.name AS right_table, "
        "ml.right_field FROM model_link ml "
        "LEFT JOIN queries ql ON ql.query_id = ml.left_query_id "
        "LEFT JOIN queries qr ON qr.query_id = ml.right_query_id "
        "WHERE ml.model_id=:model_id",
        {{"model_id", model_id}});
}

std::vector<sqlite::Row> list_olap_queries(std::int64_t model_id) {
    // Comparing with 1 leaves out hidden sources and also those whose visibility is NULL.
    return state_db()->execute(
        "SELECT queries.name AS name, queries.query AS query, "
        "queries.connection_id AS connection_id FROM model_content "
        "LEFT JOIN queries ON model_content.query_id = queries.query_id "
        "WHERE model_content.model_id = :model_id AND model_content.is_olap_visible = 1",
        {{"model_id", model_id}});
}

std::vector<sqlite::Row> list_olap_queries_without_fields(std::int64_t model_id) {
    // COUNT of a column ignores NULLs. A query without fields still gets one joined row, with a
    // NULL column_name, and so counts 0 and is kept; one with three named fields counts 3 and is
    // dropped by HAVING. COUNT(*) would give 1 for the first and the result would be empty.
    return state_db()->execute(
        "SELECT queries.query_id AS query_id, COUNT(fields.column_name) AS count FROM queries "
        "LEFT JOIN fields ON queries.query_id = fields.query_id "
        "LEFT JOIN model_content ON queries.query_id = model_content.query_id "
        "WHERE model_content.model_id = :model_id AND model_content.is_olap_visible = 1 "
        "GROUP BY queries.query_id HAVING COUNT(fields.column_name) = 0",
        {{"model_id", model_id}});
}

std::vector<sqlite::Row> list_olap_fields(std::int64_t model_id) {
    // In LIKE the underscore stands for any one character, so a name is left out when at least one
    // character precedes "duplicate": "id_duplicate_1" goes, a column called just "duplicate"
    // stays.
    return state_db()->execute(
        "SELECT fields.column_name AS column_name, fields.data_type AS data_type, "
        "queries.name AS table_name FROM fields "
        "LEFT JOIN queries ON fields.query_id = queries.query_id "
        "LEFT JOIN model_content ON queries.query_id = model_content.query_id "
        "WHERE model_content.model_id = :model_id AND model_content.is_olap_visible = 1 "
        "AND fields.column_name NOT LIKE '%_duplicate%'",
        {{"model_id", model_id}});
}

std::vector<models::DataModelContent> export_content(sqlite::SqliteConnection& connection,
                                                     std::int64_t model_id) {
    std::vector<models::DataModelContent> content;
    for (sqlite::Row& row : connection.execute(
             "SELECT q.query_key, mc.is_olap_visible FROM model_content mc "
             "LEFT JOIN queries q ON q.query_id = mc.query_id WHERE mc.model_id=:model_id",
             {{"model_id", model_id}})) {
        // The key is null when the source was stored without a query or its query has since been
        // deleted. A document refers to queries by key, so such a source could not be expressed in
        // it.
        if (!row.at("query_key").is_string()) continue;
        content.push_back(util::from_json<models::DataModelContent>(row));
    }
    return content;
}

std::vector<models::DataModelLink> export_links(sqlite::SqliteConnection& connection,
                                                std::int64_t model_id) {
    std::vector<models::DataModelLink> links;
    for (sqlite::Row& row : connection.execute(
             "SELECT ql.query_key AS left_source, ml.left_field, qr.query_key AS right_source, "
             "ml.right_field FROM model_link ml "
             "LEFT JOIN queries ql ON ql.query_id = ml.left_query_id "
             "LEFT JOIN queries qr ON qr.query_id = ml.right_query_id "
             "WHERE ml.model_id=:model_id",
             {{"model_id", model_id}})) {
        // One missing end is enough to drop the link, as an exported link has to name a query on
        // both sides.
        if (!row.at("left_source").is_string() || !row.at("right_source").is_string()) continue;
        links.push_back(util::from_json<models::DataModelLink>(row));
    }
    return links;
}

void put_source(std::int64_t model_id, std::int64_t query_id, bool is_olap_visible) {
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        // Deleting first makes this work both for adding a source and for changing one: afterwards
        // the pair has exactly one row, however many it had before.
        connection.run(k_delete_pair, pair_params(model_id, query_id), 0);
        insert_content(connection, model_id, query_id, is_olap_visible);
    });
}

void set_source_visibility(std::int64_t model_id, std::int64_t query_id, bool is_olap_visible) {
    Json params = pair_params(model_id, query_id);
    params["is_olap_visible"] = is_olap_visible;
    // Changes existing rows only. For a query that is not a source of the model it matches nothing
    // and adds nothing, unlike put_source.
    state_db()->exec(
        "UPDATE model_content SET is_olap_visible=:is_olap_visible "
        "WHERE model_id=:model_id AND query_id=:query_id",
        params);
}

void remove_source(std::int64_t model_id, std::int64_t query_id) {
    state_db()->connection([&](sqlite::SqliteConnection& connection) {
        connection.run(k_delete_pair, pair_params(model_id, query_id), 0);
        // Links of this model that use the query at either end go too; otherwise they would join a
        // table the model no longer contains. Links of other models to the same query are
        // untouched.
        connection.run(
            "DELETE FROM model_link WHERE model_id=:model_id "
            "AND (left_query_id=:query_id OR right_query_id=:query_id)",
            pair_params(model_id, query_id), 0);
    });
}

void insert_content(sqlite::SqliteConnection& connection, std::int64_t model_id,
                    std::optional<std::int64_t> query_id, bool is_olap_visible) {
    // Adds a row without looking for an existing one, so a caller that may meet the pair again has
    // to delete or filter first.
    StateDB::bulk_add_record(connection, "model_content",
                             {{"query_id", optional_id(query_id)},
                              {"model_id", model_id},
                              {"is_olap_visible", is_olap_visible}});
}

std::int64_t add_link(sqlite::SqliteConnection& connection, std::int64_t model_id,
                      std::optional<std::int64_t> left_query_id, const std::string& left_field,
                      std::optional<std::int64_t> right_query_id, const std::string& right_field) {
    // Either end may be NULL, and the ids are not checked against the model's sources. The new
    // link_id is returned.
    return StateDB::bulk_add_record(connection, "model_link",
                                    {{"model_id", model_id},
                                     {"left_query_id", optional_id(left_query_id)},
                                     {"left_field", left_field},
                                     {"right_query_id", optional_id(right_query_id)},
                                     {"right_field", right_field}},
                                    "link_id");
}

std::int64_t add_link(std::int64_t model_id, std::optional<std::int64_t> left_query_id,
                      const std::string& left_field, std::optional<std::int64_t> right_query_id,
                      const std::string& right_field) {
    return state_db()->connection([&](sqlite::SqliteConnection& connection) {
        return add_link(connection, model_id, left_query_id, left_field, right_query_id,
                        right_field);
    });
}

std::optional<std::string> link_model_key(std::int64_t link_id) {
    // The inner join gives no row when the link does not exist or its model is gone. Both cases,
    // and a model with a NULL key, end in the same empty result.
    const sqlite::Value key = state_db()->get_single_value(
        "SELECT models.model_key FROM model_link "
        "JOIN models ON models.model_id = model_link.model_id WHERE link_id=:link_id",
        {{"link_id", link_id}});
    if (!key.is_string()) return std::nullopt;
    return key.get<std::string>();
}

void delete_link(std::int64_t link_id) {
    state_db()->exec("DELETE FROM model_link WHERE link_id=:link_id", {{"link_id", link_id}});
}

void delete_content(sqlite::SqliteConnection& connection, std::int64_t model_id) {
    // Both statements use the same single parameter. The model's row stays, so a replace can
    // refill the model under its old id.
    const Json params = {{"model_id", model_id}};
    connection.run("DELETE FROM model_link WHERE model_id=:model_id", params, 0);
    connection.run("DELETE FROM model_content WHERE model_id=:model_id", params, 0);
}

// Works across all models, in contrast to remove_source: afterwards no source or link refers to
// the query. It runs on the caller's connection, so it can share a transaction with the deletion
// of the query itself.
void remove_query(sqlite::SqliteConnection& connection, std::int64_t query_id) {
    const Json params = {{"query_id", query_id}};
    connection.run("DELETE FROM model_content WHERE query_id=:query_id", params, 0);
    connection.run(
        "DELETE FROM model_link WHERE left_query_id=:query_id OR right_query_id=:query_id", params,
        0);
}

}  // namespace vexa::catalogue::data_model_store
