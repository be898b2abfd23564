/*
 * Collects the names a sort refers to in two passes over the tokens of one Script. The first pass
 * picks the ORDER BY to read and notes its bracket depth; the second starts right after it and
 * gathers names until the clause ends. Both count depth alike, because the second compares its own
 * count with the one noted. A text that Script reports as not ok gives an empty list before either
 * pass.
 */
#include "sql/order_by.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "sql/quoting.hpp"
#include "sql/script.hpp"

namespace vexa::sql {

namespace {

// Words that end a sort list where they stand at its depth.
constexpr std::array<std::string_view, 14> k_after_sort{
    "LIMIT", "OFFSET", "FETCH", "FOR",    "UNION",  "INTERSECT", "EXCEPT",
    "MINUS", "ROWS",   "RANGE", "GROUPS", "WINDOW", "SETTINGS",  "OPTION"};

// Words of a sort item's own grammar, never columns.
constexpr std::array<std::string_view, 24> k_sort_words{
    "ASC",  "DESC",  "NULLS", "FIRST",   "LAST",  "CASE",     "WHEN", "THEN",
    "ELSE", "END",   "AND",   "OR",      "NOT",   "IS",       "NULL", "IN",
    "TRUE", "FALSE", "LIKE",  "BETWEEN", "USING", "INTERVAL", "AS",   "COLLATE"};

bool is_one_of(const Token& token, auto words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return token.is(word); });
}

}  // namespace

std::vector<std::string> order_by_columns(Dialect dialect, std::string_view sql) {
    const Script script(dialect, sql);
    if (!script.ok()) return {};
    const std::vector<Token>& tokens = script.tokens();
    // The first ORDER BY at the smallest depth: where its items start and that depth.
    std::optional<std::size_t> start;
    std::size_t start_depth = 0;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (token.kind == TokenKind::open) {
            ++depth;
        } else if (token.kind == TokenKind::close) {
            if (depth > 0) --depth;
        } else if (token.is("ORDER") && i + 1 < tokens.size() && tokens[i + 1].is("BY") &&
                   !script.is_name_position(i) && (!start || depth < start_depth)) {
            // The depth test is strict, so the earlier of two clauses at the same depth stays. In
            // SELECT row_number() OVER (ORDER BY b) FROM t ORDER BY c, the window's clause is
            // taken at depth 1 and then replaced by the one at depth 0.
            start = i + 2;
            start_depth = depth;
        }
    }
    if (!start) return {};

    std::vector<std::string> names;
    const auto add = [&](std::string name) {
        // Names are compared byte for byte after unquoting: a and "a" count once, while a and A
        // both stay.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    depth = start_depth;
    for (std::size_t i = *start; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (token.kind == TokenKind::open) {
            ++depth;
            continue;
        }
        if (token.kind == TokenKind::close) {
            // This bracket closes the one around the ORDER BY itself, as in OVER (ORDER BY b), so
            // depth never falls below start_depth here.
            if (depth == start_depth) break;
            --depth;
            continue;
        }
        // End words count only at the clause's own depth; a LIMIT inside a bracketed sort item
        // does not end the sort.
        if (depth == start_depth &&
            (token.kind == TokenKind::semicolon || is_one_of(token, k_after_sort)))
            break;
        if (token.kind != TokenKind::word && token.kind != TokenKind::quoted_name) continue;
        // For lower(t.a) DESC, lower is dropped as a function, t as a qualifier and DESC as
        // grammar, which leaves a.
        const bool qualifier = i + 1 < tokens.size() && tokens[i + 1].kind == TokenKind::dot;
        const bool function = i + 1 < tokens.size() && tokens[i + 1].is(TokenKind::open, '(');
        if (qualifier || function) continue;
        if (token.kind == TokenKind::word) {
            if (is_one_of(token, k_sort_words)) continue;
            // A type after AS (CAST(x AS text)) or a collation's name.
            if (i > 0 && (tokens[i - 1].is("AS") || tokens[i - 1].is("COLLATE"))) continue;
            add(std::string(token.text));
        } else {
            // In name COLLATE "C" the quoted name is a collation.
            if (i > 0 && tokens[i - 1].is("COLLATE")) continue;
            add(unquote_identifier(dialect, token.text));
        }
    }
    return names;
}

}  // namespace vexa::sql
