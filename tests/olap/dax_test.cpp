// The DAX texts of the Visiology backend, parsed query in, text out: the worked pivot,
// expansion, exclusion, member-value and drillthrough statements written by hand, the cases
// without axis items or without measures, items without their members, every filter mode as a
// list, two expansions in a row, and names and values holding DAX's quote characters.
#include "olap/dax.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vaz_items.hpp"
#include "xmla/err_handling.hpp"

namespace vexa::olap {
namespace {

using mdxparse::Item;
using mdxparse::MDFilter;
using mdxparse::Query;
using test_items::dim;
using test_items::element;
using test_items::measure_item;

xmla::MeasureItem measure(const std::string& table, const std::string& name) {
    xmla::MeasureItem item;
    item.table_name = table;
    item.name = name;
    item.mdx_name = name;
    return item;
}

util::OrderedMap<xmla::MeasureItem> sales_measures() {
    util::OrderedMap<xmla::MeasureItem> measures;
    measures.insert_or_assign("Revenue", measure("Sales", "Revenue"));
    measures.insert_or_assign("Units", measure("Sales", "Units"));
    measures.insert_or_assign("Q\"uote]", measure("O'Brien", "Q\"uote]"));
    return measures;
}

const std::string k_online = R"(FILTER('Sales', 'Sales'[Channel] IN {"Online"}))";
const std::string k_revenue = R"("Revenue", 'Sales'[Revenue])";

// Example A: Year on columns, Region on rows, Revenue, Channel = Online.
Query example_a() {
    Query query;
    query.columns = {dim("Sales", "Year")};
    query.rows = {dim("Sales", "Region")};
    query.measures = {measure_item("Revenue")};
    query.filters = {element(dim("Sales", "Channel"), {"Online"})};
    return query;
}

struct ComposeCase {
    const char* name;
    Query query;
    std::int64_t limit;
    std::vector<std::string> lines;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

TEST(DaxText, DataQueriesAreWrittenStatementByStatement) {
    Query b;  // Example B: North expanded to its cities.
    b.rows = {dim("Sales", "Region"), dim("Sales", "City")};
    b.measures = {measure_item("Revenue")};
    b.structs = {element(dim("Sales", "Region"), {"North"})};

    Query measures_only;
    measures_only.measures = {measure_item("Revenue"), measure_item("Units")};
    measures_only.filters = {element(dim("Sales", "Channel"), {"Online"})};

    Query no_measures = example_a();
    no_measures.measures.clear();
    no_measures.structs = {element(dim("Sales", "Year"), {"2024"})};

    Query hidden = example_a();  // Year stands for its total only.
    hidden.columns = {dim("Sales", "Year", false)};

    Query modes;
    modes.columns = {dim("Sales", "Year")};
    modes.measures = {measure_item("Revenue")};
    MDFilter substring = element(dim("Sales", "City"), {"ow"});
    substring.mode = MDFilter::SUBSTRING;
    MDFilter op = element(dim("Sales", "Year"), {"2020"});
    op.mode = MDFilter::OPERATOR;
    op.op = ">";
    modes.filters = {substring, op, element(dim("Sales", "Channel"), {"Online", "Retail"}, true)};

    // Region and City both expanded, then Shop: the Shop level narrows by both.
    Query twice;
    twice.rows = {dim("Sales", "Region"), dim("Sales", "City"), dim("Sales", "Shop")};
    twice.measures = {measure_item("Revenue")};
    twice.structs = {element(dim("Sales", "Region"), {"North"}),
                     element(dim("Sales", "City"), {"Oslo"})};

    Query quoted;
    quoted.rows = {dim("O'Brien", "Col]umn")};
    quoted.measures = {measure_item("Q\"uote]")};
    quoted.filters = {element(dim("O'Brien", "Col]umn"), {"x\"}) , 'T'[c]", "a'b"})};

    const std::string north = R"(FILTER('Sales', 'Sales'[Region] IN {"North"}))";
    const std::string oslo = R"(FILTER('Sales', 'Sales'[City] IN {"Oslo"}))";
    const std::vector<ComposeCase> cases{
        {"A",
         example_a(),
         0,
         {"EVALUATE SUMMARIZECOLUMNS('Sales'[Year], 'Sales'[Region], " + k_online + ", " +
              k_revenue + ")",
          "  ORDER BY 'Sales'[Year], 'Sales'[Region] ASC",
          "EVALUATE SUMMARIZECOLUMNS('Sales'[Year], " + k_online + ", " + k_revenue + ")",
          "EVALUATE SUMMARIZECOLUMNS('Sales'[Region], " + k_online + ", " + k_revenue + ")",
          "EVALUATE SUMMARIZECOLUMNS(" + k_online + ", " + k_revenue + ")"}},
        {"A limited",
         example_a(),
         500,
         {"EVALUATE TOPN(500, SUMMARIZECOLUMNS('Sales'[Year], 'Sales'[Region], " + k_online + ", " +
              k_revenue + "), 'Sales'[Year], 'Sales'[Region])",
          "  ORDER BY 'Sales'[Year], 'Sales'[Region] ASC",
          "EVALUATE TOPN(500, SUMMARIZECOLUMNS('Sales'[Year], " + k_online + ", " + k_revenue +
              "), 'Sales'[Year])",
          "EVALUATE TOPN(500, SUMMARIZECOLUMNS('Sales'[Region], " + k_online + ", " + k_revenue +
              "), 'Sales'[Region])",
          "EVALUATE SUMMARIZECOLUMNS(" + k_online + ", " + k_revenue + ")"}},
        {"B",
         b,
         0,
         {"EVALUATE SUMMARIZECOLUMNS('Sales'[Region], 'Sales'[City], " + north + ", " + k_revenue +
              ")",
          "  ORDER BY 'Sales'[Region], 'Sales'[City] ASC",
          "EVALUATE SUMMARIZECOLUMNS('Sales'[Region], " + k_revenue + ")",
          "EVALUATE SUMMARIZECOLUMNS(" + k_revenue + ")"}},
        {"B limited: TOPN sorts by the columns alone",
         b,
         7,
         {"EVALUATE TOPN(7, SUMMARIZECOLUMNS('Sales'[Region], 'Sales'[City], " + north + ", " +
              k_revenue + "), 'Sales'[Region], 'Sales'[City])",
          "  ORDER BY 'Sales'[Region], 'Sales'[City] ASC",
          "EVALUATE TOPN(7, SUMMARIZECOLUMNS('Sales'[Region], " + k_revenue + "), 'Sales'[Region])",
          "EVALUATE SUMMARIZECOLUMNS(" + k_revenue + ")"}},
        {"measures without axis items",
         measures_only,
         0,
         {"EVALUATE SUMMARIZECOLUMNS(" + k_online + ", " + k_revenue +
          R"(, "Units", 'Sales'[Units]))"}},
        {"measures without axis items, limited",
         measures_only,
         500,
         {"EVALUATE SUMMARIZECOLUMNS(" + k_online + ", " + k_revenue +
          R"(, "Units", 'Sales'[Units]))"}},
        {"no measures: one ordered statement, no struct filters",
         no_measures,
         0,
         {"EVALUATE SUMMARIZECOLUMNS('Sales'[Year], 'Sales'[Region], " + k_online + ")",
          "  ORDER BY 'Sales'[Year], 'Sales'[Region] ASC"}},
        {"no measures, limited",
         no_measures,
         9,
         {"EVALUATE TOPN(9, SUMMARIZECOLUMNS('Sales'[Year], 'Sales'[Region], " + k_online +
              "), 'Sales'[Year], 'Sales'[Region])",
          "  ORDER BY 'Sales'[Year], 'Sales'[Region] ASC"}},
        {"an item without its members adds no column",
         hidden,
         0,
         {"EVALUATE SUMMARIZECOLUMNS('Sales'[Region], " + k_online + ", " + k_revenue + ")",
          "  ORDER BY 'Sales'[Region] ASC",
          "EVALUATE SUMMARIZECOLUMNS(" + k_online + ", " + k_revenue + ")"}},
        {"substring and operator filters are lists, exclusions NOT",
         modes,
         0,
         {R"(EVALUATE SUMMARIZECOLUMNS('Sales'[Year], FILTER('Sales', 'Sales'[City] IN {"ow"}), )"
          R"(FILTER('Sales', 'Sales'[Year] IN {"2020"}), )"
          R"(FILTER('Sales', NOT('Sales'[Channel] IN {"Online", "Retail"})), )" +
              k_revenue + ")",
          "  ORDER BY 'Sales'[Year] ASC",
          R"(EVALUATE SUMMARIZECOLUMNS(FILTER('Sales', 'Sales'[City] IN {"ow"}), )"
          R"(FILTER('Sales', 'Sales'[Year] IN {"2020"}), )"
          R"(FILTER('Sales', NOT('Sales'[Channel] IN {"Online", "Retail"})), )" +
              k_revenue + ")"}},
        {"two expansions in a row both narrow the level below",
         twice,
         0,
         {"EVALUATE SUMMARIZECOLUMNS('Sales'[Region], 'Sales'[City], " + north +
              ", 'Sales'[Shop], " + oslo + ", " + k_revenue + ")",
          "  ORDER BY 'Sales'[Region], 'Sales'[City], 'Sales'[Shop] ASC",
          "EVALUATE SUMMARIZECOLUMNS('Sales'[Region], 'Sales'[City], " + north + ", " + k_revenue +
              ")",
          "EVALUATE SUMMARIZECOLUMNS('Sales'[Region], " + k_revenue + ")",
          "EVALUATE SUMMARIZECOLUMNS(" + k_revenue + ")"}},
        {"quote characters are doubled",
         quoted,
         0,
         {R"(EVALUATE SUMMARIZECOLUMNS('O''Brien'[Col]]umn], )"
          R"(FILTER('O''Brien', 'O''Brien'[Col]]umn] IN {"x""}) , 'T'[c]", "a'b"}), )"
          R"("Q""uote]", 'O''Brien'[Q"uote]]]))",
          "  ORDER BY 'O''Brien'[Col]]umn] ASC",
          R"(EVALUATE SUMMARIZECOLUMNS(FILTER('O''Brien', 'O''Brien'[Col]]umn] IN {"x""}) , 'T'[c]", "a'b"}), )"
          R"("Q""uote]", 'O''Brien'[Q"uote]]]))"}},
    };
    for (const ComposeCase& c : cases) {
        EXPECT_EQ(compose_dax_query(c.query, sales_measures(), c.limit), joined(c.lines)) << c.name;
    }
}

