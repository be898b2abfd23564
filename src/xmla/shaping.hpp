#pragma once
// Shaping a backend's flat result into the grid of an MDDataSet. A backend answers a data query
// with a frame of one column per axis item, labelled table "." column ("All" in rolled-up rows),
// and one column per measure, labelled by the measure's name. parse_data lays it out with the
// column axis's tuples as column labels and the row axis's as row labels (the measures item on
// an axis stands as the level "Measure"); fix_axes_na turns missing labels into ""; group_axes
// sorts both axes, "All" first, then by the text of each level in code-point order.
//
// Plain functions; thread-safe.

#include <cstddef>
#include <string>
#include <vector>

#include "mdxparse/records.hpp"
#include "xmla/grid.hpp"

namespace vexa::xmla {

//! The most cells one answer serves. A statement whose grid would hold more is refused before
//! the grid is built, with fault "13" "The answer would hold N cells; at most M are served":
//! a grid is the full cross of its axes' tuples, and a dense one can hold far more cells than
//! the backend's rows (two hierarchies of 2,000 and 200,000 members cross into 400 million).
inline constexpr std::size_t k_max_answer_cells = 10'000'000;

//! Throws the fault of k_max_answer_cells when `cells` exceeds it; `at_least` words N as a
//! lower bound.
void check_answer_cells(std::size_t cells, bool at_least = false);

//! The key members ([T].[C].&[k]) one axis lists of one hierarchy, and whether the axis also
//! asks for the hierarchy's All member.
struct ListedMembers {
    std::string label;  //!< table "." column: the hierarchy's column of the backend's frame
    std::vector<std::string> keys;
    bool with_all = false;
};

//! Makes the key members that an axis lists of a hierarchy answerable by the backend, which
//! answers hierarchies and their rollups: the listed items of one hierarchy become that
//! hierarchy with its members (one item, in the place of the first), and, unless the axis also
//! asks for its All member, an ELEMENT filter of the keys, which narrows no cell that stays.
//! Answers what each such hierarchy lists, for keep_listed. A hierarchy whose members are asked
//! for as well keeps them all. Throws XMLAError "13" when one axis lists members of several
//! hierarchies and of one of them more than one: the parsed statement cannot tell a set of
//! tuples from their cross join there.
[[nodiscard]] std::vector<ListedMembers> take_listed_members(mdxparse::Query& query);

//! `frame` without the rows of a listed hierarchy that show another member, or its All member
//! (the rollup over it) when the axis does not ask for that.
[[nodiscard]] Frame keep_listed(Frame frame, const std::vector<ListedMembers>& listed);

//! The grid of `frame` for `query` (its measures, columns and rows). Types are kept as a data frame
//! keeps them: a pivot that leaves a hole turns integers into floats, holes are NaN (NaT among
//! timestamps), the measures melted into one column share one type (integers and floats give
//! floats). Throws util::KeyError naming a column that the query needs and the frame lacks
//! ("Measure" when the measures item stands on an axis with fewer than two measures),
//! util::ValueError for two rows of one pair of tuples in a pivot, and the fault of
//! k_max_answer_cells, checked once the axes' tuples are known and before any cell is made.
[[nodiscard]] Grid parse_data(const mdxparse::Query& query, Frame frame);

//! Every missing label value (none, NaN, NaT), at every level, becomes "".
void fix_axes_na(Grid& grid);

//! Sorts the rows, then the columns, stably by their labels compared level by level on
//! axe_sort_value; the cells move with them.
void group_axes(Grid& grid);

//! "All" for the text "All", else "N" followed by the value's text form.
[[nodiscard]] std::string axe_sort_value(const Cell& value);

}  // namespace vexa::xmla
