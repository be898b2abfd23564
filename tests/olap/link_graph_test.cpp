// Joining a statement's tables along a tree of the model's links.

#include "olap/link_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mdxparse/parse.hpp"
#include "xmla/err_handling.hpp"

namespace {

namespace olap = vexa::olap;
namespace xmla = vexa::xmla;

// Plans joins over small hand-made graphs and compares the FROM text literally, then plans them
// over random graphs and checks properties of the tree against an exhaustive search. The flow is
// the same throughout: `add_link` fills a graph, `plan_joins` picks a tree rooted at the first
// table asked for, and `from_clause` prints it with a naming function from the caller. The last
// test covers the step before that, collecting from a parsed statement the tables to be joined.
std::string plain_name(const std::string& table) { return table; }

std::string from_text(const olap::LinkGraph& graph, const std::vector<std::string>& tables) {
    return olap::from_clause(olap::plan_joins(graph, tables), plain_name);
}

// Sales - Customers - Regions, as the model stores the links.
olap::LinkGraph sales_model() {
    // Links are added in a chain, so Customers is the one way from Sales to Regions.
    olap::LinkGraph graph;
    graph.add_link("Sales", "Customers", "Sales.customer_id=Customers.id");
    graph.add_link("Customers", "Regions", "Customers.region_id=Regions.id");
    return graph;
}

void expect_not_connected(const olap::LinkGraph& graph, const std::vector<std::string>& tables) {
    // FAIL returns from the function when no exception came, which is why this helper must return
    // void. An exception of another type passes through the catch and fails the calling test.
    try {
        (void)olap::plan_joins(graph, tables);
        FAIL() << "expected the connectivity fault";
    } catch (const xmla::XMLAError& error) {
        EXPECT_EQ(error.code(), "400");
        EXPECT_EQ(error.message(), "Связность модели не достаточна для выполнения запроса");
    }
}

TEST(JoinPlan, TheThreeTableModelJoinsThroughTheTableBetweenFromEitherRoot) {
    const auto graph = sales_model();

    // Customers is not asked for, yet the plan has to bring it in, as Sales and Regions share no
    // link.
    const auto from_sales = olap::plan_joins(graph, {"Sales", "Regions"});
    EXPECT_EQ(olap::from_clause(from_sales, plain_name),
              " FROM Sales\n"
              "FULL JOIN Customers ON Sales.customer_id=Customers.id\n"
              "FULL JOIN Regions ON Customers.region_id=Regions.id\n");
    EXPECT_EQ(from_sales.tables, (std::vector<std::string>{"Sales", "Customers", "Regions"}));
    EXPECT_EQ(olap::draw_tree(from_sales), "Sales -> Customers\nCustomers -> Regions\n");

    // From the other end the conditions keep the orientation the model stored.
    EXPECT_EQ(from_text(graph, {"Regions", "Sales"}),
              " FROM Regions\n"
              "FULL JOIN Customers ON Customers.region_id=Regions.id\n"
              "FULL JOIN Sales ON Sales.customer_id=Customers.id\n");
}

TEST(JoinPlan, SmallCasesAndTheConnectivityFault) {
    // Without a join the text has no line break at its end; with joins each line ends in one.
    EXPECT_EQ(from_text(olap::LinkGraph{}, {"Sales"}), " FROM Sales");
    // A table named twice is joined once, so no join of Customers with itself appears.
    EXPECT_EQ(from_text(sales_model(), {"Customers", "Customers"}), " FROM Customers");
    EXPECT_EQ(from_text(sales_model(), {"Sales", "Customers"}),
              " FROM Sales\nFULL JOIN Customers ON Sales.customer_id=Customers.id\n");

    // The graph now has two separate parts, Sales-Customers-Regions and Stock-Depots. Orphan
    // occurs in no link at all, and is tried both as the root and as a later table.
    auto graph = sales_model();
    graph.add_link("Stock", "Depots", "Stock.depot=Depots.id");
    expect_not_connected(graph, {"Sales", "Stock"});
    expect_not_connected(graph, {"Sales", "Orphan"});
    expect_not_connected(graph, {"Orphan", "Sales"});
    // An empty list is an error of the caller, told apart from a model that is not connected by
    // its exception type.
    EXPECT_THROW((void)olap::plan_joins(graph, {}), std::invalid_argument);
}

TEST(JoinPlan, ASecondLinkOfOnePairReplacesTheConditionAndKeepsThePlace) {
    olap::LinkGraph graph;
    graph.add_link("A", "B", "A.x=B.x");
    graph.add_link("A", "C", "A.y=C.y");
    // The pair is given the other way round and still counts as the link A-B: two edges remain, B
    // is still joined before C, and the newer condition is the one printed.
    graph.add_link("B", "A", "B.z=A.z");
    ASSERT_EQ(graph.edges().size(), 2u);
    EXPECT_EQ(from_text(graph, {"A", "B", "C"}),
              " FROM A\nFULL JOIN B ON B.z=A.z\nFULL JOIN C ON A.y=C.y\n");
}

TEST(JoinPlan, SQLNamesComeFromTheCaller) {
    const auto plan = olap::plan_joins(sales_model(), {"Sales", "Customers"});
    // The naming function is applied to the table names after FROM and JOIN; the ON condition is
    // printed as the model stored it, without quotes.
    EXPECT_EQ(olap::from_clause(plan, [](const std::string& t) { return "\"" + t + "\""; }),
              " FROM \"Sales\"\nFULL JOIN \"Customers\" ON Sales.customer_id=Customers.id\n");
}

// The fewest edges of any tree of `graph` holding every terminal, by trying each set of the
// other nodes: a connected induced subgraph on k nodes has a spanning tree of k - 1 edges.
std::size_t optimum_edges(const olap::LinkGraph& graph, const std::vector<std::size_t>& terminals) {
    std::vector<std::size_t> others;
    for (std::size_t node = 0; node < graph.size(); ++node) {
        if (std::find(terminals.begin(), terminals.end(), node) == terminals.end()) {
            others.push_back(node);
        }
    }
    // SIZE_MAX stands for "no tree found" and is returned unchanged when the terminals lie in
    // separate parts of the graph.
    std::size_t best = SIZE_MAX;
    // Each mask is one subset of the other nodes, so the work doubles with each of them. The
    // random test has at most 12 nodes and at least 2 terminals, which leaves 10 others and 1,024
    // masks.
    for (std::size_t mask = 0; mask < (std::size_t{1} << others.size()); ++mask) {
        std::vector<bool> chosen(graph.size(), false);
        // Terminals must be distinct: a repeated one would be counted twice but reached once, and
        // `seen` could never equal `count`.
        std::size_t count = terminals.size();
        for (std::size_t t : terminals) chosen[t] = true;
        for (std::size_t i = 0; i < others.size(); ++i) {
            // The shift binds tighter than the `&`. With others {1, 4} and mask 2, bit 1 is set
            // and node 4 is chosen.
            if (mask >> i & 1) chosen[others[i]] = true, ++count;
        }
        std::vector<bool> reached(graph.size(), false);
        // A depth-first walk from the first terminal, so the list must not be empty.
        std::vector<std::size_t> stack{terminals.front()};
        reached[terminals.front()] = true;
        std::size_t seen = 1;
        while (!stack.empty()) {
            const std::size_t node = stack.back();
            stack.pop_back();
            for (std::size_t edge : graph.adjacent(node)) {
                const std::size_t next = graph.other_end(edge, node);
                // Stepping only onto chosen nodes keeps the walk inside the induced subgraph; the
                // check for reached nodes ends it on cycles.
                if (!chosen[next] || reached[next]) continue;
                reached[next] = true;
                ++seen;
                stack.push_back(next);
            }
        }
        // Equal counts mean that the chosen nodes are connected. For Sales-Customers-Regions with
        // the two ends as terminals, the empty subset reaches 1 of 2 nodes and is dropped; with
        // Customers 3 of 3 are reached, which gives 2 edges.
        if (seen == count) best = std::min(best, count - 1);
    }
    return best;
}

TEST(JoinPlan, OnRandomGraphsTheTreeHoldsTheTablesWithoutStrayLeavesAndIsNearTheOptimum) {
    // The fixed seed repeats the same graphs from run to run. Another standard library may draw
    // others, since the results of shuffle and of the distributions are not fixed by the standard.
    std::mt19937 random(20261227);
    int planned = 0;
    for (int round = 0; round < 400; ++round) {
        // From 2 to 12 nodes, few enough for the exhaustive search.
        const std::size_t nodes = 2 + random() % 11;
        olap::LinkGraph graph;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < nodes; ++i) names.push_back("T" + std::to_string(i));
        // Between 0.15 and 0.64: sparse graphs often fall apart and test the fault, dense ones
        // offer many trees to choose from.
        const double density = 0.15 + (random() % 50) / 100.0;
        for (std::size_t i = 0; i < nodes; ++i) {
            // Starting at i + 1 visits each pair once, so no link replaces an earlier one.
            for (std::size_t j = i + 1; j < nodes; ++j) {
                if (std::uniform_real_distribution<>(0, 1)(random) < density) {
                    graph.add_link(names[i], names[j], names[i] + ".k=" + names[j] + ".k");
                }
            }
        }
        std::vector<std::string> tables = names;
        std::shuffle(tables.begin(), tables.end(), random);
        // Keeps between 2 and `nodes` tables. They are distinct, being the front of a shuffled
        // list, as `optimum_edges` requires.
        tables.resize(2 + random() % (nodes - 1));

        bool all_known = true;
        std::vector<std::size_t> terminals;
        for (const auto& table : tables) {
            // The graph knows a table through its links, so one that drew no link has no node. As
            // at least two tables are asked for, such a table makes the fault certain.
            const auto node = graph.node(table);
            if (!node)
                all_known = false;
            else
                terminals.push_back(*node);
        }
        // The search is skipped when a table is unknown, because `terminals` is then incomplete
        // and its optimum would be that of a smaller question.
        const std::size_t optimum = all_known ? optimum_edges(graph, terminals) : SIZE_MAX;
        if (optimum == SIZE_MAX) {
            expect_not_connected(graph, tables);
            continue;
        }
        ++planned;
        const auto plan = olap::plan_joins(graph, tables);
        ASSERT_EQ(from_text(graph, tables), olap::from_clause(plan, plain_name));  // same every run
        EXPECT_EQ(plan.root, tables.front());
        // A tree has one node more than it has edges.
        EXPECT_EQ(plan.tables.size(), plan.joins.size() + 1);

        // A tree of the graph: each join adds a new table to one already joined, on a link.
        std::set<std::string> joined{plan.root};
        std::map<std::string, int> degree;
        for (const auto& join : plan.joins) {
            // The order of the joins matters: SQL can refer to the parent in ON only if it was
            // joined before.
            EXPECT_TRUE(joined.count(join.parent)) << join.parent;
            // A failed insert would mean that a table is joined twice, which closes a cycle.
            EXPECT_TRUE(joined.insert(join.child).second) << join.child;
            const auto a = *graph.node(join.parent);
            const auto b = *graph.node(join.child);
            // The edge may be stored in either direction, hence `other_end`; the condition must be
            // that very edge's text.
            const bool linked =
                std::any_of(graph.adjacent(a).begin(), graph.adjacent(a).end(), [&](std::size_t e) {
                    return graph.other_end(e, a) == b && graph.edges()[e].sql == join.sql;
                });
            EXPECT_TRUE(linked) << join.parent << " " << join.child;
            ++degree[join.parent];
            ++degree[join.child];
        }
        for (const auto& table : tables) EXPECT_TRUE(joined.count(table)) << table;
        for (const auto& [table, count] : degree) {
            // A leaf that no one asked for could be cut off without disconnecting the rest. The
            // root has a degree too, so it is checked like the others.
            if (count == 1) {
                EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end())
                    << "a leaf that is no used table: " << table;
            }
        }
        // The planner need not find the smallest tree, but may use at most twice its edges: with
        // an optimum of 3, up to 6 joins pass.
        EXPECT_LE(plan.joins.size(), 2 * optimum);
    }
    // Guards the test itself: if nearly all rounds ended in the fault, the checks of the tree
    // would hardly run.
    EXPECT_GT(planned, 150);
}

}  // namespace

