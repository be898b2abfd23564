// The Execute road over a fake backend: how the statement is found, substituted, reloaded and
// parsed; which backend calls each kind of query makes and what its answer holds; the goldens
// of two pivot-table statements.

#include "xmla/execute_handler.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/catalogue_env.hpp"
#include "support/golden.hpp"
#include "support/olap_cube.hpp"
#include "support/xml_canonical.hpp"
#include "util/error.hpp"
#include "xml/document.hpp"
#include "xmla/err_handling.hpp"
#include "xmla/execute_xsds.hpp"

namespace {

namespace xmla = vexa::xmla;
using std::nullopt;
using std::optional;
using std::string;
using std::vector;
using vexa::test::FakeCube;
using vexa::test::test_batch;
using vexa::xml::Element;
using Texts = vector<optional<string>>;
using Ints = vector<optional<std::int64_t>>;
using Floats = vector<optional<double>>;

// The measure sits in WHERE, so the columns hold a single hierarchy and the measure never becomes
// an axis member. Its answer is one axis of regions.
constexpr const char* k_columns_only =
    "SELECT NON EMPTY Hierarchize({DrilldownLevel({[Sales].[Region].[All]})}) DIMENSION "
    "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS FROM [Model] WHERE "
    "([Measures].[Revenue]) CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, "
    "FORE_COLOR, FONT_FLAGS";
// Two measures crossjoined with the years give two items on columns, year first and measures
// second, and regions alone on rows. That is the shape in which every cell needs a year, a measure
// and a region.
constexpr const char* k_rows_by_columns =
    "SELECT NON EMPTY CrossJoin(Hierarchize({DrilldownLevel({[Date].[Year].[All]})}), "
    "{[Measures].[Revenue],[Measures].[Cost]}) DIMENSION PROPERTIES "
    "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY "
    "Hierarchize({DrilldownLevel({[Sales].[Region].[All]})}) DIMENSION PROPERTIES "
    "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS FROM [Model] CELL PROPERTIES VALUE, "
    "FORMATTED_VALUE";
// Ends inside an open single quote. The set under test is pasted after it and the tail closes the
// quote, so that set must hold no single quote of its own.
const string k_child_count_head =
    "WITH MEMBER [Measures].cChildren AS "
    "'AddCalculatedMembers([Sales].[Region].CurrentMember.Children).Count' SET FilteredMembers "
    "AS '";
// The leading quote ends the set opened by the head. The measure is asked for on columns and the
// members on rows, which the answer turns round; see the axis checks in the child count test.
const string k_child_count_tail =
    "' SELECT {[Measures].cChildren} ON COLUMNS, AddCalculatedMembers(FilteredMembers) "
    "DIMENSION PROPERTIES PARENT_UNIQUE_NAME ON ROWS FROM [Model]";

// INSTR gives a position counted from 1 and 0 for no match, so "> 0" means the caption contains
// the text. The text stands in double quotes, which lets the filter sit inside the single-quoted
// set, and it is pasted unescaped.
string instr_filter(const char* set, const char* column, const char* text) {
    return string("FILTER(") + set + ", (INSTR(1, [Sales].[" + column +
           "].CURRENTMEMBER.MEMBER_CAPTION, \"" + text + "\") > 0))";
}

// Rows are out of order on purpose: tests that expect All, East, North, West show that the sorting
// happens after the backend. All is the sum of the rest, 25 + 15 + 60 = 100.
vexa::data::Batch regions_frame() {
    return test_batch({{"Sales.Region", Texts{"North", "All", "West", "East"}},
                       {"Revenue", Ints{25, 100, 15, 60}}});
}

// Every pairing of two years with two regions, one row each. Revenue is whole numbers and Cost is
// floating with one null, at 2024 and All, so a single answer holds both number kinds and a
// missing value.
vexa::data::Batch years_by_regions_frame() {
    return test_batch({{"Date.Year", Texts{"All", "2024", "All", "2024"}},
                       {"Sales.Region", Texts{"All", "All", "North", "North"}},
                       {"Revenue", Ints{768, 500, 300, 200}},
                       {"Cost", Floats{1.5, nullopt, 0.25, 0.125}}});
}

// Drains the content into one string. The loop body is empty because write_next does the work and
// returns false once nothing is left; finish must come before take, so that the text taken is
// complete.
string written(xmla::ContentPtr content) {
    vexa::xml::Writer out;
    while (content->write_next(out)) {
    }
    out.finish();
    return out.take();
}

// Escapes just what element text needs. Going character by character keeps an ampersand it has
// written from being escaped again: "a<b&c" becomes "a&lt;b&amp;c". A ">" may stay as it is, as in
// the "> 0" of the filters.
string xml_escape(const string& text) {
    string out;
    for (const char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else {
            out += c;
        }
    }
    return out;
}

// The statement goes in raw, so the caller escapes it or wraps it in CDATA. Without a value the
// Command has no Statement element, which differs from an empty one; with command false the
// statement is ignored and no Command is written.
string request(const optional<string>& statement, bool command = true) {
    string body = "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\">";
    if (command) {
        body += "<Command>";
        if (statement) body += "<Statement>" + *statement + "</Statement>";
        body += "</Command>";
    }
    return body + "<Properties/></Execute>";
}

// GoogleTest builds a fresh fixture for each test, so the calls recorded by the cube start from
// nothing every time. Within a test they add up over all statements, which is why several tests
// compare with a count taken before.
class ExecuteHandlerTest : public vexa::test::CatalogueTest {
  protected:
    // The ExecuteResponse of one request element, as text.
    string exec_text(const string& body,
                     vexa::models::MDFormat format = vexa::models::MDFormat::Multidimensional) {
        // The request document and the handler both live until the content has been drained, since
        // written runs inside the return statement.
        const vexa::xml::Document doc = vexa::xml::parse_document(body);
        xmla::ExecuteHandler handler(cube, xmla::member_property_type);
        return written(handler.exec(*doc.root(), format));
    }
    // Parsing the answer again also proves it well-formed: a broken one throws here, before any
    // check looks at it. The format is the multidimensional default.
    vexa::xml::Document exec(const string& statement) {
        return vexa::xml::parse_document(exec_text(request(xml_escape(statement))));
    }
    // The inner answer's root.
    static Element inner(const vexa::xml::Document& doc) {
        // Takes the first child unchecked, so it suits answers whose return element holds a root.
        return doc.root()->child("return")->children()[0];
    }
    // The fault an MDX statement ends in: code and text.
    std::pair<string, string> fault(const string& statement) {
        // An XMLAError brings its own code. For any other standard exception this helper supplies
        // "13" itself, so a test that expects "13" is mostly checking the text. A statement that
        // succeeds gives "(none)", which makes a missing fault show up as a mismatch.
        try {
            (void)exec_text(request(xml_escape(statement)));
        } catch (const xmla::XMLAError& error) {
            return {error.code(), error.message()};
        } catch (const std::exception& error) {
            return {"13", error.what()};
        }
        return {"(none)", ""};
    }

