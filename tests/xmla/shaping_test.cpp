// Shaping a backend's frame into the grid: each case of the reshape as a frame in and a grid out
// (labels in order, cells with their types), the missing labels, the sort of both axes, and the
// failures of frames that break the contract.

#include "xmla/shaping.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "data/column.hpp"
#include "util/error.hpp"
#include "xmla/err_handling.hpp"

namespace {

namespace xmla = vexa::xmla;
using std::string;
using std::vector;
using xmla::Cell;
using xmla::ColumnKind;

// NaN never equals itself, so cells are compared through the text of typed() and not as values.
const double k_nan = std::numeric_limits<double>::quiet_NaN();

// Just the table and column are set. The flags keep their defaults, and the helpers for members
// and keys further down start from this item and add theirs.
mdxparse::Item dim(const string& table, const string& column) {
    mdxparse::Item item;
    item.table = table;
    item.column = column;
    return item;
}

// This item marks the axis on which the measure names stand. It names no measure itself: those
// come from the query's own measure list.
mdxparse::Item measures_item() {
    mdxparse::Item item;
    item.table = "Measures";
    item.is_measure = true;
    return item;
}

// Measures are given by bare name and become items of the table Measures. They are kept apart from
// the axes, so a query can have measures without a measures item on either axis.
mdxparse::Query query(vector<string> measures, vector<mdxparse::Item> columns,
                      vector<mdxparse::Item> rows) {
    mdxparse::Query q;
    for (const string& name : measures) q.measures.push_back(dim("Measures", name));
    q.columns = std::move(columns);
    q.rows = std::move(rows);
    return q;
}

// A cell with its kind: "i:768", "f:768.0", "s:x", "b:True", "None", "nan", "NaT".
string typed(const Cell& cell) {
    // The missing kinds are handled first. NaN is an ordinary double to the variant, so without
    // its own test it would come out as f:nan and not as a missing value.
    if (std::holds_alternative<std::monostate>(cell)) return "None";
    if (std::holds_alternative<xmla::MissingTime>(cell)) return "NaT";
    if (const double* number = std::get_if<double>(&cell); number && std::isnan(*number))
        return "nan";
    // The prefix keeps apart values whose text is the same, such as the integer 1 and the string
    // 1. The last branch takes the one kind left over, the timestamp.
    const char* kind = std::holds_alternative<string>(cell)         ? "s:"
                       : std::holds_alternative<std::int64_t>(cell) ? "i:"
                       : std::holds_alternative<double>(cell)       ? "f:"
                       : std::holds_alternative<bool>(cell)         ? "b:"
                                                                    : "t:";
    return kind + xmla::cell_text(cell);
}

// The levels of a label are joined with a bar, so Revenue over 2023 reads s:Revenue|s:2023.
string label(const xmla::Label& l) {
    string text;
    for (std::size_t i = 0; i < l.size(); ++i) text += (i ? "|" : "") + typed(l[i]);
    return text;
}

// The cells are one flat list, row by row: with columns Amount and Sales and rows a and b, the
// order is a's Amount, a's Sales, b's Amount, b's Sales.
struct Shape {
    vector<string> columns;
    vector<string> rows;
    vector<string> cells;
    friend bool operator==(const Shape&, const Shape&) = default;
};
// googletest finds this operator through the type's namespace and uses it to print both shapes
// when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Shape& s) {
    auto list = [&](const vector<string>& v) {
        out << "[";
        for (const string& x : v) out << x << "; ";
        out << "]";
    };
    list(s.columns);
    list(s.rows);
    list(s.cells);
    return out;
}

// Labels and cells are copied in the order in which the grid holds them, with no sorting, so the
// order itself is under test.
Shape shape(const xmla::Grid& grid) {
    Shape s;
    for (const auto& l : grid.column_labels) s.columns.push_back(label(l));
    for (const auto& l : grid.row_labels) s.rows.push_back(label(l));
    for (const Cell& c : grid.cells) s.cells.push_back(typed(c));
    return s;
}

// The first column sets the row count, so the columns of a case must be equally long. The count is
// read before the move empties the vector.
xmla::Frame frame(vector<xmla::FrameColumn> columns) {
    xmla::Frame f;
    f.rows = columns.empty() ? 0 : columns[0].cells.size();
    f.columns = std::move(columns);
    return f;
}

