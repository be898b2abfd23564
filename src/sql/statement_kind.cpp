/*
 * Judges statements by the word that opens them. Both text checks build a Script, and if it is not
 * ok they split at every semicolon, so an unclosed bracket cannot swallow a later statement. One
 * names the first statement's keyword, looking past a WITH list; the other goes through the
 * statements in order until it meets a write, descending into the queries of WITH lists.
 */
#include "sql/statement_kind.hpp"

#include <algorithm>
#include <array>

#include "sql/script.hpp"
#include "util/ascii.hpp"

namespace vexa::sql {

namespace {

constexpr std::array<std::string_view, 26> k_write_keywords{
    "ALTER",  "ANALYZE", "ATTACH", "COPY",     "CREATE",  "DELETE", "DENY",  "DETACH",   "DROP",
    "EXPORT", "GRANT",   "IMPORT", "INSERT",   "INSTALL", "LOAD",   "MERGE", "OPTIMIZE", "REINDEX",
    "RENAME", "REPLACE", "REVOKE", "TRUNCATE", "UPDATE",  "UPSERT", "USE",   "VACUUM",
};
// is_write_keyword searches by bisection, which needs this order.
static_assert(std::is_sorted(k_write_keywords.begin(), k_write_keywords.end()));

// Index of the word that names the kind of the statement in `range`, past opening brackets.
std::optional<std::size_t> keyword_at(const Script& s, TokenRange range) {
    std::size_t i = range.begin;
    while (i < range.end && s[i].is(TokenKind::open, '(')) ++i;
    // ((SELECT 1)) gives the index of SELECT; a statement that opens with a number or a quoted
    // name gives none.
    if (i >= range.end || s[i].kind != TokenKind::word) return std::nullopt;
    return i;
}

// The first write keyword of the statement in `range`, the queries of its WITH list included.
std::optional<std::string> write_in(const Script& s, TokenRange range) {
    const auto i = keyword_at(s, range);
    if (!i) return std::nullopt;
    if (s[*i].is("WITH")) {
        // The range starts at the WITH itself, not at brackets before it, because with_clause
        // looks for WITH in the first token only.
        const Script::With with = s.with_clause({*i, range.end});
        for (const TokenRange& cte : with.ctes) {
            // The list's queries come before the body, to keep text order: WITH d AS (DELETE FROM
            // t RETURNING id) SELECT * FROM d gives DELETE.
            if (auto kw = write_in(s, cte)) return kw;
        }
        return write_in(s, {with.body, range.end});
    }
    std::string kw = util::ascii_upper(s[*i].text);
    if (is_write_keyword(kw)) return kw;
    return std::nullopt;
}

}  // namespace

bool is_write_keyword(std::string_view upper) {
    return std::binary_search(k_write_keywords.begin(), k_write_keywords.end(), upper);
}

std::optional<std::string> first_keyword(Dialect dialect, std::string_view sql) {
    const Script s(dialect, sql);
    const auto statements = s.statements(!s.ok());
    if (statements.empty()) return std::nullopt;
    const TokenRange range = statements.front();
    auto i = keyword_at(s, range);
    if (i && s[*i].is("WITH")) {
        const std::size_t body = s.with_clause({*i, range.end}).body;
        // When no word follows the list, i stays on WITH and that is the keyword returned.
        if (auto inner = keyword_at(s, {body, range.end})) i = inner;
    }
    if (!i) return std::nullopt;
    return util::ascii_upper(s[*i].text);
}

std::optional<std::string> read_refusal(Dialect dialect, std::string_view sql) {
    const Script s(dialect, sql);
    for (const TokenRange& range : s.statements(!s.ok())) {
        if (auto kw = write_in(s, range)) return *kw + " statements are not valid 'read' queries";
    }
    return std::nullopt;
}

}  // namespace vexa::sql
