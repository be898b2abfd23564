/*
 * Feeds SQL texts to `DuckParser` and compares the records it returns with expected ones, mostly
 * after flattening both to short strings. Tables of cases drive the parameterised tests: SELECT
 * statements are checked for tables, CTEs, joins and columns, other statements for tables and CTEs
 * only, and single expressions for columns and tables. A failed parse is a value in the record,
 * not an exception, so the tests look at `ok()` before they rely on the rest. The closing tests
 * check that parsing has no side effects and that one shared parser can serve several threads at
 * once.
 */
#include "sql/duck_parser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vexa::sql {
namespace {

// The records are compared through short texts so that a table of cases stays readable:
//   tables  "s.t AS x, c [cte]"
//   joins   "LEFT REGULAR b: a.x=b.y, b.w=a.z; INNER CROSS d"  (a "=" per equality; its columns
//           joined by "=" in the order given)
//   columns "t.x, y"

std::string dotted(const std::vector<std::string>& parts) {
    std::string out;
    // The separator depends on the text so far, not on the position: {"s", "a", "b"} gives
    // "s.a.b", while an empty first part leaves no leading dot.
    for (const std::string& part : parts) out += (out.empty() ? "" : ".") + part;
    return out;
}

// Quotes are not put back, so the text cannot tell a quoted name with a dot in it from a qualified
// name. Where that matters, compare the parts themselves.
std::string describe(const TableRef& table) {
    std::string out = table.dotted_name();
    if (!table.alias.empty()) out += " AS " + table.alias;
    if (table.cte) out += " [cte]";
    return out;
}

// Order and repeats are kept, so the expected texts also pin the order in which the parser lists
// tables.
std::string describe_tables(const std::vector<TableRef>& tables) {
    std::string out;
    for (const TableRef& table : tables) out += (out.empty() ? "" : ", ") + describe(table);
    return out;
}

// The same code writes column lists with ", " and the columns of one equality with "=".
std::string describe_columns(const std::vector<ColumnRef>& columns, const char* separator) {
    std::string out;
    for (const ColumnRef& column : columns) {
        out += (out.empty() ? "" : separator) + dotted(column.parts);
    }
    return out;
}

std::string describe_joins(const std::vector<JoinClause>& joins) {
    std::string out;
    for (const JoinClause& join : joins) {
        if (!out.empty()) out += "; ";
        out += join.join_type + " " + join.ref_type + " " +
               (join.table ? describe(*join.table) : "<none>");
        std::string equalities;
        for (const JoinEquality& equality : join.equalities) {
            // An equality may hold a single column. In "a.x=b.x, a.y" the second one compared a.y
            // with a subquery, which contributes no column of its own here.
            equalities +=
                (equalities.empty() ? "" : ", ") + describe_columns(equality.columns, "=");
        }
        if (!equalities.empty()) out += ": " + equalities;
    }
    return out;
}

std::string join_texts(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// Every table of cases names its rows by `label`, in test names and in failure messages.
struct ByLabel {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return info.param.label;
    }
};

template <class Case>
requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Apart from `label` and `sql`, the fields are expected texts in the short form described at the
// top.
struct QueryCase {
    const char* label;
    const char* sql;
    const char* tables;
    const char* ctes;
    const char* base;  // "" for none
    const char* joins;
    const char* columns;
};

class QueryTree : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryTree, ReadsTablesJoinsAndColumns) {
    const QueryCase& c = GetParam();
    const ParsedStatement parsed = DuckParser::shared().parse(c.sql);
    // Fatal, because the other fields mean nothing after a failed parse. The error is dereferenced
    // only if the assertion fails, which is exactly when it is present.
    ASSERT_TRUE(parsed.ok()) << *parsed.error;
    EXPECT_TRUE(parsed.is_select);
    EXPECT_EQ(describe_tables(parsed.tables), c.tables);
    EXPECT_EQ(join_texts(parsed.ctes), c.ctes);
    EXPECT_EQ(parsed.base_table ? describe(*parsed.base_table) : "", c.base);
    EXPECT_EQ(describe_joins(parsed.joins), c.joins);
    EXPECT_EQ(describe_columns(parsed.columns, ", "), c.columns);
}

