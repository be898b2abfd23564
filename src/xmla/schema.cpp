/*
 * Holds the catalogue of rowsets this XMLA server answers and the constant tables that go with it.
 * Each entry ties a rowset name and guid to its restriction columns, its answer columns and the
 * function that makes its rows. A caller looks an entry up by name, then asks it for the XSD text
 * and for the rows, which come from separate members and have to agree. The catalogue is built
 * once, on first use, and is only read afterwards, so pointers and references into it stay good.
 * DISCOVER_SCHEMA_ROWSETS is answered from the catalogue itself.
 */
#include "xmla/schema.hpp"

#include <algorithm>

#include "vexa_config.hpp"
#include "xmla/common.hpp"
#include "xmla/discover_xsds.hpp"
#include "xmla/restrictions.hpp"
#include "xmla/schema_rows.hpp"

namespace vexa::xmla {

namespace {

// The answer schema of DISCOVER_SCHEMA_ROWSETS: a restriction list is a repeated element of
// name and type pairs.
constexpr std::string_view k_schema_rowsets_xsd = R"xsd(
<xsd:element sql:field="SchemaName" name="SchemaName" type="xsd:string"/>
<xsd:element sql:field="SchemaGuid" name="SchemaGuid" type="uuid" minOccurs="0"/>
<xsd:element sql:field="Restrictions" name="Restrictions" minOccurs="0" maxOccurs="unbounded">
  <xsd:complexType>
    <xsd:sequence>
      <xsd:element sql:field="Name" name="Name" type="xsd:string" minOccurs="0"/>
      <xsd:element sql:field="Type" name="Type" type="xsd:string" minOccurs="0"/>
    </xsd:sequence>
  </xsd:complexType>
</xsd:element>
<xsd:element sql:field="Description" name="Description" type="xsd:string" minOccurs="0"/>
<xsd:element sql:field="RestrictionsMask" name="RestrictionsMask" type="xsd:unsignedLong" minOccurs="0"/>
)xsd";

// The answer schema of MDSCHEMA_MEASUREGROUP_DIMENSIONS, whose types are written bare as the
// clients of this rowset know it.
constexpr std::string_view k_measuregroup_dimensions_xsd = R"xsd(
<xsd:element minOccurs="0" name="CATALOG_NAME" sql:field="CATALOG_NAME" type="string"/>
<xsd:element minOccurs="0" name="SCHEMA_NAME" sql:field="SCHEMA_NAME" type="string"/>
<xsd:element minOccurs="0" name="CUBE_NAME" sql:field="CUBE_NAME" type="string"/>
<xsd:element minOccurs="0" name="MEASUREGROUP_NAME" sql:field="MEASUREGROUP_NAME" type="string"/>
<xsd:element minOccurs="0" name="MEASUREGROUP_CARDINALITY" sql:field="MEASUREGROUP_CARDINALITY" type="string"/>
<xsd:element minOccurs="0" name="DIMENSION_UNIQUE_NAME" sql:field="DIMENSION_UNIQUE_NAME" type="string"/>
<xsd:element minOccurs="0" name="DIMENSION_CARDINALITY" sql:field="DIMENSION_CARDINALITY" type="string"/>
<xsd:element minOccurs="0" name="DIMENSION_IS_VISIBLE" sql:field="DIMENSION_IS_VISIBLE" type="boolean"/>
<xsd:element minOccurs="0" name="DIMENSION_IS_FACT_DIMENSION" sql:field="DIMENSION_IS_FACT_DIMENSION" type="boolean"/>
<xsd:element maxOccurs="unbounded" minOccurs="0" name="DIMENSION_PATH" sql:field="DIMENSION_PATH">
  <xsd:complexType>
    <xsd:sequence>
      <xsd:element minOccurs="0" name="MeasureGroupDimension" type="string"/>
    </xsd:sequence>
  </xsd:complexType>
</xsd:element>
<xsd:element minOccurs="0" name="DIMENSION_GRANULARITY" sql:field="DIMENSION_GRANULARITY" type="string"/>
)xsd";

// Adapts get_list to the signature that get_data calls through the rows member. The backend
// parameter is unnamed because the answer is drawn from the catalogue alone. The catalogue stores
// only the address of this function, so the loop from catalogue to get_list and back to the
// catalogue starts when a request arrives, after the catalogue is complete.
std::vector<Record> rows_schema_rowsets(XMLABackend&, const Restrictions& restrictions) {
    return get_list(restrictions);
}

