/*
 * Builds a lineage graph by draining a list of pending query rows: walking a row records nodes and
 * edges and may make further rows pending. The downward walk parses each row's text and uses the
 * cached column names to tell the two sides of a join equality apart; the upward walk parses the
 * local context's queries once and matches them by table name. Both go through the same record
 * keeping, which replaces repeated records in place and counts growth, the measure by which the
 * downward walk comes to an end on loops. Sources have to be added before a walk, and answer()
 * hands out what the walks have gathered.
 */
#include "catalogue/structure.hpp"

#include <optional>
#include <utility>

#include "catalogue/connection_store.hpp"
#include "catalogue/query.hpp"
#include "catalogue/query_store.hpp"
#include "core/connection.hpp"
#include "data/value.hpp"
#include "logger_conf.hpp"
#include "sql/duck_parser.hpp"
#include "util/json_writer.hpp"

namespace vexa::catalogue {

using core::Connection;
using core::Rows;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* k_data_source = "data source";
constexpr const char* k_sql_join = "sql join";
// Also serves process_down() as the mark for a side of an equality to which no column has been
// assigned yet.
constexpr const char* k_whole = "*";

// Null columns are ordinary here; they become empty text instead of making get() throw.
std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// SQLite has no boolean storage type, so a flag may arrive as a number: 0 is false, 1 is true.
// Null and text count as false.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return false;
}

Json end_record(const std::string& source, const std::string& column) {
    return {{"source", source}, {"column", column}};
}

//! One row of a connection's column list as JSON values, as the data answers write them.
Json row_json(const std::vector<data::Value>& row) {
    util::JsonWriter out;
    out.begin_array();
    for (const data::Value& value : row) data::write_json(out, value);
    out.end_array();
    return Json::parse(out.view());
}

// Each entry is an array with the column name in front, so [["id", "INTEGER"], ["total",
// "DOUBLE"]] gives {id, total}. Other entries are skipped.
std::set<std::string> first_texts(const Json& fields) {
    std::set<std::string> names;
    for (const Json& entry : fields) {
        if (entry.is_array() && !entry.empty()) names.insert(text_of(entry.front()));
    }
    return names;
}

sql::ParsedStatement parse(const Json& text) {
    return sql::DuckParser::shared().parse(text_of(text));
}

}  // namespace

bool WalkStructure::Keyed::put(const std::string& key, Json record) {
    // records.size() is the position the new record is about to take, so the index is right once
    // push_back has run. Positions stay valid because records are replaced but not removed.
    const auto [found, added] = index.try_emplace(key, records.size());
    if (added) {
        records.push_back(std::move(record));
    } else {
        records[found->second] = std::move(record);
    }
    return added;
}

// ---- starting sources ----

void WalkStructure::add_all_sources() {
    for (SourceRow& row : catalogue::query_store::lineage_rows()) add_source(std::move(row));
}

void WalkStructure::add_sources_of_model(std::int64_t model_id) {
    for (SourceRow& row : catalogue::query_store::lineage_rows_of_model(model_id)) {
        add_source(std::move(row));
    }
}

void WalkStructure::add_source_by_name(const std::string& name) {
    for (SourceRow& row : catalogue::query_store::lineage_rows_named(name)) {
        add_source(std::move(row));
    }
}

void WalkStructure::add_source(SourceRow source) {
    // The name has to be read before the row is moved into the map.
    const std::string name = text_of(source.value("name", Json()));
    new_sources_.insert_or_assign(name, std::move(source));
}

// ---- nodes and edges ----

void WalkStructure::add_edge(const std::string& to_source, const std::string& to_column,
                             const std::string& from_source, const std::string& from_column,
                             const char* type) {
    Json edge = {{"to", end_record(to_source, to_column)},
                 {"from", end_record(from_source, from_column)},
                 {"type", type}};
    // The edge's own text is its key, so an identical edge found again adds nothing and leaves
    // growth_ alone. The text must be taken before the edge is moved.
    std::string key = edge.dump();
    if (edges_.put(key, std::move(edge))) ++growth_;
}

