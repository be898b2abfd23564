// The MDDataSet answer written from a query and a grid: display flags, axes, members and their
// properties, cell properties, ordinals and value texts, and the failures found before the
// first byte.

#include "xmla/mddataset.hpp"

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
using xmla::Label;

// Stands for a floating value that is missing. A cell holding it has no Value element, but its
// formatted text is "nan".
const double k_nan = std::numeric_limits<double>::quiet_NaN();

// Goes through std::string so that the cell holds text and not a bare pointer.
Cell s(const char* text) { return Cell(string(text)); }

// Turns each value into a label of one level, the form needed for an axis with a single hierarchy.
vector<Label> single(const vector<Cell>& values) {
    vector<Label> labels;
    for (const Cell& v : values) labels.push_back({v});
    return labels;
}

using Infos = vector<vector<std::int64_t>>;

// The values of each label's entries.
Infos by_label(const xmla::DisplayInfos& infos, const vector<Label>& labels) {
    // The result has the shape of the labels: the outer index is the label, the inner one the
    // hierarchy. This lets expected values be written as one small group per tuple.
    Infos out;
    for (std::size_t l = 0; l < labels.size(); ++l) {
        out.emplace_back();
        for (std::size_t i = 0; i < labels[l].size(); ++i) out.back().push_back(infos.at(l, i));
    }
    return out;
}

// The hierarchies are given by unique name, in the order of the entries within a label. The
// reported counts in ext are looked up by those same names.
Infos infos_by_label(const vector<string>& hierarchies, const vector<Label>& labels,
                     const xmla::ExtAllCounts& ext) {
    return by_label(xmla::display_infos(hierarchies, labels, ext), labels);
}

TEST(DisplayInfo, FlagsAndCountsOfEachAxisShape) {
    const vector<string> one = {"[t].[c]"};
    EXPECT_EQ(infos_by_label(one, single({s("All"), s("a"), s("b"), s("c")}), {}),
              (Infos{{65539}, {0}, {131072}, {131072}}));
    // Without an All member every value stays 0, including those of members that have a neighbour
    // before them.
    EXPECT_EQ(infos_by_label(one, single({s("a"), s("b"), s("c")}), {}), (Infos{{0}, {0}, {0}}));
    // An All followed by another All gets 0. The second is followed by one member and gets 65536 +
    // 1 = 65537.
    EXPECT_EQ(infos_by_label(one, single({s("All"), s("All"), s("x")}), {}),
              (Infos{{0}, {65537}, {0}}));
    // The worked example of two hierarchies.
    const vector<Label> labels = {{s("All"), s("All")}, {s("a"), s("All")}, {s("a"), s("x")},
                                  {s("a"), s("y")},     {s("b"), s("All")}, {s("b"), s("x")}};
    // Counts are of the following labels, not of distinct members: the outer All is followed by a,
    // a, a, b, b and gets 65536 + 5 = 65541. The inner All under a has x and y after it, 65536 +
    // 2, and the one under b has just x, 65536 + 1. A repeated outer member gets 131072, as the
    // later siblings do.
    EXPECT_EQ(
        infos_by_label({"[t].[a]", "[t].[b]"}, labels, {}),
        (Infos{
            {65541, 0}, {0, 65538}, {131072, 0}, {131072, 131072}, {131072, 65537}, {131072, 0}}));
    // A reported count reaches the last All member that nothing follows.
    EXPECT_EQ(infos_by_label(one, single({s("All")}), {{"[t].[c]", 42}}), (Infos{{42}}));
    // The first All is followed by another label and stays 0; the last one takes the reported 42
    // as it is, without 65536 added.
    EXPECT_EQ(infos_by_label(one, single({s("All"), s("All")}), {{"[t].[c]", 42}}),
              (Infos{{0}, {42}}));
    // A count reported for a different hierarchy is not used.
    EXPECT_EQ(infos_by_label(one, single({s("All")}), {{"[t].[other]", 42}}), (Infos{{0}}));
}