// Tables and columns are listed level by level, not in text order. In `union_branches` the outer
// UNION holds t3 directly and t1 and t2 one level deeper, hence "t3, t1, t2". CTE bodies and
// subqueries likewise follow the query around them. A comma in FROM counts as INNER CROSS, and
// USING yields no equalities. A joined subquery is represented by the table inside it, while its
// columns keep the subquery's alias: "b: s.k=a.k".
const QueryCase k_query_cases[] = {
    {"cte_joined_to_a_table", "WITH c AS (SELECT * FROM a) SELECT * FROM c JOIN b ON c.id = b.id",
     "c [cte], b, a", "c", "c [cte]", "INNER REGULAR b: c.id=b.id", "c.id, b.id"},
    {"recursive_cte_reads_itself",
     "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3) "
     "SELECT * FROM r",
     "r [cte], r [cte]", "r", "r [cte]", "", "n, n"},
    {"cte_name_only_inside_its_own_query",
     "SELECT * FROM (WITH c AS (SELECT 1) SELECT * FROM c) s, c", "c, c [cte]", "c", "c [cte]",
     "INNER CROSS c", ""},
    {"cte_name_matched_without_case", "WITH Sales AS (SELECT 1) SELECT * FROM SALES, s.sales",
     "SALES [cte], s.sales", "Sales", "SALES [cte]", "INNER CROSS s.sales", ""},
    {"materialized_cte_read_once", "WITH c AS MATERIALIZED (SELECT * FROM z) SELECT * FROM c",
     "c [cte], z", "c", "c [cte]", "", ""},
    {"join_chain_in_text_order",
     "SELECT * FROM a LEFT JOIN b ON a.x = b.y AND lower(a.z) = b.w RIGHT JOIN c USING (k) "
     "CROSS JOIN d, e",
     "a, b, c, d, e", "", "a",
     "LEFT REGULAR b: a.x=b.y, b.w=a.z; RIGHT REGULAR c; INNER CROSS d; INNER CROSS e",
     "a.x, b.y, b.w, a.z"},
    {"joins_of_other_kinds",
     "SELECT * FROM a FULL OUTER JOIN b ON a.k = b.k SEMI JOIN c ON a.k = c.k "
     "ANTI JOIN d ON d.k = a.k ASOF JOIN e ON a.k = e.k AND a.t >= e.t NATURAL JOIN f "
     "POSITIONAL JOIN g",
     "a, b, c, d, e, f, g", "", "a",
     "FULL REGULAR b: a.k=b.k; SEMI REGULAR c: a.k=c.k; ANTI REGULAR d: d.k=a.k; "
     "INNER ASOF e: a.k=e.k; INNER NATURAL f; INNER POSITIONAL g",
     "a.k, b.k, a.k, c.k, d.k, a.k, a.k, e.k, a.t, e.t"},
    {"parenthesised_join_on_the_right", "SELECT * FROM a JOIN (b JOIN c ON b.i = c.i) ON a.j = b.j",
     "a, b, c", "", "a", "INNER REGULAR b: a.j=b.j; INNER REGULAR c: b.i=c.i",
     "a.j, b.j, b.i, c.i"},
    {"joined_subquery_and_table_function",
     "SELECT * FROM a JOIN (SELECT k FROM b) s ON s.k = a.k JOIN read_csv('x.csv') f "
     "ON f.k = a.k",
     "a, b", "", "a", "INNER REGULAR b: s.k=a.k; INNER REGULAR <none>: f.k=a.k",
     "s.k, a.k, f.k, a.k, k"},
    {"subquery_inside_join_condition",
     "SELECT * FROM a JOIN b ON a.x = b.x AND a.y = (SELECT max(y) FROM c WHERE c.k = a.k)",
     "a, b, c", "", "a", "INNER REGULAR b: a.x=b.x, a.y", "a.x, b.x, a.y, y, c.k, a.k"},
    {"subqueries_in_select_list_and_where",
     "SELECT (SELECT max(x) FROM q) AS m FROM p WHERE y IN (SELECT y FROM r) "
     "AND EXISTS (SELECT 1 FROM s2 WHERE s2.k = p.k)",
     "p, q, r, s2", "", "p", "", "y, x, y, s2.k, p.k"},
    {"base_table_inside_a_subquery", "SELECT * FROM (SELECT * FROM inner_t) s JOIN u USING (k)",
     "u, inner_t", "", "inner_t", "INNER REGULAR u", ""},
    {"union_branches", "SELECT a FROM t1 UNION ALL SELECT b FROM t2 UNION SELECT c FROM t3",
     "t3, t1, t2", "", "t3", "", "c, a, b"},
    {"from_first_and_no_from", "FROM t WHERE (SELECT 1) = 1", "t", "", "t", "", ""},
    {"no_table_at_all", "SELECT 1 AS one", "", "", "", "", ""},
    {"quoted_and_qualified_names",
     "SELECT \"Т\".\"Сумма\", x.y FROM \"Моя схема\".\"Мой \"\"запрос\"\"\" AS \"Т\" "
     "JOIN db.s.t x ON \"Т\".id = x.id",
     "Моя схема.Мой \"запрос\" AS Т, db.s.t AS x", "", "Моя схема.Мой \"запрос\" AS Т",
     "INNER REGULAR db.s.t AS x: Т.id=x.id", "Т.Сумма, x.y, Т.id, x.id"},
    {"stars_are_no_columns", "SELECT t.*, COUNT(*), s.a.b FROM t, s", "t, s", "", "t",
     "INNER CROSS s", "s.a.b"},
    {"first_statement_only", "SELECT * FROM a; SELECT * FROM b", "a", "", "a", "", ""},
};