// Two keys are needed because a saved query's node goes by its query key, while joins look its
// columns up by name. Growth is counted separately for a new or changed column set and for a new
// node, so a first fill under new keys raises growth_ by two.
void WalkStructure::fill_node(const std::string& node_key, const std::string& label,
                              const std::string& cache_key, Json fields, const char* node_type) {
    std::set<std::string> names = first_texts(fields);
    auto [cached, added] = query_fields_.try_emplace(cache_key, names);
    if (added || cached->second != names) {
        cached->second = std::move(names);
        ++growth_;
    }
    Json node = {{"type", node_type}, {"id", node_key}, {"label", label}, {"columns", fields}};
    if (nodes_.put(node_key, std::move(node))) ++growth_;
}

void WalkStructure::fill_node_by_query(const SourceRow& query) {
    const std::string id = text_of(query.value("query_key", Json()));
    // Leaves before get_fields(), which may be costly, so the columns of a query are fetched once
    // per graph however often it is walked.
    if (nodes_.contains(id)) return;
    const Json& query_id = query.value("query_id", Json());
    Json fields = Json::array();
    for (auto& [column, type] : catalogue::query::get_fields(
             query_id.is_number_integer() ? std::optional(query_id.get<std::int64_t>())
                                          : std::nullopt)) {
        fields.push_back(Json::array({std::move(column), std::move(type)}));
    }
    const std::string name = text_of(query.value("name", Json()));
    fill_node(id, name, name, std::move(fields), "query");
}

void WalkStructure::fill_node_by_connection(const std::string& connection_key,
                                            const std::string& table) {
    const std::shared_ptr<Connection> connection =
        connection_store::load_instance({.key = connection_key});
    // Without the connection there is no node for the table, yet process_down() still records the
    // edge to it.
    if (!connection) return;
    // The connection key keeps equal table names apart: "orders" on connections "a" and "b" gives
    // "a_orders" and "b_orders".
    const std::string id = connection_key + "_" + table;
    if (nodes_.contains(id)) return;
    // A fields query that fails gives a node without columns.
    Json fields = Json::array();
    if (const std::optional<Rows> rows = connection->get_fields(true, table, "table")) {
        for (const auto& row : *rows) fields.push_back(row_json(row));
    }
    fill_node(id, table, id, std::move(fields), "table");
}

// ---- walking down ----

void WalkStructure::process_down(const SourceRow& source) {
    const bool is_vaz = truthy(source.value("is_vaz", Json()));
    const Json& connection = source.value("connection_key", Json());
    const std::string name = text_of(source.value("name", Json()));
    fill_node_by_query(source);

    const sql::ParsedStatement parsed = parse(source.value("query", Json()));
    if (!parsed.ok()) {
        info_log(*parsed.error);
        // One text that does not parse ends the whole walk, not just this query.
        throw util::HttpError(400, *parsed.error);
    }
    debug_log("parsed query");
    debug_log(parsed.table_names());

    // In the local context a table name is taken as the name of a saved query, which becomes
    // pending and gets its node when it is walked; elsewhere the table gets its node here. The
    // edge is recorded in either case, even when no saved query has that name.
    for (const sql::TableRef& table : parsed.tables) {
        if (is_vaz) {
            add_source_by_name(table.name);
        } else if (connection.is_string()) {
            fill_node_by_connection(connection.get<std::string>(), table.name);
        }
        add_edge(name, k_whole, table.name, k_whole, k_data_source);
    }

    // The joins: which column of the base table each equality meets. A query whose connection
    // is gone has no columns to tell the sides apart by, and without a base table (or a joined
    // one) there is nothing to connect.
    if (!is_vaz && !connection.is_string()) return;
    if (!parsed.base_table) return;
    const std::string& base = parsed.base_table->name;
    // Must match the cache key that fill_node() was given: the bare name for a saved query,
    // connection key and table for a table. A saved query that has not been walked yet has no
    // entry, so no column is recognised as belonging to the base at that point.
    const std::string cache_key = is_vaz ? base : connection.get<std::string>() + "_" + base;
    const auto cached = query_fields_.find(cache_key);
    const std::set<std::string> known =
        cached == query_fields_.end() ? std::set<std::string>() : cached->second;
    for (const sql::JoinClause& join : parsed.joins) {
        if (!join.table) continue;
        for (const sql::JoinEquality& equality : join.equalities) {
            std::string to_column = k_whole;
            std::string from_column = k_whole;
            // A name among the base table's columns goes to the base side, another name to the
            // joined side. With base orders(id, customer_id) and the equality customer_id = key,
            // the edge runs to orders.customer_id from customers.key.
            for (const sql::ColumnRef& column : equality.columns) {
                std::string column_name(column.name());
                (known.contains(column_name) ? to_column : from_column) = std::move(column_name);
            }
            // When both sides have the same name, as in id = id, both land on the base side and
            // the joined side is still "*"; it takes the same name.
            if (from_column == k_whole) from_column = to_column;
            add_edge(base, to_column, join.table->name, from_column, k_sql_join);
        }
    }
}

