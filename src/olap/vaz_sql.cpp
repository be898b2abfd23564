// The local backend's SQL texts: the aggregate statement of a data query (a ROLLUP per axis,
// the grouping bits, the expansion states) and the filter conditions, for the local context
// and for the sources a filter is pushed down to.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <set>

#include "olap/vaz_backend.hpp"
#include "sql/quoting.hpp"
#include "sql/text_match.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/text_forms.hpp"
#include "util/utf8.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/mdx_utils.hpp"

namespace vexa::olap {

using xmla::to_alias_name;
using xmla::to_sql_name;
using xmla::XMLAError;

namespace {

using mdxparse::MDFilter;

// The operators the parser reads; the operator stands in the statement as written, so nothing
// else may pass.
constexpr std::array<std::string_view, 6> k_operators{"=", "<>", "<", ">", "<=", ">="};

// The returned reference points into the filter, so it must not outlive it. The comparison is
// exact: "<=" passes, while "=<" or an operator with a blank around it throws.
const std::string& checked_operator(const MDFilter& filter) {
    if (std::find(k_operators.begin(), k_operators.end(), filter.op) != k_operators.end())
        return filter.op;
    throw XMLAError("Unsupported comparison operator " + util::py_repr(filter.op), "13");
}

// Substring and operator filters use a single value; further entries in the list are ignored. The
// check comes first because front() on an empty vector is undefined.
const std::string& first_value(const MDFilter& filter) {
    if (filter.values.empty())
        throw XMLAError("The filter on " + util::py_repr(filter.item.key()) + " has no value",
                        "13");
    return filter.values.front();
}

// Counts code points rather than bytes by stepping over each decoded sequence, so "é" in two bytes
// counts as one. The loop ends because each step moves pos forward by the decoded length.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += util::decode_utf8(text, pos).length) ++n;
    return n;
}

// Values "a" and "b" become a bracketed list of two literals, each quoted by the given function.
// An empty vector would give "()", so member_condition calls this only when something is listed.
std::string value_list(const std::vector<std::string>& values,
                       const std::function<std::string(std::string_view)>& literal) {
    std::string text = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) text += ", ";
        text += literal(values[i]);
    }
    return text + ")";
}

std::string local_literal(std::string_view value) { return sql::sql_escape(value); }

// The text under which the axis shows a missing value.
constexpr std::string_view k_missing = util::k_py_none;

}  // namespace

// Builds the member test with SQL's NULL handling made explicit. In a column that is not text,
// including {"A", "None"} gives (name IN ('A') OR name IS NULL), and excluding {"A"} gives (name
// NOT IN ('A') OR name IS NULL). In a text column "None" also stays in the list. The gap stands on
// both sides of the IN.
std::string VAZBackend::member_condition(
    const std::string& name, const std::vector<std::string>& values, bool exclude, bool text,
    const std::function<std::string(std::string_view)>& literal, std::string_view gap) {
    // The member "None" is the missing value, and in a text column also the text "None", which
    // the axis shows as that one member.
    const bool missing = std::find(values.begin(), values.end(), k_missing) != values.end();
    std::vector<std::string> listed;
    for (const std::string& value : values) {
        if (text || value != k_missing) listed.push_back(value);
    }
    // When "None" is the sole value of a column that is not text, nothing is listed and the text
    // built below lacks its list. The branches for a missing value then return a plain NULL test
    // instead.
    const std::string list = listed.empty() ? std::string() : value_list(listed, literal);
    const std::string in =
        name + std::string(gap) + (exclude ? "NOT IN" : "IN") + std::string(gap) + list;
    if (!exclude) {
        if (!missing) return in;
        if (listed.empty()) return name + " IS NULL";
        return "(" + in + " OR " + name + " IS NULL)";
    }
    // NOT IN is never true of a missing value: the member "None" stays unless it is listed.
    if (missing) return listed.empty() ? name + " IS NOT NULL" : in;
    // The brackets keep the OR together when the caller joins this condition to others with AND.
    return "(" + in + " OR " + name + " IS NULL)";
}

bool VAZBackend::holds_missing_rows(const MDFilter& filter) {
    // Comparing NULL with an operator gives unknown in SQL, and WHERE drops such a row, so a
    // missing value can pass just through a member list.
    if (filter.mode != MDFilter::ELEMENT) return false;
    return filter.exclude ||
           std::find(filter.values.begin(), filter.values.end(), k_missing) != filter.values.end();
}

namespace {

// Dereferencing an unset optional is undefined, so a measure without an expression is reported by
// name first. The reference stays valid as long as the measure does.
const std::string& expression_of(const MeasureItem& measure) {
    if (!measure.expression)
        throw util::ValueError("The measure " + util::py_repr(measure.mdx_name) +
                               " has no expression");
    return *measure.expression;
}

// Works on a lowered copy, so "Left" and "RIGHT" match too.
bool is_text_end(std::string_view level) {
    const std::string lowered = util::ascii_lower(level);
    return lowered == "left" || lowered == "right";
}

}  // namespace