TEST(DisplayInfo, CountsAreCappedBelowTheFlags) {
    // One All and 70000 members after it, more than the 65535 that fit below 65536.
    vector<Cell> values(70001, Cell(std::int64_t{7}));
    values[0] = s("All");
    const auto infos = xmla::display_infos({"[t].[c]"}, single(values), {});
    // The count stops at 65535, which keeps the sum at 131071, just under the 131072 that marks
    // later siblings. An uncapped 70000 would have run into that value.
    EXPECT_EQ(infos.at(0, 0), 65536 + 65535);
    EXPECT_EQ(infos.at(1, 0), 0);
    EXPECT_EQ(infos.at(70000, 0), 131072);
    // The cap holds for reported counts too: 70000 comes out as 65535.
    EXPECT_EQ(xmla::display_infos({"[t].[c]"}, single({s("All")}), {{"[t].[c]", 70000}}).at(0, 0),
              65535);
}

// An item with a table and a column and everything else at its default, which makes it a dimension
// and not a measure.
mdxparse::Item dim(const string& table, const string& column) {
    mdxparse::Item item;
    item.table = table;
    item.column = column;
    return item;
}

// The property types handed to generate_response. No value means the name is unknown, which makes
// the response fail with that name in quotes.
std::optional<string> members_type(std::string_view name) {
    if (name == "PARENT_UNIQUE_NAME" || name == "HIERARCHY_UNIQUE_NAME") return "string";
    if (name == "MEMBER_TYPE") return "int";
    if (name == "CHILDREN_CARDINALITY") return "unsignedInt";
    return std::nullopt;
}

// The answer as a document.
vexa::xml::Document answer(const mdxparse::Query& q, xmla::Grid grid,
                           const xmla::ExtAllCounts& ext = {}) {
    // Checks and failures belong to generate_response, before the writer exists. The loop then
    // drains the content, and finish must precede take for the text to parse.
    xmla::ContentPtr content = xmla::generate_response(q, std::move(grid), ext, members_type);
    vexa::xml::Writer out;
    while (content->write_next(out)) {
    }
    out.finish();
    return vexa::xml::parse_document(out.take());
}

// Makes an element without text look the same as one with empty text; outline checks for the text
// itself first where the difference matters.
string text_of(const Element& e) { return e.text().value_or(""); }

// "name=text" of each child of `e` (attributes of empty ones as name[attr=value]).
vector<string> outline(const Element& e) {
    // Flattens an element into lines that can be compared at once, such as
    // "Value[xsi:type=xsd:double]=768". The order of the lines is the order of the children, so
    // element order is checked too.
    vector<string> out;
    for (const Element& child : e.children()) {
        string line(child.local_name());
        // Attributes and text are added for leaves; a child with children of its own gives just
        // its name. The attributes come in this fixed order, whatever their order in the document.
        if (child.children().empty()) {
            for (const char* attr : {"name", "type", "CellOrdinal"}) {
                if (auto v = child.attribute(attr)) line += string("[") + attr + "=" + *v + "]";
            }
            // Looked up by namespace, because xsi:type on a value and a plain type attribute in
            // the info section are different attributes.
            if (auto v = child.attribute("type", "http://www.w3.org/2001/XMLSchema-instance"))
                line += "[xsi:type=" + *v + "]";
            if (child.text()) line += "=" + text_of(child);
        }
        out.push_back(line);
    }
    return out;
}

// Just the number of measures matters to these tests, so all of them are the same item. That
// number decides whether a measure level is expected in the column labels.
mdxparse::Query query(vector<mdxparse::Item> columns, vector<mdxparse::Item> rows,
                      std::size_t measures, vector<string> cell_property = {"VALUE"}) {
    mdxparse::Query q;
    q.columns = std::move(columns);
    q.rows = std::move(rows);
    for (std::size_t i = 0; i < measures; ++i) q.measures.push_back(dim("Measures", "m"));
    q.cell_property = std::move(cell_property);
    return q;
}

