/*
 * Checks how calculate() replaces each @name in a text with the value of a stored variable, and
 * what the variable store returns for a name. A test first adds variables, with a fixed value or
 * with the key of a saved query, and then calls calculate(). Query-backed variables read the small
 * SQLite file that SetUp builds, through the connection kept in source_. The last test skips
 * substitution and asks user_var_store directly.
 */
#include "catalogue/user_var.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalogue/query_store.hpp"
#include "catalogue/user_var_store.hpp"
#include "models/common.hpp"
#include "models/saved_query.hpp"
#include "support/catalogue_env.hpp"

namespace vexa::catalogue::user_var {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class UserVars : public test::CatalogueTest {
  protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        // Each table gives one kind of query result: t a single NULL, empty no row at all, n the
        // integer 42, and s a text with a quote in it.
        source_ = add_connection(
            "sqlite_test",
            sqlite_file("vars.db", {"CREATE TABLE t (v)", "CREATE TABLE empty (v)",
                                    "INSERT INTO t VALUES (NULL)", "CREATE TABLE n (v)",
                                    "INSERT INTO n VALUES (42)", "CREATE TABLE s (v)",
                                    "INSERT INTO s VALUES ('O''Neil')"}));
    }
    std::int64_t query(const std::string& name, const std::string& text) {
        return add_query(name, text, source_);
    }
    //! calculate(text) fails with a KnownError whose message holds `expected`.
    static void expect_failure(const std::string& text, const std::string& expected) {
        try {
            (void)calculate(text);
            // Reached only when calculate() returns. An exception other than KnownError is not
            // caught here and fails the test by itself.
            ADD_FAILURE() << text;
        } catch (const util::KnownError& error) {
            EXPECT_THAT(error.message(), HasSubstr(expected)) << text;
        }
    }
    std::int64_t source_ = 0;
};

TEST_F(UserVars, SubstitutionFollowsTheOrderAndPrefixRules) {
    add_var("a", false, "1");
    add_var("ab", false, "2");
    add_var("x", false, "X");
    add_var("Дата", false, "2024-01-01");
    add_var("s", true, "it's");
    add_var("e", true, "");
    add_var("inner", false, "@x");  // a value is not searched for variables of its own
    struct Case {
        std::string text;
        std::string expected;
    };
    // Names are replaced one after another in the order the text has them, each throughout the
    // whole text. In "@a @ab" the key a goes first and turns the text into "1 1b", so nothing is
    // left for ab; in "@ab @a" the longer name goes first and both come out right. An unknown name
    // becomes empty text, and an @ with no name after it stays.
    const std::vector<Case> cases = {
        {"SELECT 1", "SELECT 1"},
        {"a @ b, a@, @-x", "a @ b, a@, @-x"},
        {"@@x", "@X"},
        {"d = @Дата", "d = 2024-01-01"},
        {"@a @ab", "1 1b"},
        {"@ab @a", "2 1"},
        {"@s", "'it''s'"},
        {"@e", "''"},
        {"[@nobody]", "[]"},
        {"mail user@nobody.com", "mail user.com"},
        {"@inner", "@x"},
        {"@inner @x", "X X"},  // a later key rewrites an inserted value too
        {"@x_1 @x", " X"},
    };
    for (const Case& c : cases) EXPECT_EQ(calculate(c.text), c.expected) << c.text;
    // Repeats are kept, and a name ends where the next @ begins.
    EXPECT_THAT(get_names("@a, @b and @a@a"), ElementsAre("a", "b", "a", "a"));
}