xmla::FrameColumn text_column(string name, vector<Cell> cells) {
    return {std::move(name), ColumnKind::other, std::move(cells)};
}
// The column kind is stated here and not worked out from the cells, which lets a case have an
// integer column without rows.
xmla::FrameColumn int_column(string name, vector<std::int64_t> values) {
    vector<Cell> cells(values.begin(), values.end());
    return {std::move(name), ColumnKind::integer, std::move(cells)};
}
xmla::FrameColumn float_column(string name, vector<double> values) {
    vector<Cell> cells(values.begin(), values.end());
    return {std::move(name), ColumnKind::real, std::move(cells)};
}

Cell s(const char* text) { return Cell(string(text)); }

// The road of a data query: parse_data, fix_axes_na, group_axes.
Shape road(const mdxparse::Query& q, xmla::Frame f) {
    // The order matters: missing labels must have become empty ones before the sort compares them.
    // group_axes then reorders labels and cells together, so the shape is read last.
    xmla::Grid grid = xmla::parse_data(q, std::move(f));
    xmla::fix_axes_na(grid);
    xmla::group_axes(grid);
    return shape(grid);
}

TEST(ParseData, EachCaseOfTheReshape) {
    const mdxparse::Item region = dim("Sales", "Region");
    const mdxparse::Item year = dim("Date", "Year");
    // With one measure and an item on each axis, the frame's rows are (2024, a) = 1, (2023, a) = 2
    // and (2024, b) = 3. Row a becomes 2, 1 and row b becomes a hole and 3. Without a measure, a
    // pair found in the frame gives None and a pair not found gives NaN, so the two kinds of
    // missing cell have different meanings.
    const struct {
        const char* name;
        mdxparse::Query query;
        xmla::Frame frame;
        Shape expected;
    } cases[] = {
        {"no measure, rows only: the no_data column",
         query({}, {}, {region}),
         frame({text_column("Sales.Region", {s("b"), s("All"), s("a")})}),
         {{"s:no_data"}, {"s:All", "s:a", "s:b"}, {"None", "None", "None"}}},
        {"no measure, both axes: column tuples alone, every cell missing",
         query({}, {year}, {region}),
         frame({text_column("Date.Year", {s("2024"), s("2023")}),
                text_column("Sales.Region", {s("a"), s("b")})}),
         {{"s:2023", "s:2024"}, {"s:a", "s:b"}, {"nan", "None", "None", "nan"}}},
        {"one measure, rows only",
         query({"Revenue"}, {}, {region}),
         frame({text_column("Sales.Region", {s("North"), s("All"), s("East")}),
                int_column("Revenue", {10, 30, 20})}),
         {{"s:Revenue"}, {"s:All", "s:East", "s:North"}, {"i:30", "i:20", "i:10"}}},
        {"two measures on columns, one item on rows: the value level dropped",
         query({"Sales", "Amount"}, {measures_item()}, {region}),
         frame({text_column("Sales.Region", {s("b"), s("a")}), int_column("Sales", {1, 2}),
                int_column("Amount", {3, 4})}),
         {{"s:Amount", "s:Sales"}, {"s:a", "s:b"}, {"i:4", "i:2", "i:3", "i:1"}}},
        {"one measure, an item on each axis: the measure's name in front",
         query({"Revenue"}, {year}, {region}),
         frame({text_column("Date.Year", {s("2024"), s("2023"), s("2024")}),
                text_column("Sales.Region", {s("a"), s("a"), s("b")}),
                int_column("Revenue", {1, 2, 3})}),
         {{"s:Revenue|s:2023", "s:Revenue|s:2024"},
          {"s:a", "s:b"},
          // The hole turns the integers into floats.
          {"f:2.0", "f:1.0", "nan", "f:3.0"}}},
        {"two measures on columns, no rows: one row labelled value",
         query({"Revenue", "Cost"}, {measures_item()}, {}),
         frame({int_column("Revenue", {768}), float_column("Cost", {1.5})}),
         {{"s:Cost", "s:Revenue"}, {"s:value"}, {"f:1.5", "f:768.0"}}},
        {"one measure and an item on columns: one row per measure, one column per row",
         query({"Revenue"}, {year}, {}),
         frame({text_column("Date.Year", {s("2024"), s("All")}), int_column("Revenue", {5, 7})}),
         {{"s:All", "s:2024"}, {"s:Revenue"}, {"i:7", "i:5"}}},
        {"only measures: the frame's own row numbers",
         query({"Revenue"}, {}, {}),
         frame({int_column("Revenue", {768})}),
         {{"s:Revenue"}, {"i:0"}, {"i:768"}}},
        {"a frame without rows, no rows case: a row per remaining column, no columns",
         query({"Revenue"}, {year}, {}),
         frame({int_column("Date.Year", {}), int_column("Revenue", {})}),
         {{}, {"s:Revenue"}, {}}},
        {"two measures on rows, an item on columns",
         query({"B", "A"}, {year}, {measures_item()}),
         frame({text_column("Date.Year", {s("2024")}), int_column("B", {1}),
                float_column("A", {2.5})}),
         {{"s:2024"}, {"s:A", "s:B"}, {"f:2.5", "f:1.0"}}},
        {"two measures, rows only: pivoted on the measure names",
         query({"B", "A"}, {}, {region}),
         frame({text_column("Sales.Region", {s("x")}), int_column("B", {1}), int_column("A", {2})}),
         {{"s:A", "s:B"}, {"s:x"}, {"i:2", "i:1"}}},
    };
    // The frame is copied for each run because parse_data takes it over, while the table of cases
    // is const.
    for (const auto& c : cases) {
        EXPECT_EQ(road(c.query, c.frame), c.expected) << c.name;
    }
}