TEST(MDDataSet, CellsCarryOrdinalsAndValueTexts) {
    // Two rows by three columns; a row axis only, so the grid's column labels go unwritten.
    xmla::Grid grid{.column_labels = single({s("a"), s("b"), s("c")}),
                    .row_labels = single({s("x"), s("y")}),
                    .cells = {Cell(std::int64_t{768}), Cell(768.0), Cell(k_nan), Cell(), Cell(1e16),
                              Cell(s("t"))}};
    // VALUE is asked for twice to show that repeated properties are kept.
    const auto doc = answer(query({}, {dim("t", "r")}, 2, {"VALUE", "FORMATTED_VALUE", "VALUE"}),
                            std::move(grid));
    const Element root = *doc.root();
    EXPECT_EQ(root.namespace_uri(), "urn:schemas-microsoft-com:xml-analysis:mddataset");
    const vector<Element> cells = root.child("CellData")->children("Cell");
    ASSERT_EQ(cells.size(), 6U);
    // Numbers keep the text form of their type: 768 from an integer, 768.0 and 1e+16 from doubles.
    // NaN and an empty cell lose their Value elements but still have a formatted text, "nan" or
    // "None". A text cell is written with the same xsd:double type as the numbers.
    const vector<vector<string>> expected = {
        {"Value[xsi:type=xsd:double]=768", "FmtValue=768", "Value[xsi:type=xsd:double]=768"},
        {"Value[xsi:type=xsd:double]=768.0", "FmtValue=768.0", "Value[xsi:type=xsd:double]=768.0"},
        {"FmtValue=nan"},
        {"FmtValue=None"},
        {"Value[xsi:type=xsd:double]=1e+16", "FmtValue=1e+16", "Value[xsi:type=xsd:double]=1e+16"},
        {"Value[xsi:type=xsd:double]=t", "FmtValue=t", "Value[xsi:type=xsd:double]=t"},
    };
    // Ordinals run through the cells in grid order, row by row: with three columns, the first cell
    // of the second row has ordinal 3.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(cells[i].attribute("CellOrdinal"), std::to_string(i));
        EXPECT_EQ(outline(cells[i]), expected[i]) << i;
    }
    // The declarations follow the request one for one, repeats included. VALUE has no type here,
    // since each cell states its own.
    EXPECT_EQ(
        outline(*root.child("OlapInfo")->child("CellInfo")),
        (vector<string>{"Value[name=VALUE]", "FmtValue[name=FORMATTED_VALUE][type=xsd:string]",
                        "Value[name=VALUE]"}));
    // With items on rows alone the one axis is still called Axis1, so the name tells columns from
    // rows and is no running number.
    const vector<Element> axes = root.child("Axes")->children("Axis");
    ASSERT_EQ(axes.size(), 1U);
    EXPECT_EQ(axes[0].attribute("name"), "Axis1");
    EXPECT_EQ(root.child("OlapInfo")->child("AxesInfo")->children().size(), 1U);
}

TEST(MDDataSet, NoAxesAndEmptyGrids) {
    {
        // No items on either axis, yet the single cell is written with ordinal 0: cells depend on
        // the grid, not on the axes.
        const auto doc =
            answer(query({}, {}, 1), xmla::Grid{.column_labels = single({s("m")}),
                                                .row_labels = single({Cell(std::int64_t{0})}),
                                                .cells = {Cell(std::int64_t{5})}});
        const Element root = *doc.root();
        EXPECT_TRUE(root.child("OlapInfo")->child("AxesInfo")->children().empty());
        EXPECT_TRUE(root.child("Axes")->children().empty());
        const auto cells = root.child("CellData")->children();
        ASSERT_EQ(cells.size(), 1U);
        EXPECT_EQ(cells[0].attribute("CellOrdinal"), "0");
        EXPECT_EQ(outline(cells[0]), (vector<string>{"Value[xsi:type=xsd:double]=5"}));
    }
    {
        // A cell-ordinal answer over the empty grid: each axis with no tuples, no cells.
        const auto doc =
            answer(query({dim("t", "c")}, {dim("t", "r")}, 0, {"CELL_ORDINAL"}), xmla::Grid{});
        // The loop below would pass without looking at anything if there were no axes, so the
        // count of two after it is needed.
        const Element root = *doc.root();
        for (const Element& axis : root.child("Axes")->children("Axis"))
            EXPECT_TRUE(axis.child("Tuples")->children().empty());
        EXPECT_EQ(root.child("Axes")->children().size(), 2U);
        EXPECT_TRUE(root.child("CellData")->children().empty());
        // The property is declared even though the grid has no cells to carry it.
        EXPECT_EQ(outline(*root.child("OlapInfo")->child("CellInfo")),
                  (vector<string>{"CellOrdinal[name=CELL_ORDINAL][type=xsd:unsignedInt]"}));
    }
}

