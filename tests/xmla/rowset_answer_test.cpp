// The rowset answer of drillthrough and tabular statements: column names, element names and
// types in the inline schema, the rows' value texts, and the names that XML refuses.

#include "xmla/rowset_answer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "xml/document.hpp"

namespace {

namespace xmla = vexa::xmla;
using std::string;
using std::vector;
using vexa::xml::Element;
using xmla::Cell;
using xmla::ColumnKind;

// The loop body is empty because write_next does its work in the condition and answers false once
// nothing is left. finish runs before take, so the text is taken from a completed document.
string written(xmla::Frame frame) {
    xmla::ContentPtr content = xmla::generate_rowset_response(std::move(frame));
    vexa::xml::Writer out;
    while (content->write_next(out)) {
    }
    out.finish();
    return out.take();
}

// The row count is read from the first column before the vector is moved into the frame; in the
// other order it would find the vector empty. Columns are expected to have equal lengths, which
// nothing here checks.
xmla::Frame frame(vector<xmla::FrameColumn> columns) {
    xmla::Frame f;
    f.rows = columns.empty() ? 0 : columns[0].cells.size();
    f.columns = std::move(columns);
    return f;
}

// The row type's field elements: sql:field, name, type, minOccurs.
vector<vector<string>> fields(const Element& root) {
    vector<vector<string>> out;
    // The schema has to be the root's first child. The index is not guarded, so a root without
    // children breaks the helper itself instead of failing an expectation.
    const Element schema = root.children()[0];
    for (const Element& type : schema.children("complexType")) {
        // Other complex types of the schema are skipped by name. Below, an absent attribute shows
        // as a question mark, which keeps it apart from one with empty text.
        if (type.attribute("name") != "row") continue;
        for (const Element& field : type.child("sequence")->children()) {
            out.push_back(
                {field.attribute("field", "urn:schemas-microsoft-com:xml-sql").value_or("?"),
                 field.attribute("name").value_or("?"), field.attribute("type").value_or("?"),
                 field.attribute("minOccurs").value_or("?")});
        }
    }
    return out;
}

// A row is read through the elements it has: a column left out gives no entry, while an element
// without text gives its name and a bare equals sign.
vector<vector<string>> rows(const Element& root) {
    vector<vector<string>> out;
    for (const Element& row : root.children("row")) {
        vector<string> values;
        for (const Element& value : row.children())
            values.push_back(string(value.local_name()) + "=" + value.text().value_or(""));
        out.push_back(values);
    }
    return out;
}

TEST(RowsetAnswer, NamesTypesAndValues) {
    const vexa::data::Timestamp when{
        vexa::util::DateTime::from_parts(vexa::util::Date::from_civil(2024, 1, 5),
                                         vexa::util::Time::from_civil(0, 0, 0, 0)),
        0};
    // Each column pairs an ordinary first value with a missing or contrasting second one, so two
    // rows cover both forms of every kind.
    const string text = written(frame({
        {"order date", ColumnKind::timestamp, {Cell(when), Cell(xmla::MissingTime{})}},
        {"Сумма", ColumnKind::real, {Cell(2.0), Cell(std::numeric_limits<double>::quiet_NaN())}},
        {"R&D", ColumnKind::other, {Cell(string("a<b")), Cell()}},
        {"flag", ColumnKind::boolean, {Cell(true), Cell(false)}},
        {"n", ColumnKind::integer, {Cell(std::int64_t{-3}), Cell(std::int64_t{768})}},
    }));
    const vexa::xml::Document doc = vexa::xml::parse_document(text);
    const Element root = *doc.root();
    EXPECT_EQ(root.local_name(), "root");
    EXPECT_EQ(root.namespace_uri(), "urn:schemas-microsoft-com:xml-analysis:rowset");
    // An escaped character becomes its code point in hexadecimal: the blank U+0020 gives _x0020_,
    // and the first Cyrillic letter U+0421 gives _x0421_. sql:field keeps the raw name.
    EXPECT_EQ(fields(root), (vector<vector<string>>{
                                {"order date", "order_x0020_date", "xsd:dateTime", "0"},
                                {"Сумма", "_x0421__x0443__x043c__x043c__x0430_", "xsd:float", "0"},
                                {"R&D", "R_x0026_D", "xsd:string", "0"},
                                {"flag", "flag", "xsd:boolean", "0"},
                                {"n", "n", "xsd:integer", "0"},
                            }));
    // Parsing undoes entity references, so the raw text is searched to prove that the ampersand
    // was escaped in the attribute.
    EXPECT_NE(text.find("sql:field=\"R&amp;D\""), string::npos);
    EXPECT_EQ(rows(root),
              (vector<vector<string>>{
                  {"order_x0020_date=2024-01-05 00:00:00",
                   "_x0421__x0443__x043c__x043c__x0430_=2.0", "R_x0026_D=a<b", "flag=True", "n=-3"},
                  // None writes no element; NaN and NaT do.
                  {"order_x0020_date=NaT", "_x0421__x0443__x043c__x043c__x0430_=nan", "flag=False",
                   "n=768"},
              }));
}

TEST(RowsetAnswer, FramesWithoutRowsOrColumns) {
    {
        // The schema comes from the columns, not the cells: two columns without cells still
        // declare two fields.
        const auto doc = vexa::xml::parse_document(
            written(frame({{"a", ColumnKind::integer, {}}, {"b", ColumnKind::other, {}}})));
        EXPECT_EQ(fields(*doc.root()).size(), 2U);
        EXPECT_TRUE(doc.root()->children("row").empty());
    }
    {
        // frame() would derive zero rows from an empty column list, so this frame is built by hand
        // to have two rows and no columns. Each row is still written, as an empty element.
        xmla::Frame empty;
        empty.rows = 2;
        const auto doc = vexa::xml::parse_document(written(std::move(empty)));
        EXPECT_TRUE(fields(*doc.root()).empty());
        EXPECT_EQ(rows(*doc.root()), (vector<vector<string>>{{}, {}}));
    }
}

TEST(RowsetAnswer, NamesAndTextsXmlRefusesFailBeforeWriting) {
    // The content is never pulled here, so the error must come from the generating call itself,
    // before a caller could have sent part of an answer.
    for (const char* name : {"2023", "", "-x", ".x"}) {
        EXPECT_THROW((void)xmla::generate_rowset_response(
                         frame({{name, ColumnKind::integer, {Cell(std::int64_t{1})}}})),
                     vexa::util::ValueError)
            << name;
    }
    EXPECT_THROW((void)xmla::generate_rowset_response(
                     frame({{"t", ColumnKind::other, {Cell(string("a\x01"))}}})),
                 vexa::util::ValueError);
    // The raw name goes into an attribute: a character XML cannot carry fails there too.
    EXPECT_ANY_THROW((void)xmla::generate_rowset_response(
        frame({{"a\x02", ColumnKind::integer, {Cell(std::int64_t{1})}}})));
}

}  // namespace