TEST_F(UserVars, StringValuesAreLiteralsOfTheTargetDialect) {
    add_var("s", true, "it's \\");
    struct Case {
        std::optional<sql::Dialect> dialect;
        std::string expected;
    };
    // The value ends in one backslash. Without a dialect it is written as for postgres, with only
    // the quote doubled; mysql doubles the backslash too, and hive puts a backslash before both.
    const std::vector<Case> cases = {
        {std::nullopt, "'it''s \\'"},
        {sql::Dialect::postgres, "'it''s \\'"},
        {sql::Dialect::mysql, "'it''s \\\\'"},
        {sql::Dialect::hive, "'it\\'s \\\\'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calculate("v = @s", c.dialect), "v = " + c.expected)
            << (c.dialect ? sql::dialect_name(*c.dialect) : "none");
    }
}

TEST_F(UserVars, QueryBackedValues) {
    // The value "fixed" must never show up below: once a variable has a query, the query's result
    // counts, even when it is NULL or has no row.
    add_var("null_plain", false, "fixed", query("q_null", "SELECT v FROM t"));
    add_var("null_string", true, "fixed", query("q_null2", "SELECT v FROM t"));
    add_var("none_string", true, "fixed", query("q_none", "SELECT v FROM empty"));
    add_var("num_plain", false, "", query("q_num", "SELECT v FROM n"));
    add_var("num_string", true, "", query("q_num2", "SELECT v FROM n"));
    add_var("text_string", true, "", query("q_text", "SELECT v FROM s"));
    EXPECT_EQ(calculate("[@null_plain]"), "[]");
    // A NULL in a string variable becomes the bare word null, while a missing row gives empty
    // text.
    EXPECT_EQ(calculate("[@null_string]"), "[null]");
    EXPECT_EQ(calculate("[@none_string]"), "[]");
    EXPECT_EQ(calculate("[@num_plain]"), "[42]");
    // The string flag puts quotes around texts only, so the integer 42 stays bare.
    EXPECT_EQ(calculate("[@num_string]"), "[42]");
    EXPECT_EQ(calculate("[@text_string]", sql::Dialect::sqlite), "['O''Neil']");
    // The variable's query substitutes its own variables first.
    add_var("table", false, "n");
    // @table becomes n, so the query reads the 42 and doubles it.
    add_var("indirect", false, "", query("q_indirect", "SELECT v * 2 FROM @table"));
    EXPECT_EQ(calculate("@indirect"), "84");
}

TEST_F(UserVars, AVariableWhoseQueryCannotRunFailsTheWholeSubstitution) {
    add_var("gone", false, "", 999);
    add_var("broken", false, "", query("q_broken", "SELECT nope FROM nowhere"));
    // The second text has plain words before the variable: no half-substituted text may come back.
    for (const std::string text : {"@gone", "ok @broken"}) {
        expect_failure(text, "could not be evaluated");
    }
}

TEST_F(UserVars, AVariableThatLeadsBackToItselfFailsInsteadOfRecursing) {
    add_var("self", false, "", query("q_self", "SELECT @self"));
    add_var("ping", false, "", query("q_ping", "SELECT @pong"));
    add_var("pong", false, "", query("q_pong", "SELECT @ping"));
    // @self is a loop of one step, @ping a loop of two through pong.
    for (const std::string text : {"@self", "@ping"}) expect_failure(text, "refers back to itself");
    // The guard is released after a failure: a sound variable still evaluates.
    add_var("fine", false, "", query("q_fine", "SELECT 7"));
    // Using a variable twice in one text is no loop.
    EXPECT_EQ(calculate("@fine @fine"), "7 7");
}

TEST_F(UserVars, LookUps) {
    const std::int64_t backing = query("backing", "SELECT 1");
    add_var("fixed", true, "v");
    add_var("backed", false, "", backing);
    EXPECT_EQ(user_var_store::get_var_id(std::nullopt), std::nullopt);
    EXPECT_EQ(user_var_store::get_var_id("missing"), std::nullopt);
    EXPECT_TRUE(user_var_store::get_var_id("fixed").has_value());
    EXPECT_EQ(user_var_store::get_var(std::nullopt), std::nullopt);
    EXPECT_EQ(user_var_store::get_var("missing"), std::nullopt);
    const auto fixed = user_var_store::get_var("fixed");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->name, "fixed");
    EXPECT_TRUE(fixed->is_string);
    EXPECT_EQ(fixed->val, "v");
    EXPECT_EQ(fixed->query_key, std::nullopt);
    const auto backed = user_var_store::get_var("backed");
    ASSERT_TRUE(backed);
    EXPECT_FALSE(backed->is_string);
    // The variable carries the query_key of its query, looked up here by the query's name.
    EXPECT_EQ(backed->query_key, query_store::get_query({.name = "backing"})->query_key);
}

}  // namespace
}  // namespace vexa::catalogue::user_var
