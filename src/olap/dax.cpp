/*
 * Turns a parsed pivot query, a single column or a drillthrough into DAX text. Names and values go
 * through dax_quoted, and small builders make the references, measure pairs and filters that the
 * three larger functions join. For a pivot with measures, axis_levels lists the depths of each
 * axis, and each pairing of a column depth with a row depth becomes one statement through
 * make_dax_line. Those statements are built from the grand total up to full detail and written out
 * in reverse.
 */
#include "olap/dax.hpp"

#include <map>

#include "util/text_forms.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::olap {

namespace {

// `text` between `open` and `close`, each `close` inside doubled: DAX's way of writing a quote
// character inside a quoted name or text.
std::string dax_quoted(std::string_view text, char open, char close) {
    std::string out;
    out.reserve(text.size() + 2);
    out += open;
    for (const char c : text) {
        out += c;
        // Only the closing character can end the quoted part, so only that one is doubled: a]b in
        // square brackets becomes [a]]b], while a[b becomes [a[b].
        if (c == close) out += c;
    }
    out += close;
    return out;
}

std::string table_name(std::string_view table) { return dax_quoted(table, '\'', '\''); }

std::string column_reference(std::string_view table, std::string_view column) {
    return table_name(table) + dax_quoted(column, '[', ']');
}

std::string text_value(std::string_view value) { return dax_quoted(value, '"', '"'); }

std::string join_present(const std::vector<std::string>& parts) {
    std::vector<std::string> present;
    for (const std::string& part : parts) {
        // The grand total has empty level texts, and joining them as they are would leave stray
        // commas. The parts "", "A" and "F" give "A, F".
        if (!part.empty()) present.push_back(part);
    }
    return util::py_join(", ", present);
}

// One level of an axis: its text in the statement (columns and struct filters as they were
// picked up) and its sort list (the columns alone: a FILTER table is no sort expression).
struct Level {
    std::string text;
    std::string sort;
};

// The levels of one axis: the empty level, then each depth of `axis`. A column after an
// expanded one (a key of `structs`) brings that expansion's filter along, and keeps it at every
// deeper level, so that two expansions in a row both narrow the levels below them.
std::vector<Level> axis_levels(const std::vector<std::string>& axis,
                               const std::map<std::string, std::string>& structs) {
    std::vector<Level> levels{{}};
    std::vector<std::string> running;
    std::vector<std::string> columns;
    for (std::size_t i = 0; i < axis.size(); ++i) {
        running.push_back(axis[i]);
        columns.push_back(axis[i]);
        // With the axis A, B, C and a struct filter F on A, the texts are "", "A", "A, B, F" and
        // "A, B, F, C", while the sort lists are "", "A", "A, B" and "A, B, C". F first appears
        // one level below A, so the subtotals of A itself are not narrowed by it.
        if (i > 0) {
            if (const auto found = structs.find(axis[i - 1]); found != structs.end())
                running.push_back(found->second);
        }
        levels.push_back({util::py_join(", ", running), util::py_join(", ", columns)});
    }
    return levels;
}

// The column references of the items of `axis` that show their members.
std::vector<std::string> shown_columns(const std::vector<mdxparse::Item>& axis) {
    std::vector<std::string> references;
    for (const mdxparse::Item& item : axis) {
        if (item.include_children) references.push_back(item_to_dax(item));
    }
    return references;
}

}  // namespace

std::string item_to_dax(const mdxparse::Item& item) {
    return column_reference(item.table, item.column);
}

std::string member_to_dax(const xmla::PivotItem& member) {
    return column_reference(member.table_name, member.name);
}

std::string measure_to_dax(const xmla::MeasureItem& item) {
    // The quoted text names the result column, and drillthrough_dax relies on that name when it
    // sorts by the measure.
    return text_value(item.name) + ", " + column_reference(item.table_name, item.name);
}

std::string filter_to_dax(const mdxparse::MDFilter& filter_item) {
    std::vector<std::string> values;
    values.reserve(filter_item.values.size());
    for (const std::string& value : filter_item.values) values.push_back(text_value(value));
    const std::string condition =
        item_to_dax(filter_item.item) + " IN {" + util::py_join(", ", values) + "}";
    return "FILTER(" + table_name(filter_item.item.table) + ", " +
           (filter_item.exclude ? "NOT(" + condition + ")" : condition) + ")";
}

const xmla::MeasureItem& get_true_measure(const util::OrderedMap<xmla::MeasureItem>& measures,
                                          const mdxparse::Item& item) {
    // The lookup uses only the item's column, so the table comes from the metadata and not from
    // the query. The returned reference points into `measures` and is valid only as long as that
    // entry is.
    const auto found = measures.find(item.column);
    if (found == measures.end()) throw xmla::XMLAError("Inconsistent measure metadata", "404");
    return found->second;
}

