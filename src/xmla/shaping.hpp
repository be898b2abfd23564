#pragma once
// Shaping a backend's flat result into the grid of an MDDataSet. A backend answers a data query
// with a frame of one column per axis item, labelled table "." column ("All" in rolled-up rows),
// and one column per measure, labelled by the measure's name. parse_data lays it out with the
// column axis's tuples as column labels and the row axis's as row labels (the measures item on
// an axis stands as the level "Measure"); fix_axes_na turns missing labels into ""; group_axes
// sorts both axes, "All" first, then by the text of each level in code-point order.
//
// Plain functions; thread-safe.

#include <string>

#include "mdxparse/records.hpp"
#include "xmla/grid.hpp"

namespace vexa::xmla {

//! The grid of `df` for `query` (its measures, columns and rows). Types are kept as a data frame
//! keeps them: a pivot that leaves a hole turns integers into floats, holes are NaN (NaT among
//! timestamps), the measures melted into one column share one type (integers and floats give
//! floats). Throws util::KeyError naming a column that the query needs and the frame lacks
//! ("Measure" when the measures item stands on an axis with fewer than two measures), and
//! util::ValueError for two rows of one pair of tuples in a pivot.
[[nodiscard]] Grid parse_data(const mdxparse::Query& query, Frame df);

//! Every missing label value (none, NaN, NaT), at every level, becomes "".
void fix_axes_na(Grid& grid);

//! Sorts the rows, then the columns, stably by their labels compared level by level on
//! axe_sort_value; the cells move with them.
void group_axes(Grid& grid);

//! "All" for the text "All", else "N" followed by the value's text form.
[[nodiscard]] std::string axe_sort_value(const Cell& value);

}  // namespace vexa::xmla
