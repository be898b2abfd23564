// olap4j's XMLA driver, a real XMLA client, runs pivot-table statements through the endpoint
// served in process with the Discover dispatch, the MDX execution and a fake backend: each
// position's members (unique names and captions) and each cell's value by ordinal are those of
// the backend's frame, and a statement that does not parse reaches the driver as its fault.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/olap4j.hpp"
#include "support/olap_cube.hpp"
#include "xmla/discover_handler.hpp"
#include "xmla/endpoint.hpp"
#include "xmla/execute_handler.hpp"
#include "xmla_server.hpp"

namespace {

namespace xmla = vexa::xmla;
using vexa::test::test_batch;
using Lines = std::vector<std::string>;
using Texts = std::vector<std::optional<std::string>>;
using Ints = std::vector<std::optional<std::int64_t>>;
using Floats = std::vector<std::optional<double>>;

// The cube of the statements: regions and years, the measures Revenue and Cost. A query with
// row items gets years by regions; one without, regions alone.
class PivotCube : public vexa::test::FakeCube {
  public:
    // The lambda keeps a pointer to this object, so the cube must stay where it was built;
    // make_shared in the fixture constructs it in place.
    explicit PivotCube(const std::string& key) : FakeCube(key) {
        data = [this] {
            // The latest recorded query picks the frame, so a query must have been recorded before
            // data runs.
            if (data_queries.back().rows.empty()) {
                // The regions are deliberately out of order and the total is not first, so the
                // order the driver reports cannot simply be the frame's.
                return test_batch({{"Sales.Region", Texts{"North", "All", "West", "East"}},
                                   {"Revenue", Ints{25, 100, 15, 60}}});
            }
            // Read across the columns: the second row is year 2024 for all regions, with Revenue
            // 500 and no Cost. The values all differ, so a cell in the wrong place shows up.
            return test_batch({{"Date.Year", Texts{"All", "2024", "All", "2024"}},
                               {"Sales.Region", Texts{"All", "All", "North", "North"}},
                               {"Revenue", Ints{768, 500, 300, 200}},
                               {"Cost", Floats{1.5, std::nullopt, 0.25, 0.125}}});
        };
    }
    void update_meta(bool force) override {
        // A non-empty table list marks the metadata as loaded, and only force builds it again.
        if (!tables.empty() && !force) return;
        clear();
        tables = {"Sales", "Date"};
        members = {{.table_name = "Sales", .name = "Region"},
                   {.table_name = "Date", .name = "Year"}};
        for (const char* name : {"Revenue", "Cost"}) {
            xmla::MeasureItem measure;
            measure.table_name = "Sales";
            measure.name = name;
            measure.mdx_name = name;
            measure.expression = std::string("SUM(") + name + ")";
            // Keyed by name, so loading again replaces a measure instead of adding a second one.
            measures.insert_or_assign(name, measure);
        }
    }
};

class Olap4jExecuteTest : public vexa::test::XmlaServerTest {
  protected:
    // Both handlers are registered before serving starts, since the driver sends Discover requests
    // for metadata as well as the Execute request.
    void SetUp() override {
        XmlaServerTest::SetUp();
        xmla::init_discover();
        xmla::register_execute_handler();
        serve([](const std::string& key) { return std::make_shared<PivotCube>(key); });
    }

    // The harness's lines for a statement, checked to have run.
    Lines execute(const std::string& statement) {
        const vexa::test::ProgramRun run = vexa::test::run_olap4j(
            vexa::test::olap4j_url(port(), "/xmla/local/m1"), {"execute", statement});
        // A fatal assertion cannot be used in a function that returns a value, so a failed run is
        // recorded and the caller's comparisons still go ahead on whatever was printed.
        EXPECT_EQ(run.status, 0) << run.output << run.errors;
        return vexa::test::output_lines(run.output);
    }

    // Order and repeats are kept, because the position of a line is part of what the tests
    // compare. The tab in the prefix stops a kind from matching a longer one that begins the same
    // way.
    static Lines of_kind(const Lines& lines, const std::string& kind) {
        Lines out;
        for (const std::string& line : lines) {
            if (line.starts_with(kind + "\t")) out.push_back(line.substr(kind.size() + 1));
        }
        return out;
    }

