#pragma once
// The rowset answer of an Execute statement whose result is a flat table (a drillthrough's
// detail rows, a tabular statement's result): the rowset root with an inline schema of one
// element per column, named by the column's escaped name and typed from its kind, then one
// `row` per frame row.
//
// A plain function; thread-safe.

#include "xmla/common.hpp"
#include "xmla/grid.hpp"

namespace vexa::xmla {

//! The XSD type name of a column kind: integer, float, boolean, dateTime, else string.
[[nodiscard]] std::string_view rowset_type_name(ColumnKind kind);

//! The rowset of `data`. Each column gives an xsd:element with `sql:field` its name as it
//! stands, `name` its escape_tag_name form, its type and minOccurs 0; each row an element per
//! column whose value is not none (NaN writes "nan", NaT "NaT"). Throws, before anything is
//! written, util::ValueError for an element name XML refuses (empty, or starting with a digit,
//! "." or "-") in a column that writes an element, and for a text XML cannot carry.
[[nodiscard]] ContentPtr generate_rowset_response(Frame data);

}  // namespace vexa::xmla
