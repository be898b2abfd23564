// The schema rowset catalogue: the twenty rowsets in their order with GUIDs, restriction masks
// and column counts, the inline schemas built from the columns, and the rowset listing.

#include "xmla/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/document.hpp"
#include "xmla/restrictions.hpp"

namespace {

namespace xmla = vexa::xmla;
using vexa::xml::Element;

// A dash stands for an absent attribute, so a test can require that an attribute is not there.
std::string attr(const Element& e, const char* name) { return e.attribute(name).value_or("-"); }

// The xsd:element declarations of a rowset's row type.
std::vector<Element> row_columns(const vexa::xml::Document& schema) {
    // The first complex type named row supplies the columns, in document order. A schema without
    // such a type gives an empty list, the same result as a row type without columns.
    for (const Element& top : schema.root()->children("complexType")) {
        if (attr(top, "name") == "row") return top.child("sequence")->children();
    }
    return {};
}

TEST(SchemaCatalogue, TwentyRowsetsInRegistrationOrder) {
    // The order of this table is part of the expectation, since entries are compared by position.
    // The masks are runs of low bits: MDSCHEMA_MEMBERS has 13 restrictions and the mask 8191,
    // which is 2 to the 13th less 1.
    const struct {
        const char* name;
        const char* guid;
        std::int64_t mask;
        int columns;  // -1: a schema of its own
    } expected[] = {
        {"DBSCHEMA_CATALOGS", "C8B52211-5CF3-11CE-ADE5-00AA0044773D", 1, 13},
        {"DISCOVER_DATASOURCES", "06C03D41-F66D-49F3-B1B8-987F7AF4CF18", 0, 7},
        {"DISCOVER_LITERALS", "C3EF5ECB-0A07-4665-A140-B075722DBDC2", 1, 6},
        {"DISCOVER_PROPERTIES", "4B40ADFB-8B09-4758-97BB-636E8AE97BCF", 1, 6},
        {"DISCOVER_SCHEMA_ROWSETS", "EEA0302B-7922-4992-8991-0E605D0E5593", 1, -1},
        {"DMSCHEMA_MINING_MODELS", "3ADD8A77-D8B9-11D2-8D2A-00E029154FDE", 127, 0},
        {"MDSCHEMA_ACTIONS", "A07CCD08-8148-11D0-87BB-00C04FC33942", 511, 0},
        {"MDSCHEMA_CUBES", "C8B522D8-5CF3-11CE-ADE5-00AA0044773D", 31, 19},
        {"MDSCHEMA_DIMENSIONS", "C8B522D9-5CF3-11CE-ADE5-00AA0044773D", 127, 17},
        {"MDSCHEMA_FUNCTIONS", "A07CCD07-8148-11D0-87BB-00C04FC33942", 15, 12},
        {"MDSCHEMA_HIERARCHIES", "C8B522DA-5CF3-11CE-ADE5-00AA0044773D", 511, 27},
        {"MDSCHEMA_INPUT_DATASOURCES", "A07CCD32-8148-11D0-87BB-00C04FC33942", 15, 0},
        {"MDSCHEMA_KPIS", "2AE44109-ED3D-4842-B16F-B694D1CB0E3F", 31, 19},
        {"MDSCHEMA_LEVELS", "C8B522DB-5CF3-11CE-ADE5-00AA0044773D", 1023, 25},
        {"MDSCHEMA_MEASUREGROUPS", "E1625EBF-FA96-42FD-BEA6-DB90ADAFD96B", 15, 7},
        {"MDSCHEMA_MEASUREGROUP_DIMENSIONS", "A07CCD33-8148-11D0-87BB-00C04FC33942", 31, -1},
        {"MDSCHEMA_MEASURES", "C8B522DC-5CF3-11CE-ADE5-00AA0044773D", 255, 21},
        {"MDSCHEMA_MEMBERS", "C8B522DE-5CF3-11CE-ADE5-00AA0044773D", 8191, 23},
        {"MDSCHEMA_PROPERTIES", "C8B522DD-5CF3-11CE-ADE5-00AA0044773D", 8191, 24},
        {"MDSCHEMA_SETS", "A07CCD0B-8148-11D0-87BB-00C04FC33942", 31, 11},
    };
    // The catalogue is bound by reference because the addresses of its entries are compared below;
    // a copy would have other addresses.
    const std::vector<xmla::SchemaBase>& catalogue = xmla::supported();
    // This has to stop the test on a mismatch, as the loop uses the catalogue's index to read the
    // expected table.
    ASSERT_EQ(catalogue.size(), std::size(expected));
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const xmla::SchemaBase& schema = catalogue[i];
        const auto& e = expected[i];
        EXPECT_EQ(schema.name, e.name);
        EXPECT_EQ(schema.guid, e.guid) << e.name;
        EXPECT_EQ(schema.restrictions.get_mask(), e.mask) << e.name;
        // The lookup must return the catalogue's own entry, not an equal copy.
        EXPECT_EQ(xmla::find_schema(e.name), &schema);
        const vexa::xml::Document xsd = vexa::xml::parse_document(schema.get_xsd());
        const std::size_t columns = row_columns(xsd).size();
        // With a count of zero or more, the schema text is built from the fields, so both must
        // agree on the number. Zero is a real count here, for rowsets that declare no columns.
        if (e.columns >= 0) {
            EXPECT_EQ(schema.fields.size(), static_cast<std::size_t>(e.columns)) << e.name;
            EXPECT_EQ(columns, schema.fields.size()) << e.name;
        } else {
            // A rowset with a schema of its own leaves its field list empty, yet the schema text
            // still declares columns.
            EXPECT_TRUE(schema.fields.empty()) << e.name;
            // Index 4 is DISCOVER_SCHEMA_ROWSETS with 5 columns; the other such rowset is
            // MDSCHEMA_MEASUREGROUP_DIMENSIONS with 11. Inserting a rowset before them means
            // changing this index too.
            EXPECT_EQ(columns, i == 4 ? 5U : 11U) << e.name;
        }
    }
    // Names are matched with their case, and an unknown name gives a null pointer, which a caller
    // must check before use.
    EXPECT_EQ(xmla::find_schema("mdschema_cubes"), nullptr);
    EXPECT_EQ(xmla::find_schema(""), nullptr);
}

