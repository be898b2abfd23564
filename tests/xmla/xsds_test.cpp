// The fixed schema texts: their lengths, that they parse as their users parse them, and the
// tree of the MDDataSet schema against its declaration table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/document.hpp"
#include "xmla/discover_xsds.hpp"
#include "xmla/execute_xsds.hpp"
#include "xmla/rowset.hpp"

namespace {

namespace xmla = vexa::xmla;
using vexa::xml::Element;

// An absent attribute reads as "-", so the expectations below can state absence outright and tell
// it apart from an empty value.
std::string attr(const Element& e, const char* name) { return e.attribute(name).value_or("-"); }

// Neither text is well formed alone: the header stops inside the open sequence of the row type and
// the footer closes it. Column declarations go between the two, so joining them with nothing
// between must still parse and leave that sequence empty.
TEST(RowsetSchemaTexts, HeaderAndFooterAloneMakeARowTypeWithAnEmptySequence) {
    EXPECT_EQ(xmla::discover_rowset_header.size(), 804U);
    EXPECT_EQ(xmla::discover_rowset_footer.size(), 58U);
    // An XML declaration may stand only at the very start of a document, so a text that opens with
    // a newline parses only as long as it carries none.
    EXPECT_EQ(xmla::discover_rowset_header.front(), '\n');
    const vexa::xml::Document doc = vexa::xml::parse_document(
        std::string(xmla::discover_rowset_header) + std::string(xmla::discover_rowset_footer));
    const Element schema = *doc.root();
    EXPECT_EQ(schema.local_name(), "schema");
    EXPECT_EQ(schema.namespace_uri(), "http://www.w3.org/2001/XMLSchema");
    EXPECT_EQ(attr(schema, "targetNamespace"), "urn:schemas-microsoft-com:xml-analysis:rowset");
    EXPECT_EQ(attr(schema, "elementFormDefault"), "qualified");
    const std::vector<Element> top = schema.children();
    // ASSERT rather than EXPECT, because top[0] to top[3] are indexed below and a shorter list
    // would be read past its end.
    ASSERT_EQ(top.size(), 4U);
    EXPECT_EQ(attr(top[0], "name"), "root");
    const Element sequence = *top[0].child("complexType")->child("sequence");
    EXPECT_EQ(attr(sequence, "maxOccurs"), "unbounded");
    EXPECT_EQ(attr(sequence, "minOccurs"), "0");
    EXPECT_EQ(attr(*sequence.child("element"), "type"), "row");
    EXPECT_EQ(attr(*top[1].child("restriction")->child("pattern"), "value"),
              "[0-9a-zA-Z]{8}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{12}");
    EXPECT_EQ(attr(top[2], "name"), "xmlDocument");
    EXPECT_TRUE(top[2].child("sequence")->child("any"));
    EXPECT_EQ(attr(top[3], "name"), "row");
    EXPECT_TRUE(top[3].child("sequence")->children().empty());
}

// Compares serialized text, not a tree, so a change in whitespace, attribute order or prefixes
// inside the schema fails here even where the parsed schema would mean the same.
TEST(RowsetSchemaTexts, RowsetCarriesTheSchemaAsItStandsInTheText) {
    // The column's line uses the prefixes xsd and sql, which the schema element in the header
    // binds, so it can be parsed only in its place between the two texts.
    const std::string xsd = std::string(xmla::discover_rowset_header) +
                            "<xsd:element sql:field=\"A\" name=\"A\" type=\"xsd:string\"/>\n" +
                            std::string(xmla::discover_rowset_footer);
    // No rows are passed, so the root holds the schema alone and the expected text below goes
    // straight from the end of the schema to the end of the root.
    xmla::ContentPtr rowset = xmla::rowset_response(xsd, {});
    vexa::xml::Writer out;
    // Each call writes a further part into the writer and a false result ends the content, so the
    // loop must run to the end before the text is taken.
    while (rowset->write_next(out)) {
    }
    out.finish();
    const std::string text = out.take();
    // The schema holds text, so its inside is the text's own layout, column 0 included.
    EXPECT_NE(text.find("  <xsd:schema xmlns:sql=\"urn:schemas-microsoft-com:xml-sql\" "
                        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                        "targetNamespace=\"urn:schemas-microsoft-com:xml-analysis:rowset\" "
                        "elementFormDefault=\"qualified\">\n  <xsd:element name=\"root\">"),
              std::string::npos)
        << text;
    // The blank line is the newline after the column's declaration followed by the one that opens
    // the footer. It shows that the writer neither trims nor indents within the schema.
    EXPECT_NE(text.find("<xsd:element sql:field=\"A\" name=\"A\" type=\"xsd:string\"/>\n\n    "
                        "</xsd:sequence>\n   </xsd:complexType>\n </xsd:schema>\n</root>\n"),
              std::string::npos)
        << text;
}

// One declaration of the MDDataSet schema: its kind and name, and the names of what its
// content model declares or refers to, in document order at any depth.
struct Declaration {
    // The local name of the top-level element, without its prefix, such as "complexType" or
    // "group".
    const char* kind;
    const char* name;
    std::vector<std::string> inside;  // "element Member:MemberType:0:unbounded", "any", ...
};

// Walks the descendants of `e` depth first and appends one line for each declaration, a parent
// before what it holds. `e` itself gets no line, and `out` is not cleared, so the caller passes an
// empty vector. Sequences, complex types and the like leave no line of their own, but what they
// contain is still listed.
void describe(const Element& e, std::vector<std::string>& out) {
    for (const Element& child : e.children()) {
        const std::string kind(child.local_name());
        // The parts are kind, name, type, minOccurs and maxOccurs, with "-" for each that is
        // absent. Elements and groups add the reference after the name: an element with only
        // ref="msxmla:NormTupleSet" becomes "element -/msxmla:NormTupleSet:-:-:-".
        if (kind == "element" || kind == "group" || kind == "any" || kind == "attribute") {
            // A wildcard has neither name nor type, so its namespace and processContents take
            // those places, as in "any ##targetNamespace:skip:0:unbounded".
            std::string text = kind + " " + attr(child, kind == "any" ? "namespace" : "name");
            if (kind == "element" || kind == "group") text += "/" + attr(child, "ref");
            text += ":" + attr(child, kind == "any" ? "processContents" : "type") + ":" +
                    attr(child, "minOccurs") + ":" + attr(child, "maxOccurs");
            // Attributes end with a further part for `use`, so a required one reads "attribute
            // Hierarchy:xs:string:-:-:required" and an optional one ends in "-".
            if (kind == "attribute") text += ":" + attr(child, "use");
            out.push_back(text);
        } else if (kind == "choice") {
            // A choice is listed with its bounds alone, ahead of its alternatives, which follow as
            // lines of their own.
            out.push_back("choice:" + attr(child, "minOccurs") + ":" + attr(child, "maxOccurs"));
        }
        // Runs for children without a line too, since the content of an element often sits in an
        // anonymous complexType that is itself not listed.
        describe(child, out);
    }
}

TEST(MddatasetSchemaText, ParsedTreeFollowsTheDeclarationTable) {
    EXPECT_EQ(xmla::execute_xsd.size(), 6355U);
    const vexa::xml::Document doc = vexa::xml::parse_document(xmla::execute_xsd);
    const Element schema = *doc.root();
    EXPECT_EQ(std::string(schema.local_name()) + " " + std::string(schema.namespace_uri()),
              "schema http://www.w3.org/2001/XMLSchema");
    EXPECT_EQ(attr(schema, "targetNamespace"), "urn:schemas-microsoft-com:xml-analysis:mddataset");
    EXPECT_EQ(attr(schema, "elementFormDefault"), "qualified");

    // children() lists elements only, so the comment ahead of the first declaration is reached
    // through the libxml2 nodes, past the whitespace text before it.
    const xmlNode* first = schema.node()->children;
    while (first != nullptr && first->type == XML_TEXT_NODE) first = first->next;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->type, XML_COMMENT_NODE);
    // libxml2 keeps text as unsigned characters, hence the cast for the string comparison.
    EXPECT_STREQ(reinterpret_cast<const char*>(first->content),
                 " The schema is defined in the publicly available documentation for MSXLA "
                 "(Microsoft Extension to XMLA Schema)");

