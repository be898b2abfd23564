#pragma once
// Analysis of SQL in DuckDB's dialect by DuckDB's own parser: the tables a statement reads, the
// names its WITH lists define, the equalities of its JOIN conditions and the columns it names.
// DuckDB parses the text on a private in-memory database of its own (json_serialize_sql, with
// the text bound as a parameter), so parsing never runs the statement and never sees user data.
//
// json_serialize_sql serialises SELECT statements only (FROM-first queries, VALUES, TABLE t,
// DESCRIBE and SHOW included); for any other statement DuckDB still checks that the whole text
// parses, and the table references are then read from the tokens instead (see
// DuckParser::parse).
//
// Order: every list of the record is in breadth-first order over DuckDB's parse tree, so the
// outer query comes before its subqueries. Within one query the select list comes first, then
// the FROM clause, WHERE, GROUP BY, HAVING and the ORDER BY / LIMIT modifiers, and the queries
// of its WITH list last. A chain of joins counts as one level: in "a JOIN b ON .. JOIN c ON .."
// the tables are a, b, c and the joins are b's then c's. A chain of ANDs (or ORs) is nested
// left-deep as the grammar reads it, so in "ON e1 AND e2 AND e3" the walk meets e3 first, then
// e1 and e2.
//
// Names are given as written, without their quotes (a"b for "a""b"), letter case kept.
//
// Threads: a DuckParser may be used from any number of threads; calls into DuckDB take turns
// on its one connection, the reading of the tree runs outside that turn.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duck/connection.hpp"
#include "duck/prepared_statement.hpp"

namespace vexa::sql {

//! A table named in a FROM or JOIN clause (or, for statements other than SELECT, after one of
//! the keywords listed at DuckParser::parse).
struct TableRef {
    std::string catalog;  //!< empty when not written
    std::string schema;   //!< empty when not written
    std::string name;
    std::string alias;  //!< empty when none is given
    //! True when the name is unqualified and a WITH list around the reference defines it (ASCII
    //! letters compared without case, as DuckDB does), so it reads no stored table.
    bool cte = false;

    //! The written parts of the name joined by ".": "cat.sch.t", "sch.t" or "t".
    [[nodiscard]] std::string dotted_name() const;

    bool operator==(const TableRef&) const = default;
};

//! A column reference such as x, t.x or s.t.x (a struct member a.b is read the same way).
struct ColumnRef {
    //! The parts as written, the column's name last; never empty.
    std::vector<std::string> parts;

    //! The column's own name (the last part).
    [[nodiscard]] std::string_view name() const;
    //! The part in front of the name, normally the table or its alias; empty for a bare name.
    [[nodiscard]] std::string_view table() const;

    bool operator==(const ColumnRef&) const = default;
};

//! One "=" comparison in a JOIN condition.
struct JoinEquality {
    //! The column references of both operands, breadth-first (so for "a.x = b.y" a.x, then b.y),
    //! without those inside subqueries.
    std::vector<ColumnRef> columns;
};

//! One JOIN of a FROM clause (a comma in a FROM list is a CROSS join too).
struct JoinClause {
    //! DuckDB's names: join_type INNER, LEFT, RIGHT, FULL, SEMI or ANTI; ref_type REGULAR,
    //! CROSS, NATURAL, ASOF or POSITIONAL.
    std::string join_type;
    std::string ref_type;
    //! The first table of the joined side (breadth-first); none when it reads no table (a table
    //! function, VALUES).
    std::optional<TableRef> table;
    //! The "=" comparisons of the ON condition, breadth-first, without those inside subqueries;
    //! empty for USING, NATURAL, CROSS and conditions without "=".
    std::vector<JoinEquality> equalities;
};

//! What the parser found in the first statement of a text.
struct ParsedStatement {
    //! Set when the text does not parse: DuckDB's message ("syntax error at or near ..."),
    //! "No expression was parsed from '<text>'" for a text without a statement, or a refusal
    //! of a text that is not valid UTF-8 or holds a NUL byte (DuckDB would read only up to it).
    //! The other members are then empty.
    std::optional<std::string> error;
    //! True when DuckDB's tree was read: the statement is a query (or parse_expression was used).
    //! False for other statements, whose record holds only `tables` and `ctes`.
    bool is_select = false;
    //! Every table reference, CTE references included (marked), repeats kept.
    std::vector<TableRef> tables;
    //! The names that WITH lists define, each once, without their quotes.
    std::vector<std::string> ctes;
    //! The first table of the first FROM clause; none when the first query with a FROM clause
    //! reads no table there (a table function, VALUES), or when there is no FROM clause at all.
    std::optional<TableRef> base_table;
    std::vector<JoinClause> joins;
    //! Every column reference, repeats kept; `*` and `t.*` are not column references.
    std::vector<ColumnRef> columns;

    [[nodiscard]] bool ok() const { return !error.has_value(); }

    //! The dotted names of the tables that are no CTE references, each once, in the order
    //! of `tables`.
    [[nodiscard]] std::vector<std::string> table_names() const;
};

//! One private DuckDB connection that parses texts. Move and copy are not offered: share the
//! object (or use shared()).
class DuckParser {
  public:
    //! Opens a private in-memory database (no file or network access) and prepares the parse
    //! call. Throws duck::Error when DuckDB refuses.
    DuckParser();
    DuckParser(const DuckParser&) = delete;
    DuckParser& operator=(const DuckParser&) = delete;

    //! The parser of the process, opened on first use. Throws duck::Error when it cannot open
    //! (a later call tries again).
    static DuckParser& shared();

    //! Parses `sql` and answers the record of its first statement. The whole text must parse;
    //! when it does not, the record carries DuckDB's message. A text whose first statement is
    //! not a query (INSERT, CREATE TABLE ... AS, UPDATE, DELETE, EXPLAIN ...) is read from its
    //! tokens: `tables` are the names that follow FROM, JOIN, INTO, UPDATE and TABLE (a FROM
    //! list item by item; quoted texts, table functions and subqueries are not names), `ctes`
    //! the names of its WITH lists, and every list else stays empty.
    //! Throws duck::Error only when DuckDB itself fails (not for a text that does not parse).
    [[nodiscard]] ParsedStatement parse(std::string_view sql);

    //! Parses `expression` (such as "SUM(a.x) + b.y") as one SQL expression, optionally with an
    //! alias. Only its first statement counts ("SUM(x); 2" reads SUM(x)). A text that is more
    //! than one expression ("x FROM t", "1, 2") gets the error "Not a single expression: '<text>'".
    //! Throws as parse does.
    [[nodiscard]] ParsedStatement parse_expression(std::string_view expression);

  private:
    //! DuckDB's JSON for `sql`, or the message why `sql` could not be handed over.
    struct Serialized {
        std::string json;
        std::optional<std::string> refusal;
    };
    Serialized serialize(std::string_view sql);

    std::mutex mutex_;
    duck::Connection connection_;         // guarded by mutex_
    duck::PreparedStatement serializer_;  // guarded by mutex_
};

}  // namespace vexa::sql