// Builds the twenty entries by value for the static inside supported(), which is the one place
// that calls it. Nothing run from here may call supported() or find_schema(), since that would
// enter the same static again while it is still being initialised. The order of the entries is the
// order in which get_list reports the rowsets.
std::vector<SchemaBase> make_catalogue() {
    // Designated initialisers must follow the order in which SchemaBase declares its members, so a
    // new entry keeps the sequence used here. Restrictions and fields are independent lists:
    // MDSCHEMA_MEMBERS accepts TREE_OP and CUBE_SOURCE without answering them, and its
    // LEVEL_NUMBER is an unsignedShort as a restriction but an unsignedInt as a field. An entry
    // with empty fields and no own_xsd, such as MDSCHEMA_ACTIONS, describes no columns. Types
    // appear both bare and with the xsd: prefix, and get_xsd passes both forms through
    // apply_xsd_prefix.
    return {
        {.class_name = "SchemaCatalogs",
         .name = "DBSCHEMA_CATALOGS",
         .guid = "C8B52211-5CF3-11CE-ADE5-00AA0044773D",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"}}),
         .fields = {{"CATALOG_NAME", "xsd:string"},
                    {"DESCRIPTION", "xsd:string"},
                    {"ROLES", "xsd:string"},
                    {"DATE_MODIFIED", "xsd:dateTime"},
                    {"COMPATIBILITY_LEVEL", "xsd:int"},
                    {"TYPE", "xsd:int"},
                    {"VERSION", "xsd:long"},
                    {"DATABASE_ID", "xsd:string"},
                    {"DATE_QUERIED", "xsd:dateTime"},
                    {"CURRENTLY_USED", "xsd:boolean"},
                    {"POPULARITY", "xsd:float"},
                    {"WEIGHTEDPOPULARITY", "xsd:double"},
                    {"CLIENTCACHEREFRESHPOLICY", "xsd:unsignedInt"}},
         .rows = schema_rows::catalogs},
        {.class_name = "SchemaDataSources",
         .name = "DISCOVER_DATASOURCES",
         .guid = "06C03D41-F66D-49F3-B1B8-987F7AF4CF18",
         .restrictions = SchemaRestrictions(),
         .fields = {{"DataSourceName", "xsd:string"},
                    {"DataSourceDescription", "xsd:string"},
                    {"URL", "xsd:string"},
                    {"DataSourceInfo", "xsd:string"},
                    {"ProviderName", "xsd:string"},
                    {"ProviderType", "xsd:string"},
                    {"AuthenticationMode", "xsd:long"}},
         .rows = schema_rows::data_sources},
        {.class_name = "SchemaLiterals",
         .name = "DISCOVER_LITERALS",
         .guid = "C3EF5ECB-0A07-4665-A140-B075722DBDC2",
         .restrictions = SchemaRestrictions({{"LiteralName", "string"}}),
         .fields = {{"LiteralName", "string"},
                    {"LiteralValue", "string"},
                    {"LiteralInvalidChars", "string"},
                    {"LiteralInvalidStartingChars", "string"},
                    {"LiteralMaxLength", "int"},
                    {"LiteralNameEnumValue", "int"}},
         .rows = schema_rows::literals},
        {.class_name = "SchemaDiscoverProperties",
         .name = "DISCOVER_PROPERTIES",
         .guid = "4B40ADFB-8B09-4758-97BB-636E8AE97BCF",
         .restrictions = SchemaRestrictions({{"PropertyName", "string"}}),
         .fields = {{"PropertyName", "xsd:string"},
                    {"PropertyDescription", "xsd:string"},
                    {"PropertyType", "xsd:string"},
                    {"PropertyAccessType", "xsd:string"},
                    {"IsRequired", "xsd:boolean"},
                    {"Value", "xsd:string"}},
         .mandatory_fields = {"PropertyName"},
         .rows = schema_rows::discover_properties},
        {.class_name = "SchemaRowsets",
         .name = "DISCOVER_SCHEMA_ROWSETS",
         .guid = "EEA0302B-7922-4992-8991-0E605D0E5593",
         .restrictions = SchemaRestrictions({{"SchemaName", "string"}}),
         .fields = {},
         .own_xsd = k_schema_rowsets_xsd,
         .rows = rows_schema_rowsets},
        {.class_name = "SchemaMiningModels",
         .name = "DMSCHEMA_MINING_MODELS",
         .guid = "3ADD8A77-D8B9-11D2-8D2A-00E029154FDE",
         .restrictions = SchemaRestrictions({{"MODEL_CATALOG", "string"},
                                             {"MODEL_SCHEMA", "string"},
                                             {"MODEL_NAME", "string"},
                                             {"MODEL_TYPE", "string"},
                                             {"SERVICE_NAME", "string"},
                                             {"SERVICE_TYPE_ID", "unsignedInt"},
                                             {"MINING_STRUCTURE", "string"}}),
         .fields = {}},
        {.class_name = "SchemaActions",
         .name = "MDSCHEMA_ACTIONS",
         .guid = "A07CCD08-8148-11D0-87BB-00C04FC33942",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"ACTION_NAME", "string"},
                                             {"ACTION_TYPE", "int"},
                                             {"COORDINATE", "string"},
                                             {"COORDINATE_TYPE", "int"},
                                             {"INVOCATION", "int"},
                                             {"CUBE_SOURCE", "unsignedShort"}}),
         .fields = {}},
        {.class_name = "SchemaCubes",
         .name = "MDSCHEMA_CUBES",
         .guid = "C8B522D8-5CF3-11CE-ADE5-00AA0044773D",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"CUBE_SOURCE", "unsignedShort"},
                                             {"BASE_CUBE_NAME", "string"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"CUBE_TYPE", "string"},
                    {"CUBE_GUID", "uuid"},
                    {"CREATED_ON", "dateTime"},
                    {"LAST_SCHEMA_UPDATE", "dateTime"},
                    {"SCHEMA_UPDATED_BY", "string"},
                    {"LAST_DATA_UPDATE", "dateTime"},
                    {"DATA_UPDATED_BY", "string"},
                    {"DESCRIPTION", "string"},
                    {"IS_DRILLTHROUGH_ENABLED", "boolean"},
                    {"IS_LINKABLE", "boolean"},
                    {"IS_WRITE_ENABLED", "boolean"},
                    {"IS_SQL_ENABLED", "boolean"},
                    {"CUBE_CAPTION", "string"},
                    {"BASE_CUBE_NAME", "string"},
                    {"CUBE_SOURCE", "unsignedShort"},
                    {"PREFERRED_QUERY_PATTERNS", "unsignedShort"}},
         .mandatory_fields = {"CATALOG_NAME"},
         .rows = schema_rows::cubes},
        {.class_name = "SchemaDimensions",
         .name = "MDSCHEMA_DIMENSIONS",
         .guid = "C8B522D9-5CF3-11CE-ADE5-00AA0044773D",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"DIMENSION_NAME", "string"},
                                             {"DIMENSION_UNIQUE_NAME", "string"},
                                             {"CUBE_SOURCE", "unsignedShort"},
                                             {"DIMENSION_VISIBILITY", "unsignedShort"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"DIMENSION_NAME", "string"},
                    {"DIMENSION_UNIQUE_NAME", "string"},
                    {"DIMENSION_GUID", "uuid"},
                    {"DIMENSION_CAPTION", "string"},
                    {"DIMENSION_ORDINAL", "unsignedInt"},
                    {"DIMENSION_TYPE", "short"},
                    {"DIMENSION_CARDINALITY", "unsignedInt"},
                    {"DEFAULT_HIERARCHY", "string"},
                    {"DESCRIPTION", "string"},
                    {"IS_VIRTUAL", "boolean"},
                    {"IS_READWRITE", "boolean"},
                    {"DIMENSION_UNIQUE_SETTINGS", "int"},
                    {"DIMENSION_MASTER_NAME", "string"},
                    {"DIMENSION_IS_VISIBLE", "boolean"}},
         .rows = schema_rows::dimensions},
        {.class_name = "SchemaFunctions",
         .name = "MDSCHEMA_FUNCTIONS",
         .guid = "A07CCD07-8148-11D0-87BB-00C04FC33942",
         .restrictions = SchemaRestrictions({{"LIBRARY_NAME", "string"},
                                             {"INTERFACE_NAME", "string"},
                                             {"FUNCTION_NAME", "string"},
                                             {"ORIGIN", "int"}}),
         .fields = {{"FUNCTION_NAME", "string"},
                    {"DESCRIPTION", "string"},
                    {"PARAMETER_LIST", "string"},
                    {"RETURN_TYPE", "int"},
                    {"ORIGIN", "int"},
                    {"INTERFACE_NAME", "string"},
                    {"LIBRARY_NAME", "string"},
                    {"DLL_NAME", "string"},
                    {"HELP_FILE", "string"},
                    {"HELP_CONTEXT", "int"},
                    {"OBJECT", "string"},
                    {"CAPTION", "string"}}},
        {.class_name = "SchemaHierarchies",
         .name = "MDSCHEMA_HIERARCHIES",
         .guid = "C8B522DA-5CF3-11CE-ADE5-00AA0044773D",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"DIMENSION_UNIQUE_NAME", "string"},
                                             {"HIERARCHY_NAME", "string"},
                                             {"HIERARCHY_UNIQUE_NAME", "string"},
                                             {"HIERARCHY_ORIGIN", "unsignedShort"},
                                             {"CUBE_SOURCE", "unsignedShort"},
                                             {"HIERARCHY_VISIBILITY", "unsignedShort"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"DIMENSION_UNIQUE_NAME", "string"},
                    {"HIERARCHY_NAME", "string"},
                    {"HIERARCHY_UNIQUE_NAME", "string"},
                    {"HIERARCHY_GUID", "uuid"},
                    {"HIERARCHY_CAPTION", "string"},
                    {"DIMENSION_TYPE", "short"},
                    {"HIERARCHY_CARDINALITY", "unsignedInt"},
                    {"DEFAULT_MEMBER", "string"},
                    {"ALL_MEMBER", "string"},
                    {"DESCRIPTION", "string"},
                    {"STRUCTURE", "short"},
                    {"IS_VIRTUAL", "boolean"},
                    {"IS_READWRITE", "boolean"},
                    {"DIMENSION_UNIQUE_SETTINGS", "int"},
                    {"DIMENSION_MASTER_UNIQUE_NAME", "string"},
                    {"DIMENSION_IS_VISIBLE", "boolean"},
                    {"HIERARCHY_ORDINAL", "unsignedInt"},
                    {"DIMENSION_IS_SHARED", "boolean"},
                    {"HIERARCHY_IS_VISIBLE", "boolean"},
                    {"HIERARCHY_ORIGIN", "unsignedShort"},
                    {"HIERARCHY_DISPLAY_FOLDER", "string"},
                    {"INSTANCE_SELECTION", "unsignedShort"},
                    {"GROUPING_BEHAVIOR", "unsignedShort"},
                    {"STRUCTURE_TYPE", "string"}},
         .rows = schema_rows::hierarchies},
        {.class_name = "SchemaInputDatasources",
         .name = "MDSCHEMA_INPUT_DATASOURCES",
         .guid = "A07CCD32-8148-11D0-87BB-00C04FC33942",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"DATASOURCE_NAME", "string"},
                                             {"DATASOURCE_TYPE", "string"}}),
         .fields = {}},
        {.class_name = "SchemaKpis",
         .name = "MDSCHEMA_KPIS",
         .guid = "2AE44109-ED3D-4842-B16F-B694D1CB0E3F",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"KPI_NAME", "string"},
                                             {"CUBE_SOURCE", "unsignedShort"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"MEASUREGROUP_NAME", "string"},
                    {"KPI_NAME", "string"},
                    {"KPI_CAPTION", "string"},
                    {"KPI_DESCRIPTION", "string"},
                    {"KPI_DISPLAY_FOLDER", "string"},
                    {"KPI_VALUE", "string"},
                    {"KPI_GOAL", "string"},
                    {"KPI_STATUS", "string"},
                    {"KPI_TREND", "string"},
                    {"KPI_STATUS_GRAPHIC", "string"},
                    {"KPI_TREND_GRAPHIC", "string"},
                    {"KPI_WEIGHT", "string"},
                    {"KPI_CURRENT_TIME_MEMBER", "string"},
                    {"KPI_PARENT_KPI_NAME", "string"},
                    {"ANNOTATIONS", "string"},
                    {"SCOPE", "int"}}},
        {.class_name = "SchemaLevels",
         .name = "MDSCHEMA_LEVELS",
         .guid = "C8B522DB-5CF3-11CE-ADE5-00AA0044773D",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"DIMENSION_UNIQUE_NAME", "string"},
                                             {"HIERARCHY_UNIQUE_NAME", "string"},
                                             {"LEVEL_NAME", "string"},
                                             {"LEVEL_UNIQUE_NAME", "string"},
                                             {"LEVEL_ORIGIN", "unsignedShort"},
                                             {"CUBE_SOURCE", "unsignedShort"},
                                             {"LEVEL_VISIBILITY", "unsignedShort"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"DIMENSION_UNIQUE_NAME", "string"},
                    {"HIERARCHY_UNIQUE_NAME", "string"},
                    {"LEVEL_NAME", "string"},
                    {"LEVEL_UNIQUE_NAME", "string"},
                    {"LEVEL_GUID", "uuid"},
                    {"LEVEL_CAPTION", "string"},
                    {"LEVEL_NUMBER", "unsignedInt"},
                    {"LEVEL_CARDINALITY", "unsignedInt"},
                    {"LEVEL_TYPE", "int"},
                    {"DESCRIPTION", "string"},
                    {"CUSTOM_ROLLUP_SETTINGS", "int"},
                    {"LEVEL_UNIQUE_SETTINGS", "int"},
                    {"LEVEL_IS_VISIBLE", "boolean"},
                    {"LEVEL_ORDERING_PROPERTY", "string"},
                    {"LEVEL_DBTYPE", "int"},
                    {"LEVEL_MASTER_UNIQUE_NAME", "string"},
                    {"LEVEL_NAME_SQL_COLUMN_NAME", "string"},
                    {"LEVEL_KEY_SQL_COLUMN_NAME", "string"},
                    {"LEVEL_UNIQUE_NAME_SQL_COLUMN_NAME", "string"},
                    {"LEVEL_ATTRIBUTE_HIERARCHY_NAME", "string"},
                    {"LEVEL_KEY_CARDINALITY", "unsignedShort"},
                    {"LEVEL_ORIGIN", "unsignedShort"}},
         .rows = schema_rows::levels},
        {.class_name = "SchemaMeasuregroups",
         .name = "MDSCHEMA_MEASUREGROUPS",
         .guid = "E1625EBF-FA96-42FD-BEA6-DB90ADAFD96B",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"MEASUREGROUP_NAME", "string"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"MEASUREGROUP_NAME", "string"},
                    {"DESCRIPTION", "string"},
                    {"IS_WRITE_ENABLED", "boolean"},
                    {"MEASUREGROUP_CAPTION", "string"}},
         .rows = schema_rows::measure_groups},
        {.class_name = "SchemaMeasuregroupDimensions",
         .name = "MDSCHEMA_MEASUREGROUP_DIMENSIONS",
         .guid = "A07CCD33-8148-11D0-87BB-00C04FC33942",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"MEASUREGROUP_NAME", "string"},
                                             {"DIMENSION_UNIQUE_NAME", "string"}}),
         .fields = {},
         .own_xsd = k_measuregroup_dimensions_xsd,
         .rows = schema_rows::measure_group_dimensions},
        {.class_name = "SchemaMeasures",
         .name = "MDSCHEMA_MEASURES",
         .guid = "C8B522DC-5CF3-11CE-ADE5-00AA0044773D",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"MEASURE_NAME", "string"},
                                             {"MEASURE_UNIQUE_NAME", "string"},
                                             {"MEASUREGROUP_NAME", "string"},
                                             {"CUBE_SOURCE", "unsignedShort"},
                                             {"MEASURE_VISIBILITY", "unsignedShort"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"MEASURE_NAME", "string"},
                    {"MEASURE_UNIQUE_NAME", "string"},
                    {"MEASURE_CAPTION", "string"},
                    {"MEASURE_GUID", "uuid"},
                    {"MEASURE_AGGREGATOR", "int"},
                    {"DATA_TYPE", "unsignedShort"},
                    {"NUMERIC_PRECISION", "unsignedShort"},
                    {"NUMERIC_SCALE", "short"},
                    {"MEASURE_UNITS", "string"},
                    {"DESCRIPTION", "string"},
                    {"EXPRESSION", "string"},
                    {"MEASURE_IS_VISIBLE", "boolean"},
                    {"LEVELS_LIST", "string"},
                    {"MEASURE_NAME_SQL_COLUMN_NAME", "string"},
                    {"MEASURE_UNQUALIFIED_CAPTION", "string"},
                    {"MEASUREGROUP_NAME", "string"},
                    {"MEASURE_DISPLAY_FOLDER", "string"},
                    {"DEFAULT_FORMAT_STRING", "string"}},
         .rows = schema_rows::measures},
        {.class_name = "SchemaMembers",
         .name = "MDSCHEMA_MEMBERS",
         .guid = "C8B522DE-5CF3-11CE-ADE5-00AA0044773D",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"DIMENSION_UNIQUE_NAME", "string"},
                                             {"HIERARCHY_UNIQUE_NAME", "string"},
                                             {"LEVEL_UNIQUE_NAME", "string"},
                                             {"LEVEL_NUMBER", "unsignedShort"},
                                             {"MEMBER_NAME", "string"},
                                             {"MEMBER_UNIQUE_NAME", "string"},
                                             {"MEMBER_CAPTION", "string"},
                                             {"MEMBER_TYPE", "int"},
                                             {"TREE_OP", "int"},
                                             {"CUBE_SOURCE", "unsignedShort"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"DIMENSION_UNIQUE_NAME", "string"},
                    {"HIERARCHY_UNIQUE_NAME", "string"},
                    {"LEVEL_UNIQUE_NAME", "string"},
                    {"LEVEL_NUMBER", "unsignedInt"},
                    {"MEMBER_ORDINAL", "unsignedInt"},
                    {"MEMBER_NAME", "string"},
                    {"MEMBER_UNIQUE_NAME", "string"},
                    {"MEMBER_TYPE", "int"},
                    {"MEMBER_GUID", "uuid"},
                    {"MEMBER_CAPTION", "string"},
                    {"CHILDREN_CARDINALITY", "unsignedInt"},
                    {"PARENT_LEVEL", "unsignedInt"},
                    {"PARENT_UNIQUE_NAME", "string"},
                    {"PARENT_COUNT", "unsignedInt"},
                    {"DESCRIPTION", "string"},
                    {"EXPRESSION", "string"},
                    {"MEMBER_KEY", "string"},
                    {"IS_PLACEHOLDERMEMBER", "boolean"},
                    {"IS_DATAMEMBER", "boolean"},
                    {"SCOPE", "int"}},
         .rows = schema_rows::members},
        {.class_name = "SchemaProperties",
         .name = "MDSCHEMA_PROPERTIES",
         .guid = "C8B522DD-5CF3-11CE-ADE5-00AA0044773D",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"DIMENSION_UNIQUE_NAME", "string"},
                                             {"HIERARCHY_UNIQUE_NAME", "string"},
                                             {"LEVEL_UNIQUE_NAME", "string"},
                                             {"MEMBER_UNIQUE_NAME", "string"},
                                             {"PROPERTY_NAME", "string"},
                                             {"PROPERTY_TYPE", "string"},
                                             {"PROPERTY_CONTENT_TYPE", "string"},
                                             {"PROPERTY_ORIGIN", "unsignedShort"},
                                             {"CUBE_SOURCE", "unsignedShort"},
                                             {"PROPERTY_VISIBILITY", "unsignedShort"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"DIMENSION_UNIQUE_NAME", "string"},
                    {"HIERARCHY_UNIQUE_NAME", "string"},
                    {"LEVEL_UNIQUE_NAME", "string"},
                    {"MEMBER_UNIQUE_NAME", "string"},
                    {"PROPERTY_TYPE", "short"},
                    {"PROPERTY_NAME", "string"},
                    {"PROPERTY_CAPTION", "string"},
                    {"DATA_TYPE", "unsignedShort"},
                    {"CHARACTER_MAXIMUM_LENGTH", "unsignedInt"},
                    {"CHARACTER_OCTET_LENGTH", "unsignedInt"},
                    {"NUMERIC_PRECISION", "unsignedShort"},
                    {"NUMERIC_SCALE", "short"},
                    {"DESCRIPTION", "string"},
                    {"PROPERTY_CONTENT_TYPE", "short"},
                    {"SQL_COLUMN_NAME", "string"},
                    {"LANGUAGE", "unsignedShort"},
                    {"PROPERTY_ORIGIN", "unsignedShort"},
                    {"PROPERTY_ATTRIBUTE_HIERARCHY_NAME", "string"},
                    {"PROPERTY_CARDINALITY", "string"},
                    {"MIME_TYPE", "string"},
                    {"PROPERTY_IS_VISIBLE", "boolean"}},
         .rows = schema_rows::properties},
        {.class_name = "SchemaSets",
         .name = "MDSCHEMA_SETS",
         .guid = "A07CCD0B-8148-11D0-87BB-00C04FC33942",
         .restrictions = SchemaRestrictions({{"CATALOG_NAME", "string"},
                                             {"SCHEMA_NAME", "string"},
                                             {"CUBE_NAME", "string"},
                                             {"SET_NAME", "string"},
                                             {"SCOPE", "int"}}),
         .fields = {{"CATALOG_NAME", "string"},
                    {"SCHEMA_NAME", "string"},
                    {"CUBE_NAME", "string"},
                    {"SET_NAME", "string"},
                    {"SCOPE", "int"},
                    {"DESCRIPTION", "string"},
                    {"EXPRESSION", "string"},
                    {"DIMENSIONS", "string"},
                    {"SET_CAPTION", "string"},
                    {"SET_DISPLAY_FOLDER", "string"},
                    {"SET_EVALUATION_CONTEXT", "int"}}},
    };
}

}  // namespace