TEST(DaxText, ExclusionValuesAndDrillthroughStatements) {
    // Example C.
    EXPECT_EQ(filter_to_dax(element(dim("Sales", "Channel"), {"Online", "Retail"}, true)),
              R"(FILTER('Sales', NOT('Sales'[Channel] IN {"Online", "Retail"})))");
    // Example D.
    EXPECT_EQ(values_dax(dim("Sales", "Region"), 0),
              "EVALUATE DISTINCT('Sales'[Region]) ORDER BY 'Sales'[Region]");
    EXPECT_EQ(values_dax(dim("Sales", "Region"), 500),
              "EVALUATE TOPN(500, DISTINCT('Sales'[Region]), 'Sales'[Region])");
    EXPECT_EQ(values_dax(dim("a'b", "c]d"), 0),
              "EVALUATE DISTINCT('a''b'[c]]d]) ORDER BY 'a''b'[c]]d]");

    // Example E: the members of the measure's table only, in model order.
    std::vector<xmla::PivotItem> members;
    for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
             {"Sales", "Year"}, {"Calendar", "Month"}, {"Sales", "Region"}, {"Sales", "Channel"}}) {
        xmla::PivotItem member;
        member.table_name = table;
        member.name = column;
        members.push_back(member);
    }
    Query e;
    e.query_type = Query::DRILLTHROUGH;
    e.limit = 1000;
    e.measures = {measure_item("Revenue")};
    e.filters = {element(dim("Sales", "Region"), {"North"})};
    EXPECT_EQ(drillthrough_dax(e, measure("Sales", "Revenue"), members),
              "EVALUATE TOPN(1000, SUMMARIZECOLUMNS('Sales'[Year], 'Sales'[Region], "
              "'Sales'[Channel], FILTER('Sales', 'Sales'[Region] IN {\"North\"}), \"Revenue\", "
              "'Sales'[Revenue]), [Revenue])");
    e.limit = 0;  // no MAXROWS: sent as it stands
    EXPECT_EQ(drillthrough_dax(e, measure("Sales", "Re]v"), members).substr(0, 17),
              "EVALUATE TOPN(0, ");
    EXPECT_TRUE(drillthrough_dax(e, measure("Sales", "Re]v"), members).ends_with(", [Re]]v])"));
}

TEST(DaxText, AMeasureTheModelLacksStopsTheTranslation) {
    for (const char* name : {"Profit", "__Default measure"}) {
        Query query = example_a();
        query.measures.push_back(measure_item(name));
        try {
            (void)compose_dax_query(query, sales_measures(), 0);
            ADD_FAILURE() << name;
        } catch (const xmla::XMLAError& error) {
            EXPECT_EQ(error.message(), "Inconsistent measure metadata");
            EXPECT_EQ(error.code(), "404");
        }
    }
}

}  // namespace
}  // namespace vexa::olap
