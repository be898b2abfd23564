#pragma once
// Row limits written into query texts, in the form of the query's dialect, so that the
// database itself stops after that many rows. The limit is spliced into the text; every other
// byte stays as the user wrote it.
//
// The limit belongs to the statement as a whole: a LIMIT inside a subquery, a common table
// expression or a parenthesised branch of a UNION neither counts nor changes. The statement's
// own limit (the LIMIT or FETCH FIRST count at its end, the TOP of a tsql SELECT) is kept when
// it is an integer not above the one asked for; otherwise its count becomes the limit asked
// for (also when it is a parameter or an expression); a statement without one gets one:
//   - LIMIT n at the end (generic, duckdb, postgres, sqlite, mysql, hive, trino, clickhouse);
//     before an OFFSET except in trino, before FOR UPDATE-like, SETTINGS and FORMAT clauses;
//     a ClickHouse "LIMIT n BY ..." is a limit per group, not the statement's limit; the
//     count of "LIMIT offset, count" is its second number.
//   - FETCH FIRST n ROWS ONLY at the end (oracle).
//   - tsql: SELECT TOP n; where TOP cannot stand (a UNION, an ORDER BY after a parenthesised
//     query, a query with OFFSET), OFFSET 0 ROWS FETCH NEXT n ROWS ONLY after the ORDER BY or
//     FETCH NEXT n ROWS ONLY after the OFFSET; without an ORDER BY the query is wrapped:
//     SELECT TOP n * FROM (query) AS _l.
//   - clickhouse UNION: each branch's LIMIT is its own, so the statement is wrapped:
//     SELECT * FROM (statement) LIMIT n.
//
// The text is left unchanged when no limit is asked for (none, 0 or less), for a dialect that
// writes no limits (Dialect::unknown), and when the text is not one plain query that the
// light structural reading can be sure of:
//   - it does not tokenize (unterminated text, name or comment) or has unbalanced brackets;
//   - it holds no statement or more than one (one trailing semicolon is fine);
//   - its statement (after any WITH list) is not a SELECT, a parenthesised query, or a
//     UNION / INTERSECT / EXCEPT / MINUS of those (INSERT, VALUES, DuckDB's FROM-first ...);
//   - it has a SELECT ... INTO, or an ORDER BY / LIMIT / OFFSET / FETCH before a UNION
//     outside brackets (outside clickhouse);
//   - its closing clauses hold something this reading does not know: a percentage or
//     WITH TIES limit, a count that is not a number, parameter or arithmetic of those, a
//     LIMIT in oracle or tsql, FOR UPDATE beside oracle's FETCH FIRST, a wrap that would have
//     to enclose a FOR XML / OPTION / SETTINGS / FORMAT clause.
//
// Stateless and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/dialect.hpp"

namespace vexa::sql {

struct LimitRewrite {
    enum class Outcome {
        no_limit,   //!< no limit was asked for
        written,    //!< the limit was written into the text
        kept,       //!< the statement's own limit is not above the one asked for
        unchanged,  //!< the text could not be limited; `reason` says why
    };
    Outcome outcome;
    //! The text to run.
    std::string text;
    //! For Outcome::unchanged, why the text was left as it is (for the debug log).
    std::string reason;
};

//! `query` with a row limit of `limit` written into it in the form of `dialect` (see above).
[[nodiscard]] LimitRewrite apply_limit(Dialect dialect, std::string_view query,
                                       std::optional<std::int64_t> limit);

}  // namespace vexa::sql