// Gives a number whose lowest bits are all set, one bit for each restriction column, so it depends
// on how many columns there are and not on their names or order. Adding a restriction to a
// catalogue entry changes the mask that clients see without further work.
std::int64_t SchemaRestrictions::get_mask() const {
    // Shifting 1 by the column count and taking 1 away fills the bits below: the five columns of
    // MDSCHEMA_CUBES give 32 - 1 = 31, and no columns give 1 - 1 = 0. The 64-bit one keeps the
    // shift from being done in a plain int. The count has to stay below 63 for a positive result;
    // the longest lists in the catalogue have 13 columns, which give 8191.
    return (std::int64_t{1} << fields_.size()) - 1;
}

// Turns the restriction columns into name and type pairs, the nested form that the Restrictions
// element of DISCOVER_SCHEMA_ROWSETS repeats. This member describes one rowset; the free function
// of the same name walks the whole catalogue and calls this one for each rowset that has
// restrictions.
std::vector<SubRecord> SchemaRestrictions::get_list() const {
    std::vector<SubRecord> list;
    // The final size is known, one record for each column, so the vector allocates once.
    list.reserve(fields_.size());
    for (const SchemaColumn& column : fields_) {
        // The keys Name and Type must match the inner elements declared in k_schema_rowsets_xsd,
        // and stand in the same order as that sequence. The type goes through apply_xsd_prefix
        // just as the column types do in get_xsd, because the catalogue writes restriction types
        // bare, for example string or unsignedShort.
        list.push_back(
            {{"Name", std::string(column.name)}, {"Type", apply_xsd_prefix(column.type)}});
    }
    // Columns keep their catalogue order. With no columns the list is empty, and get_list then
    // leaves out the element instead of adding an empty list.
    return list;
}