INSTANTIATE_TEST_SUITE_P(DuckParser, QueryTree, testing::ValuesIn(k_query_cases), ByLabel());

TEST(DuckParserNames, ColumnAndTablePartsAndDottedNames) {
    // The last table is one quoted name containing a dot, so it must count as a single table and
    // bring the total to four.
    const ParsedStatement parsed =
        DuckParser::shared().parse("SELECT x, t.y, s.t.z FROM c.s.t, s.t AS a, t, \"x.y\"");
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed.columns.size(), 3U);
    EXPECT_EQ(parsed.columns[0].name(), "x");
    EXPECT_EQ(parsed.columns[0].table(), "");
    EXPECT_EQ(parsed.columns[1].table(), "t");
    EXPECT_EQ(parsed.columns[2].name(), "z");
    // For s.t.z, `table()` is just the part before the column name; the schema is not included.
    EXPECT_EQ(parsed.columns[2].table(), "t");
    ASSERT_EQ(parsed.tables.size(), 4U);
    // Missing leading parts of a name are empty strings: c.s.t fills all three, s.t leaves the
    // first one blank. The alias and the CTE flag follow.
    EXPECT_EQ(parsed.tables[0], (TableRef{"c", "s", "t", "", false}));
    EXPECT_EQ(parsed.tables[1], (TableRef{"", "s", "t", "a", false}));
}

struct NamesCase {
    const char* label;
    const char* sql;
    const char* names;
};

class TableNames : public testing::TestWithParam<NamesCase> {};

// The names a statement reads: no CTE names, each once, qualified names as dotted text.
TEST_P(TableNames, AreTheStoredTablesRead) {
    const ParsedStatement parsed = DuckParser::shared().parse(GetParam().sql);
    ASSERT_TRUE(parsed.ok()) << *parsed.error;
    // The order is compared too, so the names must come out in the order of the table list.
    EXPECT_EQ(join_texts(parsed.table_names()), GetParam().names);
}