TEST(SchemaCatalogue, InlineSchemaMarksOptionalColumnsAndPrefixesTypes) {
    // The schema text is parsed, so these checks do not depend on its layout; the text searches
    // further down do.
    const vexa::xml::Document cubes =
        vexa::xml::parse_document(xmla::find_schema("MDSCHEMA_CUBES")->get_xsd());
    const std::vector<Element> columns = row_columns(cubes);
    ASSERT_EQ(columns.size(), 19U);
    EXPECT_EQ(attr(columns[0], "name"), "CATALOG_NAME");
    EXPECT_EQ(attr(columns[0], "field"), "-");  // sql:field is in the sql namespace
    EXPECT_EQ(attr(columns[0], "type"), "xsd:string");
    // No minOccurs means the column is required, since XML Schema takes 1 as the default.
    EXPECT_EQ(attr(columns[0], "minOccurs"), "-");
    // uuid stays without the xsd prefix that string and dateTime receive.
    EXPECT_EQ(attr(columns[4], "type"), "uuid");
    EXPECT_EQ(attr(columns[5], "type"), "xsd:dateTime");
    // CATALOG_NAME at index 0 is the one required column of this rowset; the other eighteen may be
    // left out of a row.
    for (std::size_t i = 1; i < columns.size(); ++i) EXPECT_EQ(attr(columns[i], "minOccurs"), "0");
    EXPECT_EQ(columns[2].attribute("field", "urn:schemas-microsoft-com:xml-sql"), "CUBE_NAME");

    // The text itself: a blank before the equals sign of minOccurs, one line per column.
    const std::string text = xmla::find_schema("MDSCHEMA_SETS")->get_xsd();
    EXPECT_NE(text.find("<xsd:element sql:field=\"SET_NAME\" name=\"SET_NAME\" "
                        "type=\"xsd:string\" minOccurs =\"0\"/>\n"),
              std::string::npos);
    // A required column has no minOccurs at all, so the tag closes directly after the type.
    const std::string properties = xmla::find_schema("DISCOVER_PROPERTIES")->get_xsd();
    EXPECT_NE(properties.find("<xsd:element sql:field=\"PropertyName\" name=\"PropertyName\" "
                              "type=\"xsd:string\"/>\n"),
              std::string::npos);
}

TEST(SchemaCatalogue, MemberColumnsTypeDimensionProperties) {
    const xmla::SchemaBase& members = xmla::schema_members();
    EXPECT_EQ(members.name, "MDSCHEMA_MEMBERS");
    // field_type gives the type as declared, without the xsd prefix that the inline schema adds. A
    // name that is not a column gives no value rather than a default type.
    EXPECT_EQ(members.field_type("PARENT_UNIQUE_NAME"), "string");
    EXPECT_EQ(members.field_type("MEMBER_TYPE"), "int");
    EXPECT_EQ(members.field_type("LEVEL_NUMBER"), "unsignedInt");
    EXPECT_EQ(members.field_type("MEMBER_GUID"), "uuid");
    EXPECT_EQ(members.field_type("NO_SUCH_COLUMN"), std::nullopt);
    // As a restriction column LEVEL_NUMBER is an unsignedShort.
    const std::vector<xmla::SubRecord> list = members.restrictions.get_list();
    // The size is asserted first because entries 6 and 11 are read by index. Unlike field_type,
    // the restriction list gives its types with the prefix.
    ASSERT_EQ(list.size(), 13U);
    EXPECT_EQ(list[6], (xmla::SubRecord{{"Name", std::string("LEVEL_NUMBER")},
                                        {"Type", std::string("xsd:unsignedShort")}}));
    EXPECT_EQ(list[11], (xmla::SubRecord{{"Name", std::string("TREE_OP")},
                                         {"Type", std::string("xsd:int")}}));
}

TEST(SchemaCatalogue, ConstantTables) {
    // Entries are picked by position, so these checks pin the order of the literals as well as
    // their contents.
    const auto& literals = xmla::literal_table();
    ASSERT_EQ(literals.size(), 19U);
    EXPECT_EQ(literals[0].invalid_starting_chars, "0123456789 ");
    EXPECT_EQ(literals[2].invalid_chars, "'\"[]");
    EXPECT_EQ(literals[12].name, "DBLITERAL_HIERARCHY_NAME");
    EXPECT_EQ(literals[12].max_length, 10);
    // The last entry sits at index 18 but has the value 27, so the enum value cannot be derived
    // from the position.
    EXPECT_EQ(literals[18].enum_value, 27);
    const auto properties = xmla::server_property_table();
    ASSERT_EQ(properties.size(), 13U);
    EXPECT_EQ(properties[0].value, "VEXA");
    int without_value = 0;
    // A property may have no value at all, which is different from an empty one; this counts those
    // without.
    for (const auto& p : properties) without_value += p.value ? 0 : 1;
    EXPECT_EQ(without_value, 3);
    EXPECT_EQ(xmla::cell_property_table().size(), 12U);
    EXPECT_EQ(xmla::cell_property_table().back().name, "UPDATEABLE");
    EXPECT_EQ(xmla::member_property_table().size(), 3U);
}

}  // namespace