// Assembles the XSD text of the answer as header, column elements and footer. The elements come
// either from the ready-made own_xsd or from the field list, never from both. The text is put
// together anew on each call and does not depend on the request or the backend.
std::string SchemaBase::get_xsd() const {
    // The shared header is copied into a string of its own, which the rest of the function then
    // appends to.
    std::string xsd(discover_rowset_header);
    // A ready-made schema wins over the field list. The two entries that have one,
    // DISCOVER_SCHEMA_ROWSETS and MDSCHEMA_MEASUREGROUP_DIMENSIONS, need nested repeated elements,
    // which the flat name and type pairs of fields cannot express. If an entry had both, its
    // fields would not show up in the schema, though field_type would still read them.
    if (!own_xsd.empty()) {
        // The text is added as it stands, without apply_xsd_prefix, so the types in it must
        // already be written the way they should go out. That is how the bare types of the measure
        // group dimensions survive.
        xsd += own_xsd;
    } else {
        // Writes one element line for each field, in catalogue order. With no fields the loop does
        // nothing and the schema is only header and footer, as for DMSCHEMA_MINING_MODELS.
        for (const SchemaColumn& column : fields) {
            // Names are written into the attributes without escaping, so a column name in the
            // catalogue must not hold a quote, an ampersand or an angle bracket. The same name
            // serves for sql:field and for the element name, so the rows have to use it as their
            // key too.
            xsd += "<xsd:element sql:field=\"";
            xsd += column.name;
            xsd += "\" name=\"";
            xsd += column.name;
            xsd += "\" type=\"";
            xsd += apply_xsd_prefix(column.type);
            xsd += '"';
            // A column is optional unless mandatory_fields lists it. In DISCOVER_PROPERTIES the
            // column PropertyName is found there and gets no minOccurs, which XSD reads as exactly
            // one occurrence, while PropertyDescription is not found and gets the attribute. The
            // names must be spelled as in fields, because a mandatory name that matches no field
            // has no effect here. For most entries the list is absent and every column is
            // optional.
            if (std::find(mandatory_fields.begin(), mandatory_fields.end(), column.name) ==
                mandatory_fields.end()) {
                // Lets a row leave the column out and still fit the schema. The blank before the
                // equals sign is allowed in XML, but it is part of the text sent out, so anything
                // that compares answers byte by byte will notice if it changes.
                xsd += " minOccurs =\"0\"";
            }
            // Closes the element whether or not minOccurs was added, and puts each column on a
            // line of its own.
            xsd += "/>\n";
        }
    }
    // Closes what the header opened, so it has to follow both branches, including the case where
    // no column was written.
    xsd += discover_rowset_footer;
    return xsd;
}