namespace {

// The list is taken by value because the loop needs names it may refer to without const; a
// repeated table would overwrite its entry.
xmla::MeasureItem measure_reading(std::vector<std::string> tables) {
    xmla::MeasureItem measure;
    for (auto& table : tables) measure.sources.insert_or_assign(table, {"amount"});
    return measure;
}

TEST(UsedTables, MeasureSourcesThenAxesThenDimensionFiltersEachOnce) {
    // Both measures read Sales, so a table repeated across measures is tested along with the
    // order: Sales and Prices come from the measures, Regions from the rows, Stock from WHERE.
    vexa::util::OrderedMap<xmla::MeasureItem> measures;
    measures.insert_or_assign("Revenue", measure_reading({"Sales", "Prices"}));
    measures.insert_or_assign("Count", measure_reading({"Sales"}));

    const auto query = mdxparse::parse(
        "SELECT {[Measures].[Revenue], [Measures].[Count]} ON COLUMNS, "
        "NON EMPTY {[Regions].[name].[All]} ON ROWS FROM [Model] "
        "WHERE ([Stock].[depot].&[1])");
    ASSERT_TRUE(query.parsed_ok);
    EXPECT_EQ(olap::used_tables(query, measures),
              (std::vector<std::string>{"Sales", "Prices", "Regions", "Stock"}));

    const auto unknown = mdxparse::parse("SELECT {[Measures].[Margin]} ON COLUMNS FROM [Model]");
    ASSERT_TRUE(unknown.parsed_ok);
    // The statement parses well; it is the lookup of Margin among the measures that throws.
    EXPECT_THROW((void)olap::used_tables(unknown, measures), std::out_of_range);
}

}  // namespace