TEST(MDDataSet, MembersCarryTheirNamesFlagsAndRequestedProperties) {
    mdxparse::Query q = query({dim("Sales", "Region")}, {}, 1);
    // Four requested properties of both types; the outlines below list them in this order, after
    // the standard ones.
    q.col_dim_properties = {"PARENT_UNIQUE_NAME", "HIERARCHY_UNIQUE_NAME", "MEMBER_TYPE",
                            "CHILDREN_CARDINALITY"};
    const auto doc = answer(q, xmla::Grid{.column_labels = single({s("All"), s("North")}),
                                          .row_labels = single({s("Revenue")}),
                                          .cells = {Cell(3.0), Cell(1.0)}});
    const Element root = *doc.root();
    const Element info = *root.child("OlapInfo")->child("AxesInfo")->child("AxisInfo");
    EXPECT_EQ(info.attribute("name"), "Axis0");
    const Element hierarchy = *info.child("HierarchyInfo");
    EXPECT_EQ(hierarchy.attribute("name"), "[Sales].[Region]");
    // Five standard properties come first and the requested ones after them. Each name is the
    // hierarchy's unique name followed by the property in brackets, and the type of a requested
    // one comes from members_type.
    EXPECT_EQ(outline(hierarchy),
              (vector<string>{
                  "UName[name=[Sales].[Region].[MEMBER_UNIQUE_NAME]][type=xsd:string]",
                  "Caption[name=[Sales].[Region].[MEMBER_CAPTION]][type=xsd:string]",
                  "LName[name=[Sales].[Region].[LEVEL_UNIQUE_NAME]][type=xsd:string]",
                  "LNum[name=[Sales].[Region].[LEVEL_NUMBER]][type=xsd:int]",
                  "DisplayInfo[name=[Sales].[Region].[DISPLAY_INFO]][type=xsd:unsignedInt]",
                  "PARENT_UNIQUE_NAME[name=[Sales].[Region].[PARENT_UNIQUE_NAME]][type=xsd:string]",
                  "HIERARCHY_UNIQUE_NAME[name=[Sales].[Region].[HIERARCHY_UNIQUE_NAME]][type=xsd:"
                  "string]",
                  "MEMBER_TYPE[name=[Sales].[Region].[MEMBER_TYPE]][type=xsd:int]",
                  "CHILDREN_CARDINALITY[name=[Sales].[Region].[CHILDREN_CARDINALITY]][type=xsd:"
                  "unsignedInt]",
              }));
    const auto tuples = root.child("Axes")->child("Axis")->child("Tuples")->children("Tuple");
    ASSERT_EQ(tuples.size(), 2U);
    const Element all = *tuples[0].child("Member");
    EXPECT_EQ(all.attribute("Hierarchy"), "[Sales].[Region]");
    // The All member has no parent, so PARENT_UNIQUE_NAME is left out instead of being written
    // empty. Its DisplayInfo is 65536 plus the one member after it. CHILDREN_CARDINALITY is
    // declared above, but no member carries it.
    EXPECT_EQ(outline(all),
              (vector<string>{"UName=[Sales].[Region].[All]", "Caption=All",
                              "LName=[Sales].[Region].[(All)]", "LNum=0", "DisplayInfo=65537",
                              "HIERARCHY_UNIQUE_NAME=[Sales].[Region]", "MEMBER_TYPE=2"}));
    // An ordinary member has the key form with "&", level number 1, the All member as parent, and
    // member type 1 where All has 2.
    EXPECT_EQ(outline(*tuples[1].child("Member")),
              (vector<string>{"UName=[Sales].[Region].&[North]", "Caption=North",
                              "LName=[Sales].[Region].[Region]", "LNum=1", "DisplayInfo=0",
                              "PARENT_UNIQUE_NAME=[Sales].[Region].[All]",
                              "HIERARCHY_UNIQUE_NAME=[Sales].[Region]", "MEMBER_TYPE=1"}));
    const Element cube = *root.child("OlapInfo")->child("CubeInfo")->child("Cube");
    EXPECT_EQ(text_of(*cube.child("CubeName")), "Model");
    for (const char* update : {"LastDataUpdate", "LastSchemaUpdate"}) {
        EXPECT_EQ(cube.child(update)->namespace_uri(),
                  "http://schemas.microsoft.com/analysisservices/2003/engine");
        // The times change from run to run, so just their length is tested: 19 characters for a
        // date and time to the second, 26 with a point and six decimals.
        const std::size_t length = text_of(*cube.child(update)).size();
        EXPECT_TRUE(length == 19 || length == 26) << length;
    }
}