    // Shared by every handler that exec_text creates. Tests set its answers (data, dax, values,
    // count) before the statement and read its records of calls afterwards.
    FakeCube cube;
};

// One entry per tuple of the named axis, with the captions of a tuple of several members joined by
// a bar, as in "All|North". An axis that is absent and one without tuples both give an empty list;
// use axis_names to tell them apart.
vector<string> captions(const Element& root, const char* axis) {
    vector<string> out;
    for (const Element& a : root.child("Axes")->children("Axis")) {
        if (a.attribute("name") != axis) continue;
        for (const Element& tuple : a.child("Tuples")->children()) {
            string text;
            for (const Element& member : tuple.children())
                text += (text.empty() ? "" : "|") + member.child("Caption")->text().value_or("");
            out.push_back(text);
        }
    }
    return out;
}

// Keeps document order, so it checks which axes exist as well as how they are numbered.
vector<string> axis_names(const Element& root) {
    vector<string> out;
    for (const Element& a : root.child("Axes")->children("Axis"))
        out.push_back(a.attribute("name").value_or(""));
    return out;
}

TEST(MemberPropertyType, ComesFromTheMembersRowsetsColumns) {
    EXPECT_EQ(xmla::member_property_type("PARENT_UNIQUE_NAME"), "string");
    EXPECT_EQ(xmla::member_property_type("HIERARCHY_UNIQUE_NAME"), "string");
    EXPECT_EQ(xmla::member_property_type("MEMBER_TYPE"), "int");
    EXPECT_EQ(xmla::member_property_type("CHILDREN_CARDINALITY"), "unsignedInt");
    // A name with no known type and a known name in the wrong case both give no value: the lookup
    // is case-sensitive.
    EXPECT_EQ(xmla::member_property_type("KEY0"), nullopt);
    EXPECT_EQ(xmla::member_property_type("parent_unique_name"), nullopt);
}

TEST_F(ExecuteHandlerTest, EmptyStatementsGiveTheEmptyResultWithoutTheBackend) {
    // Compared as plain text, not as canonical XML, so indentation, the order of the namespace
    // declarations and the final newline are all part of the check.
    const string empty =
        "<ExecuteResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\" "
        "xmlns:ddl2=\"http://schemas.microsoft.com/analysisservices/2003/engine/2\" "
        "xmlns:ddl2_2=\"http://schemas.microsoft.com/analysisservices/2003/engine/2/2\" "
        "xmlns:ddl100_100=\"http://schemas.microsoft.com/analysisservices/2008/engine/100/100\">\n"
        "  <return xmlns=\"urn:schemas-microsoft-com:xml-analysis\">\n"
        "    <root xmlns=\"urn:schemas-microsoft-com:xml-analysis:empty\"/>\n"
        "  </return>\n"
        "</ExecuteResponse>\n";
    for (const auto format :
         {vexa::models::MDFormat::Multidimensional, vexa::models::MDFormat::Tabular}) {
        EXPECT_EQ(exec_text(request("")), empty);
        EXPECT_EQ(exec_text(request(nullopt), format), empty);
        // An empty CDATA section reads as empty text, so it must take the same way as an empty
        // Statement.
        EXPECT_EQ(exec_text(request("<![CDATA[]]>"), format), empty);
    }
    EXPECT_EQ(cube.calls(), 0);
    // With no Command element at all the request is malformed rather than empty, and it throws
    // instead of giving the empty result.
    EXPECT_THROW((void)exec_text(request("SELECT", false)), vexa::util::ValueError);
}

TEST_F(ExecuteHandlerTest, StatementsAreReadAfterTheirLeadingWhiteSpace) {
    cube.data = regions_frame;
    // Handling a statement prints it, so the capture has to start before the request is run and be
    // read after it.
    testing::internal::CaptureStdout();
    // As a client sends it: the statement on a line of its own inside CDATA.
    const string statement = string("\n  \t\r\n") + k_columns_only + "\n";
    const auto doc =
        vexa::xml::parse_document(exec_text(request("\n  <![CDATA[" + statement + "]]>\n")));
    // The print shows the statement untrimmed: the leading white space is dropped for parsing, not
    // for the output. Of the three final newlines, one stands before the end of the CDATA section,
    // one after it, and the third is added by the print.
    const string out = testing::internal::GetCapturedStdout();
    // XML reads the carriage return of a line end as part of it.
    EXPECT_EQ(out, "\n  \n  \t\n" + string(k_columns_only) + "\n\n\n");
    EXPECT_EQ(captions(inner(doc), "Axis0"), (vector<string>{"All", "East", "North", "West"}));
    EXPECT_EQ(cube.data_queries.size(), 1U);

    // White space alone does not count as an empty statement. It reaches the parser and fails
    // there, with the same fault as a misspelt keyword.
    EXPECT_EQ(fault(" \t\n "), (std::pair<string, string>{"404", "MDX parsing failed"}));
    EXPECT_EQ(fault("SELEKT 1"), (std::pair<string, string>{"404", "MDX parsing failed"}));
}

TEST_F(ExecuteHandlerTest, TheReloadStatementIsMatchedExactly) {
    // One variable holds the whole statement and the other just the cube's name. Both must lead to
    // a reload, which proves that variables are substituted before the statement is compared.
    add_var("cmd", false, "REFRESH CUBE [Model]");
    add_var("cube", false, "[Model]");
    for (const char* statement :
         {"REFRESH CUBE [Model]", "\n REFRESH CUBE [Model]", "@cmd", "REFRESH CUBE @cube"}) {
        // Taken afresh for each statement, so every one of them has to cause exactly one reload by
        // itself.
        const int before = cube.reloads;
        const auto doc = exec(statement);
        EXPECT_EQ(cube.reloads, before + 1) << statement;
        EXPECT_EQ(inner(doc).namespace_uri(), "urn:schemas-microsoft-com:xml-analysis:empty");
        EXPECT_TRUE(inner(doc).children().empty());
    }
    // Each differs from the reload statement in one point: letter case, a trailing newline, a
    // doubled space, missing brackets. White space is forgiven at the start but not at the end,
    // and a near miss goes on to the MDX parser, which rejects it.
    for (const char* statement : {"refresh cube [Model]", "REFRESH CUBE [Model]\n",
                                  "REFRESH  CUBE [Model]", "REFRESH CUBE Model"}) {
        EXPECT_EQ(fault(statement), (std::pair<string, string>{"404", "MDX parsing failed"}))
            << statement;
    }
    // Four is the number of matching statements in the first loop, so none of the near misses
    // reloaded anything.
    EXPECT_EQ(cube.reloads, 4);
    EXPECT_TRUE(cube.data_queries.empty());
}

TEST_F(ExecuteHandlerTest, TabularStatementsGoToTheBackendsDax) {
    const string body = request("EVALUATE Sales");
    const vexa::xml::Document doc = vexa::xml::parse_document(body);
    // Run by hand because the fault helper sends the multidimensional format, and this statement
    // must go in as tabular. The cube has no dax answer set yet, which is what leads to the
    // refusal.
    xmla::ExecuteHandler refusing(cube, xmla::member_property_type);
    try {
        (void)refusing.exec(*doc.root(), vexa::models::MDFormat::Tabular);
        ADD_FAILURE() << "no fault";
    } catch (const xmla::XMLAError& error) {
        EXPECT_EQ(error.code(), "404");
        EXPECT_EQ(error.message(), "DAX not supported");
    }
    // From here on the cube answers DAX, and the very same request body now succeeds.
    cube.dax = [] { return test_batch({{"Amount", Floats{2.0, nullopt}}}); };
    const auto answer = vexa::xml::parse_document(exec_text(body, vexa::models::MDFormat::Tabular));
    const Element root = inner(answer);
    EXPECT_EQ(root.namespace_uri(), "urn:schemas-microsoft-com:xml-analysis:rowset");
    const auto rows = root.children("row");
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].child("Amount")->text(), "2.0");
    // A null in a floating column is written as "nan", not as an empty or absent element, and a
    // whole floating value keeps its ".0".
    EXPECT_EQ(rows[1].child("Amount")->text(), "nan");
    // Two entries: the refused attempt was passed to the backend and recorded as well.
    EXPECT_EQ(cube.dax_queries, (vector<string>{"EVALUATE Sales", "EVALUATE Sales"}));
}