// In the CTE case d reads c and c reads src, and only src is stored, so it alone remains. The
// subquery case lists the FROM table first although the subquery stands earlier in the text. For a
// statement that is not a SELECT, the table being created counts as well, so out_t is expected.
const NamesCase k_names_cases[] = {
    {"two_saved_queries", "SELECT * FROM \"My query\" q JOIN other o ON q.id = o.id",
     "My query, other"},
    {"repeats_once", "SELECT * FROM a JOIN a b ON a.x = b.y UNION SELECT * FROM a", "a"},
    {"cte_excluded_its_source_kept",
     "WITH c AS (SELECT * FROM src), d AS (SELECT * FROM c) SELECT * FROM d", "src"},
    {"subquery_in_expression", "SELECT *, (SELECT count(*) FROM \"Заказы\") FROM клиенты",
     "клиенты, Заказы"},
    {"schema_qualified", "SELECT * FROM \"my schema\".q, main.\"Отчёт\"",
     "my schema.q, main.Отчёт"},
    {"non_select_from_tokens",
     "CREATE OR REPLACE TABLE out_t AS SELECT * FROM s.\"in\" JOIN other USING (k)",
     "out_t, s.in, other"},
};

INSTANTIATE_TEST_SUITE_P(DuckParser, TableNames, testing::ValuesIn(k_names_cases), ByLabel());

struct StatementCase {
    const char* label;
    const char* sql;
    const char* tables;
    const char* ctes;
};

class OtherStatement : public testing::TestWithParam<StatementCase> {};

TEST_P(OtherStatement, TablesComeFromTheTokens) {
    const StatementCase& c = GetParam();
    const ParsedStatement parsed = DuckParser::shared().parse(c.sql);
    ASSERT_TRUE(parsed.ok()) << *parsed.error;
    EXPECT_FALSE(parsed.is_select);
    EXPECT_EQ(describe_tables(parsed.tables), c.tables);
    EXPECT_EQ(join_texts(parsed.ctes), c.ctes);
    // Only SELECT statements get joins, columns and a base table. Here they stay empty even where
    // the text contains a JOIN.
    EXPECT_TRUE(parsed.joins.empty());
    EXPECT_TRUE(parsed.columns.empty());
    EXPECT_FALSE(parsed.base_table.has_value());
}

// These tables come in text order, so the CTE's source a precedes the target t in
// `with_before_insert`. FROM does not always introduce a table: EXTRACT(YEAR FROM d) and IS
// DISTINCT FROM b must add neither d nor b. The list after FROM also continues past the subquery y
// to t4. In the upsert, UPDATE is followed by SET, which must not be taken for a table name.
const StatementCase k_statement_cases[] = {
    {"insert_select_join",
     "INSERT INTO s.target SELECT * FROM src JOIN \"Другой \"\"вид\"\"\" d ON src.id = d.id",
     "s.target, src, Другой \"вид\" AS d", ""},
    {"create_table_as_with_from_list",
     "CREATE TABLE IF NOT EXISTS t2 AS SELECT * FROM t1, t3 AS x, (SELECT 1) y, t4 "
     "WHERE EXTRACT(YEAR FROM d) = 2024 AND a IS DISTINCT FROM b",
     "t2, t1, t3 AS x, t4", ""},
    {"update_from", "UPDATE t SET a = s.b FROM s WHERE t.id = s.id", "t, s", ""},
    {"with_before_insert", "WITH c AS (SELECT * FROM a) INSERT INTO t SELECT * FROM c",
     "a, t, c [cte]", "c"},
    {"delete_with_subquery", "DELETE FROM t WHERE id IN (SELECT id FROM u)", "t, u", ""},
    {"upsert", "INSERT INTO t VALUES (1) ON CONFLICT DO UPDATE SET a = 2", "t", ""},
    {"drop_quoted", "DROP TABLE IF EXISTS main.\"Старая\"", "main.Старая", ""},
    {"explain_skips_table_functions", "EXPLAIN SELECT * FROM read_csv('f.csv'), t", "t", ""},
    {"first_statement_counts", "INSERT INTO t VALUES (1); SELECT * FROM u", "t", ""},
};

