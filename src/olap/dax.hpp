#pragma once
// The DAX texts of the Visiology backend: a parsed MDX statement written as DAX statements for
// the platform's formula engine. A data query becomes one SUMMARIZECOLUMNS statement per
// subtotal level of the pivot (the most detailed first, ordered; the grand total last), all in
// one text; member values, drillthroughs and the pieces they are made of have their own forms.
//
// Names and values are written inside DAX's quotes with DAX's escapes: ' doubled inside a
// 'table', ] doubled inside a [column], " doubled inside a "text", so that a name or a member
// value of a statement stays one name or one text in the DAX.
//
// Plain functions of their arguments; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mdxparse/records.hpp"
#include "util/ordered_map.hpp"
#include "xmla/pivot_item.hpp"

namespace vexa::olap {

//! 'table'[column], from the item's table and column.
[[nodiscard]] std::string item_to_dax(const mdxparse::Item& item);
//! 'table'[column] of a cube member.
[[nodiscard]] std::string member_to_dax(const xmla::PivotItem& member);
//! "name", 'table_name'[name]: the result column of the measure and the dataset's measure.
[[nodiscard]] std::string measure_to_dax(const xmla::MeasureItem& item);
//! FILTER('table', 'table'[column] IN {"v1", "v2"}), or with NOT(...) around the IN when the
//! filter excludes its values. Every mode (element, substring, operator) is written as the
//! list of its values.
[[nodiscard]] std::string filter_to_dax(const mdxparse::MDFilter& filter_item);

//! The measure of `measures` named by the item's column. Throws xmla::XMLAError "404"
//! "Inconsistent measure metadata" for a name that is not there.
[[nodiscard]] const xmla::MeasureItem& get_true_measure(
    const util::OrderedMap<xmla::MeasureItem>& measures, const mdxparse::Item& item);

//! One statement over the non-empty `components`: EVALUATE SUMMARIZECOLUMNS(...), or, when
//! `cell_limit` is above 0 and some of `sort_components` is not empty, EVALUATE TOPN(limit,
//! SUMMARIZECOLUMNS(...), sort).
[[nodiscard]] std::string make_dax_line(const std::vector<std::string>& components,
                                        const std::vector<std::string>& sort_components,
                                        std::int64_t cell_limit);

//! The DAX text of the data query `mdx_query` under `cell_limit` (0: none), the measures taken
//! from `measures`. With measures: one statement per column level and row level of the axes
//! (each level the axis's columns down to that depth, with the struct filters of the expanded
//! columns above the depth), over the filters and the measure pairs; without: one statement
//! over the axis columns and the filters. The most detailed statement comes first, followed
//! by "\n  ORDER BY <axis columns> ASC" when there are any; statements are joined by line
//! feeds. TOPN sorts by the level's column references alone. Throws what get_true_measure
//! throws, before anything is written.
[[nodiscard]] std::string compose_dax_query(const mdxparse::Query& mdx_query,
                                            const util::OrderedMap<xmla::MeasureItem>& measures,
                                            std::int64_t cell_limit);

//! The distinct values of the item's column, ordered: EVALUATE DISTINCT(ref) ORDER BY ref, or
//! EVALUATE TOPN(limit, DISTINCT(ref), ref) when `cell_limit` is above 0.
[[nodiscard]] std::string values_dax(const mdxparse::Item& item, std::int64_t cell_limit);

//! The drillthrough statement: the rows of `members` of the measure's table, the query's
//! filters and the measure pair, at most the query's limit (its MAXROWS, 0 when it names none),
//! sorted by the measure.
[[nodiscard]] std::string drillthrough_dax(const mdxparse::Query& mdx_query,
                                           const xmla::MeasureItem& measure,
                                           const std::vector<xmla::PivotItem>& members);

}  // namespace vexa::olap
