/*
 * Writes names and texts as quoted SQL and reads quoted names back. All quoting runs through one
 * routine that is given the quote characters and the escape style; these come from the dialect's
 * traits, except in the dialect-free literal, which fixes them itself. DuckDB names may also stay
 * bare, if they pass a character check and a lookup in the sorted keyword table, and otherwise
 * fall back to the same quoting.
 */
#include "sql/quoting.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "sql/tokenizer.hpp"
#include "util/ascii.hpp"

namespace vexa::sql {

namespace {

// DuckDB 1.4's duckdb_keywords() of the categories 'reserved' and 'type_function', sorted.
constexpr std::array<std::string_view, 110> k_duckdb_reserved{
    "ALL",
    "ANALYSE",
    "ANALYZE",
    "AND",
    "ANTI",
    "ANY",
    "ARRAY",
    "AS",
    "ASC",
    "ASOF",
    "ASYMMETRIC",
    "AT",
    "AUTHORIZATION",
    "BINARY",
    "BOTH",
    "BY",
    "CASE",
    "CAST",
    "CHECK",
    "COLLATE",
    "COLLATION",
    "COLUMN",
    "COLUMNS",
    "CONCURRENTLY",
    "CONSTRAINT",
    "CREATE",
    "CROSS",
    "DEFAULT",
    "DEFERRABLE",
    "DESC",
    "DESCRIBE",
    "DISTINCT",
    "DO",
    "ELSE",
    "END",
    "EXCEPT",
    "FALSE",
    "FETCH",
    "FOR",
    "FOREIGN",
    "FREEZE",
    "FROM",
    "FULL",
    "GENERATED",
    "GLOB",
    "GROUP",
    "HAVING",
    "ILIKE",
    "IN",
    "INITIALLY",
    "INNER",
    "INTERSECT",
    "INTO",
    "IS",
    "ISNULL",
    "JOIN",
    "LAMBDA",
    "LATERAL",
    "LEADING",
    "LEFT",
    "LIKE",
    "LIMIT",
    "MAP",
    "NATURAL",
    "NOT",
    "NOTNULL",
    "NULL",
    "OFFSET",
    "ON",
    "ONLY",
    "OR",
    "ORDER",
    "OUTER",
    "OVERLAPS",
    "PIVOT",
    "PIVOT_LONGER",
    "PIVOT_WIDER",
    "PLACING",
    "POSITIONAL",
    "PRIMARY",
    "QUALIFY",
    "REFERENCES",
    "RETURNING",
    "RIGHT",
    "SELECT",
    "SEMI",
    "SHOW",
    "SIMILAR",
    "SOME",
    "STRUCT",
    "SUMMARIZE",
    "SYMMETRIC",
    "TABLE",
    "TABLESAMPLE",
    "THEN",
    "TO",
    "TRAILING",
    "TRUE",
    "TRY_CAST",
    "UNION",
    "UNIQUE",
    "UNPACK",
    "UNPIVOT",
    "USING",
    "VARIADIC",
    "VERBOSE",
    "WHEN",
    "WHERE",
    "WINDOW",
    "WITH",
};
// The lookup is a binary search, so a word added out of order would be missed at run time; here it
// stops the build instead. An array size larger than the list fails too, because the empty entries
// left at the end sort before the words.
static_assert(std::is_sorted(k_duckdb_reserved.begin(), k_duckdb_reserved.end()));

// With `doubling` a backslash is ordinary text and it's becomes 'it''s'. With `backslash` both
// characters get a backslash before them, giving 'it\'s'. Any other style doubles the backslash as
// well as the closing quote.
std::string quoted(std::string_view s, char open, char close, QuoteEscape escape) {
    std::string out;
    out.reserve(s.size() + 2);
    out += open;
    for (const char c : s) {
        if (c == '\\' && escape != QuoteEscape::doubling) {
            out += "\\\\";
        } else if (c == close) {
            // Only the closing character ends the quoted text, so an opening one that differs from
            // it needs no escape: a[b]c in brackets becomes [a[b]]c].
            out += escape == QuoteEscape::backslash ? '\\' : close;
            out += c;
        } else {
            out += c;
        }
    }
    out += close;
    return out;
}

// The first character is an ASCII letter or '_'; the others are '_' or Unicode letters and
// numbers of any script.
bool is_plain_identifier(std::string_view name) {
    // An empty name has no first character to test, and must be quoted to be visible at all.
    if (name.empty()) return false;
    const char first = name[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) {
        return false;
    }
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    // The first character was found to be ASCII, so it took exactly one byte.
    std::int32_t i = 1;
    while (i < length) {
        UChar32 c = 0;
        // Moves i past one whole UTF-8 sequence; c is negative when the bytes are malformed, and
        // such a name counts as not plain.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        if (c == '_') continue;
        // Combining marks are neither letters nor numbers: a name with a precomposed é passes,
        // while one with e and a separate accent gets quoted.
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
    }
    return true;
}

}  // namespace

std::string quote_identifier(Dialect dialect, std::string_view name) {
    const DialectTraits& t = traits(dialect);
    return quoted(name, t.identifier_open, t.identifier_close, t.identifier_escape);
}

std::string unquote_identifier(Dialect dialect, std::string_view token) {
    // A single quote character would otherwise match itself as both opening and closing quote, and
    // an empty token has no front().
    if (token.size() < 2) return std::string(token);
    const char open = token.front();
    const char close = open == '[' ? ']' : open;
    if ((open != '"' && open != '`' && open != '[') || token.back() != close)
        return std::string(token);
    const bool backslash = dialect == Dialect::clickhouse;
    const std::string_view inner = token.substr(1, token.size() - 2);
    std::string name;
    name.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        // An escape needs a character after it, so a lone quote or backslash at the very end is
        // kept as it is. For "a""b" the inner text is a""b: at the first inner quote i steps onto
        // the second, which is added once, giving a"b.
        const bool escape = (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ||
                            (backslash && inner[i] == '\\' && i + 1 < inner.size());
        if (escape) ++i;
        name += inner[i];
    }
    return name;
}

std::string string_literal(Dialect dialect, std::string_view text) {
    std::string literal = quoted(text, '\'', '\'', traits(dialect).string_escape);
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and never
    // reach the bound.
    const bool wide = std::any_of(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // Added after quoting, so that the N stands before the opening apostrophe.
    if (dialect == Dialect::tsql && wide) literal.insert(0, 1, 'N');
    return literal;
}

// Only a missing text gives the bare word null; an empty one gives ''. Backslashes pass through
// unchanged.
std::string sql_escape(std::optional<std::string_view> text) {
    if (!text) return "null";
    return quoted(*text, '\'', '\'', QuoteEscape::doubling);
}

bool is_duckdb_reserved(std::string_view word) {
    // The table holds capitals only, so the word is raised to upper case first.
    return std::binary_search(k_duckdb_reserved.begin(), k_duckdb_reserved.end(),
                              util::ascii_upper(word));
}

std::string duckdb_identifier(std::string_view name) {
    // USER is quoted too: DuckDB 1.4 takes it bare, but the expressions written for it so far
    // quote it, and the texts must stay the same.
    if (is_plain_identifier(name) && !is_duckdb_reserved(name) &&
        util::ascii_upper(name) != "USER") {
        // For example, order_id comes back bare in its own letter case, while order and 1st are
        // quoted.
        return std::string(name);
    }
    return quote_identifier(Dialect::duckdb, name);
}

}  // namespace vexa::sql
