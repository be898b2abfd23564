#pragma once
// Splits an SQL text into its significant tokens by the lexical rules of a dialect: quoted
// texts and names (with the dialect's escapes), comments (skipped), numbers, parameters,
// brackets and punctuation. It knows nothing of grammar; the structural passes of the sql
// module stand on it so that a word inside a text, a name or a comment is never taken for
// a keyword.
//
// Dialect rules: backslash escapes inside texts for mysql, hive and clickhouse (and inside
// clickhouse names); double-quoted texts for mysql and hive; backtick names for mysql, hive,
// clickhouse, sqlite and generic; bracket names for tsql and sqlite; nested block comments for
// postgres, duckdb and tsql; '#' comments and executable /*! ... */ comments (read as code)
// for mysql, whose '--' starts a comment only before a blank or a control character; dollar
// quoting ($$...$$, $tag$...$tag$) and E'...' escape texts for postgres and duckdb; q'[...]'
// texts for oracle; @name and #name as plain words for tsql.
//
// Tokens view into the text given: the text must outlive them. Stateless and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/dialect.hpp"

namespace vexa::sql {

enum class TokenKind {
    word,         //!< a keyword or a bare name
    quoted_name,  //!< a name in the dialect's name quotes
    string,       //!< a text literal, prefix letters (E, q, N...) included where they change lexing
    number,       //!< a numeric literal
    parameter,    //!< ?, ?1, $1, :name, @name (not tsql), $name (duckdb, sqlite)
    open,         //!< ( [ {
    close,        //!< ) ] }
    comma,
    semicolon,
    dot,
    op,  //!< any other character, or '::'
};

struct Token {
    TokenKind kind;
    //! Byte offset of the token in the text.
    std::size_t offset;
    //! The token as written.
    std::string_view text;

    //! Offset of the first byte after the token.
    [[nodiscard]] std::size_t end() const { return offset + text.size(); }
    //! True when the token is a word equal to `upper` ignoring ASCII case; `upper` is upper case.
    [[nodiscard]] bool is(std::string_view upper) const;
    //! True for a token of kind `k` whose text is `c`, e.g. is(TokenKind::open, '(').
    [[nodiscard]] bool is(TokenKind k, char c) const {
        return kind == k && text.size() == 1 && text[0] == c;
    }
};

struct TokenList {
    //! The tokens in text order; when `error` is set, the tokens before the faulty place.
    std::vector<Token> tokens;
    //! Empty when the whole text was read; otherwise what stopped the reading, such as
    //! "unterminated string literal at offset 12".
    std::string error;

    [[nodiscard]] bool ok() const { return error.empty(); }
};

//! The tokens of `sql` read by the lexical rules of `dialect` (Dialect::unknown and
//! Dialect::generic use the standard rules: '...' texts, "..." names, -- and /* */ comments).
[[nodiscard]] TokenList tokenize(Dialect dialect, std::string_view sql);

//! True for the blanks that separate SQL tokens: space, tab, line feed, CR, form feed, VT.
[[nodiscard]] constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace vexa::sql
