/*
 * Runs tables of SQL texts through first_keyword, read_refusal and is_write_keyword, which decide
 * by keyword whether a text may run as a read. A row pairs a dialect and a text with the keyword
 * expected, and std::nullopt stands for no keyword or for an accepted read. For read_refusal the
 * keyword is built into the full message, so the wording is checked too. A further test puts
 * writes behind unusual spellings in a list of dialects. The tests share no state, so rows can be
 * added in any order.
 */
#include "sql/statement_kind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexa::sql {
namespace {

// The keyword comes back in upper case, after comments, opening brackets, a leading semicolon and
// a WITH list have been passed over. "WITH a AS (SELECT 1) DELETE FROM t" therefore gives DELETE,
// neither WITH nor the SELECT inside the brackets.
TEST(StatementKind, FirstKeyword) {
    const struct {
        Dialect dialect;
        std::string sql;
        // Empty when the text has no tokens or starts with something other than a word, such as a
        // string literal.
        std::optional<std::string> keyword;
    } cases[] = {
        {Dialect::generic, "  -- c\n /* d */ ((select 1))", "SELECT"},
        {Dialect::postgres, "WITH a AS (SELECT 1) DELETE FROM t", "DELETE"},
        {Dialect::postgres, "with x as (select 1), y as (select 2) select * from x", "SELECT"},
        {Dialect::clickhouse, "WITH 1 AS x SELECT x", "SELECT"},
        {Dialect::tsql, ";WITH c AS (SELECT 1) SELECT * FROM c", "SELECT"},
        {Dialect::generic, "", std::nullopt},
        {Dialect::generic, "'text'", std::nullopt},
        {Dialect::generic, "show tables", "SHOW"},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed text tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(first_keyword(c.dialect, c.sql), c.keyword) << c.sql;
}

TEST(StatementKind, RefusesWhatIsNotARead) {
    const struct {
        Dialect dialect;
        std::string sql;
        // Where a text holds several writes, the first is named: "SELECT 1; SELECT 2; truncate t;
        // DROP TABLE u" expects TRUNCATE.
        std::optional<std::string> keyword;  // of the refusal; none: a read
    } cases[] = {
        {Dialect::generic, "SELECT 1", std::nullopt},
        {Dialect::generic, "/* DROP */ SELECT ';DROP TABLE t' -- DELETE", std::nullopt},
        {Dialect::postgres, "SELECT $$; DROP TABLE t$$", std::nullopt},
        {Dialect::generic, "SELECT 'it''s'; -- fine\n", std::nullopt},
        {Dialect::generic, "SHOW TABLES", std::nullopt},
        {Dialect::generic, "EXPLAIN SELECT 1", std::nullopt},
        {Dialect::tsql, "EXEC dbo.report @year = 2024", std::nullopt},
        {Dialect::sqlite, "PRAGMA table_info(t)", std::nullopt},
        {Dialect::generic, "VALUES (1)", std::nullopt},
        {Dialect::generic, "", std::nullopt},
        {Dialect::generic, "delete from t", "DELETE"},
        {Dialect::generic, "Insert INTO t VALUES (1)", "INSERT"},
        {Dialect::generic, "UPDATE t SET a = 1", "UPDATE"},
        {Dialect::generic, "CREATE TABLE x AS SELECT 1", "CREATE"},
        {Dialect::generic, "(DELETE FROM t)", "DELETE"},
        {Dialect::duckdb, "ATTACH 'x.db' AS x", "ATTACH"},
        {Dialect::duckdb, "COPY t TO 'out.csv'", "COPY"},
        {Dialect::duckdb, "INSTALL httpfs", "INSTALL"},
        {Dialect::mysql, "REPLACE INTO t VALUES (1)", "REPLACE"},
        {Dialect::mysql, "use other", "USE"},
        {Dialect::tsql, ";WITH c AS (SELECT 1 a) MERGE INTO t USING c ON 1 = 1", "MERGE"},
        // Every statement counts, not only the first.
        {Dialect::generic, "SELECT 1; DROP TABLE t", "DROP"},
        {Dialect::generic, "SELECT 1; SELECT 2; truncate t; DROP TABLE u", "TRUNCATE"},
        // A data-changing query inside a WITH list.
        {Dialect::postgres, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "DELETE"},
        {Dialect::postgres,
         "WITH a AS (SELECT 1), b AS (WITH c AS (SELECT 1) UPDATE t SET x = 1) SELECT 1", "UPDATE"},
        // Texts that do not tokenize cleanly are split at every semicolon.
        {Dialect::generic, "SELECT (1; DROP TABLE t", "DROP"},
        {Dialect::generic, "SELECT (1; DROP TABLE t; 'open", "DROP"},
        // MySQL runs what an executable comment holds.
        {Dialect::mysql, "SELECT 1; /*!50000 DROP TABLE t */", "DROP"},
        {Dialect::postgres, "SELECT 1; /*!50000 DROP TABLE t */", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto refusal = read_refusal(c.dialect, c.sql);
        if (c.keyword) {
            // An empty optional is unequal to any string, so a write that was let through fails
            // here without being dereferenced.
            EXPECT_EQ(refusal, *c.keyword + " statements are not valid 'read' queries") << c.sql;
        } else {
            EXPECT_EQ(refusal, std::nullopt) << c.sql;
        }
    }
}

// What an engine reads as white space or as nothing around a keyword hides it from no dialect:
// the byte-order mark (SQLite skips it), the Unicode spaces and zero-width spaces (DuckDB
// strips them), comments, brackets, a statement after a read.
TEST(StatementKind, NoSpellingHidesAWrite) {
    // Each text has its keyword first and a space after it, because the expected keyword is cut
    // out at that space.
    const std::string writes[] = {"DELETE FROM t", "VACUUM INTO 'salt.txt'",
                                  "ATTACH 'export_key.txt' AS k", "INSERT INTO t VALUES (1)"};
    const struct {
        // Shown on failure, since many of these prefixes are invisible when printed.
        const char* name;
        // UTF-8 bytes written as hex escapes. C++ takes every hex digit that follows into the
        // escape, so a letter from A to F must not come straight after one. That is why the text
        // with FROM below is split into two literals.
        std::string before;
        // Closes what the prefix opened: "((" needs "))" to keep the brackets balanced.
        std::string after;
    } spellings[] = {
        {"byte-order mark", "\xEF\xBB\xBF", ""},
        {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF", ""},
        {"no-break space", "\xC2\xA0", ""},
        {"next line", "\xC2\x85", ""},
        {"ideographic space", "\xE3\x80\x80", ""},
        {"en quad", "\xE2\x80\x80", ""},
        {"line separator", "\xE2\x80\xA8", ""},
        {"zero-width space", "\xE2\x80\x8B", ""},
        {"word joiner", "\xE2\x81\xA0", ""},
        {"block comment", "/* x */", ""},
        {"line comment", "-- x\n", ""},
        {"mark and comment", "\xEF\xBB\xBF/* x */ ", ""},
        {"brackets", "((", "))"},
        {"mark in brackets", "(\xEF\xBB\xBF", ")"},
        {"second statement", "SELECT 1;", ""},
        {"second statement after a mark", "SELECT 1;\xEF\xBB\xBF", ""},
    };
    // Listed by hand, so a new dialect is covered here only once it is added. With 11 dialects, 16
    // spellings and 4 writes the loops make 704 refusal checks.
    const Dialect dialects[] = {Dialect::generic,  Dialect::clickhouse, Dialect::duckdb,
                                Dialect::postgres, Dialect::hive,       Dialect::mysql,
                                Dialect::oracle,   Dialect::sqlite,     Dialect::tsql,
                                Dialect::trino,    Dialect::unknown};
    for (const Dialect dialect : dialects) {
        for (const auto& spelling : spellings) {
            for (const std::string& write : writes) {
                // For "VACUUM INTO 'salt.txt'" the space is at index 6, which leaves "VACUUM".
                const std::string keyword = write.substr(0, write.find(' '));
                EXPECT_EQ(read_refusal(dialect, spelling.before + write + spelling.after),
                          keyword + " statements are not valid 'read' queries")
                    << spelling.name << ": " << write << " (dialect " << static_cast<int>(dialect)
                    << ")";
            }
        }
        // A space after the keyword ends it as an ASCII space does.
        EXPECT_EQ(first_keyword(dialect, "\xEF\xBB\xBFVACUUM\xC2\xA0INTO 'x'"), "VACUUM");
        // Names and texts in other scripts stay whole, and reads stay reads.
        EXPECT_EQ(read_refusal(dialect,
                               "\xEF\xBB\xBFSELECT\xC2\xA0*\xE3\x80\x80"
                               "FROM Товары"),
                  std::nullopt);
    }
}

// The lookup is case-sensitive: "insert" is not found, so callers must pass the keyword in upper
// case. WITH is no write by itself, as the statement after its list may be either kind.
TEST(StatementKind, WriteKeywords) {
    for (const char* kw :
         {"INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "CREATE", "TRUNCATE", "USE"}) {
        EXPECT_TRUE(is_write_keyword(kw)) << kw;
    }
    for (const char* kw : {"SELECT", "WITH", "SHOW", "EXEC", "CALL", "insert"}) {
        EXPECT_FALSE(is_write_keyword(kw)) << kw;
    }
}

}  // namespace
}  // namespace vexa::sql