// Without a dialect the text is for the local DuckDB context; with one, identifiers and literals
// follow that source's quoting. With a table list only the filters on those tables are used,
// otherwise all but those on measures. The result is empty when no condition applies, so the
// caller must test it before writing WHERE.
std::string VAZBackend::get_filter_sql(const std::optional<std::vector<std::string>>& tables,
                                       const std::vector<MDFilter>& filters_list,
                                       bool use_full_name, std::optional<sql::Dialect> dialect,
                                       const std::set<std::string>& text_columns) {
    const sql::Dialect target = dialect.value_or(sql::Dialect::duckdb);
    // The lambda captures the dialect by value, so the stored function does not depend on a local
    // variable.
    const std::function<std::string(std::string_view)> literal =
        dialect ? std::function<std::string(std::string_view)>([target](std::string_view value) {
            return sql::string_literal(target, value);
        })
                : local_literal;
    std::vector<std::string> conditions;
    for (const MDFilter& filter : filters_list) {
        const std::string& table = filter.item.table;
        if (tables) {
            if (std::find(tables->begin(), tables->end(), table) == tables->end()) continue;
        } else if (table == "Measures") {
            // A measure has a value only after aggregation, so get_data_sql puts these filters
            // into HAVING instead.
            continue;
        }
        const std::string name = use_full_name ? to_sql_name(filter.item)
                                               : sql::quote_identifier(target, filter.item.column);
        switch (filter.mode) {
            case MDFilter::ELEMENT:
                conditions.push_back(member_condition(
                    name, filter.values, filter.exclude,
                    text_columns.contains(to_alias_name(filter.item, true)), literal));
                break;
            case MDFilter::SUBSTRING:
                // The wildcards are added before quoting, so they end up inside the literal.
                conditions.push_back(sql::like_ignoring_case(
                    target, name, literal("%" + first_value(filter) + "%")));
                break;
            case MDFilter::OPERATOR: {
                const std::string& op = checked_operator(filter);
                const std::string& value = first_value(filter);
                // For a "left" or "right" level, one end of the column's text is compared instead
                // of the whole. With the value "Été" text_end receives 3, the length in
                // characters, although the text has 5 bytes.
                const std::string compared =
                    is_text_end(filter.item.level)
                        ? sql::text_end(target, filter.item.level, name, characters(value))
                        : name;
                conditions.push_back(compared + " " + op + " " + literal(value));
                break;
            }
            default:
                break;
        }
    }
    return util::py_join(" AND ", conditions);
}

// SELECT, GROUP BY, GROUPING_ID and the search for expanded dimensions all use this text, and
// get_data_sql finds a dimension by comparing strings. A change in one place alone would break
// that match.
std::string VAZBackend::member_expression(const mdxparse::Item& item,
                                          const std::set<std::string>& text_columns) {
    const std::string name = to_sql_name(item);
    if (!text_columns.contains(to_alias_name(item, true))) return name;
    // The text "None" and a missing value are one member, as the axis shows them.
    return "COALESCE(" + name + ", " + local_literal(k_missing) + ")";
}

// Wrapping the query as a subquery lets the filter follow whatever clauses it already has. The
// filter can then name only columns the inner query returns.
std::string VAZBackend::add_filter_to_query(const std::string& query,
                                            const std::string& new_filter) {
    if (new_filter.empty()) return query;
    return "select * from (" + query + ") as sub where " + new_filter;
}

VAZBackend::DataSql VAZBackend::get_data_sql(const mdxparse::Query& mdx_query,
                                             const std::string& structure_sql) const {
    return get_data_sql(mdx_query, structure_sql, text_columns_);
}

