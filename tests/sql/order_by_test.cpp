// The sort columns of a query read from its tokens, and quoted names read back, per dialect.
#include "sql/order_by.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/quoting.hpp"
#include "sql/tokenizer.hpp"

namespace vexa::sql {
namespace {

using Names = std::vector<std::string>;

struct SortCase {
    Dialect dialect;
    std::string sql;
    Names expected;
};

TEST(OrderByColumns, TheShallowestSortListsItsColumns) {
    const SortCase cases[] = {
        {Dialect::sqlite, "SELECT a, b FROM t ORDER BY c", {"c"}},
        {Dialect::postgres,
         "SELECT a FROM t ORDER BY t.b DESC NULLS LAST, \"C d\" ASC",
         {"b", "C d"}},
        {Dialect::mysql, "SELECT a FROM t ORDER BY `x``y`, lower(z) LIMIT 10", {"x`y", "z"}},
        {Dialect::tsql, "SELECT a FROM t ORDER BY [b]] c], 2 OFFSET 5 ROWS", {"b] c"}},
        // The outer sort wins over the one of a window and of a subquery before it.
        {Dialect::duckdb,
         "SELECT row_number() OVER (ORDER BY w) AS n, a FROM (SELECT a FROM t ORDER BY s) q "
         "ORDER BY a, n",
         {"a", "n"}},
        // Only a subquery sorts: its list counts, up to its closing bracket.
        {Dialect::duckdb,
         "SELECT * FROM (SELECT a, b FROM t ORDER BY b, a) AS q WHERE a > 1",
         {"b", "a"}},
        // A window's sort stops at its frame.
        {Dialect::postgres,
         "SELECT sum(x) OVER (ORDER BY d ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
         {"d"}},
        {Dialect::generic,
         "SELECT a FROM t ORDER BY CASE WHEN k IS NULL THEN 1 ELSE 0 END, CAST(m AS text), a "
         "COLLATE nocase",
         {"k", "m", "a"}},
        {Dialect::sqlite, "SELECT a FROM t ORDER BY a, a; SELECT 1", {"a"}},
        {Dialect::sqlite, "SELECT a FROM t UNION SELECT b FROM u ORDER BY 1", {}},
        // Words inside texts and comments are no clause.
        {Dialect::postgres, "SELECT 'ORDER BY x' AS a FROM t -- ORDER BY y", {}},
        {Dialect::sqlite, "SELECT a FROM t WHERE b = 'unterminated", {}},
    };
    for (const SortCase& c : cases) {
        EXPECT_EQ(order_by_columns(c.dialect, c.sql), c.expected) << c.sql;
    }
}

TEST(UnquoteIdentifier, ReadsBackWhatQuotingWrites) {
    const std::string names[] = {"plain", "a\"b", "a`b\\c", "b]c", "Регион", ""};
    for (const Dialect dialect : {Dialect::generic, Dialect::postgres, Dialect::mysql,
                                  Dialect::clickhouse, Dialect::tsql, Dialect::sqlite}) {
        for (const std::string& name : names) {
            EXPECT_EQ(unquote_identifier(dialect, quote_identifier(dialect, name)), name)
                << dialect_name(dialect) << " " << name;
        }
    }
    // Every quoting a tokenizer of the dialect reads as a name.
    EXPECT_EQ(unquote_identifier(Dialect::sqlite, "[a b]"), "a b");
    EXPECT_EQ(unquote_identifier(Dialect::sqlite, "`a``b`"), "a`b");
    EXPECT_EQ(unquote_identifier(Dialect::sqlite, "plain"), "plain");
    EXPECT_EQ(unquote_identifier(Dialect::sqlite, "\"open"), "\"open");
}

}  // namespace
}  // namespace vexa::sql
