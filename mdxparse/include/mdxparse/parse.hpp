#pragma once
// The one operation of the library: parse one MDX statement as a spreadsheet's OLAP client sends
// it for pivot tables (data queries, child counts, drillthroughs) into a Query record.
// parse() keeps no state between calls and touches nothing shared, so calls may run on any
// number of threads at once.

#include <string_view>

#include "mdxparse/records.hpp"

namespace mdxparse {

//! Parses the statement held in text (its UTF-8 bytes) and returns a new record owned by the
//! caller.
//!
//! Syntax errors are not reported: a statement that no rule matches gives parsed_ok false and
//! query_type NOT_PARSED. Matching starts at the first byte (a leading blank means not parsed)
//! and text after a complete statement is ignored, unless it shows that the statement was
//! misread: text that begins with WHERE (a slicer that did not match, which the statement would
//! otherwise drop) or a "]" right after the statement's last name (a name holding "]", which
//! has no form in the grammar) also gives parsed_ok false and NOT_PARSED. Statements that would
//! take a nesting depth or an amount of work far beyond anything a pivot table sends for a text of
//! that length (more than 200 nested expressions, up to 500 in long texts; chains of FILTER calls
//! that make the matcher backtrack without end) also give a record that is not parsed, and then an
//! otherwise empty one.
//!
//! Throws std::out_of_range with the message "stoi argument out of range" when the MAXROWS
//! number of a drillthrough does not fit a signed 32-bit integer, and std::bad_alloc when memory
//! runs out. These are the only exceptions; they are standard library types, so caller and
//! library must use the same compiler and C++ runtime.
MDXPARSE_API Query parse(std::string_view text);

}  // namespace mdxparse
