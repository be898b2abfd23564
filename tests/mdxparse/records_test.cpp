// Keys and text forms of the records on their own, without parsing.

#include "mdxparse/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using mdxparse::Item;
using mdxparse::MDFilter;
using mdxparse::Query;

// Sets just the four fields that the key and text tests vary; is_measure and the two include flags
// keep their defaults, which the expected texts below show as 0.
Item make_item(std::string table, std::string column, std::string level, bool is_value) {
    Item item;
    item.table = std::move(table);
    item.column = std::move(column);
    item.level = std::move(level);
    item.is_value = is_value;
    return item;
}

TEST(MdxparseItem, KeysShortAndLong) {
    struct Case {
        Item item;
        std::string long_key;
        std::string short_key;
    };
    // The level joins the long key when is_value is set, whatever the level holds: "a" with the
    // flag off gives "T.C", while an empty level with it on still adds the "&" and gives ".&". The
    // dot stays even when the table or column is empty.
    const Case cases[] = {
        {make_item("T", "C", "a", true), "T.C&a", "T.C"},
        {make_item("T", "C", "b", true), "T.C&b", "T.C"},
        {make_item("T", "C", "a", false), "T.C", "T.C"},
        {make_item("Measures", "", "", false), "Measures.", "Measures."},
        {make_item("number", "", "1000", true), "number.&1000", "number."},
        {make_item("", "", "", true), ".&", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.long_key);
        EXPECT_EQ(c.item.key(), c.long_key);
        // Pins the default argument: key() without one must mean the long form.
        EXPECT_EQ(c.item.key(false), c.long_key);
        EXPECT_EQ(c.item.key(true), c.short_key);
    }
}

TEST(MdxparseItem, TextForm) {
    // The text has no newline at its end; whoever joins several items supplies the separators.
    EXPECT_EQ(make_item("Sales", "Region", "North", true).to_string(),
              "  table = Sales, column = Region, level = North\n"
              "    is_measure=0, is_value=1, include_all=0, include_children=0");

    Item flags;
    flags.is_measure = true;
    flags.include_all = true;
    flags.include_children = true;
    EXPECT_EQ(flags.to_string(),
              "  table = , column = , level = \n"
              "    is_measure=1, is_value=0, include_all=1, include_children=1");
}

TEST(MdxparseMDFilter, DefaultsAndTextForm) {
    const MDFilter fresh;
    EXPECT_EQ(fresh.mode, MDFilter::ELEMENT);
    EXPECT_FALSE(fresh.exclude);
    // The lone dot is the key of a default item, whose table and column are both empty.
    EXPECT_EQ(fresh.to_string(),
              "  key = ., exclude = 0\n"
              "    mode: 0  operator: \n"
              "    values=");

    MDFilter filter;
    filter.item = make_item("Sales", "Amount", "", false);
    filter.values = {"", "10", "", "20", ""};  // empty entries are left out of the join
    filter.op = ">=";
    filter.exclude = true;
    filter.mode = MDFilter::FilterMode::OPERATOR;
    // The mode is written as its number, so OPERATOR appears as 2. The five values shrink to
    // "10,20", with no stray commas where the empty entries stood.
    EXPECT_EQ(filter.to_string(),
              "  key = Sales.Amount, exclude = 1\n"
              "    mode: 2  operator: >=\n"
              "    values=10,20");
}

TEST(MdxparseEnumerations, ValuesAndClassConstants) {
    // The text forms print these numbers, so reordering the enumerators would change the output as
    // well as fail here.
    EXPECT_EQ(static_cast<int>(MDFilter::ELEMENT), 0);
    EXPECT_EQ(static_cast<int>(MDFilter::SUBSTRING), 1);
    EXPECT_EQ(static_cast<int>(MDFilter::OPERATOR), 2);
    // Each enumerator can be reached through the class or through its enumeration, and both
    // spellings must give the same value.
    EXPECT_EQ(MDFilter::SUBSTRING, MDFilter::FilterMode::SUBSTRING);
    EXPECT_EQ(static_cast<int>(Query::NOT_PARSED), 0);
    EXPECT_EQ(static_cast<int>(Query::DATA_QUERY), 1);
    EXPECT_EQ(static_cast<int>(Query::CHILD_COUNT), 2);
    EXPECT_EQ(static_cast<int>(Query::DRILLTHROUGH), 3);
    EXPECT_EQ(Query::DRILLTHROUGH, Query::QueryType::DRILLTHROUGH);
}

TEST(MdxparseQuery, DefaultTextForm) {
    // Every section keeps its heading when it has nothing to show, and the number of blank lines
    // after it differs between sections, so the whole text is compared exactly.
    EXPECT_EQ(Query{}.to_string(),
              "parsed: false\n"
              "query type: 0 NOT_PARSED\n"
              "columns:\n\n"
              "rows:\n\n"
              "measures:\n\n\n"
              "filters:\n\n\n"
              "col dim props:\n\n\n"
              "row dim props:\n\n\n"
              "current set:\n\n"
              "current item:\n"
              "  table = , column = , level = \n"
              "    is_measure=0, is_value=0, include_all=0, include_children=0\n"
              "cell property:\n\n"
              "structure:\n\n\n"
              "limit: 0\n\n");
}

TEST(MdxparseQuery, TextFormOfAssignedFields) {
    Query query;
    query.parsed_ok = true;
    query.query_type = Query::CHILD_COUNT;
    query.columns = {make_item("A", "B", "c", true), make_item("D", "E", "", false)};
    // The empty entry in the middle shows that blanks are dropped from the lists, not printed as
    // empty lines or doubled commas.
    query.col_dim_properties = {"P1", "", "P2"};
    query.cell_property = {"VALUE", "", "FORMAT_STRING"};
    query.limit = -7;
    const std::string form = query.to_string();
    // Cuts the text just before "rows:" to compare the opening part alone. The items are joined by
    // one newline and the section ends with another, so two columns leave no blank line, whereas
    // an empty list leaves one.
    EXPECT_EQ(form.substr(0, form.find("rows:")),
              "parsed: true\n"
              "query type: 2 CHILD_COUNT\n"
              "columns:\n"
              "  table = A, column = B, level = c\n"
              "    is_measure=0, is_value=1, include_all=0, include_children=0\n"
              "  table = D, column = E, level = \n"
              "    is_measure=0, is_value=0, include_all=0, include_children=0\n");
    // Dimension properties go one to a line, while the cell properties below share a line,
    // separated by a comma and a space.
    EXPECT_NE(form.find("col dim props:\nP1\nP2\n\n"), std::string::npos);
    EXPECT_NE(form.find("cell property:\nVALUE, FORMAT_STRING\n"), std::string::npos);
    EXPECT_NE(form.find("limit: -7\n\n"), std::string::npos);

    // A value from outside the enumeration is shown without a name.
    query.query_type = static_cast<Query::QueryType>(9);
    // The space that separates number and name is still written, so the line ends in "9 " before
    // its newline.
    EXPECT_NE(query.to_string().find("query type: 9 \n"), std::string::npos);
}

}  // namespace
