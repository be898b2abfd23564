/*
 * Tokenizes a text once, pairs its brackets with a stack and keeps each partner's index, so that
 * later reads can step over a bracket in one move. Statement splitting and WITH reading both go
 * through skip(), which keeps words inside brackets from being taken for outer structure. A text
 * with errors can still be read: a lone bracket has no partner, and skipping it ends at the limit
 * the caller gives.
 */
#include "sql/script.hpp"

#include <fmt/format.h>

namespace vexa::sql {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

char partner_of(char open) {
    switch (open) {
        case '(':
            return ')';
        case '[':
            return ']';
        default:
            return '}';
    }
}

}  // namespace

Script::Script(Dialect dialect, std::string_view sql)
    : dialect_(dialect), sql_(sql), lex_(tokenize(dialect, sql)) {
    const auto& toks = lex_.tokens;
    partner_.assign(toks.size(), npos);
    std::vector<std::size_t> open;
    std::string bracket_error;
    for (std::size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].kind == TokenKind::open) {
            open.push_back(i);
        } else if (toks[i].kind == TokenKind::close) {
            // A closing bracket that does not fit leaves the stack alone, so in ( ] ) the round
            // brackets still pair and only the ] stays without partner. The first such bracket is
            // the one reported.
            if (!open.empty() && partner_of(toks[open.back()].text[0]) == toks[i].text[0]) {
                partner_[open.back()] = i;
                partner_[i] = open.back();
                open.pop_back();
            } else if (bracket_error.empty()) {
                bracket_error = fmt::format("unbalanced brackets at offset {}", toks[i].offset);
            }
        }
    }
    if (bracket_error.empty() && !open.empty()) {
        bracket_error = fmt::format("unbalanced brackets at offset {}", toks[open.front()].offset);
    }
    // A tokenizer error takes precedence over a bracket error.
    error_ = lex_.ok() ? bracket_error : lex_.error;
}

std::size_t Script::skip(std::size_t i, std::size_t limit) const {
    if (lex_.tokens[i].kind != TokenKind::open) return i + 1;
    const std::size_t p = partner_[i];
    // A partner at or beyond `limit` counts as missing, so a walk over part of the tokens never
    // leaves its range.
    return p == npos || p >= limit ? limit : p + 1;
}

std::vector<TokenRange> Script::statements(bool every_semicolon) const {
    std::vector<TokenRange> out;
    const std::size_t n = lex_.tokens.size();
    std::size_t begin = 0;
    std::size_t i = 0;
    // Runs once with i == n, where the end of the text acts as a last semicolon. For a;;b the
    // ranges are [0, 1) and [3, 4); the empty one between is dropped.
    while (i <= n) {
        if (i == n || lex_.tokens[i].kind == TokenKind::semicolon) {
            if (i > begin) out.push_back({begin, i});
            begin = ++i;
        } else {
            i = every_semicolon ? i + 1 : skip(i, n);
        }
    }
    return out;
}

Script::With Script::with_clause(TokenRange range) const {
    const auto& toks = lex_.tokens;
    With w{range.begin, {}};
    if (range.empty() || !toks[range.begin].is("WITH")) return w;
    std::size_t i = range.begin + 1;
    if (i < range.end && toks[i].is("RECURSIVE")) ++i;
    while (i < range.end) {
        const Token& t = toks[i];
        if (t.is(TokenKind::open, '(')) {
            // Other brackets, such as the column list in t(x, y) AS (...), are stepped over whole.
            const bool cte = toks[i - 1].is("AS") || toks[i - 1].is("MATERIALIZED");
            const std::size_t after = skip(i, range.end);
            if (cte) {
                // An unclosed query reaches to the end of the range, so its words can still be
                // examined.
                const std::size_t close = partner_[i] == npos ? range.end : partner_[i];
                w.ctes.push_back({i + 1, close});
                if (after < range.end && toks[after].kind == TokenKind::comma) {
                    i = after + 1;
                    continue;
                }
                // Without a comma after the query the list is over, and the statement proper
                // starts here.
                w.body = after;
                return w;
            }
            i = after;
        } else if (t.is("SELECT")) {
            // Reached for items like WITH 1 AS x SELECT x, where no bracketed query marks the end
            // of the list.
            w.body = i;
            return w;
        } else {
            i = skip(i, range.end);
        }
    }
    w.body = range.end;
    return w;
}

bool Script::is_name_position(std::size_t i) const {
    if (i == 0) return false;
    const Token& prev = lex_.tokens[i - 1];
    return prev.kind == TokenKind::dot || prev.is("AS");
}

}  // namespace vexa::sql
