#pragma once
// The MDDataSet answer of a data query, a cell-ordinal query and a child-count query: the cube's
// name and update times, the description of each axis and of the cell properties on offer, the
// tuples of each axis with their members, and the cells, as the spreadsheet's OLAP client reads
// them. Written a piece at a time through the streaming writer, never as a tree: the document is
// a pure function of the parsed query and the grid, and the answer owns both.
//
// Display flags of members: an "All" member followed by n regular members of its hierarchy
// reads 65536 + n (drilled down, n members below), a regular member after another of the same
// hierarchy reads 131072 (same parent). The count is capped at 65535, so that a hierarchy of
// 65536 members or more cannot spill into the flags.
//
// Plain functions; an answer is written by one thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mdxparse/records.hpp"
#include "xmla/common.hpp"
#include "xmla/grid.hpp"

namespace vexa::xmla {

//! The largest count a DisplayInfo carries in its low part.
inline constexpr std::int64_t k_display_count_cap = 65535;

//! The type name (without "xsd:") of a member property P, the MDSCHEMA_MEMBERS column of that
//! name; none for a name that is no column of it.
using MemberPropertyType = std::function<std::optional<std::string>(std::string_view name)>;

//! Member counts reported for "All" members, by hierarchy unique name.
using ExtAllCounts = std::unordered_map<std::string, std::int64_t>;

//! The MDDataSet `root` of `query` (its columns, rows, number of measures, dimension and cell
//! properties) over `data`. Everything that could fail is checked here, before the first byte,
//! throwing: util::KeyError for a requested dimension property that `property_type` does not
//! know; util::ValueError for a label with more entries than its axis has items, for column
//! labels of a single entry when one measure and row items ask for the measure's level to be
//! dropped, and for a text XML cannot carry.
[[nodiscard]] ContentPtr generate_response(const mdxparse::Query& query, Grid data,
                                           const ExtAllCounts& axis_ext_all,
                                           const MemberPropertyType& property_type);

//! The DisplayInfo value of every member of one axis, given each item's hierarchy: `width`
//! values per label (the most entries a label has), the value of entry i of label l at
//! l * width + i; entries a shorter label lacks are 0. One flat table, as an axis may hold
//! hundreds of thousands of tuples.
struct DisplayInfos {
    std::size_t width = 0;
    std::vector<std::int64_t> values;

    [[nodiscard]] std::int64_t at(std::size_t label, std::size_t entry) const {
        return values[label * width + entry];
    }
};
[[nodiscard]] DisplayInfos display_infos(const std::vector<std::string>& hierarchies,
                                         const std::vector<Label>& labels,
                                         const ExtAllCounts& axis_ext_all);

}  // namespace vexa::xmla