TEST(GroupAxes, AllFirstThenTheEmptyLabelThenByText) {
    const mdxparse::Query q = query({"Revenue"}, {}, {dim("t", "c")});
    // One column mixes integers, a text and a missing value. Labels are sorted by text, so 10
    // comes before 2, as the character 1 comes before 2.
    const xmla::FrameColumn mixed{
        "t.c",
        ColumnKind::other,
        {Cell(std::int64_t{2}), Cell(std::int64_t{10}), s("All"), Cell()}};
    EXPECT_EQ(road(q, frame({mixed, int_column("Revenue", {1, 2, 3, 4})})).rows,
              (vector<string>{"s:All", "s:", "i:10", "i:2"}));
    // The comparison is case-sensitive: capitals have lower code points than small letters, so Zed
    // comes before apple.
    EXPECT_EQ(road(q, frame({text_column("t.c", {s("apple"), s("Zed"), s("Banana")}),
                             int_column("Revenue", {1, 2, 3})}))
                  .rows,
              (vector<string>{"s:Banana", "s:Zed", "s:apple"}));
    // Code points, not bytes of another order: Latin before Cyrillic, "ё" after "я".
    EXPECT_EQ(road(q, frame({text_column("t.c", {s("ё"), s("я"), s("z")}),
                             int_column("Revenue", {1, 2, 3})}))
                  .rows,
              (vector<string>{"s:z", "s:я", "s:ё"}));
}

TEST(GroupAxes, TheFirstLevelDecidesAndCellsMoveWithTheirLabels) {
    const mdxparse::Query q = query({"Revenue"}, {}, {dim("t", "a"), dim("t", "b")});
    // The frame's tuples are (a, All), (All, x) and (a, y), with the values 1, 2 and 3.
    const Shape got = road(q, frame({text_column("t.a", {s("a"), s("All"), s("a")}),
                                     text_column("t.b", {s("All"), s("x"), s("y")}),
                                     int_column("Revenue", {1, 2, 3})}));
    // The second level is compared just where the first is equal. All on the first level therefore
    // brings its tuple to the front, while All on the second leads merely among the tuples that
    // start with a.
    EXPECT_EQ(got.rows, (vector<string>{"s:All|s:x", "s:a|s:All", "s:a|s:y"}));
    // The values 1, 2, 3 become 2, 1, 3: each cell has followed its row label to the new place.
    EXPECT_EQ(got.cells, (vector<string>{"i:2", "i:1", "i:3"}));
}

TEST(FixAxesNa, EveryMissingKindBecomesTheEmptyLabel) {
    // The grid is built by hand with one column of two levels and three rows, so every missing
    // kind stands once as a label and once as a cell.
    xmla::Grid grid{.column_labels = {{Cell(k_nan), s("x")}},
                    .row_labels = {{Cell()}, {Cell(xmla::MissingTime{})}, {Cell(std::int64_t{1})}},
                    .cells = {Cell(), Cell(k_nan), Cell(xmla::MissingTime{})}};
    xmla::fix_axes_na(grid);
    const Shape got = shape(grid);
    // Replacement works level by level: the missing first level becomes empty text and the x
    // beside it is untouched.
    EXPECT_EQ(got.columns, (vector<string>{"s:|s:x"}));
    EXPECT_EQ(got.rows, (vector<string>{"s:", "s:", "i:1"}));
    // Cells keep their missing kinds.
    EXPECT_EQ(got.cells, (vector<string>{"None", "nan", "NaT"}));
}

