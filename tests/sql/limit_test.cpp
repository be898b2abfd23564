/*
 * Runs one table of queries, k_cases, through apply_limit and compares the returned text and
 * outcome with the expected ones. The first parameterized test makes a single pass over each row;
 * the second feeds the expected text of the written rows back in, to show that a second pass
 * changes nothing. The last test takes the sqlite and generic rows and prepares the rewritten text
 * on an in-memory SQLite database, so those rewrites are judged by a real parser. For the other
 * dialects the expected strings in the table are the only check, so a mistake typed there would go
 * unnoticed.
 */
#include "sql/limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sql/sqlite_memory.hpp"

namespace vexa::sql {
namespace {

using Outcome = LimitRewrite::Outcome;

// One row of the table. The rows are filled by position, so reordering or inserting a field means
// rewriting them.
struct Case {
    Dialect dialect;
    // Handed to apply_limit exactly as written, so trailing semicolons, newlines and comments
    // count. In the postgres row ending in "desc;\n" the limit has to land before the semicolon,
    // and the newline must survive after it.
    std::string query;
    // An empty optional, zero and a negative number all mean that no limit is asked for: the rows
    // with std::nullopt, 0 and -5 each expect the text back untouched.
    std::optional<std::int64_t> limit;
    // Differs from the query just in the rows with outcome written. There it has a second use, as
    // the input of the repeat pass, so it must itself be a text that apply_limit recognizes as
    // limited.
    std::string expected;
    Outcome outcome;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter of a failed
// test, so it has to stay in the namespace of Case; otherwise the failure would show a dump of raw
// bytes. The dialect comes first because the same query, such as "SELECT * FROM t", appears under
// many dialects.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << dialect_name(c.dialect) << ": " << c.query;
}

// The text was changed to carry the limit, either by adding one or by replacing a looser one. A
// limit that is not a plain number is replaced without being evaluated: "LIMIT 5 + 5" becomes
// "LIMIT 100" although it amounts to 10, and the same goes for ALL and for parameters such as $1,
// ? or {n:UInt32}.
constexpr auto W = Outcome::written;
// The query already bounds itself at or below the limit, so equality counts as kept: 100 against
// 100 stays. In the comma form the second number is the row count, so with a limit of 100 "LIMIT
// 5, 50" is kept while "LIMIT 5, 500" turns into "LIMIT 5, 100". A FETCH NEXT ROW ONLY without a
// number counts as one row.
constexpr auto K = Outcome::kept;
// A limit was asked for but the text comes back as it was, together with a reason. The rows cover
// unbalanced brackets, open strings and comments, several statements, statements that are not a
// plain SELECT, and limits whose row count is not fixed, such as WITH TIES. A caller must not take
// this outcome to mean that the result is bounded.
constexpr auto U = Outcome::unchanged;
// No positive limit was given, which is decided before the text matters: "SELEC 'broken" with no
// limit ends here, whereas the equally unterminated "SELECT 'abc" with a limit of 100 ends as
// unchanged.
constexpr auto N = Outcome::no_limit;
using enum Dialect;

// Each dialect: no limit, smaller / larger / equal / parameter limits, limits inside
// subqueries, CTEs and UNION branches, the word LIMIT in texts, names and comments, and
// texts that are left alone.
const std::vector<Case> k_cases = {
    // No limit asked for: the text comes back byte for byte, even when it is not SQL.
    {postgres, "SELEC 'broken", std::nullopt, "SELEC 'broken", N},
    {postgres, "SELECT * FROM t", 0, "SELECT * FROM t", N},
    {tsql, "SELECT * FROM t", -5, "SELECT * FROM t", N},

    // postgres
    {postgres, "SELECT * FROM t", 100, "SELECT * FROM t LIMIT 100", W},
    {postgres, "SELECT * FROM t LIMIT 10", 100, "SELECT * FROM t LIMIT 10", K},
    {postgres, "SELECT * FROM t LIMIT 100", 100, "SELECT * FROM t LIMIT 100", K},
    {postgres, "SELECT * FROM t LIMIT 500", 100, "SELECT * FROM t LIMIT 100", W},
    {postgres, "SELECT * FROM t LIMIT 000500", 100, "SELECT * FROM t LIMIT 100", W},
    {postgres, "SELECT * FROM t LIMIT 99999999999999999999999", 100, "SELECT * FROM t LIMIT 100",
     W},
    {postgres, "SELECT * FROM t LIMIT $1", 100, "SELECT * FROM t LIMIT 100", W},
    {postgres, "SELECT * FROM t LIMIT ALL", 100, "SELECT * FROM t LIMIT 100", W},
    {postgres, "SELECT * FROM t LIMIT 5 + 5", 100, "SELECT * FROM t LIMIT 100", W},
    {postgres, "SELECT * FROM t LIMIT 10 OFFSET 5", 5, "SELECT * FROM t LIMIT 5 OFFSET 5", W},
    {postgres, "SELECT * FROM t ORDER BY a OFFSET 5", 100,
     "SELECT * FROM t ORDER BY a LIMIT 100 OFFSET 5", W},
    {postgres, "SELECT * FROM t FETCH FIRST 500 ROWS ONLY", 100,
     "SELECT * FROM t FETCH FIRST 100 ROWS ONLY", W},
    {postgres, "SELECT * FROM t FETCH NEXT ROW ONLY", 100, "SELECT * FROM t FETCH NEXT ROW ONLY",
     K},
    {postgres, "SELECT * FROM t FOR UPDATE", 100, "SELECT * FROM t LIMIT 100 FOR UPDATE", W},
    {postgres, "SELECT * FROM t FOR UPDATE LIMIT 5", 100, "SELECT * FROM t FOR UPDATE LIMIT 5", U},
    {postgres, "select a from t where b > 1 order by a desc;\n", 100,
     "select a from t where b > 1 order by a desc LIMIT 100;\n", W},
    {postgres, "SELECT * FROM (SELECT * FROM t LIMIT 5) AS s", 100,
     "SELECT * FROM (SELECT * FROM t LIMIT 5) AS s LIMIT 100", W},
    {postgres, "SELECT * FROM t WHERE a IN (SELECT a FROM u LIMIT 1)", 100,
     "SELECT * FROM t WHERE a IN (SELECT a FROM u LIMIT 1) LIMIT 100", W},
    {postgres, "WITH c AS (SELECT * FROM t LIMIT 5) SELECT * FROM c", 100,
     "WITH c AS (SELECT * FROM t LIMIT 5) SELECT * FROM c LIMIT 100", W},
    {postgres, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c",
     100,
     "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c LIMIT 100",
     W},
    {postgres, "SELECT a FROM t UNION SELECT b FROM u", 100,
     "SELECT a FROM t UNION SELECT b FROM u LIMIT 100", W},
    {postgres, "SELECT a FROM t UNION SELECT b FROM u LIMIT 10", 100,
     "SELECT a FROM t UNION SELECT b FROM u LIMIT 10", K},
    {postgres, "SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1 LIMIT 1000", 100,
     "SELECT a FROM t UNION ALL SELECT b FROM u ORDER BY 1 LIMIT 100", W},
    // A branch's own limit does not bound the whole UNION.
    {postgres, "(SELECT a FROM t LIMIT 5) UNION ALL SELECT b FROM u", 100,
     "(SELECT a FROM t LIMIT 5) UNION ALL SELECT b FROM u LIMIT 100", W},
    {postgres, "(SELECT a FROM t) UNION (SELECT b FROM u LIMIT 5) LIMIT 500", 100,
     "(SELECT a FROM t) UNION (SELECT b FROM u LIMIT 5) LIMIT 100", W},
    // One query in brackets takes the limit inside them.
    {postgres, "(SELECT * FROM t LIMIT 500)", 100, "(SELECT * FROM t LIMIT 100)", W},
    {postgres, "((SELECT * FROM t))", 100, "((SELECT * FROM t LIMIT 100))", W},
    {postgres, "(SELECT a FROM t) ORDER BY a", 100, "(SELECT a FROM t) ORDER BY a LIMIT 100", W},
    // The word LIMIT inside texts, names and comments is not a limit.
    {postgres, "SELECT 'LIMIT 5' AS \"LIMIT 6\" FROM t -- LIMIT 7\n", 100,
     "SELECT 'LIMIT 5' AS \"LIMIT 6\" FROM t LIMIT 100 -- LIMIT 7\n", W},
    {postgres, "SELECT /* LIMIT 1 /* nested */ LIMIT 2 */ a FROM t", 100,
     "SELECT /* LIMIT 1 /* nested */ LIMIT 2 */ a FROM t LIMIT 100", W},
    {postgres, "SELECT $$ LIMIT 1 $$, $q$ it's $q$ FROM t", 100,
     "SELECT $$ LIMIT 1 $$, $q$ it's $q$ FROM t LIMIT 100", W},
    {postgres, "SELECT E'\\' LIMIT 1' FROM t", 100, "SELECT E'\\' LIMIT 1' FROM t LIMIT 100", W},
    {postgres, "SELECT t.limit FROM t", 100, "SELECT t.limit FROM t LIMIT 100", W},
    {postgres, "SELECT 1--1 LIMIT 5", 100, "SELECT 1 LIMIT 100 --1 LIMIT 5", W},
    // Texts left alone.
    {postgres, "SELECT * FROM (t", 100, "SELECT * FROM (t", U},
    {postgres, "SELECT * FROM t)", 100, "SELECT * FROM t)", U},
    {postgres, "SELECT 'abc", 100, "SELECT 'abc", U},
    {postgres, "SELECT 1 /* open", 100, "SELECT 1 /* open", U},
    {postgres, "SELECT 1; SELECT 2", 100, "SELECT 1; SELECT 2", U},
    {postgres, " ; -- nothing\n", 100, " ; -- nothing\n", U},
    {postgres, "INSERT INTO t SELECT * FROM u", 100, "INSERT INTO t SELECT * FROM u", U},
    {postgres, "WITH c AS (SELECT 1) DELETE FROM t", 100, "WITH c AS (SELECT 1) DELETE FROM t", U},
    {postgres, "VALUES (1), (2)", 100, "VALUES (1), (2)", U},
    {postgres, "SELECT a INTO t2 FROM t", 100, "SELECT a INTO t2 FROM t", U},
    {postgres, "SELECT a FROM t ORDER BY a UNION SELECT b FROM u", 100,
     "SELECT a FROM t ORDER BY a UNION SELECT b FROM u", U},
    {postgres, "SELECT * FROM t FETCH FIRST 5 ROWS WITH TIES", 100,
     "SELECT * FROM t FETCH FIRST 5 ROWS WITH TIES", U},
    {postgres, "SELECT * FROM t LIMIT x", 100, "SELECT * FROM t LIMIT x", U},

    // generic and sqlite
    {generic, "SELECT * FROM t", 100, "SELECT * FROM t LIMIT 100", W},
    {generic, "SELECT * FROM `LIMIT 1`", 100, "SELECT * FROM `LIMIT 1` LIMIT 100", W},
    {sqlite, "SELECT * FROM [LIMIT 5] WHERE a = 'it''s'", 100,
     "SELECT * FROM [LIMIT 5] WHERE a = 'it''s' LIMIT 100", W},
    {sqlite, "SELECT * FROM t LIMIT 5, 500", 100, "SELECT * FROM t LIMIT 5, 100", W},
    {sqlite, "SELECT * FROM t LIMIT 5, 50", 100, "SELECT * FROM t LIMIT 5, 50", K},
    {sqlite, "SELECT * FROM t LIMIT 500 OFFSET 5", 100, "SELECT * FROM t LIMIT 100 OFFSET 5", W},
    {sqlite, "SELECT * FROM t LIMIT ?", 100, "SELECT * FROM t LIMIT 100", W},
    {sqlite, "SELECT * FROM t LIMIT :n", 100, "SELECT * FROM t LIMIT 100", W},
    {sqlite, "SELECT a FROM t UNION SELECT b FROM u ORDER BY 1", 100,
     "SELECT a FROM t UNION SELECT b FROM u ORDER BY 1 LIMIT 100", W},
    {sqlite, "SELECT a FROM t EXCEPT SELECT a FROM (SELECT a FROM u LIMIT 2)", 100,
     "SELECT a FROM t EXCEPT SELECT a FROM (SELECT a FROM u LIMIT 2) LIMIT 100", W},
    {sqlite, "WITH c AS (SELECT a FROM t LIMIT 1), d AS (SELECT b FROM u) SELECT * FROM c, d", 100,
     "WITH c AS (SELECT a FROM t LIMIT 1), d AS (SELECT b FROM u) SELECT * FROM c, d LIMIT 100", W},
    {sqlite, "SELECT*FROM\"t\"", 100, "SELECT*FROM\"t\" LIMIT 100", W},

    // duckdb
    {duckdb, "SELECT * FROM t", 100, "SELECT * FROM t LIMIT 100", W},
    {duckdb, "SELECT a FROM t UNION ALL BY NAME SELECT b FROM u", 100,
     "SELECT a FROM t UNION ALL BY NAME SELECT b FROM u LIMIT 100", W},
    {duckdb, "FROM t", 100, "FROM t", U},
    {duckdb, "SELECT * FROM t LIMIT 10%", 100, "SELECT * FROM t LIMIT 10%", U},
    {duckdb, "SELECT * FROM t LIMIT 10 PERCENT", 100, "SELECT * FROM t LIMIT 10 PERCENT", U},
    {duckdb, "(SELECT * FROM t LIMIT 5) ORDER BY 1", 100, "(SELECT * FROM t LIMIT 5) ORDER BY 1",
     U},
    {duckdb, "(SELECT * FROM t) ORDER BY 1", 100, "(SELECT * FROM t) ORDER BY 1 LIMIT 100", W},

    // mysql: backslash escapes, # comments, -- only before a blank, comma limits
    {mysql, "SELECT * FROM t", 100, "SELECT * FROM t LIMIT 100", W},
    {mysql, "SELECT * FROM t WHERE a = 'x\\' LIMIT 1' # LIMIT 2\n", 100,
     "SELECT * FROM t WHERE a = 'x\\' LIMIT 1' LIMIT 100 # LIMIT 2\n", W},
    {mysql, "SELECT \"LIMIT 1\" FROM `t`", 100, "SELECT \"LIMIT 1\" FROM `t` LIMIT 100", W},
    {mysql, "SELECT 1 --1 LIMIT 5", 100, "SELECT 1 --1 LIMIT 5", K},
    {mysql, "SELECT 1 -- LIMIT 5", 100, "SELECT 1 LIMIT 100 -- LIMIT 5", W},
    {mysql, "SELECT * FROM t LIMIT 20, 500", 100, "SELECT * FROM t LIMIT 20, 100", W},
    {mysql, "SELECT * FROM t LIMIT 20, 50", 100, "SELECT * FROM t LIMIT 20, 50", K},
    {mysql, "SELECT * FROM t LOCK IN SHARE MODE", 100,
     "SELECT * FROM t LIMIT 100 LOCK IN SHARE MODE", W},
    {mysql, "(SELECT a FROM t LIMIT 5) UNION (SELECT b FROM u)", 100,
     "(SELECT a FROM t LIMIT 5) UNION (SELECT b FROM u) LIMIT 100", W},
    {mysql, "SELECT a FROM t GROUP BY a WITH ROLLUP", 100,
     "SELECT a FROM t GROUP BY a WITH ROLLUP LIMIT 100", W},

    // hive
    {hive, "SELECT * FROM t", 100, "SELECT * FROM t LIMIT 100", W},
    {hive, "SELECT * FROM `t` WHERE a = \"it\\\"s LIMIT 1\"", 100,
     "SELECT * FROM `t` WHERE a = \"it\\\"s LIMIT 1\" LIMIT 100", W},
    {hive, "SELECT a FROM t DISTRIBUTE BY a SORT BY a", 100,
     "SELECT a FROM t DISTRIBUTE BY a SORT BY a LIMIT 100", W},
    {hive, "SELECT * FROM t LIMIT 5, 500", 100, "SELECT * FROM t LIMIT 5, 100", W},

    // trino: OFFSET stands before LIMIT
    {trino, "SELECT * FROM t", 100, "SELECT * FROM t LIMIT 100", W},
    {trino, "SELECT * FROM t ORDER BY a OFFSET 5", 100,
     "SELECT * FROM t ORDER BY a OFFSET 5 LIMIT 100", W},
    {trino, "SELECT * FROM t FETCH FIRST 5 ROWS ONLY", 100,
     "SELECT * FROM t FETCH FIRST 5 ROWS ONLY", K},
    {trino, "SELECT * FROM t LIMIT 1000", 100, "SELECT * FROM t LIMIT 100", W},

    // clickhouse: LIMIT n BY is a limit per group; every branch of a UNION has its own LIMIT
    {clickhouse, "SELECT * FROM t", 100, "SELECT * FROM t LIMIT 100", W},
    {clickhouse, "SELECT * FROM t LIMIT 2 BY a", 100, "SELECT * FROM t LIMIT 2 BY a LIMIT 100", W},
    {clickhouse, "SELECT * FROM t LIMIT 2 BY a LIMIT 500", 100,
     "SELECT * FROM t LIMIT 2 BY a LIMIT 100", W},
    {clickhouse, "SELECT * FROM t LIMIT 2 BY a LIMIT 50", 100,
     "SELECT * FROM t LIMIT 2 BY a LIMIT 50", K},
    {clickhouse, "SELECT * FROM t LIMIT 10, 500", 100, "SELECT * FROM t LIMIT 10, 100", W},
    {clickhouse, "SELECT a FROM t UNION ALL SELECT b FROM u LIMIT 5", 100,
     "SELECT * FROM (SELECT a FROM t UNION ALL SELECT b FROM u LIMIT 5) LIMIT 100", W},
    {clickhouse, "WITH 1 AS x SELECT x FROM t", 100, "WITH 1 AS x SELECT x FROM t LIMIT 100", W},
    {clickhouse, "SELECT * FROM t SETTINGS max_threads = 1", 100,
     "SELECT * FROM t LIMIT 100 SETTINGS max_threads = 1", W},
    {clickhouse, "SELECT * FROM t FORMAT JSON", 100, "SELECT * FROM t LIMIT 100 FORMAT JSON", W},
    {clickhouse, "SELECT * FROM t WHERE s = 'it\\'s LIMIT 1'", 100,
     "SELECT * FROM t WHERE s = 'it\\'s LIMIT 1' LIMIT 100", W},
    {clickhouse, "SELECT * EXCEPT (b) FROM t", 100, "SELECT * EXCEPT (b) FROM t LIMIT 100", W},
    {clickhouse, "SELECT * FROM t LIMIT {n:UInt32}", 100, "SELECT * FROM t LIMIT 100", W},
    {clickhouse, "SELECT a FROM t UNION ALL SELECT b FROM u FORMAT JSON", 100,
     "SELECT a FROM t UNION ALL SELECT b FROM u FORMAT JSON", U},

    // oracle: FETCH FIRST
    {oracle, "SELECT * FROM t", 100, "SELECT * FROM t FETCH FIRST 100 ROWS ONLY", W},
    {oracle, "SELECT * FROM t ORDER BY a OFFSET 5 ROWS", 100,
     "SELECT * FROM t ORDER BY a OFFSET 5 ROWS FETCH FIRST 100 ROWS ONLY", W},
    {oracle, "SELECT * FROM t FETCH FIRST 500 ROWS ONLY", 100,
     "SELECT * FROM t FETCH FIRST 100 ROWS ONLY", W},
    {oracle, "SELECT * FROM t FETCH NEXT 5 ROWS ONLY", 100,
     "SELECT * FROM t FETCH NEXT 5 ROWS ONLY", K},
    {oracle, "SELECT * FROM t FETCH FIRST 10 PERCENT ROWS ONLY", 100,
     "SELECT * FROM t FETCH FIRST 10 PERCENT ROWS ONLY", U},
    {oracle, "SELECT * FROM t FOR UPDATE", 100, "SELECT * FROM t FOR UPDATE", U},
    {oracle, "SELECT a FROM t MINUS SELECT b FROM u", 100,
     "SELECT a FROM t MINUS SELECT b FROM u FETCH FIRST 100 ROWS ONLY", W},
    {oracle, "SELECT q'[it's FETCH FIRST 1 ROWS ONLY]' FROM dual WHERE rownum <= 10", 100,
     "SELECT q'[it's FETCH FIRST 1 ROWS ONLY]' FROM dual WHERE rownum <= 10 FETCH FIRST 100 ROWS "
     "ONLY",
     W},
    {oracle, "SELECT * FROM t LIMIT 5", 100, "SELECT * FROM t LIMIT 5", U},

    // tsql: TOP, OFFSET ... FETCH, or a wrapping query
    {tsql, "SELECT * FROM t", 100, "SELECT TOP 100 * FROM t", W},
    {tsql, "SELECT*FROM t", 100, "SELECT TOP 100 *FROM t", W},
    {tsql, "SELECT DISTINCT a FROM t ORDER BY a", 100,
     "SELECT DISTINCT TOP 100 a FROM t ORDER BY a", W},
    {tsql, "SELECT TOP 10 * FROM t", 100, "SELECT TOP 10 * FROM t", K},
    {tsql, "SELECT TOP 500 * FROM t", 100, "SELECT TOP 100 * FROM t", W},
    {tsql, "SELECT TOP(500) * FROM t", 100, "SELECT TOP(100) * FROM t", W},
    {tsql, "SELECT TOP (@n) * FROM t", 100, "SELECT TOP (100) * FROM t", W},
    {tsql, "SELECT TOP 10 PERCENT * FROM t ORDER BY a", 100,
     "SELECT TOP 100 * FROM (SELECT TOP 10 PERCENT * FROM t ORDER BY a) AS _l", W},
    {tsql, "SELECT a FROM t UNION SELECT b FROM u", 100,
     "SELECT TOP 100 * FROM (SELECT a FROM t UNION SELECT b FROM u) AS _l", W},
    {tsql, "SELECT a FROM t UNION SELECT b FROM u ORDER BY 1", 100,
     "SELECT a FROM t UNION SELECT b FROM u ORDER BY 1 OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY", W},
    {tsql, "SELECT * FROM t ORDER BY a OFFSET 10 ROWS", 100,
     "SELECT * FROM t ORDER BY a OFFSET 10 ROWS FETCH NEXT 100 ROWS ONLY", W},
    {tsql, "SELECT * FROM t ORDER BY a OFFSET 0 ROWS FETCH NEXT 500 ROWS ONLY", 100,
     "SELECT * FROM t ORDER BY a OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY", W},
    {tsql, "WITH c AS (SELECT TOP 5 a FROM t) SELECT a FROM c UNION SELECT a FROM c", 100,
     "WITH c AS (SELECT TOP 5 a FROM t) SELECT TOP 100 * FROM (SELECT a FROM c UNION SELECT a FROM "
     "c) AS _l",
     W},
    {tsql, "SELECT [LIMIT], 'TOP 1' FROM [t]]x] /* TOP 2 /* nested */ */", 100,
     "SELECT TOP 100 [LIMIT], 'TOP 1' FROM [t]]x] /* TOP 2 /* nested */ */", W},
    {tsql, "SELECT * FROM t FOR XML AUTO", 100, "SELECT TOP 100 * FROM t FOR XML AUTO", W},
    {tsql, "SELECT a FROM t UNION SELECT b FROM u OPTION (MAXDOP 1)", 100,
     "SELECT a FROM t UNION SELECT b FROM u OPTION (MAXDOP 1)", U},
    {tsql, "SELECT * FROM t LIMIT 5", 100, "SELECT * FROM t LIMIT 5", U},

    // a dialect the layer does not know
    {unknown, "SELECT FIRST 5 * FROM t", 100, "SELECT FIRST 5 * FROM t", U},
};

// Holds no state of its own; it exists to tie the parameter type to the two TEST_P bodies below,
// each of which runs once per row.
class ApplyLimit : public testing::TestWithParam<Case> {};

// Covers the first pass over a query. The three expectations are independent, so one failing row
// reports a wrong text, outcome and reason together.
TEST_P(ApplyLimit, WritesTheLimitInTheDialectsForm) {
    const Case& c = GetParam();
    const LimitRewrite r = apply_limit(c.dialect, c.query, c.limit);
    // The comparison is byte for byte, spacing included. The tsql row "SELECT*FROM t" therefore
    // expects "SELECT TOP 100 *FROM t", with blanks around the inserted words and none added after
    // the star.
    EXPECT_EQ(r.text, c.expected);
    // The reason is streamed into the failure message because it tells why a row that should have
    // been rewritten was left alone.
    EXPECT_EQ(r.outcome, c.outcome) << r.reason;
    // A reason must be present exactly when the outcome is unchanged. For a kept row both sides
    // are true, since the reason is empty and the outcome is not unchanged; a reason left over on
    // a written, kept or no_limit row fails here just as a missing one on an unchanged row does.
    EXPECT_EQ(r.reason.empty(), c.outcome != Outcome::unchanged);
}

// Queries run through the limit twice (once when the run is prepared, once when it starts):
// a text that carries the limit keeps it as it is.
TEST_P(ApplyLimit, KeepsTheLimitItWrote) {
    const Case& c = GetParam();
    // In the other rows the expected text equals the query, so a second pass would merely repeat
    // the call of the test above. Returning early makes such a row count as passed, not as
    // skipped.
    if (c.outcome != Outcome::written) return;
    // Starts from the expected text and not from a fresh first result, so this test does not
    // depend on the first pass being right; the test above ties the two together.
    const LimitRewrite again = apply_limit(c.dialect, c.expected, c.limit);
    // The limit found now equals the limit asked for, so this rests on equality counting as kept.
    // The wrapped forms depend on it most: after "SELECT TOP 100 * FROM (SELECT TOP 10 PERCENT *
    // FROM t ORDER BY a) AS _l" the outer TOP 100 must be recognized, or each pass would add
    // another layer of wrapping.
    EXPECT_EQ(again.outcome, Outcome::kept) << again.reason;
    EXPECT_EQ(again.text, c.expected);
}

// Without this line neither TEST_P body would run. With no name generator given, GoogleTest names
// the tests by row index, as in Dialects/ApplyLimit.KeepsTheLimitItWrote/12, so a row inserted in
// the middle of the table shifts the names of those after it and any test filter that uses them.
INSTANTIATE_TEST_SUITE_P(Dialects, ApplyLimit, testing::ValuesIn(k_cases));

// The rewritten texts of the SQLite and generic cases must still be valid SQLite.
TEST(ApplyLimitSqlite, RewrittenTextsStayValid) {
    // Preparing a statement resolves its tables and columns, so the schema must offer each name
    // that the sqlite and generic rows use. That includes the tables called "LIMIT 5" and "LIMIT
    // 1", which the rows with quoted names select from. No rows are inserted, as nothing is
    // executed. A new row that needs another table or column has to extend this schema, or it is
    // silently passed over below.
    const test::SqliteMemory db(
        "CREATE TABLE t (a, b, s); CREATE TABLE u (a, b); CREATE TABLE \"LIMIT 5\" (a);"
        "CREATE TABLE \"LIMIT 1\" (a)");
    // Counts the rows that were really judged, because the loop can skip rows and would otherwise
    // pass without having tested anything.
    int checked = 0;
    for (const Case& c : k_cases) {
        // The generic rows belong here because SQLite also accepts their syntax, backquoted names
        // included. The last condition drops an empty optional only; a limit of zero would get
        // through.
        if ((c.dialect != Dialect::sqlite && c.dialect != Dialect::generic) || !c.limit) continue;
        // A query that SQLite rejects to begin with says nothing about the rewriting, so it is
        // left out instead of being reported as a failure.
        if (!db.prepare_error(c.query).empty()) continue;
        // Uses the text that apply_limit really returns, not the expected one. Comparing the error
        // with an empty string, and not just testing for emptiness, puts SQLite's own message into
        // the failure output.
        EXPECT_EQ(db.prepare_error(apply_limit(c.dialect, c.query, c.limit).text), "") << c.query;
        ++checked;
    }
    // Twelve rows of the table pass the dialect filter, so at most two of them may fall out for
    // not preparing. Removing sqlite or generic rows may require lowering this number.
    EXPECT_GE(checked, 10);
}

}  // namespace
}  // namespace vexa::sql