TEST_F(ExecuteHandlerTest, CellOrdinalQueries) {
    // Two members of different hierarchies in one set. The fault quotes the full statement, so the
    // expected text is built from this same string.
    const string two_items =
        "SELECT {[Sales].[Region].[All], [Date].[Year].[All]} ON COLUMNS FROM [Model] CELL "
        "PROPERTIES CELL_ORDINAL";
    EXPECT_EQ(fault(two_items),
              (std::pair<string, string>{
                  "11", "Unsupported query (axis dim > 1 for CELL_ORDINAL query): " + two_items}));
    // The refusal comes before any backend call of any kind.
    EXPECT_EQ(cube.calls(), 0);

    // The All member: the backend's count, in DisplayInfo.
    {
        const auto doc = exec(
            "SELECT {[Sales].[Region].[All]} ON COLUMNS FROM [Model] CELL PROPERTIES CELL_ORDINAL");
        const Element root = inner(doc);
        // Asserted before the first record is read, since indexing an empty list would be
        // undefined.
        ASSERT_EQ(cube.counted.size(), 1U);
        EXPECT_EQ(cube.counted[0].column, "Region");
        const auto tuples = root.child("Axes")->child("Axis")->child("Tuples")->children();
        ASSERT_EQ(tuples.size(), 1U);
        const Element member = *tuples[0].child("Member");
        EXPECT_EQ(member.child("UName")->text(), "[Sales].[Region].[All]");
        EXPECT_EQ(member.child("LNum")->text(), "0");
        // The cube's count goes in as it is, with no flag added, because no member follows the All
        // member on this axis.
        EXPECT_EQ(member.child("DisplayInfo")->text(), "42");
        const auto info = root.child("OlapInfo")->child("CellInfo")->children();
        ASSERT_EQ(info.size(), 1U);
        EXPECT_EQ(info[0].local_name(), "CellOrdinal");
        const auto cells = root.child("CellData")->children();
        ASSERT_EQ(cells.size(), 1U);
        EXPECT_EQ(cells[0].attribute("CellOrdinal"), "0");
        // The ordinal is an attribute of the cell, so a query for CELL_ORDINAL alone leaves the
        // cell without child elements.
        EXPECT_TRUE(cells[0].children().empty());
    }
    // A plain member: the empty frame, no backend call.
    {
        const int before = cube.calls();
        const auto doc = exec(
            "SELECT {[Sales].[Region].&[North]} ON COLUMNS FROM [Model] CELL PROPERTIES "
            "CELL_ORDINAL");
        EXPECT_EQ(cube.calls(), before);
        EXPECT_TRUE(inner(doc).child("Axes")->child("Axis")->child("Tuples")->children().empty());
        EXPECT_TRUE(inner(doc).child("CellData")->children().empty());
    }
    // Children: the backend's data, in the order and with the labels the reshape leaves.
    {
        // The null label comes out as the text "None", and West stays ahead of East. This road
        // does not sort, unlike the data road in the last block below.
        cube.data = [] { return test_batch({{"Sales.Region", Texts{"West", nullopt, "East"}}}); };
        const auto doc = exec(
            "SELECT {[Sales].[Region].[Region].MEMBERS} ON COLUMNS FROM [Model] CELL PROPERTIES "
            "CELL_ORDINAL");
        EXPECT_EQ(cube.data_queries.size(), 1U);
        EXPECT_EQ(captions(inner(doc), "Axis0"), (vector<string>{"West", "None", "East"}));
    }
    // Two cell properties take the data road.
    {
        // VALUE beside CELL_ORDINAL is enough to leave the special handling, so the All member
        // alone is answered from the data frame with the labels sorted and All first.
        cube.data = regions_frame;
        const auto doc = exec(
            "SELECT {[Sales].[Region].[All]} ON COLUMNS FROM [Model] CELL PROPERTIES VALUE, "
            "CELL_ORDINAL");
        // The count runs on from the block above: one query there and one here.
        EXPECT_EQ(cube.data_queries.size(), 2U);
        EXPECT_EQ(captions(inner(doc), "Axis0"), (vector<string>{"All", "East", "North", "West"}));
    }
}