TEST(ParseData, KeepsLabelOrderAndMissingLabelsWithoutTheSort) {
    // The cell-ordinal road shapes without fix_axes_na and group_axes.
    const xmla::Grid grid = xmla::parse_data(
        query({"Revenue"}, {}, {dim("t", "c")}),
        frame({text_column("t.c", {s("b"), Cell(), s("All")}), int_column("Revenue", {1, 2, 3})}));
    // The rows keep the frame's order, with All last, and the missing label is still None and not
    // yet the empty text.
    EXPECT_EQ(shape(grid).rows, (vector<string>{"s:b", "None", "s:All"}));
}

TEST(ParseData, FramesThatBreakTheContractFail) {
    const mdxparse::Item region = dim("Sales", "Region");
    // Three columns are enough for every lookup below: one dimension and two measures that the
    // queries either name or miss.
    const xmla::Frame regions = frame({text_column("Sales.Region", {s("a"), s("b")}),
                                       int_column("Revenue", {1, 2}), int_column("Cost", {3, 4})});
    // Just a KeyError is turned into text; another kind of exception leaves the lambda and fails
    // the test. The error's text is the missing column's name in quotes, so it cannot be mistaken
    // for the answer given when nothing was thrown.
    auto key_error = [](const mdxparse::Query& q, const xmla::Frame& f) -> string {
        try {
            (void)xmla::parse_data(q, f);
        } catch (const vexa::util::KeyError& error) {
            return error.what();
        }
        return "(no error)";
    };
    // A dimension is looked up under its table and column joined by a dot.
    EXPECT_EQ(key_error(query({"Revenue"}, {}, {dim("Sales", "City")}), regions), "'Sales.City'");
    // With two measures both are looked up by name, so the one that the frame lacks is reported.
    EXPECT_EQ(key_error(query({"Revenue", "Profit"}, {region}, {}), regions), "'Profit'");
    // With one measure and no rows the measure's column is not looked up: it is a row.
    EXPECT_EQ(key_error(query({"Profit"}, {region}, {}), regions), "(no error)");
    // The measures item beside a dimension with one measure: there is no Measure column.
    EXPECT_EQ(key_error(query({"Revenue"}, {measures_item(), dim("Sales", "Region")}, {}), regions),
              "'Measure'");
    // Several measures with the measures item on no axis: each pair of tuples comes twice.
    EXPECT_THROW((void)xmla::parse_data(
                     query({"Revenue", "Cost"}, {region}, {dim("x", "y")}),
                     frame({text_column("Sales.Region", {s("a")}), text_column("x.y", {s("b")}),
                            int_column("Revenue", {1}), int_column("Cost", {2})})),
                 vexa::util::ValueError);
    // Both frame rows have the pair (a, b), so the values 1 and 2 claim the same cell. The reshape
    // refuses this instead of choosing or adding.
    EXPECT_THROW((void)xmla::parse_data(
                     query({"Revenue"}, {region}, {dim("x", "y")}),
                     frame({text_column("Sales.Region", {s("a"), s("a")}),
                            text_column("x.y", {s("b"), s("b")}), int_column("Revenue", {1, 2})})),
                 vexa::util::ValueError);
    // Several measures with the measures item on rows and no columns.
    EXPECT_THROW((void)xmla::parse_data(query({"Revenue", "Cost"}, {}, {measures_item()}), regions),
                 vexa::util::ValueError);
}

TEST(AxeSortValue, MapsAllAndEveryOtherValue) {
    // All maps to itself and every other value gets an N in front. As A sorts before N, All comes
    // first whatever the other labels are.
    EXPECT_EQ(xmla::axe_sort_value(s("All")), "All");
    // The match is case-sensitive, so a member spelled all is an ordinary label.
    EXPECT_EQ(xmla::axe_sort_value(s("all")), "Nall");
    // An empty label maps to the bare N, a prefix of every other mapped value, and so sorts
    // directly after All.
    EXPECT_EQ(xmla::axe_sort_value(s("")), "N");
    EXPECT_EQ(xmla::axe_sort_value(Cell(std::int64_t{10})), "N10");
    // A number is sorted by its cell text, so a float keeps its fraction in the key.
    EXPECT_EQ(xmla::axe_sort_value(Cell(2.0)), "N2.0");
    EXPECT_EQ(xmla::axe_sort_value(Cell(true)), "NTrue");
}

