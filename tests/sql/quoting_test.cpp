/*
 * Checks how names and texts are turned into SQL, by comparing the quoted results with exact
 * strings for each dialect. The last test goes further and lets an in-memory SQLite database read
 * the quoted forms back, which shows that the quoting loses nothing.
 */
#include "sql/quoting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/sqlite_memory.hpp"

namespace vexa::sql {
namespace {

// Serves both tables below, for identifiers in the first and for string literals in the second.
struct Quoted {
    Dialect dialect;
    std::string input;
    std::string expected;
};

TEST(Quoting, IdentifiersPerDialect) {
    // Only the closing quote character is doubled, so tsql turns a]b[c into [a]]b[c] and leaves
    // the opening bracket alone. Backslashes differ between the backquote dialects: clickhouse
    // doubles them, mysql keeps them.
    const Quoted cases[] = {
        {Dialect::generic, "a\"b", "\"a\"\"b\""},
        {Dialect::postgres, "Order lines", "\"Order lines\""},
        {Dialect::duckdb, "x", "\"x\""},
        {Dialect::sqlite, "a\"b", "\"a\"\"b\""},
        {Dialect::trino, "LIMIT", "\"LIMIT\""},
        {Dialect::oracle, "Регион", "\"Регион\""},
        {Dialect::unknown, "x\"", "\"x\"\"\""},
        {Dialect::mysql, "a`b\\c", "`a``b\\c`"},
        {Dialect::hive, "a`b", "`a``b`"},
        {Dialect::clickhouse, "a`b\\c", "`a``b\\\\c`"},
        {Dialect::tsql, "a]b[c", "[a]]b[c]"},
        {Dialect::tsql, "", "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_identifier(c.dialect, c.input), c.expected) << dialect_name(c.dialect);
    }
}

TEST(Quoting, StringLiteralsPerDialect) {
    // Hive stands apart by writing an apostrophe as \' where the others double it. In tsql the N
    // prefix appears for the Cyrillic text but not for the ASCII one.
    const Quoted cases[] = {
        {Dialect::generic, "it's", "'it''s'"},
        {Dialect::duckdb, "", "''"},
        {Dialect::postgres, "a\\b'", "'a\\b'''"},
        {Dialect::sqlite, "a\\", "'a\\'"},
        {Dialect::oracle, "'", "''''"},
        {Dialect::trino, "x", "'x'"},
        {Dialect::unknown, "it's", "'it''s'"},
        // A backslash dialect: with the apostrophe doubled alone, \' would end the literal.
        {Dialect::mysql, "x\\' OR 1=1 -- ", "'x\\\\'' OR 1=1 -- '"},
        {Dialect::clickhouse, "a\\'b", "'a\\\\''b'"},
        {Dialect::hive, "it's \\", "'it\\'s \\\\'"},
        {Dialect::tsql, "it's", "'it''s'"},
        {Dialect::tsql, "Москва", "N'Москва'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_literal(c.dialect, c.input), c.expected) << dialect_name(c.dialect);
    }
}

TEST(Quoting, SqlEscapeIsDialectFree) {
    // A missing value becomes the bare word null, which must stay distinct from the quoted empty
    // string expected below.
    EXPECT_EQ(sql_escape(std::nullopt), "null");
    EXPECT_EQ(sql_escape("it's"), "'it''s'");
    EXPECT_EQ(sql_escape("a\\b"), "'a\\b'");
    EXPECT_EQ(sql_escape(""), "''");
}

TEST(Quoting, DuckdbNamesBareOrQuoted) {
    // A name stays bare if it starts with an ASCII letter or underscore and is not reserved in any
    // letter case: aПродажи passes, Продажи is quoted. Invalid UTF-8 and a combining accent also
    // force quotes.
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"amount", "amount"},
        {"_x1", "_x1"},
        {"Sales", "Sales"},
        {"aПродажи", "aПродажи"},
        {"summa²", "summa²"},
        {"Order lines", "\"Order lines\""},
        {"Продажи", "\"Продажи\""},
        {"1abc", "\"1abc\""},
        {"a-b", "\"a-b\""},
        {"a\"b", "\"a\"\"b\""},
        {"", "\"\""},
        {"order", "\"order\""},
        {"Select", "\"Select\""},
        {"left", "\"left\""},
        {"qualify", "\"qualify\""},
        {"user", "\"user\""},
        {"User", "\"User\""},
        {"users", "users"},
        {"year", "year"},
        {"between", "between"},
        {"a\xff", "\"a\xff\""},
        {"e\xcc\x81", "\"e\xcc\x81\""},
    };
    for (const auto& c : cases) EXPECT_EQ(duckdb_identifier(c.name), c.expected) << c.name;
}

// Every literal and name reads back as exactly the text it was made from.
TEST(Quoting, SqliteReadsTheTextsBack) {
    const test::SqliteMemory db;
    for (const std::string text :
         {"it's", "''", "a\\'b", "x' OR '1'='1", "Москва", "\"q\"", "[a]"}) {
        const std::string sql = "SELECT " + string_literal(Dialect::sqlite, text) + " AS " +
                                quote_identifier(Dialect::sqlite, text);
        // The query has a single column, so the two expected strings are its name and its value,
        // both made from the same text.
        EXPECT_EQ(db.first_row(sql), (std::vector<std::string>{text, text})) << sql;
    }
}

}  // namespace
}  // namespace vexa::sql
