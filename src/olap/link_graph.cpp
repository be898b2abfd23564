/*
 * Keeps the links between tables as a graph and turns the tables a statement reads into a join
 * tree and then FROM text. Links are added first; used_tables lists the tables, and plan_joins
 * maps them to nodes, has steiner_edges choose the edges and walks the chosen tree from the first
 * table. from_clause and draw_tree only print the resulting plan. Node and edge numbers are
 * positions in the graph's vectors, and the order of those vectors settles every tie.
 */
#include "olap/link_graph.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include "xmla/err_handling.hpp"

namespace vexa::olap {

using xmla::XMLAError;

namespace {

// Marks both an unreached distance and a missing edge; no real index or distance can get that
// large.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

[[noreturn]] void fail_not_connected() { throw XMLAError(std::string(kNotConnectedText), "400"); }

//! Breadth-first search from `from`: the distance of every node (kNone where unreachable) and
//! the edge through which the search first reached it, so that following those edges back gives
//! one shortest path. `usable` limits the search to some edges.
struct Reach {
    std::vector<std::size_t> distance;
    // Stays kNone for the start node as well as for unreachable ones, so a walk back must stop at
    // the start by comparing nodes.
    std::vector<std::size_t> via;
};

// Neighbours are tried in the order their links were added, so the choice among equally short
// paths is the same on every run.
template <class Usable>
Reach breadth_first(const LinkGraph& graph, std::size_t from, Usable usable) {
    Reach reach{std::vector<std::size_t>(graph.size(), kNone),
                std::vector<std::size_t>(graph.size(), kNone)};
    std::deque<std::size_t> pending{from};
    reach.distance[from] = 0;
    while (!pending.empty()) {
        const std::size_t node = pending.front();
        pending.pop_front();
        for (std::size_t edge : graph.adjacent(node)) {
            if (!usable(edge)) continue;
            const std::size_t next = graph.other_end(edge, node);
            // The first visit is along a shortest path, since nodes leave the queue by rising
            // distance; a later visit must not overwrite it.
            if (reach.distance[next] != kNone) continue;
            reach.distance[next] = reach.distance[node] + 1;
            reach.via[next] = edge;
            pending.push_back(next);
        }
    }
    return reach;
}

//! Union-find over the terminals, for Kruskal's spanning tree of the terminal graph.
class Components {
  public:
    // Each terminal starts as its own parent, that is, as a component of one.
    explicit Components(std::size_t n) : parent_(n) {
        std::iota(parent_.begin(), parent_.end(), 0);
    }
    // Returns the representative of x's component. On the way up each visited node is pointed at
    // its grandparent, which shortens later walks without changing any component.
    std::size_t find(std::size_t x) {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }
    // False means the two were already connected, so an edge between them would close a cycle.
    bool join(std::size_t x, std::size_t y) {
        x = find(x);
        y = find(y);
        if (x == y) return false;
        parent_[y] = x;
        return true;
    }

  private:
    std::vector<std::size_t> parent_;
};

//! The edges of an approximate minimum Steiner tree of `terminals` (Kou, Markowsky and Berman,
//! unit weights), as a mask over the graph's edges.
std::vector<bool> steiner_edges(const LinkGraph& graph, const std::vector<std::size_t>& terminals) {
    const auto every_edge = [](std::size_t) { return true; };
    std::vector<Reach> reach;
    reach.reserve(terminals.size());
    for (std::size_t terminal : terminals)
        reach.push_back(breadth_first(graph, terminal, every_edge));

    // The complete graph on the terminals, weighted by distance; ties go by terminal order.
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < terminals.size(); ++i) {
        for (std::size_t j = i + 1; j < terminals.size(); ++j) {
            const std::size_t distance = reach[i].distance[terminals[j]];
            // A single unreachable pair refuses the whole statement, before any path is followed.
            if (distance == kNone) fail_not_connected();
            pairs.emplace_back(distance, i, j);
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });

    // Each edge of the terminals' spanning tree becomes its shortest path in the graph.
    std::vector<bool> in_union(graph.edges().size(), false);
    Components components(terminals.size());
    for (const auto& [distance, i, j] : pairs) {
        // With three terminals and pairs (1,0,2), (1,1,2), (2,0,1), the first two connect
        // everything and the third is skipped here.
        if (!components.join(i, j)) continue;
        // Walks back from terminal j to terminal i. The edges must come from the search that
        // started at i, because only its via entries lead there.
        for (std::size_t node = terminals[j]; node != terminals[i];) {
            const std::size_t edge = reach[i].via[node];
            in_union[edge] = true;
            node = graph.other_end(edge, node);
        }
    }