TEST(FrameOf, ReadsABatchAsADataFrameWould) {
    using vexa::data::Column;
    using vexa::data::TypeId;
    // A column without nulls keeps its integer kind and both values exactly.
    Column ints(vexa::data::make_type(TypeId::int64));
    ints.append(std::int64_t{768});
    ints.append(std::int64_t{-1});
    // The null changes the whole column: integers have no missing value of their own, so the
    // column becomes real, 768 becomes 768.0 and the hole becomes NaN.
    Column holes(vexa::data::make_type(TypeId::int32));
    holes.append(std::int64_t{768});
    holes.append_null();
    Column texts(vexa::data::make_type(TypeId::string));
    texts.append_text("a");
    texts.append_null();
    // A boolean column with a null cannot stay boolean. It turns into the kind other, where True
    // and None can stand side by side.
    Column flags(vexa::data::make_type(TypeId::boolean));
    flags.append(std::uint8_t{1});
    flags.append_null();
    Column times(vexa::data::make_datetime());
    // The number counts microseconds since the start of 1970 and stands for midnight of
    // 2024-01-05, the text expected below.
    times.append(std::int64_t{1704412800000000});
    times.append_null();
    Column reals(vexa::data::make_type(TypeId::float64));
    reals.append(2.0);
    reals.append_null();
    vector<Column> columns;
    // The loop goes over pointers so that each column can be moved; an initializer list of the
    // columns themselves would have to copy them. The order must match the names passed to make.
    for (Column* c : {&ints, &holes, &texts, &flags, &times, &reals})
        columns.push_back(std::move(*c));
    const xmla::Frame f =
        xmla::frame_of(vexa::data::Batch::make({"i", "h", "s", "b", "t", "f"}, std::move(columns)));
    // The test stops here on a wrong row count, before single columns are compared.
    ASSERT_EQ(f.rows, 2U);
    const struct {
        const char* name;
        ColumnKind kind;
        vector<string> cells;
    } expected[] = {
        {"i", ColumnKind::integer, {"i:768", "i:-1"}},
        {"h", ColumnKind::real, {"f:768.0", "nan"}},
        {"s", ColumnKind::other, {"s:a", "None"}},
        {"b", ColumnKind::other, {"b:True", "None"}},
        {"t", ColumnKind::timestamp, {"t:2024-01-05 00:00:00", "NaT"}},
        {"f", ColumnKind::real, {"f:2.0", "nan"}},
    };
    for (const auto& e : expected) {
        // find gives a null pointer for an unknown name, so the next line has to end the test
        // before the column is read.
        const xmla::FrameColumn* column = f.find(e.name);
        ASSERT_NE(column, nullptr) << e.name;
        EXPECT_EQ(column->kind, e.kind) << e.name;
        vector<string> cells;
        for (const Cell& c : column->cells) cells.push_back(typed(c));
        EXPECT_EQ(cells, e.cells) << e.name;
    }
}

}  // namespace

namespace {

// The key travels in the level field, and is_value marks it as a member's key; without that flag
// the same field would read as a level name.
mdxparse::Item key_member(const string& table, const string& column, const string& key) {
    mdxparse::Item item = dim(table, column);
    item.level = key;
    item.is_value = true;
    return item;
}

// Stands for the members of a hierarchy as a whole: no level and no key, just the flag.
mdxparse::Item members_of(const string& table, const string& column) {
    mdxparse::Item item = dim(table, column);
    item.include_children = true;
    return item;
}

// Sets the level name as well as the flag, because an item that asks for the total carries both.
mdxparse::Item all_of(const string& table, const string& column) {
    mdxparse::Item item = dim(table, column);
    item.level = "All";
    item.include_all = true;
    return item;
}

// The flags are spelled out in a fixed order, so an item that was merged from a total and a key
// list shows both marks, as in Geo.City members all.
string item_text(const mdxparse::Item& item) {
    return item.table + "." + item.column + (item.include_children ? " members" : "") +
           (item.include_all ? " all" : "") + (item.is_value ? " &" + item.level : "");
}

vector<string> items_text(const vector<mdxparse::Item>& items) {
    vector<string> out;
    for (const mdxparse::Item& item : items) out.push_back(item_text(item));
    return out;
}

}  // namespace

