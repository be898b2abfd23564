/*
 * Compares the tokenizer's output with short one-line renderings. kind_letter and render turn a
 * token list into text, so a row can state kinds, texts and order in a single string. One test
 * covers texts that tokenize without error, a second covers texts that end inside an open quote or
 * comment, and a third checks offsets and word comparison. The tokens read before an error are
 * part of the result and are compared as well.
 */
#include "sql/tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/ascii.hpp"

namespace vexa::sql {
namespace {

// The switch has no default, so compilers that warn about unhandled enumerators can point here
// when a kind is added.
char kind_letter(TokenKind k) {
    switch (k) {
        case TokenKind::word:
            return 'w';
        case TokenKind::quoted_name:
            return 'n';
        case TokenKind::string:
            return 's';
        case TokenKind::number:
            return '9';
        case TokenKind::parameter:
            return 'p';
        case TokenKind::open:
            return '(';
        case TokenKind::close:
            return ')';
        case TokenKind::comma:
            return ',';
        case TokenKind::semicolon:
            return ';';
        case TokenKind::dot:
            return '.';
        case TokenKind::op:
            return 'o';
    }
    // Reached only by a value that no case handles.
    return '?';
}

// The tokens as "kind:text" joined by blanks, e.g. "w:SELECT 9:1".
std::string render(const TokenList& list) {
    // Token texts are not escaped, so the result is good for comparing but cannot be split again
    // at blanks: the name `a b` contains one itself.
    std::string out;
    for (const Token& t : list.tokens) {
        if (!out.empty()) out += ' ';
        out += kind_letter(t.kind);
        out += ':';
        out += t.text;
    }
    return out;
}

struct Case {
    Dialect dialect;
    std::string sql;
    std::string tokens;
};

// Token texts keep their quotes and escapes as written, while comments and white space give no
// tokens. In "1e t.5" the e has no exponent digits, so it becomes a word after the number 1, and
// ".5" is read as a number and not as a dot with a 5.
TEST(Tokenizer, DialectLexicalRules) {
    const Case cases[] = {
        {Dialect::generic, "SELECT a.b, 'it''s' -- c\n/* d */ FROM \"t\"\"x\";",
         "w:SELECT w:a .:. w:b ,:, s:'it''s' w:FROM n:\"t\"\"x\" ;:;"},
        {Dialect::generic, "`a b` [1]", "n:`a b` (:[ 9:1 ):]"},
        // Backslash escapes in texts.
        {Dialect::mysql, "'a\\'b' x", "s:'a\\'b' w:x"},
        {Dialect::hive, "\"a\\\"b\" `c``d`", "s:\"a\\\"b\" n:`c``d`"},
        {Dialect::clickhouse, "'a\\'b' `c\\`d` \"e\\\"f\"", "s:'a\\'b' n:`c\\`d` n:\"e\\\"f\""},
        {Dialect::postgres, "E'a\\'b' e'\\\\' U&'x'", "s:E'a\\'b' s:e'\\\\' w:U o:& s:'x'"},
        {Dialect::postgres, "'a\\' x", "s:'a\\' w:x"},
        // Comments: nesting, '#', MySQL's '--' rule, executable comments.
        {Dialect::postgres, "/* a /* b */ c */ x", "w:x"},
        {Dialect::tsql, "/* a /* b */ c */ x", "w:x"},
        {Dialect::mysql, "/* a /* b */ x", "w:x"},
        {Dialect::mysql, "#c\nx -- y\nz --w", "w:x w:z o:- o:- w:w"},
        {Dialect::postgres, "x #y --z", "w:x o:# w:y"},
        {Dialect::mysql, "SELECT 1 /*!40001 , 2 */ /*M!100000 , 3*/",
         "w:SELECT 9:1 ,:, 9:2 ,:, 9:3"},
        // Dollar quoting and parameters.
        {Dialect::postgres, "$$it's$$ $q$a$$b$q$ $1 a$b", "s:$$it's$$ s:$q$a$$b$q$ p:$1 w:a$b"},
        {Dialect::duckdb, "$name ?", "p:$name p:?"},
        {Dialect::sqlite, "?1 :a @b $c", "p:?1 p::a p:@b p:$c"},
        {Dialect::oracle, ":1 :name x::y", "p::1 p::name w:x o::: w:y"},
        // Names.
        {Dialect::tsql, "[a]]b] @p #t N'x'", "n:[a]]b] w:@p w:#t w:N s:'x'"},
        {Dialect::sqlite, "[a b]", "n:[a b]"},
        {Dialect::generic, "Имя_1 x", "w:Имя_1 w:x"},
        // Oracle's q-quoted texts.
        {Dialect::oracle, "q'[it's]' Q'{a'b}' nq'!x!'", "s:q'[it's]' s:Q'{a'b}' s:nq'!x!'"},
        // Numbers.
        {Dialect::generic, "1.5e3 .5 0x1F 1_000 1e t.5",
         "9:1.5e3 9:.5 9:0x1F 9:1_000 9:1 w:e w:t 9:.5"},
    };
    for (const auto& c : cases) {
        const TokenList list = tokenize(c.dialect, c.sql);
        EXPECT_TRUE(list.ok()) << c.sql << ": " << list.error;
        EXPECT_EQ(render(list), c.tokens) << dialect_name(c.dialect) << ": " << c.sql;
    }
}

// Offsets count from 0 and point at the start of what was left open. In Postgres a backslash is
// plain text, so 'a\'b' ends its literal at offset 3, reads b at 4 and opens a new literal at 5.
// The words of an unclosed executable comment are still returned, though the error names the
// comment's start.
TEST(Tokenizer, ReportsWhatIsNotClosed) {
    const struct {
        Dialect dialect;
        std::string sql;
        std::string error;
        std::string tokens;
    } cases[] = {
        {Dialect::generic, "SELECT 'abc", "unterminated string literal at offset 7", "w:SELECT"},
        {Dialect::generic, "SELECT \"abc", "unterminated quoted name at offset 7", "w:SELECT"},
        {Dialect::generic, "SELECT 1 /* x", "unterminated comment at offset 9", "w:SELECT 9:1"},
        {Dialect::postgres, "/* a /* b */", "unterminated comment at offset 0", ""},
        {Dialect::postgres, "$$abc", "unterminated dollar-quoted text at offset 0", ""},
        {Dialect::postgres, "'a\\'b'", "unterminated string literal at offset 5", "s:'a\\' w:b"},
        {Dialect::mysql, "'a\\'", "unterminated string literal at offset 0", ""},
        {Dialect::tsql, "[abc", "unterminated quoted name at offset 0", ""},
        {Dialect::mysql, "/*! SELECT 1", "unterminated comment at offset 0", "w:SELECT 9:1"},
        {Dialect::oracle, "q'[abc]", "unterminated string literal at offset 0", ""},
    };
    for (const auto& c : cases) {
        const TokenList list = tokenize(c.dialect, c.sql);
        EXPECT_EQ(list.error, c.error) << c.sql;
        EXPECT_EQ(render(list), c.tokens) << c.sql;
    }
}

// With two blanks after "select", Limit takes offsets 8 to 12, and end() is one past it, 13.
TEST(Tokenizer, TokensKnowTheirPlace) {
    const std::string sql = "select  Limit\n10";
    const TokenList list = tokenize(Dialect::generic, sql);
    // ASSERT stops the test here, as the indexing below needs three tokens.
    ASSERT_EQ(list.tokens.size(), 3u);
    EXPECT_EQ(list.tokens[1].offset, 8u);
    EXPECT_EQ(list.tokens[1].end(), 13u);
    // is() ignores the case of the token but wants the whole word.
    EXPECT_TRUE(list.tokens[1].is("LIMIT"));
    EXPECT_FALSE(list.tokens[1].is("LIMITS"));
    // A number does not match even when its text is equal.
    EXPECT_FALSE(list.tokens[2].is("10"));
    // Only ASCII letters change: ñ keeps its bytes, so the length stays the same.
    EXPECT_EQ(vexa::util::ascii_upper("Año"), "AñO");
}

}  // namespace
}  // namespace vexa::sql