TEST(MDDataSet, OneMeasureWithRowItemsDropsTheMeasureLevel) {
    // The column label has two levels, the measure and the year, but the query has one column
    // item. With a single measure and items on rows the first level is dropped, so the tuple has
    // one member, the year.
    const auto doc = answer(query({dim("Date", "Year")}, {dim("Sales", "Region")}, 1),
                            xmla::Grid{.column_labels = {{s("Revenue"), s("2024")}},
                                       .row_labels = single({s("North")}),
                                       .cells = {Cell(std::int64_t{1})}});
    const auto axes = doc.root()->child("Axes")->children("Axis");
    ASSERT_EQ(axes.size(), 2U);
    const auto members = axes[0].child("Tuples")->child("Tuple")->children("Member");
    ASSERT_EQ(members.size(), 1U);
    EXPECT_EQ(text_of(*members[0].child("UName")), "[Date].[Year].&[2024]");
}

TEST(MDDataSet, SeveralMeasuresOnAnAxisAreMembersOfMeasures) {
    // The item that represents the measures on an axis: it needs the table name and the flag, and
    // no column.
    mdxparse::Item measures;
    measures.table = "Measures";
    measures.is_measure = true;
    mdxparse::Query q = query({measures}, {}, 2);
    q.col_dim_properties = {"MEMBER_TYPE", "PARENT_UNIQUE_NAME"};
    const auto doc = answer(q, xmla::Grid{.column_labels = single({s("Amount"), s("Sales")}),
                                          .row_labels = single({s("value")}),
                                          .cells = {Cell(1.0), Cell(2.0)}});
    const auto tuples = doc.root()->child("Axes")->child("Axis")->child("Tuples")->children();
    ASSERT_EQ(tuples.size(), 2U);
    const Element member = *tuples[1].child("Member");
    EXPECT_EQ(member.attribute("Hierarchy"), "[Measures]");
    // Measures are named without "&" and their parent is [Measures] itself. The two requested
    // properties come in the order asked for, the type before the parent.
    EXPECT_EQ(outline(member),
              (vector<string>{"UName=[Measures].[Sales]", "Caption=Sales",
                              "LName=[Measures].[MeasuresLevel]", "LNum=1", "DisplayInfo=0",
                              "MEMBER_TYPE=1", "PARENT_UNIQUE_NAME=[Measures]"}));
}

