// What keeps parse() safe on any input: pathological statements end as not parsed (and an
// otherwise empty record) instead of exhausting the stack or backtracking without end, while
// large statements of the shape a pivot table sends are read in full.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mdxparse/parse.hpp"

namespace {

std::string repeat(std::string_view text, int times) {
    std::string out;
    out.reserve(text.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// A pivot table with many expanded members on rows and a report filter of many members.
std::string pivot_statement(int members) {
    std::string expanded;
    std::string filtered;
    for (int i = 0; i < members; ++i) {
        const std::string n = std::to_string(i);
        expanded += (i ? "," : "") + ("[Product].[Category].&[Category " + n + "]");
        filtered += (i ? ", " : "") + ("[Date].[Month].&[" + n + "]");
    }
    return "SELECT NON EMPTY HIERARCHIZE({DRILLDOWNLEVEL({[Sales].[Region].[All]})}) DIMENSION "
           "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY "
           "CROSSJOIN(HIERARCHIZE(DRILLDOWNMEMBER({{DRILLDOWNLEVEL({[Product].[Category].[All]})"
           "}}, {" +
           expanded +
           "})), {[Measures].[Amount]}) DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON ROWS FROM "
           "(SELECT ({" +
           filtered + "}) ON COLUMNS FROM [Model]) CELL PROPERTIES VALUE, FORMAT_STRING";
}

TEST(MdxparseLimits, LargePivotStatementsParseInFull) {
    // About 20 KB, and about 1 MB, where the work budget grows more slowly per byte.
    for (const int members : {330, 16'000}) {
        const std::string statement = pivot_statement(members);
        SCOPED_TRACE(statement.size());
        const mdxparse::Query query = mdxparse::parse(statement);
        ASSERT_TRUE(query.parsed_ok);
        EXPECT_EQ(query.query_type, mdxparse::Query::DATA_QUERY);
        ASSERT_EQ(query.columns.size(), 1U);
        ASSERT_EQ(query.rows.size(), 2U);
        EXPECT_TRUE(query.rows[0].include_children);
        ASSERT_EQ(query.structs.size(), 1U);
        EXPECT_EQ(query.structs[0].values.size(), static_cast<std::size_t>(members));
        ASSERT_EQ(query.filters.size(), 1U);
        EXPECT_EQ(query.filters[0].values.size(), static_cast<std::size_t>(members));
        EXPECT_EQ(query.filters[0].values.back(), std::to_string(members - 1));
    }
}

TEST(MdxparseLimits, DeepButReasonableNestingParses) {
    struct Case {
        const char* name;
        std::string statement;
    };
    const Case cases[] = {
        {"braces", "SELECT " + repeat("{", 150) + "[T].[C].[All]" + repeat("}", 150) +
                       " ON COLUMNS FROM [Model]"},
        {"functions", "SELECT " + repeat("HIERARCHIZE(", 150) + "{[T].[C].[All]}" +
                          repeat(")", 150) + " ON COLUMNS FROM [Model]"},
        {"filters", "SELECT " + repeat("FILTER(", 40) + "{[T].[C].[All]}" +
                        repeat(", ([Measures].[M] > 1))", 40) + " ON COLUMNS FROM [Model]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mdxparse::Query query = mdxparse::parse(c.statement);
        ASSERT_TRUE(query.parsed_ok);
        ASSERT_EQ(query.columns.size(), 1U);
        EXPECT_EQ(query.columns[0].key(), "T.C");
    }
}

TEST(MdxparseLimits, PathologicalStatementsAreNotParsed) {
    struct Case {
        const char* name;
        std::string statement;
    };
    const std::string fresh = mdxparse::Query{}.to_string();
    const Case cases[] = {
        {"unclosed parentheses", "SELECT " + repeat("(", 200'000)},
        {"unclosed braces", "SELECT " + repeat("{", 200'000)},
        {"balanced braces too deep to read", "SELECT " + repeat("{", 5'000) + "[T].[C].[All]" +
                                                 repeat("}", 5'000) + " ON COLUMNS FROM [Model]"},
        {"subselects too deep to read",
         "SELECT FROM " + repeat("(SELECT {[T].[C]} ON COLUMNS FROM ", 5'000)},
        {"child-count functions too deep to read",
         "WITH MEMBER [Measures].cChildren AS '" + repeat("GENERATE(", 5'000)},
        // Each unclosed FILTER tries its condition with and without parentheses, so the work
        // doubles with every level.
        {"unclosed FILTER chain",
         "SELECT " + repeat("FILTER({[T].[C].[All]}, (", 60) + "[Measures].[M] > 1"},
        {"unclosed FILTER chain in a long text", "SELECT " +
                                                     repeat("FILTER({[T].[C].[All]}, (", 60) +
                                                     "[Measures].[M] > 1" + repeat(" ", 100'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const mdxparse::Query query = mdxparse::parse(c.statement);
        EXPECT_FALSE(query.parsed_ok);
        EXPECT_EQ(query.query_type, mdxparse::Query::NOT_PARSED);
        EXPECT_EQ(query.to_string(), fresh);
    }
}

}  // namespace
