// The local backend's metadata (loaded from the state database) and its join planning.
#include "olap/vaz_backend.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/connection.hpp"
#include "core/connection_store.hpp"
#include "core/data_model.hpp"
#include "core/engine_registry.hpp"
#include "logger_conf.hpp"
#include "models/measure_store.hpp"
#include "models/query.hpp"
#include "models/user_var.hpp"
#include "sql/tokenizer.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "vexa_config.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/mdx_utils.hpp"

namespace vexa::olap {

using xmla::get_sql_name;
using xmla::get_table_sql_name;
using xmla::PivotItem;
using xmla::register_xmla_backend;
using xmla::XMLAError;

namespace {

// A column that is absent, null or of another type gives none; nothing is converted to text.
std::optional<std::string> text_of(const sqlite::Row& row, const char* column) {
    const auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only a JSON integer counts; a float or a number kept as text gives none.
std::optional<std::int64_t> integer_of(const sqlite::Row& row, const char* column) {
    const auto it = row.find(column);
    if (it == row.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// The dialect in which a query's text runs: that of its connection's engine; none (the plain
// form of the variables) when the connection or its engine is gone.
std::optional<sql::Dialect> connection_dialect(std::optional<std::int64_t> connection_id) {
    // Each step may come up empty: no connection id, no engine stored for it, or an engine name
    // that the registry does not hold.
    if (!connection_id) return std::nullopt;
    const std::optional<std::string> engine = core::connection_store::get_engine(*connection_id);
    if (!engine) return std::nullopt;
    const auto& engines = core::engine_registry().engines();
    const auto it = engines.find(*engine);
    if (it == engines.end()) return std::nullopt;
    return sql::dialect_from_name(it->second->dialect);
}

// A measure's `sources`: a JSON object of table name to the list of the columns it reads.
util::OrderedMap<std::vector<std::string>> decode_sources(const std::string& measure,
                                                          const std::optional<std::string>& text) {
    const auto invalid = [&] {
        return util::ValueError("The sources of the measure " + util::py_repr(measure) +
                                " are no JSON object of column lists");
    };
    // A measure without sources is refused, not treated as reading no table. The exception passes
    // through update_measures, so it ends the whole metadata load.
    if (!text) throw invalid();
    // Text that is not JSON at all leaves through the library's own parse error instead of the
    // ValueError built above.
    const nlohmann::json decoded = nlohmann::json::parse(*text);
    if (!decoded.is_object()) throw invalid();
    util::OrderedMap<std::vector<std::string>> sources;
    // nlohmann::json keeps object keys sorted, so the tables come out by name and not in the order
    // of the text: {"sales": ["sum"], "items": ["id"]} gives items before sales. used_tables
    // follows this order, and the first table of a list becomes the root of its join plan.
    for (const auto& [table, columns] : decoded.items()) {
        if (!columns.is_array()) throw invalid();
        std::vector<std::string> names;
        for (const nlohmann::json& column : columns) {
            if (!column.is_string()) throw invalid();
            names.push_back(column.get<std::string>());
        }
        sources.insert_or_assign(table, std::move(names));
    }
    return sources;
}

// Whether a recorded column type (the result's own type name, or a database's) is a text type.
bool is_text_type(std::string_view lowered) {
    // Looks for a part of the name, so that "varchar(20)" counts as text through "char". The parts
    // are lower case, and the caller has to lower the type first.
    for (const std::string_view part : {"str", "char", "text", "utf8"}) {
        if (lowered.find(part) != std::string_view::npos) return true;
    }
    return false;
}

// Formats the tables for the debug log in the style of a Python set, such as {'sales', 'items'},
// but in the order of the list.
std::string set_text(const std::vector<std::string>& tables) {
    std::string text = "{";
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (i != 0) text += ", ";
        util::append_py_repr(text, std::string_view(tables[i]));
    }
    return text + "}";
}

}  // namespace

// Type names whose columns never become members. update_fields compares them with the whole
// lowered type, so entries must be lower case.
const std::vector<std::string>& VAZBackend::not_implemented_columns() {
    static const std::vector<std::string> columns{"binary"};
    return columns;
}

VAZBackend::VAZBackend(std::string model_key) : XMLABackend(std::move(model_key)) {
    // The parameter has been moved into the base by now, and it also hides the method of the same
    // name; hence the key is read back through this->model_key().
    const std::optional<std::int64_t> id =
        core::data_model::get_id(std::nullopt, this->model_key());
    if (!id) throw XMLAError("Модель не найдена " + this->model_key(), "400");
    // Must be set before update_meta, because each loader selects its rows by this id.
    model_id_ = *id;
    update_meta(true);
}

// The loaders only add to these containers. Without the reset, a reload would keep the links, link
// fields and text columns of rows that have since been deleted.
void VAZBackend::clear() {
    XMLABackend::clear();
    db_connections_.clear();
    queries_.clear();
    links_ = LinkGraph();
    link_fields_.clear();
    text_columns_.clear();
}

void VAZBackend::update_meta(bool force) {
    // The member list doubles as the sign that metadata is loaded. A model that yields no member
    // is therefore read again on each call, even without force.
    if (!members.empty() && !force) return;
    debug_log("Start metadata update");
    clear();
    update_tables();
    update_fields();
    update_links();
    update_measures();
}

void VAZBackend::update_tables() {
    const std::vector<sqlite::Row> rows = core::data_model::list_olap_queries(model_id_);
    debug_log("Found " + std::to_string(rows.size()) + " queries");
    for (const sqlite::Row& row : rows) {
        // A source whose saved query is gone names no table.
        const std::optional<std::string> name = text_of(row, "name");
        if (!name) continue;
        const std::optional<std::int64_t> connection_id = integer_of(row, "connection_id");
        tables.push_back(*name);
        // The values go in as literals of the dialect the query runs in, so that a value stays
        // one literal also where a backslash escapes.
        queries_.insert_or_assign(*name,
                                  models::user_var::calculate(text_of(row, "query").value_or(""),
                                                              connection_dialect(connection_id)));
        // A missing connection is stored as none and the table stays listed; source_of raises the
        // fault only when the table is actually read.
        db_connections_.insert_or_assign(*name, connection_id);
    }
}

void VAZBackend::update_fields() {
    const std::vector<sqlite::Row> unlearnt =
        core::data_model::list_olap_queries_without_fields(model_id_);
    debug_log("Found " + std::to_string(unlearnt.size()) + " queries without fields");
    for (const sqlite::Row& row : unlearnt) {
        const std::optional<std::int64_t> query_id = integer_of(row, "query_id");
        // The rows themselves are thrown away: the run matters only for the columns it records,
        // and meta_query_size is passed along as its limit.
        if (!query_id) continue;
        // Reading the result records its columns; a run that fails or cannot start keeps its
        // error in the result and records nothing, so the query is learnt again next load.
        (void)models::query::execute_query(*query_id, settings()->meta_query_size).plain_data();
    }
    // Has to come after the runs above, so that columns learnt in this load are listed in the same
    // load.
    const std::vector<sqlite::Row> fields = core::data_model::list_olap_fields(model_id_);
    debug_log("Found " + std::to_string(fields.size()) + " fields");
    const std::vector<std::string>& unusable = not_implemented_columns();
    for (const sqlite::Row& row : fields) {
        const std::optional<std::string> table = text_of(row, "table_name");
        const std::optional<std::string> column = text_of(row, "column_name");
        if (!table || !column) continue;
        const std::string type = util::ascii_lower(text_of(row, "data_type").value_or(""));
        if (std::find(unusable.begin(), unusable.end(), type) != unusable.end()) continue;
        // The key is table and column joined by a dot, such as "sales.city"; a lookup has to build
        // it the same way.
        if (is_text_type(type)) text_columns_.insert(*table + "." + *column);
        PivotItem item;
        item.table_name = *table;
        item.name = *column;
        item.is_measure = false;
        members.push_back(std::move(item));
    }
}

void VAZBackend::update_links() {
    const std::vector<sqlite::Row> rows = core::data_model::list_links(model_id_);
    debug_log("Backend links update with " + std::to_string(rows.size()) + " rows");
    for (const sqlite::Row& row : rows) {
        const std::optional<std::string> left = text_of(row, "left_table");
        const std::optional<std::string> right = text_of(row, "right_table");
        // A link to a saved query that is gone joins nothing.
        if (!left || !right) continue;
        const std::string left_field = text_of(row, "left_field").value_or("");
        const std::string right_field = text_of(row, "right_field").value_or("");
        // The condition keeps the link's own left and right, whichever table later becomes the
        // parent in a join; as an equality it holds either way round.
        links_.add_link(*left, *right,
                        get_sql_name(*left, left_field) + "=" + get_sql_name(*right, right_field));
        // Fields are collected from each link, also where add_link replaces an earlier condition.
        // If sales and items are linked by id and later by code, only the code condition joins
        // them, but both fields are recorded here.
        link_fields_[*left].insert(left_field);
        link_fields_[*right].insert(right_field);
    }
}

void VAZBackend::update_measures() {
    const std::vector<sqlite::Row> rows = models::measure_store::list_for_model(model_id_);
    debug_log("Found " + std::to_string(rows.size()) + " measures");
    for (const sqlite::Row& row : rows) {
        MeasureItem item;
        item.name = text_of(row, "name").value_or("");
        item.mdx_name = item.name;
        item.expression = text_of(row, "expression");
        item.sources = decode_sources(item.name, text_of(row, "sources"));
        // The key is copied out before item is moved from. Reading item.mdx_name within the call
        // below could find it already emptied. When two measures share a name, the later row wins.
        std::string key = item.mdx_name;
        measures.insert_or_assign(std::move(key), std::move(item));
    }
}

const MeasureItem& VAZBackend::measure(const std::string& name) const {
    const auto it = measures.find(name);
    if (it == measures.end()) throw util::KeyError(name);
    return it->second;
}

std::vector<std::string> VAZBackend::get_used_tables(const mdxparse::Query& mdx_query) const {
    // Looks up each measure only for the exception: an unknown name ends as a KeyError here,
    // before used_tables would hit std::out_of_range.
    for (const mdxparse::Item& item : mdx_query.measures) (void)measure(item.column);
    // What names no hierarchy of the cube (a literal on an axis, a column the model has not)
    // is refused by name rather than failing somewhere in the SQL.
    const auto check = [&](const mdxparse::Item& item) {
        if (item.is_measure || item.table == "Measures") return;
        // Table and column must both match exactly, including case. Columns that update_fields
        // left out, such as those of an unusable type, are refused as well.
        const bool known = std::any_of(members.begin(), members.end(), [&](const PivotItem& m) {
            return m.table_name == item.table && m.name == item.column;
        });
        if (known) return;
        // Tested only after the search through the members, so a real table called "number" or
        // "string" still works for the columns it has.
        if (item.table == "number" || item.table == "string")
            throw XMLAError("A literal on an axis or in a filter is not supported", "13");
        throw XMLAError("The cube has no hierarchy [" + item.table + "].[" + item.column + "]",
                        "13");
    };
    for (const auto* axis : {&mdx_query.columns, &mdx_query.rows})
        std::for_each(axis->begin(), axis->end(), check);
    for (const mdxparse::MDFilter& filter : mdx_query.filters) check(filter.item);
    // The structs are checked by name only: used_tables does not read them, so they bring no table
    // into the join.
    for (const mdxparse::MDFilter& structure : mdx_query.structs) check(structure.item);
    return used_tables(mdx_query, measures);
}

// Builds the FROM text and extends the caller's list with the tables the join passes through. For
// sales and regions linked by way of shops, the list goes from {sales, regions} to {sales,
// regions, shops}: the given order stays and the newcomers go to the end. An empty list throws
// from plan_joins.
std::string VAZBackend::get_structure_sql(std::vector<std::string>& tables) const {
    const JoinPlan plan = plan_joins(links_, tables);
    if (!plan.joins.empty()) {
        std::string drawing = draw_tree(plan);
        // The drawing ends each join with a line feed; the last one is dropped for the log.
        if (!drawing.empty() && drawing.back() == '\n') drawing.pop_back();
        debug_log(drawing);
        for (const std::string& table : plan.tables) {
            if (std::find(tables.begin(), tables.end(), table) == tables.end())
                tables.push_back(table);
        }
        debug_log("final tables:");
        debug_log(set_text(tables));
    }
    return from_clause(plan, [](const std::string& table) { return get_table_sql_name(table); });
}

void register_vaz_backend() {
    register_xmla_backend(
        {.name = std::string(VAZBackend::k_name),
         .class_name = "VAZBackend",
         .make = [](const std::string& model_key) -> std::shared_ptr<XMLABackend> {
             // Construction loads the complete metadata, so creating a backend may run the saved
             // queries that have no recorded fields yet.
             return std::make_shared<VAZBackend>(model_key);
         }});
}

// Pairs a table's query text, with its variables already filled in by update_tables, with its
// connection, which is loaded anew on each call. An unknown table is a KeyError; a table without a
// connection id, or whose connection cannot be found, is the fault "13".
VAZBackend::Source VAZBackend::source_of(const std::string& table) const {
    const auto query = queries_.find(table);
    if (query == queries_.end()) throw util::KeyError(table);
    const auto connection_id = db_connections_.find(table);
    std::shared_ptr<core::Connection> connection;
    if (connection_id != db_connections_.end() && connection_id->second)
        connection = core::connection_store::load_instance({.item_id = connection_id->second});
    if (!connection)
        throw XMLAError("The table " + util::py_repr(table) + " has no connection", "13");
    return {.query = query->second, .connection = std::move(connection)};
}

// Strips blanks and semicolons in any mix from the end, so "SELECT 1 ; ;" becomes "SELECT 1";
// semicolons further inside stay. The result is a view into the caller's text and must not outlive
// it.
std::string_view VAZBackend::without_statement_end(std::string_view query) {
    while (!query.empty() && (sql::is_blank(query.back()) || query.back() == ';'))
        query.remove_suffix(1);
    return query;
}

// Wraps a saved query as a subquery: "SELECT a FROM t;" becomes " FROM (SELECT a FROM t) AS sub".
// The closing semicolon has to go, since inside the parentheses it would end the statement early.
// The leading space lets the text follow a select list directly.
std::string VAZBackend::from_derived(std::string_view query) {
    return " FROM (" + std::string(without_statement_end(query)) + ") AS sub";
}

}  // namespace vexa::olap
