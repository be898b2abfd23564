// The per-dialect forms of the OLAP filters' text comparisons.

#include "sql/text_match.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sql/quoting.hpp"
#include "sqlite_memory.hpp"

namespace {

using vexa::sql::Dialect;

// The column and the pattern are put into the result as ready SQL text, so they must be quoted
// beforehand. Where the dialect has LEFT and RIGHT, the caller's spelling of the name is kept.
TEST(TextMatch, EachDialectGetsAFormItHas) {
    using vexa::sql::like_ignoring_case;
    using vexa::sql::text_end;
    EXPECT_EQ(like_ignoring_case(Dialect::duckdb, "c", "'%a%'"), "c ILIKE '%a%'");
    EXPECT_EQ(like_ignoring_case(Dialect::postgres, "c", "'%a%'"), "c ILIKE '%a%'");
    for (Dialect d : {Dialect::sqlite, Dialect::mysql, Dialect::tsql, Dialect::oracle,
                      Dialect::clickhouse, Dialect::trino, Dialect::hive, Dialect::generic}) {
        EXPECT_EQ(like_ignoring_case(d, "c", "'%a%'"), "LOWER(c) LIKE LOWER('%a%')");
    }

    struct Case {
        Dialect dialect;
        const char* function;
        const char* expected;
    };
    // ClickHouse's right form counts from the start: 5 characters give 5 - 3 + 1 = 3 as the first
    // position, while 2 characters give 0, which greatest() raises to 1.
    const Case cases[] = {
        {Dialect::duckdb, "Left", "Left(c,3)"},
        {Dialect::postgres, "RIGHT", "RIGHT(c,3)"},
        {Dialect::mysql, "left", "left(c,3)"},
        {Dialect::tsql, "right", "right(c,3)"},
        {Dialect::sqlite, "LEFT", "SUBSTR(c, 1, 3)"},
        {Dialect::sqlite, "right", "SUBSTR(c, -3)"},
        {Dialect::oracle, "Left", "SUBSTR(c, 1, 3)"},
        {Dialect::clickhouse, "left", "substringUTF8(c, 1, 3)"},
        {Dialect::clickhouse, "right",
         "substringUTF8(c, greatest(toInt64(lengthUTF8(c)) - 3 + 1, 1), 3)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_end(c.dialect, c.function, "c", 3), c.expected) << c.function;
    }
    // The name goes into the SQL as given, so one other than left or right, in whatever case, has
    // to throw.
    EXPECT_THROW((void)text_end(Dialect::duckdb, "SUBSTRING", "c", 3), std::invalid_argument);
    EXPECT_THROW((void)text_end(Dialect::duckdb, "left; DROP", "c", 3), std::invalid_argument);
}

TEST(TextMatch, TheSQLiteFormsFindTheRowsTheyShould) {
    // The last value is stored as O'Neil\x, since SQLite treats a backslash as an ordinary
    // character.
    const vexa::test::SqliteMemory db(
        "CREATE TABLE t(c TEXT);"
        "INSERT INTO t VALUES ('Nordwest'), ('NORTH'), ('Süden'), ('O''Neil\\x');");
    // first_row returns the column name before its value, so index 1 is the count, as text.
    const auto count = [&](const std::string& condition) {
        return db.first_row("SELECT count(*) FROM t WHERE " + condition)[1];
    };
    const auto literal = [](const char* text) {
        return vexa::sql::string_literal(Dialect::sqlite, text);
    };
    // Nordwest and NORTH both match.
    EXPECT_EQ(count(vexa::sql::like_ignoring_case(Dialect::sqlite, "c", literal("%nor%"))), "2");
    // The = comparison respects case, so NORTH is not counted.
    EXPECT_EQ(count(vexa::sql::text_end(Dialect::sqlite, "LEFT", "c", 3) + " = " + literal("Nor")),
              "1");
    // SUBSTR with a negative start counts from the end, and only Süden ends in "den".
    EXPECT_EQ(count(vexa::sql::text_end(Dialect::sqlite, "right", "c", 3) + " = " + literal("den")),
              "1");
    EXPECT_EQ(
        count(vexa::sql::text_end(Dialect::sqlite, "left", "c", 6) + " = " + literal("O'Neil")),
        "1");
}

}  // namespace