std::string make_dax_line(const std::vector<std::string>& components,
                          const std::vector<std::string>& sort_components,
                          std::int64_t cell_limit) {
    const std::string main = join_present(components);
    const std::string sort = join_present(sort_components);
    // An empty sort list means there are no grouping columns, as at the grand total, so there is
    // nothing to order or cut and the limit is left out.
    if (cell_limit > 0 && !sort.empty()) {
        return "EVALUATE TOPN(" + std::to_string(cell_limit) + ", SUMMARIZECOLUMNS(" + main +
               "), " + sort + ")";
    }
    return "EVALUATE SUMMARIZECOLUMNS(" + main + ")";
}

std::string compose_dax_query(const mdxparse::Query& mdx_query,
                              const util::OrderedMap<xmla::MeasureItem>& measures,
                              std::int64_t cell_limit) {
    std::vector<std::string> measure_pairs;
    for (const mdxparse::Item& item : mdx_query.measures)
        measure_pairs.push_back(measure_to_dax(get_true_measure(measures, item)));
    std::vector<std::string> filters;
    for (const mdxparse::MDFilter& filter : mdx_query.filters)
        filters.push_back(filter_to_dax(filter));
    const std::vector<std::string> axis_columns = shown_columns(mdx_query.columns);
    const std::vector<std::string> axis_rows = shown_columns(mdx_query.rows);
    std::vector<std::string> axes = axis_columns;
    axes.insert(axes.end(), axis_rows.begin(), axis_rows.end());

    std::vector<std::string> statements;
    // Without measures there are no subtotals to calculate, so one statement over all shown
    // columns is enough.
    if (measure_pairs.empty()) {
        std::vector<std::string> components = axes;
        components.insert(components.end(), filters.begin(), filters.end());
        statements.push_back(make_dax_line(components, axes, cell_limit));
    } else {
        std::map<std::string, std::string> structs;
        // The key is the same text that item_to_dax gives for the axis columns, which is how
        // axis_levels finds it. If two structs name one column, the later one replaces the
        // earlier.
        for (const mdxparse::MDFilter& structure : mdx_query.structs)
            structs.insert_or_assign(item_to_dax(structure.item), filter_to_dax(structure));
        const std::vector<Level> column_levels = axis_levels(axis_columns, structs);
        const std::vector<Level> row_levels = axis_levels(axis_rows, structs);
        // Each axis contributes its number of shown columns plus one. Two on columns and one on
        // rows give 3 x 2 = 6 statements, the first with no axis column and the last with all of
        // them.
        for (const Level& column_level : column_levels) {
            for (const Level& row_level : row_levels) {
                std::vector<std::string> components{column_level.text, row_level.text};
                components.insert(components.end(), filters.begin(), filters.end());
                components.insert(components.end(), measure_pairs.begin(), measure_pairs.end());
                statements.push_back(
                    make_dax_line(components, {column_level.sort, row_level.sort}, cell_limit));
            }
        }
    }
    // The last statement built is the one with all axis columns, so it alone can be ordered by all
    // of them. Both branches add at least one statement, so back() is valid.
    if (!axes.empty()) statements.back() += "\n  ORDER BY " + util::py_join(", ", axes) + " ASC";

    std::string text;
    // Reversing puts the full detail first. join_frames depends on this: it starts from the first
    // result and fills columns that later results lack with "All".
    for (auto it = statements.rbegin(); it != statements.rend(); ++it) {
        if (!text.empty()) text += '\n';
        text += *it;
    }
    return text;
}

std::string values_dax(const mdxparse::Item& item, std::int64_t cell_limit) {
    const std::string reference = item_to_dax(item);
    // TOPN needs a sort expression to decide which values stay, so the reference is written twice,
    // once inside DISTINCT and once as the sort key.
    if (cell_limit > 0) {
        return "EVALUATE TOPN(" + std::to_string(cell_limit) + ", DISTINCT(" + reference + "), " +
               reference + ")";
    }
    return "EVALUATE DISTINCT(" + reference + ") ORDER BY " + reference;
}

std::string drillthrough_dax(const mdxparse::Query& mdx_query, const xmla::MeasureItem& measure,
                             const std::vector<xmla::PivotItem>& members) {
    std::vector<std::string> columns;
    for (const xmla::PivotItem& member : members) {
        // Members of other tables are dropped, so the grouping columns come from the measure's own
        // table.
        if (member.table_name == measure.table_name) columns.push_back(member_to_dax(member));
    }
    std::vector<std::string> filters;
    for (const mdxparse::MDFilter& filter : mdx_query.filters)
        filters.push_back(filter_to_dax(filter));
    // The final sort key is the bare [name], which refers to the column that the measure pair
    // creates inside SUMMARIZECOLUMNS.
    return "EVALUATE TOPN(" + std::to_string(mdx_query.limit) + ", SUMMARIZECOLUMNS(" +
           util::py_join(", ", columns) + ", " + util::py_join(", ", filters) + ", " +
           measure_to_dax(measure) + "), " + dax_quoted(measure.name, '[', ']') + ")";
}

}  // namespace vexa::olap