TEST_F(ExecuteHandlerTest, ASingleMeasureAloneOnAnAxisMakesNoAxis) {
    // The same frame answers every case, so differences between the answers come from the
    // statement alone.
    cube.data = [] {
        return test_batch({{"Sales.Region", Texts{"b", "All"}}, {"Revenue", Ints{1, 3}}});
    };
    // The two numbers are the items left on each axis of the query the backend receives, and axes
    // lists the names in the answer. A dropped axis does not renumber the other: with the measure
    // on columns, the regions remain "Axis1".
    const struct {
        const char* statement;
        vector<string> axes;
        std::size_t columns;
        std::size_t rows;
    } cases[] = {
        {"SELECT {[Measures].[Revenue]} ON COLUMNS, {[Sales].[Region].[Region].MEMBERS} ON ROWS "
         "FROM [Model]",
         {"Axis1"},
         0,
         1},
        {"SELECT {[Sales].[Region].[Region].MEMBERS} ON COLUMNS, {[Measures].[Revenue]} ON ROWS "
         "FROM [Model]",
         {"Axis0"},
         1,
         0},
        {"SELECT {[Measures].[Revenue]} ON COLUMNS, {[Measures].[Revenue]} ON ROWS FROM [Model]",
         {},
         0,
         0},
    };
    for (const auto& c : cases) {
        const auto doc = exec(c.statement);
        EXPECT_EQ(axis_names(inner(doc)), c.axes) << c.statement;
        // Guards the calls to back() below, which need at least one recorded query.
        ASSERT_FALSE(cube.data_queries.empty());
        EXPECT_EQ(cube.data_queries.back().columns.size(), c.columns) << c.statement;
        EXPECT_EQ(cube.data_queries.back().rows.size(), c.rows) << c.statement;
    }
    // With two measures the axis stays.
    cube.data = [] {
        return test_batch({{"Date.Year", Texts{"All", "2024"}},
                           {"Revenue", Ints{1, 2}},
                           {"Cost", Floats{0.5, 1.5}}});
    };
    const auto doc = exec(
        "SELECT {[Measures].[Revenue],[Measures].[Cost]} ON COLUMNS, "
        "{[Date].[Year].[Year].MEMBERS} ON ROWS FROM [Model]");
    // Two measures count as one item on columns, so this axis holds a single item and yet is kept.
    EXPECT_EQ(cube.data_queries.back().columns.size(), 1U);
    EXPECT_EQ(axis_names(inner(doc)), (vector<string>{"Axis0", "Axis1"}));
}

