#pragma once
// A tokenized SQL text with the little structure that the sql module's passes share: which
// brackets pair up, where statements end, and where the statement proper begins after a
// WITH list. This is not a parser: it never judges whether a statement is valid SQL.
//
// A Script views into the text it was built from: the text must outlive it. Immutable after
// construction, so it may be read from several threads.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/dialect.hpp"
#include "sql/tokenizer.hpp"

namespace vexa::sql {

//! Token indexes [begin, end).
struct TokenRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    [[nodiscard]] bool empty() const { return begin >= end; }
};

class Script {
  public:
    Script(Dialect dialect, std::string_view sql);

    [[nodiscard]] Dialect dialect() const { return dialect_; }
    [[nodiscard]] std::string_view sql() const { return sql_; }
    [[nodiscard]] const std::vector<Token>& tokens() const { return lex_.tokens; }
    [[nodiscard]] const Token& operator[](std::size_t i) const { return lex_.tokens[i]; }

    //! True when the whole text was tokenized and every bracket has its partner.
    [[nodiscard]] bool ok() const { return error_.empty(); }
    //! Why ok() is false: the tokenizer's error or "unbalanced brackets ...".
    [[nodiscard]] const std::string& error() const { return error_; }

    //! For an opening bracket at `i`, the index after its partner; a bracket without partner
    //! reaches `limit`. For any other token, i + 1.
    [[nodiscard]] std::size_t skip(std::size_t i, std::size_t limit) const;

    //! The non-empty statements, split at the semicolons outside brackets. With `every_semicolon`
    //! every semicolon splits, also inside brackets: the careful reading for texts that are
    //! not ok().
    [[nodiscard]] std::vector<TokenRange> statements(bool every_semicolon = false) const;

    struct With {
        //! Index of the first token of the statement proper (the SELECT, the opening bracket or
        //! the other keyword after the list); range.end when none was found.
        std::size_t body;
        //! The token ranges inside the brackets of each common table expression.
        std::vector<TokenRange> ctes;
    };
    //! Reads the WITH list that opens `range` (both "name AS (query)" and ClickHouse's
    //! "expression AS name" items). A range that does not open with WITH gives body = begin.
    [[nodiscard]] With with_clause(TokenRange range) const;

    //! True when the word at `i` can only be a name: it follows a dot or AS.
    [[nodiscard]] bool is_name_position(std::size_t i) const;

  private:
    Dialect dialect_;
    std::string_view sql_;
    TokenList lex_;
    //! For each bracket token its partner's index; npos for other tokens and lone brackets.
    std::vector<std::size_t> partner_;
    std::string error_;
};

}  // namespace vexa::sql