// Makes the rows by handing the request over to the function stored in the entry. No filtering is
// done at this point: the restrictions are passed on as they came, and it is up to the row
// function to apply them, as get_list does with SchemaName.
std::vector<Record> SchemaBase::get_data(XMLABackend& backend,
                                         const Restrictions& restrictions) const {
    // Some rowsets are announced without a source of rows, for example MDSCHEMA_KPIS and
    // MDSCHEMA_SETS, whose entries set no rows member. They answer with an empty list, so a client
    // that asks still gets a valid description with no rows. The test has to come before the call.
    // A caller cannot tell this case from a row function that found nothing.
    if (rows == nullptr) return {};
    return rows(backend, restrictions);
}

// Looks up the declared type of an answer column by its exact name. The type is returned as the
// catalogue writes it, without apply_xsd_prefix, so a caller must expect both forms: VERSION in
// DBSCHEMA_CATALOGS gives xsd:long, while LEVEL_NUMBER in MDSCHEMA_MEMBERS gives unsignedInt.
std::optional<std::string_view> SchemaBase::field_type(std::string_view column) const {
    // Only the answer fields are searched, not the restrictions, so TREE_OP of MDSCHEMA_MEMBERS is
    // not found. The lists are short enough for a plain scan, and the first match wins if a name
    // stands twice.
    for (const SchemaColumn& field : fields) {
        if (field.name == column) return field.type;
    }
    // Reached for an unknown column and also for every column of a rowset described by own_xsd,
    // since those entries leave fields empty. An empty result therefore does not prove that the
    // column is missing from the answer.
    return std::nullopt;
}