TEST_F(ExecuteHandlerTest, ChildCountsWithZeroOneAndTwoFilters) {
    cube.count = 7;
    // One text and one number, to show that a listed value of either kind becomes a caption: the
    // number 5 appears as "5".
    cube.values = {vexa::data::Value("North"), vexa::data::Value(std::int64_t{5})};
    // Here columns holds the captions expected on Axis0, and listed is how often the backend is
    // asked to list values. With two filters that is still once.
    const struct {
        string set;
        vector<string> columns;
        std::size_t listed;
    } cases[] = {
        {"AddCalculatedMembers({[Sales].[Region].[All], [Sales].[Region].&[East]})",
         {"All", "East"},
         0},
        {instr_filter("{[Sales].[Region].[All]}", "Region", "or"), {"All", "North", "5"}, 1},
        {"{" + instr_filter("{[Sales].[Region].[All]}", "Region", "or") + ", " +
             instr_filter("{[Sales].[Region].&[East]}", "City", "x") + "}",
         {"All", "East", "North", "5"},
         1},
    };
    // The cube's records grow over the whole loop, so each case looks at the difference from the
    // sizes noted here.
    for (const auto& c : cases) {
        const std::size_t listed_before = cube.listed.size();
        const std::size_t counted_before = cube.counted.size();
        const auto doc = exec(k_child_count_head + c.set + k_child_count_tail);
        const Element root = inner(doc);
        EXPECT_EQ(captions(root, "Axis0"), c.columns) << c.set;
        // The statement puts the measure on columns and the members on rows. The answer has them
        // the other way round, members on Axis0 and the measure on Axis1.
        EXPECT_EQ(captions(root, "Axis1"), (vector<string>{"cChildren"})) << c.set;
        EXPECT_EQ(cube.listed.size() - listed_before, c.listed) << c.set;
        ASSERT_EQ(cube.counted.size() - counted_before, 1U);
        EXPECT_EQ(cube.counted.back().table, "Sales");
        EXPECT_EQ(cube.counted.back().column, "Region");
        EXPECT_EQ(cube.counted.back().level, "");
        // Without a filter there is no listing of this case to look at. With two filters the text
        // passed on is "or" from the first; the "x" on City does not appear in it.
        if (c.listed == 1) {
            EXPECT_EQ(cube.listed.back().values, (vector<string>{"or"}));
        }
        // The measure of the rows axis.
        const auto row_member =
            root.child("Axes")->children("Axis")[1].child("Tuples")->child("Tuple")->child(
                "Member");
        EXPECT_EQ(row_member->child("UName")->text(), "[Measures].[cChildren]");
        // The counts reach no cell: the statement asks for no cell property.
        for (const Element& cell : root.child("CellData")->children())
            EXPECT_TRUE(cell.children().empty());
        // One cell per member all the same: the case with captions All, North and 5 has three
        // cells.
        EXPECT_EQ(root.child("CellData")->children().size(), c.columns.size());
    }
    EXPECT_TRUE(cube.data_queries.empty());
}