INSTANTIATE_TEST_SUITE_P(DuckParser, OtherStatement, testing::ValuesIn(k_statement_cases),
                         ByLabel());

TEST(DuckParser, QueryBeforeAnotherStatementIsReadAsAQuery) {
    // The first statement decides the kind of record: the INSERT behind it neither clears
    // `is_select` nor adds its table.
    const ParsedStatement parsed =
        DuckParser::shared().parse("SELECT * FROM a JOIN b ON a.k = b.k; INSERT INTO t VALUES (1)");
    ASSERT_TRUE(parsed.ok()) << *parsed.error;
    EXPECT_TRUE(parsed.is_select);
    EXPECT_EQ(describe_tables(parsed.tables), "a, b");
    EXPECT_EQ(describe_joins(parsed.joins), "INNER REGULAR b: a.k=b.k");
}

struct ErrorCase {
    const char* label;
    // A `std::string` rather than a C string, because one case has a NUL byte in the middle, where
    // a plain pointer would end the text.
    std::string sql;
    const char* error;
};

class ParseError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, IsAnOutcomeWithDuckDBsMessage) {
    const ParsedStatement parsed = DuckParser::shared().parse(GetParam().sql);
    // Must be fatal: the next line reads the error, which exists only after a failed parse.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(*parsed.error, GetParam().error);
    EXPECT_FALSE(parsed.is_select);
    EXPECT_TRUE(parsed.tables.empty());
}

// The whole text has to be valid although only the first statement is described, so a broken
// second statement fails the parse. Texts without any statement are errors too, and their message
// quotes the input unchanged, line break included. The byte 0xFF cannot occur in UTF-8.
const ErrorCase k_error_cases[] = {
    {"misspelt_keyword", "SELEC 1 FROM t", "syntax error at or near \"SELEC\""},
    {"unfinished", "SELECT * FROM", "syntax error at end of input"},
    {"second_statement_broken", "SELECT 1; SELECT FROM WHERE", "syntax error at or near \"WHERE\""},
    {"non_select_broken", "INSERT INTO t VALUES (1", "syntax error at end of input"},
    {"empty", "", "No expression was parsed from ''"},
    {"comment_only", "  -- nothing\n", "No expression was parsed from '  -- nothing\n'"},
    {"not_utf8", std::string("SELECT '\xff'"), "the SQL text is not valid UTF-8"},
    // DuckDB would read only up to the NUL and never see the join behind it.
    {"nul_byte", std::string("SELECT * FROM a\0 JOIN b ON a.x = b.x", 37),
     "the SQL text holds a NUL character"},
};

INSTANTIATE_TEST_SUITE_P(DuckParser, ParseError, testing::ValuesIn(k_error_cases), ByLabel());

// `columns` has two roles: the expected columns when the expression parses, the expected message
// when it does not.
struct ExpressionCase {
    const char* label;
    const char* expression;
    const char* columns;  // or the error
    const char* tables;
};

class Expression : public testing::TestWithParam<ExpressionCase> {};

TEST_P(Expression, ReadsOneExpression) {
    const ExpressionCase& c = GetParam();
    const ParsedStatement parsed = DuckParser::shared().parse_expression(c.expression);
    if (!parsed.ok()) {
        // A row that should parse but does not still fails, since the message then differs from
        // the expected column list. Tables are not compared on this path.
        EXPECT_EQ(*parsed.error, c.columns);
        return;
    }
    EXPECT_EQ(describe_columns(parsed.columns, ", "), c.columns);
    EXPECT_EQ(describe_tables(parsed.tables), c.tables);
}