TEST(TakeListedMembers, KeyMembersOfAHierarchyBecomeItsMembersNarrowedToThem) {
    mdxparse::Query q = query({"Revenue"}, {}, {});
    // Germany is listed twice, and an item of another hierarchy stands between the keys. Both must
    // be handled: the repeat is dropped, and the keys are gathered across the gap.
    q.columns = {key_member("Geo", "Country", "Germany"), members_of("Sales", "Channel"),
                 key_member("Geo", "Country", "France"), key_member("Geo", "Country", "Germany")};
    // Geo.City has a total and one key, so its merged item keeps the total. T.Size has a total but
    // no key and must come through unchanged.
    q.rows = {all_of("Geo", "City"), key_member("Geo", "City", "Paris"), members_of("T", "Kind"),
              all_of("T", "Size")};
    // The call works in place: it rewrites both axes and adds filters to the query. The returned
    // lists are what keep_listed later needs to drop other members from the frame.
    const vector<xmla::ListedMembers> listed = xmla::take_listed_members(q);
    // One item per hierarchy, where it first stood; the axes' other items as they were.
    EXPECT_EQ(items_text(q.columns),
              (vector<string>{"Geo.Country members", "Sales.Channel members"}));
    EXPECT_EQ(items_text(q.rows),
              (vector<string>{"Geo.City members all", "T.Kind members", "T.Size all"}));
    // The lists follow the axes, columns before rows, and the keys keep the order of their first
    // mention.
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].label, "Geo.Country");
    EXPECT_EQ(listed[0].keys, (vector<string>{"Germany", "France"}));
    EXPECT_FALSE(listed[0].with_all);
    EXPECT_EQ(listed[1].label, "Geo.City");
    EXPECT_EQ(listed[1].keys, (vector<string>{"Paris"}));
    EXPECT_TRUE(listed[1].with_all);
    // Only the listing without its All member narrows the rows: the total over all cities stays.
    ASSERT_EQ(q.filters.size(), 1U);
    // The filter names the same hierarchy as the list and includes the listed keys, so the backend
    // is asked for those two countries and nothing else from that column.
    EXPECT_EQ(q.filters[0].item.key(true), "Geo.Country");
    EXPECT_EQ(q.filters[0].values, (vector<string>{"Germany", "France"}));
    EXPECT_FALSE(q.filters[0].exclude);
    EXPECT_EQ(q.filters[0].mode, mdxparse::MDFilter::ELEMENT);

    // A key member beside the hierarchy's members is one of them: nothing to narrow.
    mdxparse::Query both = query(
        {"Revenue"}, {key_member("Geo", "Country", "Germany"), members_of("Geo", "Country")}, {});
    EXPECT_TRUE(xmla::take_listed_members(both).empty());
    // The two items still become one, although no list is returned.
    EXPECT_EQ(items_text(both.columns), (vector<string>{"Geo.Country members"}));
    EXPECT_TRUE(both.filters.empty());
}

TEST(TakeListedMembers, SeveralListsOnOneAxisCannotBeToldFromTuples) {
    mdxparse::Query q = query({"Revenue"}, {}, {});
    // The axis is a flat run of items and has no mark of where a tuple ends. Two keys each of
    // Country and Kind could mean the pairs (Germany, a) and (France, b) or two lists to be
    // crossed, and the two readings give different answers.
    q.rows = {key_member("Geo", "Country", "Germany"), key_member("T", "Kind", "a"),
              key_member("Geo", "Country", "France"), key_member("T", "Kind", "b")};
    // The fault is caught by hand because its code and message are both compared; the line after
    // the call reports the case in which nothing was thrown.
    try {
        (void)xmla::take_listed_members(q);
        ADD_FAILURE() << "no fault";
    } catch (const xmla::XMLAError& error) {
        EXPECT_EQ(error.code(), "13");
        // The message names the hierarchies in the order in which they first stand on the axis, so
        // a user can find the lists that clash.
        EXPECT_EQ(error.message(),
                  "Members listed by key of several hierarchies on one axis are not supported "
                  "(Geo.Country, T.Kind): list the members of one hierarchy, or cross its list "
                  "with levels");
    }
    // One member of each is one tuple, whichever way it was written.
    mdxparse::Query tuple = query({"Revenue"}, {}, {});
    tuple.rows = {key_member("Geo", "Country", "Germany"), key_member("T", "Kind", "a")};
    // With a single key each there is one possible tuple, so both lists are returned and each adds
    // its filter.
    EXPECT_EQ(xmla::take_listed_members(tuple).size(), 2U);
    EXPECT_EQ(tuple.filters.size(), 2U);
}

