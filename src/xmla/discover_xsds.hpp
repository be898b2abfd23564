#pragma once
// The fixed texts of the rowset schema: every inline schema of a rowset answer is the header,
// one xsd:element per column of the row, and the footer; only the three together parse. The
// spreadsheet's OLAP client needs exactly these namespaces and declarations, so they are
// written out by hand. Constants; read from any thread.

#include <string_view>

namespace vexa::xmla {

//! From the xsd:schema start tag to the open xsd:sequence of the complex type `row`.
extern const std::string_view discover_rowset_header;
//! Closes that sequence, the type `row` and the schema.
extern const std::string_view discover_rowset_footer;

}  // namespace vexa::xmla