// An alias is accepted but not reported as a column. The text must be one complete expression by
// itself: a FROM clause, a second expression or DISTINCT is rejected, and so is a closing bracket
// with no opening one, as in "x) FROM t --".
const ExpressionCase k_expression_cases[] = {
    // Breadth-first: b.y sits one level above a.x.
    {"sum_plus_column", "SUM(a.x) + b.y", "b.y, a.x", ""},
    {"repeats_kept", "SUM(a.x) / COUNT(a.x)", "a.x, a.x", ""},
    {"count_star", "COUNT(*)", "", ""},
    {"cyrillic_quoted", "AVG(\"Т\".\"С\")", "Т.С", ""},
    {"alias_allowed", "SUM(x) AS total", "x", ""},
    {"first_statement_only", "SUM(a.x); SUM(b.y)", "a.x", ""},
    {"trailing_comment", "MAX(t.\"order\") -- biggest", "t.order", ""},
    {"scalar_subquery", "SUM(a.x) / (SELECT SUM(w.v) FROM w)", "a.x, w.v", "w"},
    {"empty", "", "No expression was parsed from ''", ""},
    {"blank", "  \n", "No expression was parsed from '  \n'", ""},
    {"with_from_clause", "x FROM t", "Not a single expression: 'x FROM t'", ""},
    {"two_expressions", "1, 2", "Not a single expression: '1, 2'", ""},
    {"distinct", "DISTINCT x", "Not a single expression: 'DISTINCT x'", ""},
    {"closing_bracket_escape", "x) FROM t --", "syntax error at or near \")\"", ""},
    {"unfinished", "SUM(", "syntax error at end of input", ""},
};

INSTANTIATE_TEST_SUITE_P(DuckParser, Expression, testing::ValuesIn(k_expression_cases), ByLabel());

// Parsing must never run what it reads: a COPY that would write a file leaves none behind.
TEST(DuckParser, NeverRunsTheStatement) {
    test::TempDir dir;
    // The file does not exist at the start, so finding it at the end would mean that the COPY had
    // run.
    const std::filesystem::path file = dir.path() / "out.csv";
    const std::string copy = "COPY (SELECT 1) TO '" + file.string() + "'";
    const ParsedStatement parsed = DuckParser::shared().parse(copy);
    ASSERT_TRUE(parsed.ok()) << *parsed.error;
    EXPECT_FALSE(parsed.is_select);
    // The file is still absent here, so running or even binding this query would fail. A
    // successful parse shows that the name was not looked up.
    const ParsedStatement query =
        DuckParser::shared().parse("SELECT * FROM read_csv('" + file.string() + "')");
    ASSERT_TRUE(query.ok()) << *query.error;
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(DuckParser, OwnParserAndSharedOneAgree) {
    DuckParser own;
    const char* sql = "SELECT * FROM a LEFT JOIN b ON a.x = b.y";
    // A separately constructed parser must give the same joins as the shared one, so results do
    // not depend on which instance is used.
    EXPECT_EQ(describe_joins(own.parse(sql).joins),
              describe_joins(DuckParser::shared().parse(sql).joins));
    // Two calls must return the same object, not an equal copy.
    EXPECT_EQ(&DuckParser::shared(), &DuckParser::shared());
}

// Threads share one parser; each must get the record of its own text.
TEST(DuckParser, ThreadsGetTheirOwnRecords) {
    constexpr int k_threads = 8;
    constexpr int k_rounds = 50;
    // Sized before the threads start and never resized, so each thread can write to its own slot
    // without a lock.
    std::vector<std::string> failures(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // `t` is captured by value because the loop changes it while threads run. `failures` is
        // captured by reference and outlives them, since they are joined below.
        threads.emplace_back([t, &failures] {
            const std::string table = "table_" + std::to_string(t);
            for (int i = 0; i < k_rounds; ++i) {
                const ParsedStatement parsed = DuckParser::shared().parse(
                    "SELECT x FROM " + table + " WHERE y = " + std::to_string(i));
                // The table name differs per thread, so a record mixed up between threads is
                // noticed: thread 3 expects "table_3" and would reject "table_4".
                if (!parsed.ok() || parsed.table_names() != std::vector<std::string>{table}) {
                    // The first failure is noted and ends this thread; the assertions are left to
                    // the main thread.
                    failures[t] = "round " + std::to_string(i);
                    return;
                }
            }
        });
    }
    // Joining must come before the slots are read. Destroying a thread that is still joinable
    // would also end the program.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < k_threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace vexa::sql
