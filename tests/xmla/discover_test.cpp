// Discover answers against goldens written from the expected rowsets (tests/xmla/discover/),
// compared after parsing without blank text nodes and inclusive canonicalisation, with the host
// name, the version text and the times masked; the restrictions and the faults of Discover; and
// the request type that every Discover writes to standard output.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "discover_support.hpp"
#include "util/error.hpp"
#include "vexa_config.hpp"
#include "xml/document.hpp"
#include "xmla/common.hpp"
#include "xmla/discover_handler.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/restrictions.hpp"

namespace {

namespace xmla = vexa::xmla;
using namespace vexa::test::discover;

// What the answer holds after masking, canonical.
std::string discovered(const std::string& type, const std::string& restrictions,
                       xmla::XMLABackend& backend) {
    // Masking works on the text as it was written, so it comes before the parse in canonical().
    // The golden is not masked, since it already holds the placeholders, but golden() passes it
    // through canonical() too, so layout differences on either side do not count.
    return canonical(masked(answer_of(request(type, restrictions), backend)));
}

// One request and its expected answer. Several cases may name the same golden: that is how the
// tests state that a restriction is ignored, or that different restrictions lead to the same rows.
struct Case {
    // File name without folder and extension: "cubes" is read from xmla/discover/cubes.xml.
    const char* golden;
    const char* type;
    std::string restrictions;
};

TEST(DiscoverAnswers, RowsetsOfTheDataSourceMatchTheirGoldens) {
    // The catalogs, literals and data source rowsets ignore their restrictions: catalogs
    // restricted to "Other" equals catalogs unrestricted. Schema names do filter, by exact text,
    // so both an empty SchemaName and the lower-case mdschema_cubes leave no rows.
    const Case cases[] = {
        {"schema_rowsets", "DISCOVER_SCHEMA_ROWSETS", ""},
        {"schema_rowsets_cubes", "DISCOVER_SCHEMA_ROWSETS",
         "<SchemaName>MDSCHEMA_CUBES</SchemaName>"},
        {"schema_rowsets_none", "DISCOVER_SCHEMA_ROWSETS", "<SchemaName/>"},
        {"schema_rowsets_none", "DISCOVER_SCHEMA_ROWSETS",
         "<SchemaName>mdschema_cubes</SchemaName>"},
        {"catalogs", "DBSCHEMA_CATALOGS", ""},
        {"catalogs", "DBSCHEMA_CATALOGS", "<CATALOG_NAME>Other</CATALOG_NAME>"},
        {"datasources", "DISCOVER_DATASOURCES", "<DataSourceName>x</DataSourceName>"},
        {"literals", "DISCOVER_LITERALS", ""},
        {"literals", "DISCOVER_LITERALS", "<LiteralName>DBLITERAL_QUOTE_PREFIX</LiteralName>"},
        {"properties", "DISCOVER_PROPERTIES", ""},
        {"properties_two", "DISCOVER_PROPERTIES",
         "<PropertyName><Name>MdpropMdxSubqueries</Name><Name>Catalog</Name></PropertyName>"},
    };
    // One backend for all cases, so that its counter adds up over the whole loop.
    FixedBackend backend = example_backend();
    for (const Case& c : cases) {
        EXPECT_EQ(discovered(c.type, c.restrictions, backend), golden(c.golden))
            << c.golden << " " << c.restrictions;
    }
    // None of these rowsets may ask for members; a single call in any case above makes the count
    // nonzero.
    EXPECT_EQ(backend.member_calls, 0);
}

TEST(DiscoverAnswers, CubeMeasureAndMemberRowsetsMatchTheirGoldens) {
    // Cubes and measures restricted to "Other" still give the goldens that the replay test gets
    // for "Model", so those names do not filter. Member names must match exactly:
    // [sales].[region].[All] finds nothing, while the blanks in " 8 " are accepted for TREE_OP, as
    // the answer is an empty rowset and not a fault.
    const Case cases[] = {
        {"cubes", "MDSCHEMA_CUBES", "<CUBE_NAME>Other</CUBE_NAME>"},
        {"dimensions", "MDSCHEMA_DIMENSIONS",
         "<DIMENSION_UNIQUE_NAME>[Sales]</DIMENSION_UNIQUE_NAME>"},
        {"hierarchies", "MDSCHEMA_HIERARCHIES",
         "<DIMENSION_UNIQUE_NAME>[Dates]</DIMENSION_UNIQUE_NAME>"},
        {"levels", "MDSCHEMA_LEVELS",
         "<HIERARCHY_UNIQUE_NAME>[Dates].[Year]</HIERARCHY_UNIQUE_NAME>"},
        {"measuregroups", "MDSCHEMA_MEASUREGROUPS", ""},
        {"measuregroup_dimensions", "MDSCHEMA_MEASUREGROUP_DIMENSIONS", ""},
        {"measures", "MDSCHEMA_MEASURES", "<MEASURE_NAME>Other</MEASURE_NAME>"},
        {"members_all", "MDSCHEMA_MEMBERS",
         "<MEMBER_UNIQUE_NAME>[Sales].[Region].[All]</MEMBER_UNIQUE_NAME><TREE_OP>8</TREE_OP>"},
        {"members_none", "MDSCHEMA_MEMBERS",
         "<MEMBER_UNIQUE_NAME>[Sales].[Region].&amp;[North]</MEMBER_UNIQUE_NAME>"
         "<TREE_OP>8</TREE_OP>"},
        {"members_none", "MDSCHEMA_MEMBERS",
         "<MEMBER_UNIQUE_NAME>[sales].[region].[All]</MEMBER_UNIQUE_NAME><TREE_OP> 8 </TREE_OP>"},
        {"members_none", "MDSCHEMA_MEMBERS", "<MEMBER_UNIQUE_NAME/><TREE_OP>8</TREE_OP>"},
        {"members_none", "MDSCHEMA_MEMBERS",
         "<MEMBER_UNIQUE_NAME>[Measures].[Cost]</MEMBER_UNIQUE_NAME><TREE_OP>8</TREE_OP>"},
        {"members_default_measure", "MDSCHEMA_MEMBERS",
         "<MEMBER_UNIQUE_NAME>[Measures].[__Default measure]</MEMBER_UNIQUE_NAME>"
         "<TREE_OP>8</TREE_OP>"},
        {"members_measure", "MDSCHEMA_MEMBERS",
         "<MEMBER_UNIQUE_NAME>[Measures].[Revenue]</MEMBER_UNIQUE_NAME><TREE_OP>8</TREE_OP>"},
    };
    for (const Case& c : cases) {
        // A new backend for each case starts with nothing loaded, so every rowset has to work as
        // the first request a backend gets.
        FixedBackend backend = example_backend();
        EXPECT_EQ(discovered(c.type, c.restrictions, backend), golden(c.golden))
            << c.golden << " " << c.restrictions;
    }
}

TEST(DiscoverAnswers, PropertyRowsetFollowsThePropertyTypeBits) {
    // PROPERTY_TYPE is read as a bit mask: 2 selects the cell properties, 4 the member properties,
    // and 1 or no mask selects nothing. With 6 both bits are set, yet the answer is the cell
    // golden, so bit 2 takes precedence and PROPERTY_NAME does not narrow the cell rows. The text
    // "\n +4 " reads as 4, so surrounding blanks and a plus sign are allowed.
    const Case cases[] = {
        {"mdproperties_none", "MDSCHEMA_PROPERTIES", ""},
        {"mdproperties_none", "MDSCHEMA_PROPERTIES", "<PROPERTY_TYPE>1</PROPERTY_TYPE>"},
        {"mdproperties_cell", "MDSCHEMA_PROPERTIES", "<PROPERTY_TYPE>2</PROPERTY_TYPE>"},
        {"mdproperties_cell", "MDSCHEMA_PROPERTIES",
         "<PROPERTY_TYPE>6</PROPERTY_TYPE><PROPERTY_NAME>KEY0</PROPERTY_NAME>"},
        {"mdproperties_members", "MDSCHEMA_PROPERTIES", "<PROPERTY_TYPE>4</PROPERTY_TYPE>"},
        {"mdproperties_members", "MDSCHEMA_PROPERTIES",
         "<PROPERTY_TYPE>\n +4 </PROPERTY_TYPE><CUBE_NAME>Other</CUBE_NAME>"},
        {"mdproperties_dates", "MDSCHEMA_PROPERTIES",
         "<PROPERTY_TYPE>4</PROPERTY_TYPE>"
         "<HIERARCHY_UNIQUE_NAME>[Dates].[Year]</HIERARCHY_UNIQUE_NAME>"
         "<PROPERTY_NAME>NAME</PROPERTY_NAME>"},
    };
    for (const Case& c : cases) {
        FixedBackend backend = property_backend();
        EXPECT_EQ(discovered(c.type, c.restrictions, backend), golden(c.golden))
            << c.golden << " " << c.restrictions;
    }
    // PROPERTY_NAME narrows the rows of all levels: one KEY0 per level, the measures level first.
    FixedBackend backend = property_backend();
    // The answer is kept as written, neither masked nor canonicalised, because only the level
    // names are picked out of it.
    const std::string key0 =
        answer_of(request("MDSCHEMA_PROPERTIES",
                          "<PROPERTY_TYPE>4</PROPERTY_TYPE><PROPERTY_NAME>KEY0</PROPERTY_NAME>"),
                  backend);
    std::vector<std::string> levels;
    static const std::regex level("<LEVEL_UNIQUE_NAME>([^<]*)</LEVEL_UNIQUE_NAME>");
    // The iterators refer to key0 and to the regex without copying them, so both must be named
    // objects that outlive the loop. Group 1 is the text between the tags.
    for (auto it = std::sregex_iterator(key0.begin(), key0.end(), level);
         it != std::sregex_iterator(); ++it) {
        levels.push_back((*it)[1]);
    }
    // Five rows: one for the measures level, then two for each of the two hierarchies, the (All)
    // level before the level of the column. The order is part of the expectation.
    EXPECT_EQ(levels,
              (std::vector<std::string>{"[Measures].[MeasuresLevel]", "[Sales].[Region].[(All)]",
                                        "[Sales].[Region].[Region]", "[Dates].[Year].[(All)]",
                                        "[Dates].[Year].[Year]"}));
}

TEST(DiscoverAnswers, RowsetsWithoutRowsAnswerTheirSchemaOnly) {
    FixedBackend backend = example_backend();
    for (const char* type : {"DMSCHEMA_MINING_MODELS", "MDSCHEMA_ACTIONS", "MDSCHEMA_FUNCTIONS",
                             "MDSCHEMA_INPUT_DATASOURCES", "MDSCHEMA_KPIS", "MDSCHEMA_SETS"}) {
        // The golden's name comes from the type: MDSCHEMA_KPIS is compared with
        // empty_mdschema_kpis. The cast to unsigned char is there because std::tolower is
        // undefined for negative values other than EOF.
        std::string name = type;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(discovered(type, "<CATALOG_NAME>VEXA</CATALOG_NAME>", backend),
                  golden("empty_" + name))
            << type;
    }
}

TEST(DiscoverAnswers, RequestPartsAreFoundInAnyNamespace) {
    FixedBackend backend = example_backend();
    const std::string expected = golden("schema_rowsets_cubes");
    // The first request has no namespace and no Properties element. The second puts prefixes on
    // its elements, calls the list List instead of RestrictionList and takes the restriction from
    // a foreign namespace, so restrictions are matched by local name and the list is not found by
    // its name.
    for (const std::string& text : {
             std::string("<Discover><RequestType>DISCOVER_SCHEMA_ROWSETS</RequestType>"
                         "<Restrictions><RestrictionList><SchemaName>MDSCHEMA_CUBES</SchemaName>"
                         "</RestrictionList></Restrictions></Discover>"),
             std::string("<x:Discover xmlns:x=\"urn:schemas-microsoft-com:xml-analysis\">"
                         "<x:RequestType>DISCOVER_SCHEMA_ROWSETS</x:RequestType><x:Restrictions>"
                         "<x:List><y:SchemaName xmlns:y=\"urn:other\">MDSCHEMA_CUBES</y:SchemaName>"
                         "</x:List></x:Restrictions></x:Discover>"),
             // A name given twice keeps its values of the last time.
             request("DISCOVER_SCHEMA_ROWSETS",
                     "<SchemaName>DBSCHEMA_CATALOGS</SchemaName><SchemaName>MDSCHEMA_CUBES"
                     "</SchemaName>"),
         }) {
        EXPECT_EQ(canonical(masked(answer_of(text, backend))), expected) << text;
    }
}

// A fault reduced to what the tests compare, its code and its text.
struct Fault {
    std::string code;
    std::string text;
    friend bool operator==(const Fault&, const Fault&) = default;
};
// Lets the failure messages below print a fault as its code followed by its text.
std::ostream& operator<<(std::ostream& out, const Fault& f) {
    return out << f.code << " " << f.text;
}

// The fault the endpoint answers for what discover_exec throws: an XMLAError keeps its code,
// anything else is "13".
Fault fault_of(const std::string& request_text, xmla::XMLABackend& backend) {
    // answer_of also writes the content to its end, so an exception thrown while rows are being
    // written is caught here as well as one thrown by discover_exec itself.
    try {
        (void)answer_of(request_text, backend);
    } catch (const xmla::XMLAError& e) {
        return {e.code(), e.message()};
    } catch (const std::exception& e) {
        return {"13", e.what()};
    }
    // No expected code is "(none)", so a request that is answered without a fault fails the
    // comparison and says why in the message.
    return {"(none)", ""};
}

TEST(DiscoverAnswers, FaultsOfDiscover) {
    // Types are matched case-sensitively, and an empty type is an unsupported one, not a missing
    // one. The request for MDSCHEMA_NOTHING without Restrictions gives "13" and not "11": the
    // restrictions are read before the type is looked up. For TREE_OP, a number that is not
    // supported gives "11", whereas a missing, empty or non-numeric one gives "13".
    const struct {
        std::string request;
        std::string code;
        std::string text;  // the fault text, or a part of it for the faults "13"
    } cases[] = {
        {request("MDSCHEMA_NOTHING", ""), "11", "Unsupported Discover request MDSCHEMA_NOTHING"},
        {request("mdschema_cubes", ""), "11", "Unsupported Discover request mdschema_cubes"},
        {request("", ""), "11", "Unsupported Discover request "},
        {"<Discover><Restrictions/></Discover>", "13", "RequestType"},
        {"<Discover><RequestType>MDSCHEMA_CUBES</RequestType></Discover>", "13", "Restrictions"},
        {"<Discover><RequestType>MDSCHEMA_NOTHING</RequestType></Discover>", "13", "Restrictions"},
        {request("MDSCHEMA_MEMBERS",
                 "<MEMBER_UNIQUE_NAME>[Sales].[Region].[All]</MEMBER_UNIQUE_NAME>"
                 "<TREE_OP>1</TREE_OP>"),
         "11", "Unsupported TREE_OP for MDSCHEMA_MEMBERS: 1"},
        {request("MDSCHEMA_MEMBERS",
                 "<MEMBER_UNIQUE_NAME>[Sales].[Region].[All]</MEMBER_UNIQUE_NAME>"),
         "13", "TREE_OP"},
        {request("MDSCHEMA_MEMBERS", "<TREE_OP>8</TREE_OP>"), "13", "MEMBER_UNIQUE_NAME"},
        {request("MDSCHEMA_MEMBERS",
                 "<MEMBER_UNIQUE_NAME>[Sales].[Region].[All]</MEMBER_UNIQUE_NAME>"
                 "<TREE_OP>eight</TREE_OP>"),
         "13", "TREE_OP"},
        {request("MDSCHEMA_MEMBERS",
                 "<MEMBER_UNIQUE_NAME>[Sales].[Region].[All]</MEMBER_UNIQUE_NAME><TREE_OP/>"),
         "13", "TREE_OP"},
        {request("MDSCHEMA_PROPERTIES", "<PROPERTY_TYPE>x</PROPERTY_TYPE>"), "13", "PROPERTY_TYPE"},
        {request("MDSCHEMA_PROPERTIES", "<PROPERTY_TYPE/>"), "13", "PROPERTY_TYPE"},
        {request("MDSCHEMA_PROPERTIES",
                 "<PROPERTY_TYPE>4</PROPERTY_TYPE>"
                 "<HIERARCHY_UNIQUE_NAME>[Sales]</HIERARCHY_UNIQUE_NAME>"),
         "13", "HIERARCHY_UNIQUE_NAME"},
    };
    for (const auto& c : cases) {
        // A fresh backend per case, so that the member count checked below belongs to this request
        // alone.
        FixedBackend backend = example_backend();
        const Fault f = fault_of(c.request, backend);
        EXPECT_EQ(f.code, c.code) << c.request << " -> " << f;
        // The text of a "13" is that of whatever exception was thrown, so only the name of the
        // offending part is required in it; the other faults must match word for word.
        if (c.code == "13") {
            EXPECT_NE(f.text.find(c.text), std::string::npos) << c.request << " -> " << f;
        } else {
            EXPECT_EQ(f.text, c.text) << c.request;
        }
        // The tree operation is refused before the backend is asked for its members.
        if (c.text.starts_with("Unsupported TREE_OP")) {
            EXPECT_EQ(backend.member_calls, 0);
        }
    }
}

TEST(DiscoverAnswers, EveryRequestWritesItsTypeToStandardOutput) {
    FixedBackend backend = example_backend();
    // Capturing lasts until GetCapturedStdout below. The two failing requests go through fault_of,
    // which catches their exceptions, so the test reaches that call.
    testing::internal::CaptureStdout();
    (void)answer_of(request("MDSCHEMA_CUBES", ""), backend);
    (void)fault_of(request("NO_SUCH_ROWSET", ""), backend);
    (void)fault_of("<Discover><RequestType>MDSCHEMA_KPIS</RequestType></Discover>", backend);
    // The type is written before anything can be refused: the unknown rowset and the request
    // without Restrictions both leave their line. The comparison is exact, so any other output in
    // between would fail it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MDSCHEMA_CUBES\nNO_SUCH_ROWSET\nMDSCHEMA_KPIS\n");
}

TEST(DiscoverRestrictions, ParsingKeepsFirstPlacesAndLastValues) {
    // The constructor gets the outer element and reads only its first child as the list, whatever
    // follows. This input has a repeated name, an empty element, a foreign prefix, repeated
    // values, a leading line break and a second list.
    const vexa::xml::Document doc = vexa::xml::parse_document(
        "<Restrictions><RestrictionList xmlns=\"urn:x\">"
        "<CATALOG_NAME>a</CATALOG_NAME><CUBE_NAME/><x:TREE_OP xmlns:x=\"urn:y\">8</x:TREE_OP>"
        "<CATALOG_NAME><V>b</V><V>c</V><V>b</V></CATALOG_NAME>"
        "<SP>\nVEXA</SP>"
        "</RestrictionList><Ignored><A>1</A></Ignored></Restrictions>");
    const xmla::Restrictions r(*doc.root());
    std::vector<std::string> names;
    for (const xmla::Restriction& restriction : r) names.push_back(restriction.name());
    // CATALOG_NAME stays first although its values come from its second occurrence, TREE_OP loses
    // its prefix, and the A inside Ignored does not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"CATALOG_NAME", "CUBE_NAME", "TREE_OP", "SP"}));
    // The second occurrence replaces the values of the first instead of adding to them, so "a" no
    // longer matches.
    EXPECT_FALSE(r.check("CATALOG_NAME", std::string("a")));
    EXPECT_TRUE(r.check("CATALOG_NAME", std::string("b")));
    EXPECT_TRUE(r.check("CATALOG_NAME", std::string("c")));
    // Of b, c, b the repeated b is dropped, which leaves two values in their order of appearance;
    // value() gives the first of them.
    EXPECT_EQ(r["CATALOG_NAME"]->values().size(), 2U);
    EXPECT_EQ(r["CATALOG_NAME"]->value(), "b");
    // An empty element is the absent value: nothing matches it, not even "None" or "".
    EXPECT_FALSE(r.check("CUBE_NAME", std::string("")));
    EXPECT_FALSE(r.check("CUBE_NAME", std::string("None")));
    EXPECT_EQ(r["CUBE_NAME"]->value(), std::nullopt);
    // An empty element differs from a missing one here: a mask that is present but empty throws,
    // while the missing PROPERTY_TYPE below answers false.
    EXPECT_THROW((void)r.check_bit("CUBE_NAME", 1), vexa::util::ValueError);
    // check compares the text as given, line break included; only the integer reading of check_bit
    // tolerates blanks.
    EXPECT_FALSE(r.check("SP", std::string("VEXA")));
    EXPECT_TRUE(r.check("SP", std::string("\nVEXA")));
    // The number is turned into its text "8" before comparing, which is why "08" does not match
    // although it has the same value.
    EXPECT_TRUE(r.check("TREE_OP", std::int64_t{8}));
    EXPECT_FALSE(r.check("TREE_OP", std::string("08")));
    // Unrestricted columns pass everything; a missing mask answers false.
    EXPECT_EQ(r["PROPERTY_TYPE"], nullptr);
    EXPECT_TRUE(r.check("PROPERTY_TYPE", nullptr));
    EXPECT_FALSE(r.check_bit("PROPERTY_TYPE", 2));
    // 8 & 8 is nonzero and 8 & 4 is zero.
    EXPECT_TRUE(r.check_bit("TREE_OP", 8));
    EXPECT_FALSE(r.check_bit("TREE_OP", 4));
}

TEST(DiscoverRestrictions, ValueTestsUseTheTextFormsOfValues) {
    const vexa::xml::Document doc = vexa::xml::parse_document(
        "<R><L><B>True</B><F>true</F><N>None</N><M> -3 </M><X>1_0</X></L></R>");
    const xmla::Restrictions r(*doc.root());
    // A boolean has the text "True" with a capital, so the restriction "true" does not match it; a
    // null value has the text "None".
    EXPECT_TRUE(r.check("B", true));
    EXPECT_FALSE(r.check("F", true));
    EXPECT_TRUE(r.check("N", nullptr));
    EXPECT_TRUE(r.check_bit("M", 1));   // -3 has the lowest bit set
    EXPECT_FALSE(r.check_bit("M", 2));  // ... and not the second
    EXPECT_TRUE(r.check_bit("X", 2));   // 10, written as Python reads integers

    const vexa::xml::Document empty_list = vexa::xml::parse_document("<R><L/></R>");
    const vexa::xml::Document no_list = vexa::xml::parse_document("<R/>");
    // An empty list and no list at all must behave alike: every check passes and every mask
    // answers false. The loop goes over pointers because a braced list of documents would copy
    // them.
    for (const vexa::xml::Document* d : {&empty_list, &no_list}) {
        const xmla::Restrictions none(*d->root());
        EXPECT_EQ(none.size(), 0U);
        EXPECT_TRUE(none.check("A", std::string("x")));
        EXPECT_FALSE(none.check_bit("A", 1));
    }

    // The second record has no V on purpose; the checks below depend on when that gap is noticed.
    std::vector<xmla::Record> rows = {{{"K", std::string("a")}, {"V", std::int64_t{1}}},
                                      {{"K", std::string("b")}},
                                      {{"K", std::string("c")}, {"V", std::int64_t{2}}}};
    const vexa::xml::Document k =
        vexa::xml::parse_document("<R><L><K><v>a</v><v>c</v></K></L></R>");
    const xmla::Restrictions by_k(*k.root());
    // With no keys to look at, the restriction on K is not applied and all three records stay.
    EXPECT_EQ(by_k.filter_check(rows, {}).size(), 3U);
    // A record need not hold the keys that are no longer looked at.
    const auto kept = by_k.filter_check(rows, {"K", "V"});
    // An ASSERT, since the next line reads kept[1] and must not run on a shorter result.
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(std::get<std::string>(std::get<xmla::Scalar>(kept[1][0].second.value)), "c");
    const vexa::xml::Document v = vexa::xml::parse_document("<R><L><V>1</V></L></R>");
    // Here V is the first key looked at, so the record without it raises the error. Above, the
    // same record was already rejected by K, as b is neither a nor c, and its missing V was never
    // reached.
    EXPECT_THROW((void)xmla::Restrictions(*v.root()).filter_check(rows, {"V"}),
                 vexa::util::ValueError);
}

}  // namespace