// Gives the one shared catalogue. find_schema and get_list both go through it, so every lookup
// sees the same entries, and the addresses handed out by find_schema point into this vector.
const std::vector<SchemaBase>& supported() {
    // A static inside the function is built on the first call, and the language makes that safe
    // when several threads arrive at once. It also lets other static objects use the catalogue
    // during start-up without depending on the order of source files. Being const, the vector
    // never grows and never moves its elements.
    static const std::vector<SchemaBase> catalogue = make_catalogue();
    return catalogue;
}

// Finds an entry by its rowset name, such as MDSCHEMA_CUBES, and not by class_name. The comparison
// is exact, including upper and lower case. The caller does not own the result and must test it
// for null before use.
const SchemaBase* find_schema(std::string_view name) {
    for (const SchemaBase& schema : supported()) {
        // The loop variable is a reference, so the address taken is that of the element in the
        // static catalogue and stays valid after the return. With a copy in its place the pointer
        // would dangle.
        if (schema.name == name) return &schema;
    }
    return nullptr;
}

// A shortcut for code that needs the members rowset without a null test. It relies on the
// catalogue holding an entry of exactly this name: whoever renames or removes that entry must
// change this line too, because the result of find_schema is dereferenced unchecked.
const SchemaBase& schema_members() { return *find_schema("MDSCHEMA_MEMBERS"); }

