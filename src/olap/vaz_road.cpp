// The local backend's data road: the model tables a statement needs are loaded from their
// sources into a connection of the local context that the request opens for itself, the
// aggregate or detail statement runs there, and its result becomes the frame the Execute road
// shapes.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <stop_token>
#include <utility>

#include "catalogue/query.hpp"
#include "catalogue/query_store.hpp"
#include "core/connection.hpp"
#include "data/duck_stream.hpp"
#include "logger_conf.hpp"
#include "olap/vaz_backend.hpp"
#include "sql/order_by.hpp"
#include "sql/quoting.hpp"
#include "sql/tokenizer.hpp"
#include "sqlengines/vaz.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/grid.hpp"
#include "xmla/mdx_utils.hpp"
#include "xmla/shaping.hpp"

namespace vexa::olap {

using xmla::append_cell_text;
using xmla::cell_of;
using xmla::get_table_sql_name;
using xmla::PivotItem;
using xmla::to_alias_name;
using xmla::XMLAError;

namespace {

// fix_df_types compares column names with this text exactly, case included, so the aggregate
// statement has to label its GROUPING_ID column just so; otherwise the bits would stay in the
// frame as a value column.
constexpr std::string_view k_grouping_id = "grouping_id";

// Keeps the order of first appearance, which callers rely on for the load order of tables and the
// order of kept fields. The search is linear, which suits short lists of names.
void add_unique(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The whole of `result` as one batch.
data::Batch whole_result(duck::Result result) {
    // The row count has to be read before the result is moved into the stream. It then serves as
    // the batch size, so that one batch takes every row; the lower bound of 1 keeps the size valid
    // for an empty result.
    const std::size_t rows = static_cast<std::size_t>(result.row_count());
    data::DuckStream stream(std::move(result), std::max<std::size_t>(rows, 1));
    if (std::optional<data::Batch> batch = stream.next()) return std::move(*batch);
    // A result without rows gives no batch. One empty column per schema field is built instead, so
    // that callers still get the labels and types.
    std::vector<data::Column> columns;
    for (const data::Field& field : stream.schema()) columns.emplace_back(field.type);
    return data::Batch(std::make_shared<data::Schema>(stream.schema()), std::move(columns));
}

// Runs `work`, whose statements run on `local`, so that a request whose client has gone stops
// the statement running then (DuckDB interrupts it) and the work with util::Cancelled.
template <typename Work>
auto stoppable(duck::Connection& local, Work work) {
    // A request cancelled before this point starts no work at all.
    util::throw_if_cancelled();
    // The callback runs on the thread that asks for the stop, or at once if the stop was already
    // asked for. It holds `local` by reference, which is sound because its destructor waits for a
    // running callback and the connection belongs to the caller, so it outlives this frame.
    const std::stop_callback stop(util::current_stop_token(), [&local] { local.interrupt(); });
    try {
        return work();
    } catch (const std::exception&) {
        // An interrupted statement surfaces as an ordinary engine error. When the request was
        // cancelled, util::Cancelled replaces that error; otherwise the original exception passes
        // on unchanged.
        util::throw_if_cancelled();
        throw;
    }
}

std::string shape_text(const data::Batch& answer) {
    return "(" + std::to_string(answer.num_rows()) + ", " + std::to_string(answer.num_columns()) +
           ")";
}

std::string types_text(const data::Batch& answer) {
    std::string text;
    for (const data::Field& field : answer.schema()) {
        text += field.name + " " + std::string(data::type_name(data::Flavour::arrow, field.type)) +
                "\n";
    }
    return text;
}

// The text of one value of an axis column.
void append_axis_text(std::string& out, const data::Column& column, std::size_t row) {
    // Validity is tested first, because the branches below read the stored value, which means
    // nothing in a missing row.
    if (!column.is_valid(row)) {
        out += util::k_py_none;
    } else if (column.type().id == data::TypeId::string) {
        out += column.text(row);
    } else if (column.storage() == data::Storage::i64 && data::is_integer(column.type().id)) {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the buffer
        // suffices and the error code of to_chars needs no check. No terminator is written; the
        // returned end pointer bounds the append.
        char buffer[24];
        out.append(
            buffer,
            std::to_chars(buffer, buffer + sizeof buffer, column.data<std::int64_t>()[row]).ptr);
    } else {
        // Remaining types take the cell text road, which gives the forms fix_df_types promises,
        // such as "2.0" for the float 2.0.
        append_cell_text(out, cell_of(column.value(row)));
    }
}

// An axis column as text; rows whose grouping bits include `all_bit` read "All".
data::Column axis_column(const data::Column& source, const std::int64_t* grouping,
                         std::int64_t all_bit) {
    // The output column is text whatever the source type, since "All" and "None" must fit beside
    // the members.
    data::Column column(data::make_type(data::TypeId::string));
    column.reserve(source.size());
    std::string text;
    for (std::size_t row = 0; row < source.size(); ++row) {
        text.clear();
        // The grouping bit is looked at before the value: a rolled-up row holds NULL in this
        // column and would otherwise read "None", the same as a real missing member. A null
        // `grouping` or an `all_bit` of 0 means that no row reads "All".
        if (grouping != nullptr && (grouping[row] & all_bit) != 0) {
            text = "All";
        } else {
            append_axis_text(text, source, row);
        }
        column.append_text(text);
    }
    return column;
}

// A value column as a data frame holds DuckDB's result: 128-bit integers and decimals become
// floats (a missing value stays missing), everything else is copied as it is.
data::Column value_column(const data::Column& source) {
    // Decimals share the 128-bit path below because they are stored as unscaled 128-bit integers
    // with the scale in the column type. Floats hold whole numbers exactly only up to 2^53, so
    // larger sums are rounded.
    const data::TypeId id = source.type().id;
    const bool wide = id == data::TypeId::int128 || id == data::TypeId::uint128;
    if (!wide && id != data::TypeId::decimal) {
        data::Column copy(source.type());
        copy.append_rows(source, 0, source.size());
        return copy;
    }
    data::Column column(data::make_type(data::TypeId::float64));
    column.reserve(source.size());
    const data::Int128* numbers = source.data<data::Int128>();
    for (std::size_t row = 0; row < source.size(); ++row) {
        if (!source.is_valid(row)) {
            column.append_null();
        } else if (id == data::TypeId::int128) {
            column.append(static_cast<double>(numbers[row]));
        } else if (id == data::TypeId::uint128) {
            // The bits are read as signed, so they are turned back to unsigned before the
            // conversion. Without that a value of 2^127 or more would come out negative.
            column.append(static_cast<double>(static_cast<unsigned __int128>(numbers[row])));
        } else {
            // The scale places the decimal point: an unscaled 1234 with scale 2 becomes 12.34.
            column.append(data::decimal_to_double(numbers[row], source.type().scale));
        }
    }
    return column;
}

}  // namespace

data::Batch VAZBackend::fix_df_types(const data::Batch& answer, const mdxparse::Query& mdx_query,
                                     const std::optional<std::vector<std::string>>& group_labels) {
    // A column counts as an axis column by its label alone, so the statement's labels must be
    // those of to_alias_name(item, true). An item that stands on both axes is listed once.
    std::vector<std::string> axis_labels;
    for (const auto* axis : {&mdx_query.columns, &mdx_query.rows}) {
        for (const mdxparse::Item& item : *axis) add_unique(axis_labels, to_alias_name(item, true));
    }
    debug_log("fixing types");
    debug_log(nlohmann::ordered_json(axis_labels));

    const data::Schema& schema = answer.schema();
    std::optional<std::size_t> grouping_index;
    // Without group labels, as in the drillthrough, the bits are not looked for, so a source
    // column that happens to be called grouping_id stays in the frame as ordinary data.
    if (group_labels) {
        for (std::size_t i = 0; i < schema.size(); ++i) {
            if (schema[i].name == k_grouping_id) grouping_index = i;
        }
    }
    // GROUPING_ID is a BIGINT; any other integer is read the same way.
    std::vector<std::int64_t> grouping;
    // The bits are unpacked once into a plain array, which axis_column then reads for every axis
    // column. A value that does not come as a 64-bit integer counts as 0, so its row shows no
    // "All".
    if (grouping_index) {
        const data::Column& bits = answer.column(*grouping_index);
        grouping.reserve(answer.num_rows());
        for (std::size_t row = 0; row < answer.num_rows(); ++row) {
            const data::Value value = bits.value(row);
            const std::int64_t* number = std::get_if<std::int64_t>(&value.storage());
            grouping.push_back(number != nullptr ? *number : 0);
        }
    }

    std::vector<std::string> names;
    std::vector<data::Column> columns;
    for (std::size_t i = 0; i < schema.size(); ++i) {
        // The bits column is skipped in names and columns alike, since the two lists must stay
        // parallel for the batch built at the end.
        if (grouping_index && i == *grouping_index) continue;
        const std::string& label = schema[i].name;
        names.push_back(label);
        if (std::find(axis_labels.begin(), axis_labels.end(), label) == axis_labels.end()) {
            columns.push_back(value_column(answer.column(i)));
            continue;
        }
        debug_log("fixing column " + label);
        // An axis label that is not among the group labels keeps a mask of 0, and its values are
        // written as the statement gave them.
        std::int64_t all_bit = 0;
        if (grouping_index) {
            const auto found = std::find(group_labels->begin(), group_labels->end(), label);
            if (found != group_labels->end()) {
                const auto position = static_cast<std::size_t>(found - group_labels->begin());
                // The first label has the highest bit. With three labels the masks are 4, 2 and 1,
                // so a grouping value of 3 means that the second and third columns are rolled up
                // and the first holds a member.
                all_bit = std::int64_t{1} << (group_labels->size() - 1 - position);
            }
        }
        columns.push_back(
            axis_column(answer.column(i), grouping_index ? grouping.data() : nullptr, all_bit));
    }
    return data::Batch::make(names, std::move(columns));
}

std::vector<std::string> VAZBackend::recorded_fields(const std::string& table) const {
    std::vector<std::string> names;
    // Scans the members of all tables, so the result follows their order in the metadata; a name
    // recorded twice for the table is kept once.
    for (const PivotItem& member : members) {
        if (member.table_name == table) add_unique(names, member.name);
    }
    return names;
}

std::string VAZBackend::set_query_fields(const std::string& query, const mdxparse::Query& mdx_query,
                                         const std::string& table, sql::Dialect dialect,
                                         const std::string& filter) const {
    // The set only gathers the wanted names, without order or repeats. What is selected, and in
    // which order, is decided further down by the recorded fields.
    std::set<std::string> fields;
    for (const auto* axis : {&mdx_query.columns, &mdx_query.rows}) {
        for (const mdxparse::Item& item : *axis) {
            if (item.table == table) fields.insert(item.column);
        }
    }
    for (const mdxparse::Item& item : mdx_query.measures) {
        const auto found = measures.find(item.column);
        // An unknown measure is passed over here without an error; on the data and drillthrough
        // roads get_used_tables has already thrown for it.
        if (found == measures.end()) continue;
        const auto source = found->second.sources.find(table);
        if (source != found->second.sources.end())
            fields.insert(source->second.begin(), source->second.end());
    }
    // All filters on the table count, also those not pushed to the source, because they are
    // applied again after the join and need their column there.
    for (const mdxparse::MDFilter& each : mdx_query.filters) {
        if (each.item.table == table) fields.insert(each.item.column);
    }
    // The join conditions read these columns. All link fields of the table are kept, whichever
    // links the join plan uses.
    if (const auto links = link_fields_.find(table); links != link_fields_.end())
        fields.insert(links->second.begin(), links->second.end());
    // The statement end is cut off first, so that the same text can be searched for its ORDER BY
    // and stand inside brackets.
    const std::string inner(without_statement_end(query));
    for (std::string& column : sql::order_by_columns(dialect, inner))
        fields.insert(std::move(column));

    std::vector<std::string> kept;
    for (const std::string& name : recorded_fields(table)) {
        // Only recorded fields pass, so a wanted name that the metadata lacks, such as an ORDER BY
        // column that is no member, is left out rather than selected.
        if (fields.contains(name)) kept.push_back(sql::quote_identifier(dialect, name));
    }
    if (kept.empty()) return add_filter_to_query(inner, filter);
    std::string text = "SELECT " + util::py_join(", ", kept) + from_derived(inner);
    // The filter stands outside the derived table, so it can name any output column of the saved
    // query. With kept fields a and b the text reads SELECT a, b FROM (query) AS sub WHERE filter,
    // the names quoted for the dialect.
    if (!filter.empty()) text += " WHERE " + filter;
    return text;
}

void VAZBackend::load_intermediate_tables(const mdxparse::Query& mdx_query,
                                          const std::vector<std::string>& tables,
                                          duck::Connection& target, bool keep_order) const {
    // A limit of 0 or less means no limit: no row bound is asked for and the size check after the
    // load is skipped.
    const std::int64_t limit = core::default_query_max_rows();
    // Only filters that drop the rows of missing values go down to the sources (see
    // holds_missing_rows); every filter is applied again over the joined tables.
    std::vector<mdxparse::MDFilter> pushed;
    for (const mdxparse::MDFilter& filter : mdx_query.filters) {
        // Suppose an exclusion of the member "A" were pushed to a joined table. Its "A" rows would
        // be gone, the rows that pointed to them would join with missing columns, and the second
        // pass of the filter would let them through as "None".
        if (!holds_missing_rows(filter)) pushed.push_back(filter);
    }
    for (const std::string& name : tables) {
        util::throw_if_cancelled();
        debug_log("loading table " + name);
        const Source source = source_of(name);
        core::Connection& connection = *source.connection;
        // The pivot runs the saved query as a run of the query itself would.
        const std::optional<models::Query> saved =
            catalogue::query_store::get_query({.name = name});
        // A query that the store no longer has fails like one the gate refuses, before anything is
        // sent to its source.
        if (!saved || !catalogue::query::passes_access_gate(*saved, connection)) {
            throw XMLAError("Invalid query signature, execution aborted", "13");
        }
        const sql::Dialect dialect = connection.dialect();
        // Only the filters on this table come out, with bare column names quoted for the source.
        // The recorded text columns are used because the table is not loaded yet and its actual
        // types are still unknown.
        const std::string new_filter =
            get_filter_sql(std::vector<std::string>{name}, pushed, false, dialect, text_columns_);
        debug_log("new filter " + new_filter);
        const std::string new_query =
            set_query_fields(source.query, mdx_query, name, dialect, new_filter);
        debug_log("new query 2 " + new_query);
        debug_log("creating table with remote query: " + new_query);
        // One row more than the limit tells a result that the limit cut short.
        const std::optional<std::int64_t> asked =
            limit > 0 ? std::optional<std::int64_t>(limit + 1) : std::nullopt;
        const sqlengines::SourceLoad load =
            sqlengines::load_source(target, name, connection, new_query, asked, keep_order);
        if (load.error) throw XMLAError("Query " + name + " failed: " + *load.error, "13");
        // With a limit of 1000 the source is asked for 1001 rows: 1000 pass, 1001 fail. A cut
        // table would otherwise give wrong totals with no sign of it.
        if (limit > 0 && load.rows > static_cast<std::size_t>(limit)) {
            throw XMLAError("Query " + name + " returned more rows than query_max_rows (" +
                                std::to_string(limit) + ")",
                            "13");
        }
        debug_log("Table " + name + " copied");
    }
}

std::vector<const mdxparse::Item*> VAZBackend::leading_members(const mdxparse::Query& mdx_query) {
    // The pointers refer into `mdx_query`, which has to outlive the list.
    std::vector<const mdxparse::Item*> leading;
    // A filter can drop a table's rows from the join, and a measure filter whole tuples;
    // without measures there is no total.
    if (!mdx_query.filters.empty() || mdx_query.measures.empty()) return leading;
    for (const auto* axis : {&mdx_query.columns, &mdx_query.rows}) {
        for (const mdxparse::Item& item : *axis) {
            if (item.is_measure || !item.include_children) continue;
            leading.push_back(&item);
            // One item per axis is enough for a lower bound: members of later hierarchies appear
            // only in the combinations that the data holds, so their counts cannot simply be
            // multiplied in.
            break;
        }
    }
    return leading;
}

void VAZBackend::check_leading_members(duck::Connection& local,
                                       const std::vector<const mdxparse::Item*>& leading,
                                       const std::set<std::string>& text_columns) {
    // Each leading item multiplies the count by its members plus one for the total. Two axes with
    // 999 and 499 members give 1000 * 500 = 500000 cells.
    std::size_t cells = 1;
    for (const mdxparse::Item* item : leading) {
        // The members of the first hierarchy of an axis, a missing value one of them: each
        // heads a tuple of its own, and the axis's total one more.
        const std::string name = member_expression(*item, text_columns);
        // COUNT(DISTINCT) skips NULL, so the CASE adds one when a NULL occurs. For a text column
        // the name is already a COALESCE to 'None' and the CASE adds nothing. The outer COALESCE
        // covers an empty table, where MAX is NULL.
        const std::string statement =
            "SELECT COUNT(DISTINCT " + name + ") + COALESCE(MAX(CASE WHEN " + name +
            " IS NULL THEN 1 ELSE 0 END), 0) FROM " + get_table_sql_name(item->table);
        data::DuckStream result(local.query(statement));
        const std::optional<data::Batch> batch = result.next();
        const data::Value count = batch ? batch->column(0).value(0) : data::Value();
        const std::int64_t* members = count.get_if<std::int64_t>();
        cells *= (members != nullptr ? static_cast<std::size_t>(*members) : 0) + 1;
    }
    xmla::check_answer_cells(cells, true);
}

std::optional<data::Batch> VAZBackend::get_data(const mdxparse::Query& mdx_query) {
    update_meta();
    std::vector<std::string> tables = get_used_tables(mdx_query);
    // This call may add tables that only link the others, so it has to come before `tables` is
    // split into the two load groups.
    const std::string structure_sql = get_structure_sql(tables);
    // The tables of the axes' first hierarchies come first: they tell, before the others are
    // loaded and aggregated, an answer that would cross too many of their members.
    const std::vector<const mdxparse::Item*> leading = leading_members(mdx_query);
    std::vector<std::string> first;
    for (const mdxparse::Item* item : leading) add_unique(first, item->table);
    std::vector<std::string> rest;
    // Every table goes into exactly one group, so none is loaded twice; the linking tables added
    // by the join plan end up here.
    for (const std::string& table : tables) {
        if (std::find(first.begin(), first.end(), table) == first.end()) rest.push_back(table);
    }
    duck::Connection local = sqlengines::vaz_context()->connect();
    return stoppable(local, [&] {
        // The aggregate reads the rows in no order, so DuckDB may load them in any.
        load_intermediate_tables(mdx_query, first, local, false);
        // The check needs the leading tables loaded, as it counts in them. It takes their text
        // columns from the loaded tables, so that members are told apart as in the aggregate.
        if (!leading.empty())
            check_leading_members(local, leading, loaded_text_columns(local, first));
        load_intermediate_tables(mdx_query, rest, local, false);
        util::throw_if_cancelled();
        // The text columns are read back from the loaded tables, so the COALESCE with 'None' is
        // written only for columns that DuckDB really holds as text, even where the recorded type
        // differs.
        return aggregate(local,
                         get_data_sql(mdx_query, structure_sql, loaded_text_columns(local, tables)),
                         mdx_query);
    });
}

data::Batch VAZBackend::aggregate(duck::Connection& local, const DataSql& statement,
                                  const mdxparse::Query& mdx_query) {
    debug_log(statement.sql);
    debug_log(nlohmann::ordered_json(statement.labels));
    // The row count is known before the rows are copied into a batch, so an answer that is too
    // large costs no conversion. 200000 rows with five measures count as 1000000 cells; without
    // measures each row counts as one.
    duck::Result result = local.query(statement.sql);
    // Each row is a cell of every measure: a result beyond the answer's bound goes no further.
    xmla::check_answer_cells(static_cast<std::size_t>(result.row_count()) *
                                 std::max<std::size_t>(mdx_query.measures.size(), 1),
                             true);
    const data::Batch answer = whole_result(std::move(result));
    debug_log("query executed: " + shape_text(answer));
    debug_log(types_text(answer));
    data::Batch frame = fix_df_types(answer, mdx_query, statement.labels);
    debug_log(types_text(frame));
    return frame;
}

std::set<std::string> VAZBackend::loaded_text_columns(duck::Connection& local,
                                                      const std::vector<std::string>& tables) {
    // Temporary tables live in DuckDB's database "temp", which belongs to the connection, so
    // tables of other requests do not appear here.
    data::DuckStream result(local.query(
        "SELECT table_name, column_name FROM duckdb_columns() WHERE database_name = 'temp' AND "
        "data_type = 'VARCHAR'"));
    std::set<std::string> columns;
    while (std::optional<data::Batch> batch = result.next()) {
        for (std::size_t row = 0; row < batch->num_rows(); ++row) {
            const std::string table(batch->column(0).text(row));
            // Only the named tables count, compared exactly. The entries have the form table "."
            // column, the same as in the recorded set, so either set can be handed to the SQL
            // builders.
            if (std::find(tables.begin(), tables.end(), table) == tables.end()) continue;
            columns.insert(table + "." + std::string(batch->column(1).text(row)));
        }
    }
    return columns;
}

std::string VAZBackend::get_table_sql(
    const mdxparse::Query& mdx_query, const std::string& structure_sql,
    const std::optional<std::set<std::string>>& text_columns) const {
    std::vector<std::string> main_tables;
    for (const mdxparse::Item& item : mdx_query.measures) {
        // Looking the measure up throws for an unknown name. Tables shared by several measures are
        // listed once, in the order in which the measures bring them up.
        for (const auto& [table, columns] : measure(item.column).sources)
            add_unique(main_tables, table);
    }
    std::string text = "SELECT ";
    if (main_tables.size() == 1) {
        // The loaded table holds only the columns that set_query_fields kept, so the star gives
        // those and not everything the saved query selects.
        text += get_table_sql_name(main_tables.front()) + ".*";
    } else {
        // Several tables may have columns of the same name; the prefix keeps their labels apart. A
        // column amount of a table sales is labelled sales_amount.
        std::vector<std::string> items;
        for (const std::string& table : main_tables) {
            // DuckDB's prefix alias: every column of the table, labelled table "_" column.
            items.push_back(sql::quote_identifier(sql::Dialect::duckdb, table + "_\\0") +
                            ": columns(" + get_table_sql_name(table) + ".*)");
        }
        text += util::py_join(", ", items);
    }
    text += "\n" + structure_sql;
    // No table list is given, so filters on all joined tables apply, and full names are needed
    // because the same column name may occur in more than one of them.
    const std::string filters_sql = get_filter_sql(
        std::nullopt, mdx_query.filters, true, std::nullopt, text_columns.value_or(text_columns_));
    if (!filters_sql.empty()) text += " WHERE " + filters_sql;
    return text + " LIMIT " + std::to_string(mdx_query.limit);
}

std::optional<data::Batch> VAZBackend::get_table_data(const mdxparse::Query& mdx_query) {
    update_meta();
    // Refused before anything is loaded: the measures decide which tables the detail rows come
    // from, so without one there is nothing to select.
    if (mdx_query.measures.empty()) throw XMLAError("The drillthrough names no measure", "13");
    std::vector<std::string> tables = get_used_tables(mdx_query);
    const std::string structure_sql = get_structure_sql(tables);
    duck::Connection local = sqlengines::vaz_context()->connect();
    const data::Batch answer = stoppable(local, [&] {
        // The drillthrough's first rows are those of the sources' order.
        load_intermediate_tables(mdx_query, tables, local, true);
        util::throw_if_cancelled();
        const std::string sql_query =
            get_table_sql(mdx_query, structure_sql, loaded_text_columns(local, tables));
        debug_log(sql_query);
        // The rows are copied into the batch inside the stoppable work, while the connection is
        // open and a cancelled request can still interrupt it.
        return whole_result(local.query(sql_query));
    });
    debug_log("query executed: " + shape_text(answer));
    debug_log(types_text(answer));
    // No group labels are passed, since detail rows are never rolled up, so no value is replaced
    // by "All".
    data::Batch frame = fix_df_types(answer, mdx_query);
    debug_log(types_text(frame));
    return frame;
}

}  // namespace vexa::olap