TEST_F(ExecuteHandlerTest, DrillthroughAnswersTheBackendsRows) {
    // The column name with a space is there to exercise name encoding, as a space cannot stand in
    // an XML element name.
    cube.table_data = [] {
        return test_batch({{"order date", Texts{"2024-01-05"}}, {"Amount", Ints{3}}});
    };
    const auto doc = exec(
        "DRILLTHROUGH MAXROWS 1000 SELECT FROM [Model] WHERE ([Measures].[Amount], "
        "[Sales].[Region].&[North])");
    EXPECT_EQ(cube.table_queries, 1);
    const Element row = *inner(doc).child("row");
    // The space is written as its code point in hexadecimal, _x0020_, so "order date" becomes
    // order_x0020_date.
    EXPECT_EQ(row.child("order_x0020_date")->text(), "2024-01-05");
    EXPECT_EQ(row.child("Amount")->text(), "3");
    // A MAXROWS beyond the parser's integers is named with its range.
    EXPECT_EQ(fault("DRILLTHROUGH MAXROWS 2147483648 SELECT FROM [Model] WHERE ([Measures].[A])"),
              (std::pair<string, string>{
                  "13", "The MAXROWS number of a drillthrough must lie between 0 and 2147483647"}));
}

TEST_F(ExecuteHandlerTest, BackendFramesThatBreakTheContractFail) {
    // The frame has the measure but not the hierarchy's column, and the error text is the missing
    // column's name in quotes.
    cube.data = [] { return test_batch({{"Revenue", Ints{1}}}); };
    EXPECT_EQ(fault(k_columns_only), (std::pair<string, string>{"13", "'Sales.Region'"}));
    // With no data callback set the statement must still end in an ordinary exception. Its text is
    // left open and just the code is compared.
    cube.data = nullptr;
    EXPECT_EQ(fault(k_columns_only).first, "13");
    // The measures item beside a dimension with one measure.
    cube.data = regions_frame;
    // The frame is complete this time and the statement is the cause. The measure shares its axis
    // with a dimension, so the axis is not dropped as it is for a measure alone.
    EXPECT_EQ(fault("SELECT CrossJoin({[Sales].[Region].[Region].MEMBERS}, {[Measures].[Revenue]}) "
                    "ON COLUMNS FROM [Model]"),
              (std::pair<string, string>{"13", "'Measure'"}));
}

