#include "xmla/mdx_utils.hpp"

#include "sql/quoting.hpp"

namespace vexa::xmla {

namespace {

// The end of the part that starts at `from`: the first "[" or line feed at or after it.
std::size_t part_end(std::string_view text, std::size_t from) {
    const std::size_t end = text.find_first_of("[\n", from);
    return end == std::string_view::npos ? text.size() : end;
}

// The last "]" in [from, to), none when there is none: a greedy part gives back characters
// until a "]" follows it.
std::optional<std::size_t> last_bracket(std::string_view text, std::size_t from, std::size_t to) {
    for (std::size_t pos = to; pos > from; --pos) {
        if (text[pos - 1] == ']') return pos - 1;
    }
    return std::nullopt;
}

std::string bracketed(std::string_view part) {
    std::string out;
    out.reserve(part.size() + 2);
    out += '[';
    out += part;
    out += ']';
    return out;
}

}  // namespace

// What the expression \[((?:(?!\[).)+)\]\.\[((?:(?!\[).)+)\](?:\.\&?(?:\[((?:(?!\[).)+)\])?)?
// finds, without backtracking. No part holds "[", so a part that starts after "[" at p runs at
// most to the next "[" or line feed, q. Part A must be followed by "].[" and so ends two before
// q, where text[q] is that "["; part B ends at the last "]" before its own run ends (the tail
// is optional, so the longest B always wins); part C likewise, when the tail reaches "[".
// Every run is scanned at most twice, as the next start to try is the "[" that ended a run.
std::optional<UniqueName> find_unique_name(std::string_view text) {
    for (std::size_t p = text.find('['); p != std::string_view::npos; p = text.find('[', p + 1)) {
        const std::size_t q = part_end(text, p + 1);
        if (q == text.size() || text[q] != '[') continue;
        if (q < p + 4 || text[q - 2] != ']' || text[q - 1] != '.') continue;
        const std::size_t r = part_end(text, q + 1);
        const std::optional<std::size_t> b_end = last_bracket(text, q + 2, r);
        if (!b_end) continue;
        UniqueName name{.table = std::string(text.substr(p + 1, q - 2 - (p + 1))),
                        .column = std::string(text.substr(q + 1, *b_end - (q + 1))),
                        .level = std::nullopt};
        std::size_t pos = *b_end + 1;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            if (pos < text.size() && text[pos] == '&') ++pos;
            if (pos < text.size() && text[pos] == '[') {
                const std::size_t u = part_end(text, pos + 1);
                if (const std::optional<std::size_t> c_end = last_bracket(text, pos + 2, u)) {
                    name.level = std::string(text.substr(pos + 1, *c_end - (pos + 1)));
                }
            }
        }
        return name;
    }
    return std::nullopt;
}

PivotItem PivotItem::from_mdx_name(std::string_view mdx_name) {
    PivotItem item;
    if (!mdx_name.empty()) item.parse_mdx_name(mdx_name);
    return item;
}

void PivotItem::parse_mdx_name(std::string_view mdx_name) {
    std::optional<UniqueName> found = find_unique_name(mdx_name);
    if (!found) return;
    table_name = std::move(found->table);
    name = std::move(found->column);
    level = std::move(found->level);
}

std::string get_table_sql_name(std::string_view table_name) {
    return sql::duckdb_identifier(table_name);
}

std::string get_sql_name(std::string_view table_name, std::string_view column_name) {
    return sql::duckdb_identifier(table_name) + "." + sql::duckdb_identifier(column_name);
}

std::string get_alias_name(std::string_view table_name, std::string_view column_name, bool naked) {
    std::string alias;
    alias.reserve(table_name.size() + column_name.size() + 1);
    alias += table_name;
    alias += '.';
    alias += column_name;
    return naked ? alias : sql::string_literal(sql::Dialect::duckdb, alias);
}

std::string to_sql_name(const mdxparse::Item& item) {
    return get_sql_name(item.table, item.column);
}
std::string to_sql_name(const PivotItem& item) { return get_sql_name(item.table_name, item.name); }
std::string to_alias_name(const mdxparse::Item& item, bool naked) {
    return get_alias_name(item.table, item.column, naked);
}
std::string to_alias_name(const PivotItem& item, bool naked) {
    return get_alias_name(item.table_name, item.name, naked);
}

std::string hierarchy_name(std::string_view table, std::string_view column) {
    return bracketed(table) + "." + bracketed(column);
}

MdxNames::MdxNames(const mdxparse::Item& item, std::optional<std::string_view> value) {
    const std::string_view t = item.table;
    const std::string_view c = item.column;
    const std::string_view v = value ? *value : std::string_view(item.level);
    dimension = bracketed(t);
    if (t == "Measures") {
        level = "[Measures].[MeasuresLevel]";
        hierarchy = dimension;
        if (!c.empty()) {
            unique = dimension + "." + bracketed(c);
        } else if (!v.empty()) {
            unique = dimension + "." + bracketed(v);
        }
        if (unique.empty()) {
            unique = "[Measures]";
        } else {
            parent = "[Measures]";
        }
        return;
    }
    const std::string column_hierarchy = hierarchy_name(t, c);
    if (!c.empty()) {
        hierarchy = column_hierarchy;
        level = column_hierarchy + "." + bracketed(c);
    } else {
        hierarchy = dimension;
    }
    if (v == "All") {
        level = column_hierarchy + ".[(All)]";
        unique = column_hierarchy + ".[All]";
        return;
    }
    parent = column_hierarchy + ".[All]";
    unique = column_hierarchy + ".&";
    if (!v.empty()) unique += bracketed(v);
}

}  // namespace vexa::xmla