    // A spanning tree of the union, grown from the root; then the leaves that are no terminal
    // go, until none is left.
    const Reach tree =
        breadth_first(graph, terminals.front(), [&](std::size_t edge) { return in_union[edge]; });
    std::vector<bool> in_tree(graph.edges().size(), false);
    std::vector<std::size_t> degree(graph.size(), 0);
    for (std::size_t node = 0; node < graph.size(); ++node) {
        const std::size_t edge = tree.via[node];
        // Skips the root and the nodes outside the union. Paths that together close a cycle lose
        // an edge here, because an edge through which no node was first reached is never marked.
        if (edge == kNone) continue;
        in_tree[edge] = true;
        ++degree[graph.edges()[edge].a];
        ++degree[graph.edges()[edge].b];
    }
    std::vector<bool> is_terminal(graph.size(), false);
    for (std::size_t terminal : terminals) is_terminal[terminal] = true;
    std::vector<std::size_t> leaves;
    for (std::size_t node = 0; node < graph.size(); ++node) {
        if (degree[node] == 1 && !is_terminal[node]) leaves.push_back(node);
    }
    // For a tail T-x-y where only T is a terminal, y goes first, which leaves x with degree 1 and
    // queues it; T stays because terminals are never queued.
    while (!leaves.empty()) {
        const std::size_t leaf = leaves.back();
        leaves.pop_back();
        for (std::size_t edge : graph.adjacent(leaf)) {
            if (!in_tree[edge]) continue;
            in_tree[edge] = false;
            degree[leaf] = 0;
            const std::size_t other = graph.other_end(edge, leaf);
            if (--degree[other] == 1 && !is_terminal[other]) leaves.push_back(other);
            // A leaf has one tree edge left, so the search can stop once it is removed.
            break;
        }
    }
    return in_tree;
}

}  // namespace

void LinkGraph::add_link(std::string_view left, std::string_view right, std::string sql) {
    const std::size_t a = add_node(left);
    const std::size_t b = add_node(right);
    // Both names are nodes by now, so a table linked only to itself is known to the graph but has
    // no edges.
    if (a == b) return;
    // A second link between the same tables replaces the condition in place. Adding a parallel
    // edge instead would break the rule of one edge per pair.
    for (std::size_t edge : adjacency_[a]) {
        if (other_end(edge, a) == b) {
            edges_[edge].sql = std::move(sql);
            return;
        }
    }
    edges_.push_back(Edge{a, b, std::move(sql)});
    adjacency_[a].push_back(edges_.size() - 1);
    adjacency_[b].push_back(edges_.size() - 1);
}

std::optional<std::size_t> LinkGraph::node(std::string_view table) const {
    const auto it = std::find(names_.begin(), names_.end(), table);
    if (it == names_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - names_.begin());
}

std::size_t LinkGraph::add_node(std::string_view table) {
    if (auto existing = node(table)) return *existing;
    names_.emplace_back(table);
    // names_ and adjacency_ grow together, so one index serves both.
    adjacency_.emplace_back();
    return names_.size() - 1;
}

std::vector<std::string> used_tables(const mdxparse::Query& query,
                                     const util::OrderedMap<MeasureItem>& measures) {
    std::vector<std::string> tables;
    const auto add = [&](const std::string& table) {
        if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
    };
    for (const mdxparse::Item& item : query.measures) {
        for (const auto& [table, columns] : measures.at(item.column).sources) add(table);
    }
    for (const auto* axis : {&query.columns, &query.rows}) {
        for (const mdxparse::Item& item : *axis) {
            if (!item.is_measure) add(item.table);
        }
    }
    for (const mdxparse::MDFilter& filter : query.filters) {
        if (filter.item.table != "Measures") add(filter.item.table);
    }
    return tables;
}

JoinPlan plan_joins(const LinkGraph& graph, const std::vector<std::string>& tables) {
    if (tables.empty()) throw std::invalid_argument("no table to join");
    std::vector<std::string> distinct;
    for (const std::string& table : tables) {
        if (std::find(distinct.begin(), distinct.end(), table) == distinct.end()) {
            distinct.push_back(table);
        }
    }
    JoinPlan plan{distinct.front(), {}, {distinct.front()}};
    // Returns before the graph is consulted, so a lone table works even when no link names it.
    if (distinct.size() == 1) return plan;

    std::vector<std::size_t> terminals;
    for (const std::string& table : distinct) {
        const auto node = graph.node(table);
        if (!node) fail_not_connected();
        terminals.push_back(*node);
    }
    const std::vector<bool> in_tree = steiner_edges(graph, terminals);

    // Oriented away from the root breadth first: each table is joined after its parent.
    std::vector<bool> seen(graph.size(), false);
    std::deque<std::size_t> pending{terminals.front()};
    seen[terminals.front()] = true;
    while (!pending.empty()) {
        const std::size_t node = pending.front();
        pending.pop_front();
        for (std::size_t edge : graph.adjacent(node)) {
            const std::size_t child = graph.other_end(edge, node);
            // The seen test turns away the edge leading back to the parent; the mask keeps the
            // walk inside the chosen tree.
            if (!in_tree[edge] || seen[child]) continue;
            seen[child] = true;
            pending.push_back(child);
            // If sales links to shops and shops to regions, asking for sales and regions gives the
            // joins sales to shops, then shops to regions, with shops in plan.tables although
            // nobody asked for it.
            plan.joins.push_back(
                Join{graph.name(node), graph.name(child), graph.edges()[edge].sql});
            plan.tables.push_back(graph.name(child));
        }
    }
    return plan;
}

std::string from_clause(const JoinPlan& plan,
                        const std::function<std::string(const std::string&)>& sql_name) {
    std::string text = " FROM " + sql_name(plan.root);
    if (plan.joins.empty()) return text;
    text += '\n';
    // The order of the joins must be kept: a condition may only mention tables already introduced,
    // and the plan puts each parent before its child.
    for (const Join& join : plan.joins) {
        text += "FULL JOIN " + sql_name(join.child) + " ON " + join.sql + '\n';
    }
    return text;
}

std::string draw_tree(const JoinPlan& plan) {
    std::string text;
    for (const Join& join : plan.joins) text += join.parent + " -> " + join.child + '\n';
    return text;
}

}  // namespace vexa::olap