TEST(MDDataSet, FailuresAreFoundBeforeAnythingIsWritten) {
    // No writer is involved and the returned content is thrown away, so a failure caught here
    // comes from generate_response itself, before any output could exist.
    auto fails = [](const mdxparse::Query& q, xmla::Grid grid) -> string {
        try {
            (void)xmla::generate_response(q, std::move(grid), {}, members_type);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    };
    // Const and copied into every call, so that one case cannot change the grid of the next.
    const xmla::Grid plain{
        .column_labels = single({s("a")}), .row_labels = single({s("r")}), .cells = {Cell(1.0)}};
    mdxparse::Query unknown = query({dim("t", "c")}, {}, 1);
    unknown.col_dim_properties = {"NO_SUCH_PROPERTY"};
    EXPECT_EQ(fails(unknown, plain), "'NO_SUCH_PROPERTY'");
    // Properties of an axis the query does not have are not looked at.
    mdxparse::Query no_rows = query({dim("t", "c")}, {}, 1);
    // The query has no row items, so the unknown name in the row properties must not cause a
    // failure, though the same name on columns does.
    no_rows.row_dim_properties = {"NO_SUCH_PROPERTY"};
    EXPECT_EQ(fails(no_rows, plain), "(no error)");
    // Two levels in the label against one item on the axis. With two measures no level is dropped,
    // so the sizes disagree.
    EXPECT_NE(fails(query({dim("t", "c")}, {}, 2), xmla::Grid{.column_labels = {{s("a"), s("b")}},
                                                              .row_labels = single({s("r")}),
                                                              .cells = {Cell(1.0)}}),
              "(no error)");
    // One measure with row items makes the column labels lose their first level. The label "a" has
    // just that one, so nothing is left for the column item.
    EXPECT_NE(fails(query({dim("t", "c")}, {dim("t", "r")}, 1), plain), "(no error)");
    // A control character in a label is found up front, since XML 1.0 has no way to write it; the
    // next case does the same for a cell's text.
    EXPECT_EQ(fails(query({dim("t", "c")}, {}, 1), xmla::Grid{.column_labels = single({s("a\x01")}),
                                                              .row_labels = single({s("r")}),
                                                              .cells = {Cell(1.0)}}),
              "All strings must be XML compatible: Unicode or ASCII, no NULL bytes or control "
              "characters");
    EXPECT_NE(fails(query({}, {}, 1), xmla::Grid{.column_labels = single({s("m")}),
                                                 .row_labels = single({s("r")}),
                                                 .cells = {s("bad\x02")}}),
              "(no error)");
}

TEST(MDDataSet, LargeAnswersAreWrittenInPieces) {
    // 300 by 300 gives 90000 cells, enough that the answer cannot reasonably go out in one piece.
    const std::size_t n = 300;
    xmla::Grid grid;
    for (std::size_t i = 0; i < n; ++i) {
        grid.column_labels.push_back({Cell(static_cast<std::int64_t>(i))});
        grid.row_labels.push_back({Cell(static_cast<std::int64_t>(i))});
    }
    grid.cells.assign(n * n, Cell(1.5));
    // Two measures, because with one the labels of a single level would lose it and not match the
    // column item.
    xmla::ContentPtr content = xmla::generate_response(query({dim("t", "c")}, {dim("t", "r")}, 2),
                                                       std::move(grid), {}, members_type);
    vexa::xml::Writer out;
    std::size_t pieces = 0;
    std::size_t largest = 0;
    std::string whole;
    // The call that returns false may still have written something, so its output is taken before
    // the loop ends. Taking empties the writer each time, which keeps each piece separate.
    for (bool more = true; more;) {
        more = content->write_next(out);
        const std::string piece = out.take();
        largest = std::max(largest, piece.size());
        whole += piece;
        ++pieces;
    }
    // Finishing can add closing text, so one last take completes the document.
    out.finish();
    whole += out.take();
    EXPECT_GT(pieces, 10U);
    // The limit of 200 KiB on the largest piece is what shows that memory for output stays
    // bounded; the number of pieces alone would not rule out one huge piece among small ones.
    EXPECT_LT(largest, 200U * 1024U);
    const auto doc = vexa::xml::parse_document(whole);
    // The joined pieces must parse as one document with all n * n cells, so nothing is lost or
    // doubled where one piece ends and the next begins.
    EXPECT_EQ(doc.root()->child("CellData")->children().size(), n * n);
}

}  // namespace
