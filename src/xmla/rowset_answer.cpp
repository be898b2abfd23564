/*
 * Turns a column-wise frame into a rowset answer. One pass over the columns writes the schema text
 * and collects the escaped names; a second pass moves the cells into one record per row under
 * those same names. Both then go to rowset_response, which parses the schema and checks the
 * records before anything is written.
 */
#include "xmla/rowset_answer.hpp"

#include "xmla/discover_xsds.hpp"
#include "xmla/rowset.hpp"

namespace vexa::xmla {

namespace {

// Takes the cell by value so that its text can be moved out. A monostate becomes none and leaves
// its column out of the row, whereas a missing time is written as the text "NaT".
Scalar scalar_of(Cell cell) {
    struct Convert {
        Scalar operator()(std::monostate) const { return nullptr; }
        Scalar operator()(std::string& text) const { return std::move(text); }
        Scalar operator()(std::int64_t number) const { return number; }
        Scalar operator()(double number) const { return number; }
        Scalar operator()(bool flag) const { return flag; }
        Scalar operator()(const data::Timestamp& time) const { return cell_text(time); }
        Scalar operator()(MissingTime) const { return std::string("NaT"); }
    };
    return std::visit(Convert{}, cell);
}

}  // namespace

std::string_view rowset_type_name(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::integer:
            return "integer";
        case ColumnKind::real:
            return "float";
        case ColumnKind::boolean:
            return "boolean";
        case ColumnKind::timestamp:
            return "dateTime";
        case ColumnKind::other:
            break;
    }
    return "string";
}

ContentPtr generate_rowset_response(Frame data) {
    std::string schema(discover_rowset_header);
    std::vector<std::string> names;
    names.reserve(data.columns.size());
    for (const FrameColumn& column : data.columns) {
        names.push_back(escape_tag_name(column.name));
        // The column's own name may hold quotes or ampersands and is escaped for the attribute;
        // the name from escape_tag_name has none left.
        schema += "<xsd:element sql:field=\"" + xml::Writer::escape_attribute(column.name) +
                  "\" name=\"" + names.back() + "\" type=\"" +
                  apply_xsd_prefix(rowset_type_name(column.kind)) + "\" minOccurs=\"0\"/>\n";
    }
    schema += discover_rowset_footer;
    std::vector<Record> records(data.rows);
    // Each column must hold at least data.rows cells. Each cell is read once, so it can be moved
    // from.
    for (std::size_t row = 0; row < data.rows; ++row) {
        Record& record = records[row];
        record.reserve(data.columns.size());
        for (std::size_t c = 0; c < data.columns.size(); ++c)
            record.emplace_back(names[c], scalar_of(std::move(data.columns[c].cells[row])));
    }
    return rowset_response(schema, std::move(records));
}

}  // namespace vexa::xmla
