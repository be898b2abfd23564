#pragma once
// How the tables of a data model are joined. The model's links form an undirected graph whose
// nodes are table names; a statement names some tables, and they are joined along a small tree
// of links that connects them (an approximate minimum Steiner tree), possibly through tables the
// statement never names. Everything here is deterministic: the same model and the same tables
// give the same tree and the same FROM text in every run.
//
// Plain values; not synchronised (a backend holds one graph between its metadata loads).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mdxparse/records.hpp"
#include "util/ordered_map.hpp"
#include "xmla/pivot_item.hpp"

namespace vexa::olap {

using xmla::MeasureItem;

//! The model's link graph: one edge per unordered pair of tables, no weights. Nodes and each
//! node's neighbours keep the order in which links were added; an edge keeps the place of its
//! first link and the join condition of its last.
class LinkGraph {
  public:
    struct Edge {
        std::size_t a = 0;
        std::size_t b = 0;
        std::string sql;  //!< the join condition, as the link stores it (left column first)
    };

    //! Adds the link between `left` and `right` with condition `sql`. A link of a table to
    //! itself joins nothing and is ignored.
    void add_link(std::string_view left, std::string_view right, std::string sql);

    [[nodiscard]] std::optional<std::size_t> node(std::string_view table) const;
    [[nodiscard]] const std::string& name(std::size_t node) const { return names_[node]; }
    [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }
    [[nodiscard]] const std::vector<Edge>& edges() const noexcept { return edges_; }
    //! The edge indexes of `node`, in the order the links were added.
    [[nodiscard]] const std::vector<std::size_t>& adjacent(std::size_t node) const {
        return adjacency_[node];
    }
    [[nodiscard]] std::size_t other_end(std::size_t edge, std::size_t node) const {
        return edges_[edge].a == node ? edges_[edge].b : edges_[edge].a;
    }

  private:
    std::size_t add_node(std::string_view table);

    std::vector<std::string> names_;
    std::vector<std::vector<std::size_t>> adjacency_;
    std::vector<Edge> edges_;
};

//! The tables a data or drillthrough statement reads, each once, in this order: the sources of
//! its measures (looked up by name in `measures`; an unknown one is std::out_of_range), the
//! tables of its column and row items, then those of its filters. Measure items on an axis and
//! filters on measures add nothing.
[[nodiscard]] std::vector<std::string> used_tables(const mdxparse::Query& query,
                                                   const util::OrderedMap<MeasureItem>& measures);

//! One join of the tree: `child` joined to the already joined `parent` on `sql`.
struct Join {
    std::string parent;
    std::string child;
    std::string sql;
};

//! The tree that joins a statement's tables, oriented away from `root`.
struct JoinPlan {
    std::string root;
    //! Level by level from the root, each level in the order a breadth-first search of the
    //! tree (neighbours in the graph's adjacency order) discovered its tables.
    std::vector<Join> joins;
    //! Every table of the tree, in visiting order: the root first, then each child.
    std::vector<std::string> tables;
};

//! The text of the connectivity failure (fault "400").
inline constexpr std::string_view kNotConnectedText =
    "Связность модели не достаточна для выполнения запроса";

//! The join tree of `tables` (distinct names, in the order the statement uses them; the first
//! is the root). One table needs no link and gives a plan without joins. An empty list is a
//! std::invalid_argument; tables that the links do not connect (or a table no link names, when
//! there are several) are an XMLAError "400" with kNotConnectedText.
[[nodiscard]] JoinPlan plan_joins(const LinkGraph& graph, const std::vector<std::string>& tables);

//! The FROM clause of `plan`: " FROM " and the root's SQL name, then, when there are joins, a
//! line feed and one line per join: "FULL JOIN ", the child's SQL name, " ON ", the condition,
//! a line feed.
[[nodiscard]] std::string from_clause(
    const JoinPlan& plan, const std::function<std::string(const std::string&)>& sql_name);

//! The debug drawing of the tree: "parent -> child" per join, one per line.
[[nodiscard]] std::string draw_tree(const JoinPlan& plan);

}  // namespace vexa::olap