// The answer compared with its golden: canonical forms without the inline schema, which must
// be the MDDataSet schema itself, and with the update times masked.
void expect_golden(const string& answer, const char* golden) {
    // The second argument names the elements whose text is masked because it changes with time.
    // The third names those cut out of the document and returned in taken, which is how the schema
    // gets a check of its own.
    const auto got =
        vexa::test::canonical_xml(answer, {"LastDataUpdate", "LastSchemaUpdate"}, {"schema"});
    const auto expected =
        vexa::test::canonical_xml(vexa::test::read_golden(string("xmla/golden/") + golden),
                                  {"LastDataUpdate", "LastSchemaUpdate"});
    EXPECT_EQ(got.document, expected.document) << golden;
    // Exactly one schema must have been cut out, and the next line reads the first entry.
    ASSERT_EQ(got.taken.size(), 1U);
    EXPECT_EQ(got.taken[0], vexa::test::canonical_xml(xmla::execute_xsd).document);
}

TEST_F(ExecuteHandlerTest, PivotTableStatementsMatchTheirGoldens) {
    // The answer has to be set before each statement, as the two need frames with different
    // columns.
    cube.data = regions_frame;
    expect_golden(exec_text(request(xml_escape(k_columns_only))), "execute_columns_only.xml");
    cube.data = years_by_regions_frame;
    expect_golden(exec_text(request(xml_escape(k_rows_by_columns))), "execute_rows_by_columns.xml");
    // The backend saw both statements as parsed: one measure on no axis, two on columns.
    ASSERT_EQ(cube.data_queries.size(), 2U);
    // The measure named in WHERE is still passed to the backend as a measure, though it takes no
    // place on an axis.
    EXPECT_EQ(cube.data_queries[0].measures.size(), 1U);
    EXPECT_EQ(cube.data_queries[1].columns.size(), 2U);
}

}  // namespace