// Produces the rows of DISCOVER_SCHEMA_ROWSETS by describing each catalogue entry that the
// restriction lets through. The rowset lists itself too: its own row carries one restriction,
// SchemaName, and the mask 1.
std::vector<Record> get_list(const Restrictions& restrictions) {
    std::vector<Record> rows;
    for (const SchemaBase& schema : supported()) {
        // SchemaName is the only restriction looked at here, matching the single one that the
        // catalogue declares for this rowset. The check comes first so that no row is built for an
        // entry that is turned away.
        if (!restrictions.check("SchemaName", std::string(schema.name))) continue;
        // The keys are added in the order of the elements in k_schema_rowsets_xsd: name, guid,
        // restrictions, mask. Description is declared there as optional and is not filled in.
        // Changing a key here means changing that schema text as well.
        Record row = {{"SchemaName", std::string(schema.name)},
                      {"SchemaGuid", std::string(schema.guid)}};
        // A rowset without restriction columns has no Restrictions element at all.
        if (!schema.restrictions.fields().empty())
            row.emplace_back("Restrictions", schema.restrictions.get_list());
        // Added for every rowset, even one without restriction columns: DISCOVER_DATASOURCES has
        // no Restrictions element but still reports a mask of 0. The value is never negative,
        // which fits the unsignedLong of the schema.
        row.emplace_back("RestrictionsMask", schema.restrictions.get_mask());
        // The row is not used again in this pass, so it is moved to spare a copy of the nested
        // restriction list.
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- constant tables ----

const std::vector<Literal>& literal_table() {
    // D: the digits and a blank, which no name may start with; Q: the quote characters.
    static constexpr std::string_view D = "0123456789 ";
    // The set covers both brackets, which the table gives as quote prefix and quote suffix. Only
    // the column alias and the correlation name use it; the other names that bar a character bar
    // the dot, which is the separator for catalogues and schemas.
    static constexpr std::string_view Q = "'\"[]";
    // The values in each line stand in the same order as the fields of DISCOVER_LITERALS, so a new
    // line must keep that order. The lines are not sorted by name or by the last number, so code
    // that needs one literal has to search for it by name. An empty text means that the literal
    // has nothing to give in that place.
    static const std::vector<Literal> table = {
        {"DBLITERAL_CATALOG_NAME", "", ".", D, 24, 2},
        {"DBLITERAL_CATALOG_SEPARATOR", ".", "", "", 1, 3},
        {"DBLITERAL_COLUMN_ALIAS", "", Q, D, 255, 5},
        {"DBLITERAL_COLUMN_NAME", "", ".", D, 14, 6},
        {"DBLITERAL_CORRELATION_NAME", "", Q, D, 255, 7},
        {"DBLITERAL_PROCEDURE_NAME", "", ".", D, 255, 14},
        {"DBLITERAL_TABLE_NAME", "", ".", D, 24, 17},
        {"DBLITERAL_TEXT_COMMAND", "", "", "", 0, 18},
        {"DBLITERAL_USER_NAME", "", "", "", 0, 19},
        {"DBLITERAL_QUOTE_PREFIX", "[", "", "", 1, 15},
        {"DBLITERAL_CUBE_NAME", "", ".", D, 24, 21},
        {"DBLITERAL_DIMENSION_NAME", "", ".", D, 14, 22},
        {"DBLITERAL_HIERARCHY_NAME", "", ".", D, 10, 23},
        {"DBLITERAL_LEVEL_NAME", "", ".", D, 255, 24},
        {"DBLITERAL_MEMBER_NAME", "", ".", D, 255, 25},
        {"DBLITERAL_PROPERTY_NAME", "", ".", D, 255, 26},
        {"DBLITERAL_QUOTE_SUFFIX", "]", "", "", 1, 28},
        {"DBLITERAL_SCHEMA_NAME", "", ".", D, 24, 16},
        {"DBLITERAL_SCHEMA_SEPARATOR", ".", "", "", 1, 27},
    };
    // Returns a reference to a table built on the first call and kept until the program ends, so
    // callers need not copy it.
    return table;
}

// Returned by value and built anew on each call, unlike the tables around it, because host_name()
// is asked every time. A caller that loops over it should hold the result in a variable.
std::vector<ServerProperty> server_property_table() {
    // Values are texts even where the type beside them is int or long, so a number is written as
    // "63" with quotes. A property without a value, such as ApplicationContext, holds nullopt,
    // which is distinct from an empty text and from "0".
    return {
        {"Catalog", "string", std::string(CATALOG_NAME)},
        {"ServerName", "string", host_name()},
        {"ProviderVersion", "string", std::string(k_version)},
        {"MdpropMdxSubqueries", "int", "63"},
        {"MdpropMdxDrillFunctions", "int", "3"},
        {"MdpropMdxNamedSets", "int", "15"},
        {"DbpropMsmdOptimizeResponse", "long", "0"},
        {"DbpropMsmdActivityID", "string", std::nullopt},
        {"DbpropMsmdCurrentActivityID", "string", std::nullopt},
        {"ApplicationContext", "string", std::nullopt},
        {"DbpropMsmdSubqueries", "int", "0"},
        {"MdpropMdxDdlExtensions", "int", "31"},
        {"MdpropFlatteningSupport", "int", "1"},
    };
}

// Pairs each cell property name with its numeric type code. The table is constant for the life of
// the program and is shared by reference, so a caller may keep pointers into it.
const std::vector<PropertyType>& cell_property_table() {
    static const std::vector<PropertyType> table = {
        {"VALUE", 12},        {"FORMAT_STRING", 130},   {"BACK_COLOR", 19},  {"FORE_COLOR", 19},
        {"FONT_NAME", 130},   {"FONT_SIZE", 18},        {"FONT_FLAGS", 3},   {"LANGUAGE", 19},
        {"CELL_ORDINAL", 19}, {"FORMATTED_VALUE", 130}, {"ACTION_TYPE", 19}, {"UPDATEABLE", 19},
    };
    return table;
}

// The counterpart of cell_property_table for members, with the same pairing and the same lifetime.
// All three properties carry the code 130, the one that FORMAT_STRING and FORMATTED_VALUE have
// among the cell properties.
const std::vector<PropertyType>& member_property_table() {
    static const std::vector<PropertyType> table = {
        {"KEY0", 130}, {"NAME", 130}, {"MEMBER_VALUE", 130}};
    return table;
}

}  // namespace vexa::xmla