TEST(KeepListed, OtherMembersAndUnaskedTotalsLeaveTheFrame) {
    // The revenues are all different, so each one identifies its row after the filter: 1 is
    // Germany, 10 the total, 3 Spain, 4 France, 5 the missing country and 6 the text None.
    const auto f = frame({text_column("Geo.Country", {s("Germany"), s("All"), s("Spain"),
                                                      s("France"), Cell(), s("None")}),
                          int_column("Revenue", {1, 10, 3, 4, 5, 6})});
    // The keys leave out Germany, Spain and the total. The key None matches two rows, the missing
    // value and the text, so three rows are expected.
    const vector<xmla::ListedMembers> none_and_france = {
        {.label = "Geo.Country", .keys = {"France", "None"}, .with_all = false}};
    const xmla::Frame kept = xmla::keep_listed(f, none_and_france);
    ASSERT_EQ(kept.rows, 3U);
    // A missing value is the member None, as the backend's text forms show it.
    EXPECT_EQ(typed(kept.columns[1].cells[0]), "i:4");
    EXPECT_EQ(typed(kept.columns[1].cells[1]), "i:5");
    EXPECT_EQ(typed(kept.columns[1].cells[2]), "i:6");
    // Asking for the total keeps the All row beside Germany. The frame's order is kept, so All is
    // the second row.
    const xmla::Frame with_all =
        xmla::keep_listed(f, {{.label = "Geo.Country", .keys = {"Germany"}, .with_all = true}});
    ASSERT_EQ(with_all.rows, 2U);
    EXPECT_EQ(typed(with_all.columns[0].cells[1]), "s:All");
    // An empty list of hierarchies narrows nothing, and all six rows stay.
    EXPECT_EQ(xmla::keep_listed(f, {}).rows, 6U);
}

TEST(ParseData, AGridBeyondTheBoundIsRefusedBeforeItsCellsAreMade) {
    // 4,000 columns by 3,000 rows from a frame of one diagonal: 12 million cells.
    vector<Cell> columns;
    vector<Cell> rows;
    vector<std::int64_t> values;
    // Column labels run from 0 to 3999, and row labels repeat after 2999. No pair occurs twice, so
    // the frame is valid and the size of the grid is the one reason to refuse it.
    for (int i = 0; i < 4000; ++i) {
        columns.push_back(Cell(std::to_string(i)));
        rows.push_back(Cell(std::to_string(i % 3000)));
        values.push_back(i);
    }
    // The frame has just 4,000 rows; the 12 million cells would arise in the reshape, where nearly
    // all of them would be holes.
    const auto big = frame(
        {text_column("x.c", columns), text_column("x.r", rows), int_column("Revenue", values)});
    try {
        (void)xmla::parse_data(query({"Revenue"}, {dim("x", "c")}, {dim("x", "r")}), big);
        ADD_FAILURE() << "no fault";
    } catch (const xmla::XMLAError& error) {
        // The same code, 13, as for lists that are not supported, so the message has to tell the
        // two faults apart.
        EXPECT_EQ(error.code(), "13");
        EXPECT_EQ(error.message(),
                  "The answer would hold 12000000 cells; at most 10000000 are served");
    }
    // The bound is inclusive: exactly 10,000,000 cells still pass, and one more is refused.
    EXPECT_NO_THROW(xmla::check_answer_cells(xmla::k_max_answer_cells));
    try {
        // The second argument marks the count as a lower bound, for a caller that has not counted
        // to the end; the message then says at least.
        xmla::check_answer_cells(xmla::k_max_answer_cells + 1, true);
        ADD_FAILURE() << "no fault";
    } catch (const xmla::XMLAError& error) {
        EXPECT_EQ(error.message(),
                  "The answer would hold at least 10000001 cells; at most 10000000 are served");
    }
}