// With A on columns and B, C on rows, the statement groups by ROLLUP(A), ROLLUP(B, C) and selects
// GROUPING_ID(A, B, C), where A has bit 4, B bit 2 and C bit 1. A set bit marks a dimension rolled
// up in that row.
VAZBackend::DataSql VAZBackend::get_data_sql(const mdxparse::Query& mdx_query,
                                             const std::string& structure_sql,
                                             const std::set<std::string>& text_columns) const {
    DataSql result;
    std::vector<std::string> dimensions;
    std::vector<std::string> column_groups;
    std::vector<std::string> row_groups;
    const auto take_axis = [&](const std::vector<mdxparse::Item>& axis,
                               std::vector<std::string>& groups) {
        for (const mdxparse::Item& item : axis) {
            // Measures on an axis are skipped because they are selected from the query's own
            // measure list below.
            if (item.is_measure) continue;
            if (item.include_children) {
                const std::string name = member_expression(item, text_columns);
                groups.push_back(name);
                result.labels.push_back(to_alias_name(item, true));
                dimensions.push_back(name + " as " + to_alias_name(item));
            } else {
                // A constant column: the axis shows only the All member, so it is not grouped.
                dimensions.push_back("'All' as " + to_alias_name(item));
            }
        }
    };
    // Columns go before rows, which fixes the order of the labels and of the grouping bits; the
    // mask arithmetic below relies on it.
    take_axis(mdx_query.columns, column_groups);
    take_axis(mdx_query.rows, row_groups);
    std::vector<std::string> groups = column_groups;
    groups.insert(groups.end(), row_groups.begin(), row_groups.end());
    const std::string columns_text = util::py_join(", ", column_groups);
    const std::string rows_text = util::py_join(", ", row_groups);
    const std::string dimensions_text = util::py_join(", ", dimensions);
    const bool grouped = !columns_text.empty() || !rows_text.empty();

    // The structure text follows the select list directly, so it must bring its own leading blank
    // and FROM. It must not end in a WHERE, since one may be appended.
    std::string from_part = structure_sql;
    if (!mdx_query.filters.empty()) {
        const std::string condition =
            get_filter_sql(std::nullopt, mdx_query.filters, true, std::nullopt, text_columns);
        // The condition is empty when every filter is on a measure.
        if (!condition.empty()) from_part += " WHERE " + condition;
    }

    std::string& text = result.sql;
    if (mdx_query.measures.empty()) {
        // With nothing to aggregate, DISTINCT alone gives the member combinations, without
        // subtotals.
        text = "SELECT DISTINCT " + dimensions_text + from_part;
    } else {
        text = "SELECT " + dimensions_text;
        if (!dimensions_text.empty()) text += ", ";
        std::vector<std::string> values;
        for (const mdxparse::Item& item : mdx_query.measures) {
            const MeasureItem& m = measure(item.column);
            // The label as a string literal, so that any name stays one label.
            values.push_back("(" + expression_of(m) + ") as " +
                             sql::string_literal(sql::Dialect::duckdb, m.mdx_name));
        }
        text += util::py_join(", ", values);
        if (grouped) text += ", GROUPING_ID(" + util::py_join(", ", groups) + ") AS grouping_id";
        text += from_part;
        if (grouped) {
            text += " GROUP BY ";
            if (!columns_text.empty()) text += "ROLLUP(" + columns_text + ")";
            // Two separate ROLLUPs are combined by SQL as a cross product, so each subtotal level
            // of the columns meets each one of the rows. One column and two row dimensions give 2
            // * 3 = 6 grouping sets.
            if (!rows_text.empty()) {
                if (!columns_text.empty()) text += ", ";
                text += "ROLLUP(" + rows_text + ")";
            }
        }
    }

    std::vector<std::string> having;
    for (const MDFilter& structure : mdx_query.structs) {
        const std::string name = member_expression(structure.item, text_columns);
        const auto found = std::find(groups.begin(), groups.end(), name);
        if (found == groups.end()) {
            throw util::ValueError("The expanded dimension " + to_sql_name(structure.item) +
                                   " is not grouped on an axis");
        }
        const std::size_t index = static_cast<std::size_t>(found - groups.begin());
        // The bits of the dimensions nested below this one on its own axis.
        std::uint64_t mask = (std::uint64_t{1} << (groups.size() - index - 1)) - 1;
        // The lowest bits belong to the row axis. In the same example 7 - 3 = 4 leaves just B; for
        // C on the rows nothing is subtracted and the mask is 1, the bit of D.
        if (index < column_groups.size()) mask -= (std::uint64_t{1} << row_groups.size()) - 1;
        // Rows with everything nested below rolled up pass, so a collapsed member keeps its
        // subtotal, while rows with nested detail need the member condition. The innermost
        // dimension has mask 0, so each of its rows passes.
        const std::string bits = std::to_string(mask);
        // A row rolled up over this dimension reads it as missing, and passes by its bits
        // whatever the members' condition says of it.
        having.push_back(
            "( " +
            member_condition(name, structure.values, structure.exclude,
                             text_columns.contains(to_alias_name(structure.item, true)),
                             local_literal, "  ") +
            " OR grouping_id & " + bits + " = " + bits + " )");
    }
    for (const MDFilter& filter : mdx_query.filters) {
        if (filter.item.table != "Measures") continue;
        if (filter.mode != MDFilter::OPERATOR) {
            // A measure's value is compared, never searched: better a fault than all rows.
            throw XMLAError("A text filter on the measure [Measures].[" + filter.item.column +
                                "] is not supported",
                            "13");
        }
        // The aggregate expression is repeated here rather than referred to by its label.
        having.push_back("(" + expression_of(measure(filter.item.column)) + ") " +
                         checked_operator(filter) + " " + local_literal(first_value(filter)));
    }
    if (!having.empty()) text += " HAVING " + util::py_join(" AND ", having);
    return result;
}

}  // namespace vexa::olap