    // The cells as numbers by ordinal ("(null)" kept), so that 100 and 100.0 compare equal.
    static std::vector<std::string> cells(const Lines& lines) {
        std::vector<std::string> out;
        for (const std::string& cell : of_kind(lines, "cell")) {
            // A cell line holds the ordinal, a tab and the value. The ordinal is dropped, so the
            // cells are compared in the order they were printed.
            const std::string value = cell.substr(cell.find('\t') + 1);
            // Kept as text because std::stod throws on it.
            if (value == "(null)") {
                out.push_back(value);
            } else {
                char text[32];
                // "%g" keeps six significant digits and drops trailing zeros, so values that
                // differ only beyond that compare equal.
                std::snprintf(text, sizeof text, "%g", std::stod(value));
                out.emplace_back(text);
            }
        }
        return out;
    }
};

TEST_F(Olap4jExecuteTest, PositionsAndCellsAreTheBackendsFrame) {
    // With no row axis the cube answers with its regions-only frame. The measure is in the WHERE
    // clause, so it sets the cell values but appears in no position.
    const Lines columns = execute(
        "SELECT NON EMPTY Hierarchize({DrilldownLevel({[Sales].[Region].[All]})}) DIMENSION "
        "PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS FROM [Model] WHERE "
        "([Measures].[Revenue]) CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, "
        "FORE_COLOR, FONT_FLAGS");
    EXPECT_EQ(of_kind(columns, "axis"), Lines{"0"});
    EXPECT_EQ(
        of_kind(columns, "position"),
        (Lines{"0\t0\t[Sales].[Region].[All]|All", "0\t1\t[Sales].[Region].&[East]|East",
               "0\t2\t[Sales].[Region].&[North]|North", "0\t3\t[Sales].[Region].&[West]|West"}));
    // Each value has followed its region into the new order: East, third after the total in the
    // frame, is now second with 60.
    EXPECT_EQ(cells(columns), (std::vector<std::string>{"100", "60", "25", "15"}));

    // The row axis makes the cube answer with the years-by-regions frame, and both measures are on
    // the columns.
    const Lines grid = execute(
        "SELECT NON EMPTY CrossJoin(Hierarchize({DrilldownLevel({[Date].[Year].[All]})}), "
        "{[Measures].[Revenue],[Measures].[Cost]}) DIMENSION PROPERTIES "
        "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS, NON EMPTY "
        "Hierarchize({DrilldownLevel({[Sales].[Region].[All]})}) DIMENSION PROPERTIES "
        "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS FROM [Model] CELL PROPERTIES VALUE, "
        "FORMATTED_VALUE");
    EXPECT_EQ(of_kind(grid, "axis"), (Lines{"0", "1"}));
    // A position line gives the axis, the position and then one unique name and caption per
    // hierarchy. Cost comes before Revenue under each year, although the statement lists Revenue
    // first.
    EXPECT_EQ(of_kind(grid, "position"),
              (Lines{"0\t0\t[Date].[Year].[All]|All\t[Measures].[Cost]|Cost",
                     "0\t1\t[Date].[Year].[All]|All\t[Measures].[Revenue]|Revenue",
                     "0\t2\t[Date].[Year].&[2024]|2024\t[Measures].[Cost]|Cost",
                     "0\t3\t[Date].[Year].&[2024]|2024\t[Measures].[Revenue]|Revenue",
                     "1\t0\t[Sales].[Region].[All]|All", "1\t1\t[Sales].[Region].&[North]|North"}));
    // Columns vary fastest, so with four of them the ordinal is row * 4 + column: ordinal 5 is
    // North, all years, Revenue, which is 300. The 2024 Cost column has no total but survives NON
    // EMPTY through North's 0.125, and its missing cell reads "(null)".
    EXPECT_EQ(cells(grid), (std::vector<std::string>{"1.5", "768", "(null)", "500", "0.25", "300",
                                                     "0.125", "200"}));
}

TEST_F(Olap4jExecuteTest, AStatementThatDoesNotParseReachesTheDriverAsItsFault) {
    // The harness is run directly because execute() expects status 0. The statement stops after
    // FROM, with no cube named.
    const vexa::test::ProgramRun run =
        vexa::test::run_olap4j(vexa::test::olap4j_url(port(), "/xmla/local/m1"),
                               {"execute", "SELECT {[Measures].[Revenue]} ON COLUMNS FROM"});
    EXPECT_EQ(run.status, 2) << run.output << run.errors;
    // The fault text is looked for in the harness's standard output, where it reports the driver's
    // exception.
    EXPECT_NE(run.output.find("MDX parsing failed"), std::string::npos) << run.output;
}

}  // namespace