void WalkStructure::iterate_down() {
    while (!new_sources_.empty()) {
        // The keys are copied first because walking a row changes new_sources_; rows that become
        // pending meanwhile under other names wait for the next round.
        std::vector<std::string> keys;
        for (const auto& [key, row] : new_sources_) keys.push_back(key);
        for (const std::string& key : keys) {
            const auto walked = walked_down_.find(key);
            if (walked == walked_down_.end() || walked->second != growth_) {
                // A copy: the walk may replace the pending row under this very key.
                const SourceRow row = new_sources_.at(key);
                process_down(row);
                // Taken after the walk, so a query's own additions do not count as news. If a and
                // b read each other without joins, a ends at 3 and b at 6; a is walked again, adds
                // nothing and is set to 6; b then finds 6 unchanged and is dropped, which empties
                // the list.
                walked_down_[key] = growth_;
            }
            new_sources_.erase(key);
        }
    }
}

// ---- walking up ----

void WalkStructure::iterate_up() {
    // Every query of the local context with the names of what it reads, in table order.
    std::vector<std::pair<std::set<std::string>, SourceRow>> readers;
    // Parsing everything up front means that a text that fails throws before the walk has touched
    // the graph.
    for (SourceRow& row : catalogue::query_store::lineage_rows_on_vaz()) {
        const sql::ParsedStatement parsed = parse(row.value("query", Json()));
        if (!parsed.ok()) throw ParseError(*parsed.error);
        std::set<std::string> tables;
        for (const sql::TableRef& table : parsed.tables) tables.insert(table.name);
        readers.emplace_back(std::move(tables), std::move(row));
    }
    std::set<std::string> walked_up;
    while (!new_sources_.empty()) {
        std::vector<std::string> keys;
        for (const auto& [key, row] : new_sources_) keys.push_back(key);
        for (const std::string& key : keys) {
            const SourceRow row = new_sources_.at(key);
            fill_node_by_query(row);
            // Erased before the readers are added, so a query that reads itself becomes pending
            // again and is dropped in the next round by walked_up. The edge that closes such a
            // loop is recorded all the same.
            new_sources_.erase(key);
            if (!walked_up.insert(key).second) continue;
            const std::string name = text_of(row.value("name", Json()));
            for (const auto& [tables, reader] : readers) {
                if (!tables.contains(key)) continue;
                const std::string reader_name = text_of(reader.value("name", Json()));
                add_source(reader);
                add_edge(name, k_whole, reader_name, k_whole, k_data_source);
            }
        }
    }
}

// ---- the graph ----

Json WalkStructure::answer() const {
    return {{"nodes", nodes_.records}, {"edges", edges_.records}};
}

}  // namespace vexa::catalogue