    const std::vector<Element> top = schema.children();
    // The import and the eleven declarations of the table below.
    ASSERT_EQ(top.size(), 12U);
    EXPECT_EQ(top[0].local_name(), "import");
    EXPECT_EQ(attr(top[0], "namespace"), "http://schemas.microsoft.com/analysisservices/2003/xmla");
    // "-" means that the import names a namespace but no place to load its schema from.
    EXPECT_EQ(attr(top[0], "schemaLocation"), "-");

    // The same wildcard stands at four places in the table: once in MemberType, twice in OlapInfo
    // and once in CellData.
    const std::string skip = "any ##targetNamespace:skip:0:unbounded";
    // In the order of the schema, because the loop pairs entries by position. The inner lists are
    // flat: of the two `name` attributes in OlapInfo only the order tells them apart, so moving a
    // declaration to another depth can show up as a changed order.
    const Declaration table[] = {
        {"complexType", "MemberType", {skip, "attribute Hierarchy:xs:string:-:-:-"}},
        {"complexType",
         "PropType",
         {"element Default/-:-:0:-", "attribute name:xs:string:-:-:required",
          "attribute type:xs:QName:-:-:-"}},
        {"complexType", "TupleType", {"element Member/-:MemberType:0:unbounded"}},
        {"complexType",
         "MembersType",
         {"element Member/-:MemberType:0:unbounded", "attribute Hierarchy:xs:string:-:-:required"}},
        {"complexType", "TuplesType", {"element Tuple/-:TupleType:0:unbounded"}},
        {"group",
         "SetType",
         {"choice:-:-", "element Members/-:MembersType:-:-", "element Tuples/-:TuplesType:-:-",
          "element CrossProduct/-:SetListType:-:-", "element -/msxmla:NormTupleSet:-:-:-",
          "element Union/-:-:-:-", "group -/SetType:-:0:unbounded"}},
        {"complexType",
         "SetListType",
         {"group -/SetType:-:0:unbounded", "attribute Size:xs:unsignedInt:-:-:-"}},
        {"complexType",
         "OlapInfo",
         {"element CubeInfo/-:-:-:-", "element Cube/-:-:-:unbounded",
          "element CubeName/-:xs:string:-:-", "element LastDataUpdate/-:xs:dateTime:0:-",
          "element LastSchemaUpdate/-:xs:dateTime:0:-", "element AxesInfo/-:-:-:-",
          "element AxisInfo/-:-:-:unbounded", "element HierarchyInfo/-:-:0:unbounded", skip,
          "attribute name:xs:string:-:-:required", "attribute name:xs:string:-:-:-",
          "element CellInfo/-:-:-:-", "choice:0:unbounded", skip}},
        {"complexType",
         "Axes",
         {"element Axis/-:-:-:unbounded", "group -/SetType:-:0:unbounded",
          "attribute name:xs:string:-:-:-"}},
        {"complexType",
         "CellData",
         {"element Cell/-:-:0:unbounded", skip,
          "attribute CellOrdinal:xs:unsignedInt:-:-:required"}},
        {"element",
         "root",
         {"any http://www.w3.org/2001/XMLSchema:strict:0:-", "element OlapInfo/-:OlapInfo:0:-",
          "element Axes/-:Axes:0:-", "element CellData/-:CellData:0:-"}},
    };
    // Keeps the loop in range: with eleven entries the last index is 10, which reads top[11], the
    // last of the twelve.
    ASSERT_EQ(std::size(table), top.size() - 1);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        // Skips the import at top[0], which has no entry in the table.
        const Element& e = top[i + 1];
        EXPECT_EQ(e.local_name(), table[i].kind) << i;
        EXPECT_EQ(attr(e, "name"), table[i].name) << i;
        // Made anew for each declaration, since describe() only appends.
        std::vector<std::string> inside;
        describe(e, inside);
        EXPECT_EQ(inside, table[i].inside) << table[i].name;
    }
}

}  // namespace