namespace {

TEST_F(ExecuteHandlerTest, MembersListedOnAnAxisAnswerTheirOwnNumbers) {
    // The backend answers the hierarchy with its rollup, as for its members.
    cube.data = [] {
        // "None" is an ordinary text label here, not a null, and it must be found by name like the
        // other regions. West and All are in the frame but not asked for.
        return test_batch({{"Sales.Region", Texts{"North", "All", "West", "East", "None"}},
                           {"Revenue", Ints{25, 100, 15, 60, 7}}});
    };
    const auto doc = exec(
        "SELECT {[Sales].[Region].&[East], [Sales].[Region].&[North], [Sales].[Region].&[None]} "
        "ON COLUMNS FROM [Model] WHERE [Measures].[Revenue]");
    const Element root = inner(doc);
    // Sorted by label, not in the order of the statement, which names North before None.
    EXPECT_EQ(captions(root, "Axis0"), (vector<string>{"East", "None", "North"}));
    vector<string> values;
    for (const Element& cell : root.child("CellData")->children())
        values.push_back(cell.child("Value")->text().value_or(""));
    // Each number has to follow its own label through the sorting: East 60, None 7, North 25. A
    // total or a value left in frame order would show up here.
    EXPECT_EQ(values, (vector<string>{"60", "7", "25"}));
    // The backend was asked for the hierarchy's members, narrowed to the three.
    ASSERT_EQ(cube.data_queries.size(), 1U);
    // Three listed members reach the backend as one item for the whole hierarchy plus one filter.
    // The filter keeps the order of the statement, since the sorting is applied later to the
    // answer.
    const mdxparse::Query& asked = cube.data_queries[0];
    ASSERT_EQ(asked.columns.size(), 1U);
    EXPECT_TRUE(asked.columns[0].include_children);
    EXPECT_FALSE(asked.columns[0].is_value);
    ASSERT_EQ(asked.filters.size(), 1U);
    EXPECT_EQ(asked.filters[0].values, (vector<string>{"East", "North", "None"}));

    // Beside the All member, the total of all regions stays and no filter narrows them.
    const auto with_all = exec(
        "SELECT {[Sales].[Region].[All], [Sales].[Region].&[West]} ON COLUMNS FROM [Model] WHERE "
        "[Measures].[Revenue]");
    EXPECT_EQ(captions(inner(with_all), "Axis0"), (vector<string>{"All", "West"}));
    // A filter on West would shrink the All total to West's own number, so the query goes out
    // unfiltered and the answer is cut down to the two members asked for.
    EXPECT_TRUE(cube.data_queries.back().filters.empty());
}

}  // namespace
