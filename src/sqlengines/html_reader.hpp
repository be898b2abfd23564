#pragma once
// Reading the tables of an HTML page as data frames, the way spreadsheet users know from data
// frame libraries:
//   - every `table` element whose text matches the pattern is a table of its own, in document
//     order, nested tables included (a cell holding a table also shows the nested table's text);
//     a table matches when any one of its text pieces holds a match;
//   - header rows are the rows of `thead`, or else the leading rows made only of `th` cells;
//     body rows are those of `tbody` and the table's own rows, then the rows of `tfoot`;
//   - a cell spreads over `colspan` columns and `rowspan` rows, its text repeated in each;
//   - a cell's text is the text of everything in it (a line break where <br> stands), trimmed,
//     with runs of blanks and line breaks made one blank;
//   - elements styled display:none are left out;
//   - column names come from the header rows: one row gives its texts ("Unnamed: i" for an
//     empty one, repeated names get ".1", ".2"), several rows give tuples of their texts; a
//     table without header rows names its columns 0, 1, 2...;
//   - each column's type follows from its texts: whole numbers (thousands separated by commas
//     allowed), numbers, true/false, or text; empty texts and the usual spellings of "not
//     available" (NA, N/A, null, nan...) are null.
// Sizes are bounded: the page by k_html_page_limit, a span by the limits browsers apply, the
// cells of one table by k_html_cell_limit. Stateless and thread-safe.

#include <cstddef>
#include <string>
#include <vector>

#include "data/batch.hpp"
#include "util/known_error.hpp"
#include "util/regex.hpp"

namespace vexa::sqlengines {

//! The largest page read.
inline constexpr std::size_t k_html_page_limit = std::size_t{128} << 20;
//! The most cells one table may have once its spans are spread.
inline constexpr std::size_t k_html_cell_limit = 20'000'000;

//! One table of a page as texts, its spans spread.
struct HtmlTable {
    std::vector<std::vector<std::string>> header;
    std::vector<std::vector<std::string>> body;  //!< the body rows, then the footer rows
};

//! The tables of the HTML text `page` that match `match`, in document order. Throws
//! util::ValueError "No tables found matching regex '<pattern>'" when there is none,
//! util::RegexError when a search reaches the match limit, util::KnownError 400 for a table
//! beyond k_html_cell_limit, and what xml::parse_html throws.
[[nodiscard]] std::vector<HtmlTable> html_tables(std::string_view page, const util::Regex& match);

//! Gives each name met before a ".1", ".2"... ending (the first free one), as data frames
//! name the repeated columns of a header: a, a, a.1 become a, a.2, a.1.
void number_repeated_names(std::vector<std::string>& names);

//! The frame of one table, named and typed as above.
[[nodiscard]] data::Batch html_table_frame(const HtmlTable& table);

}  // namespace vexa::sqlengines
