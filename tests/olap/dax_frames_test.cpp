// The formula engine's answers as the frame of a data query: the worked pivot's four results
// joined (detail rows, then the totals with "All"), integer and float measures, a null
// measure, a column of two tables sharing a name, an item without its members, and answers of
// the wrong shape.
#include "olap/dax_frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dax_results.hpp"
#include "util/error.hpp"
#include "vaz_items.hpp"

namespace vexa::olap {
namespace {

using Json = nlohmann::ordered_json;
using Kind = DaxFrame::Kind;
using mdxparse::Query;
using test::result;
using test::row;
using test_items::dim;
using test_items::measure_item;

// A cell as the test reads it: a text, "int:<n>", "real:<x>", "nan" or "null".
std::string shown(const data::Value& value) {
    if (value.is_null()) return "null";
    if (const auto* text = value.get_if<std::string>()) return *text;
    if (const auto* integer = value.get_if<std::int64_t>())
        return "int:" + std::to_string(*integer);
    if (const auto* real = value.get_if<double>()) {
        if (std::isnan(*real)) return "nan";
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "real:%g", *real);
        return buffer;
    }
    return "?";
}

struct Expected {
    std::string name;
    Kind kind;
    std::vector<std::string> cells;
};

struct FramesCase {
    const char* name;
    Query query;
    Json answer;
    std::vector<Expected> columns;
};

Query pivot_a() {
    Query query;
    query.columns = {dim("Sales", "Year")};
    query.rows = {dim("Sales", "Region")};
    query.measures = {measure_item("Revenue")};
    return query;
}

TEST(DaxFrames, AnswersJoinIntoTheFrameOfTheDataQuery) {
    Query shared;  // two tables with a column "Name": the later item names the result column
    shared.columns = {dim("Sales", "Name")};
    shared.rows = {dim("Shops", "Name")};
    shared.measures = {measure_item("Revenue")};

    Query hidden = pivot_a();
    hidden.columns = {dim("Sales", "Year", false)};

    const std::vector<FramesCase> cases{
        {"A's four results",
         pivot_a(),
         {{"results",
           {result({"Year", "Region", "Revenue"}, {row(2024, "North", 10), row(2024, "South", 5)}),
            result({"Year", "Revenue"}, {row(2024, 15)}),
            result({"Region", "Revenue"}, {row("North", 10), row("South", 5)}),
            result({"Revenue"}, {row(15)})}}},
         {{"Sales.Year", Kind::object, {"int:2024", "int:2024", "int:2024", "All", "All", "All"}},
          {"Sales.Region", Kind::object, {"North", "South", "All", "North", "South", "All"}},
          {"Revenue", Kind::integer, {"int:10", "int:5", "int:15", "int:10", "int:5", "int:15"}}}},
        {"an integer frame appended to a float one gives floats",
         pivot_a(),
         {{"results",
           {result({"Year", "Region", "Revenue"}, {row("2024", "North", 768.0)}),
            result({"Year", "Revenue"}, {row("2024", 768)})}}},
         {{"Sales.Year", Kind::object, {"2024", "2024"}},
          {"Sales.Region", Kind::object, {"North", "All"}},
          {"Revenue", Kind::real, {"real:768", "real:768"}}}},
        {"integers with a float in one result are floats",
         pivot_a(),
         {{"results",
           {result({"Year", "Region", "Revenue"},
                   {row("2024", "N", 768), row("2024", "S", 0.5)})}}},
         {{"Sales.Year", Kind::object, {"2024", "2024"}},
          {"Sales.Region", Kind::object, {"N", "S"}},
          {"Revenue", Kind::real, {"real:768", "real:0.5"}}}},
        {"a null measure is NaN beside integers",
         pivot_a(),
         {{"results",
           {result({"Year", "Region", "Revenue"},
                   {row("2024", "North", nullptr), row("2024", "South", 3)}),
            result({"Revenue"}, {row(3)})}}},
         {{"Sales.Year", Kind::object, {"2024", "2024", "All"}},
          {"Sales.Region", Kind::object, {"North", "South", "All"}},
          {"Revenue", Kind::real, {"nan", "real:3", "real:3"}}}},
        {"a column of two tables sharing a name",
         shared,
         {{"results", {result({"Name", "Revenue"}, {row("Oslo", 4)})}}},
         {{"Shops.Name", Kind::object, {"Oslo"}}, {"Revenue", Kind::integer, {"int:4"}}}},
        {"an item without its members is a column of All",
         hidden,
         {{"results",
           {result({"Region", "Revenue"}, {row("North", 1)}), result({"Revenue"}, {row(1)})}}},
         {{"Sales.Region", Kind::object, {"North", "All"}},
          {"Revenue", Kind::integer, {"int:1", "int:1"}},
          {"Sales.Year", Kind::object, {"All", "All"}}}},
    };
    for (const FramesCase& c : cases) {
        const DaxFrame frame = join_frames(dax_frames(c.answer), c.query);
        ASSERT_EQ(frame.columns.size(), c.columns.size()) << c.name;
        for (std::size_t at = 0; at < c.columns.size(); ++at) {
            const DaxFrame::Column& column = frame.columns[at];
            EXPECT_EQ(column.name, c.columns[at].name) << c.name;
            EXPECT_EQ(column.kind, c.columns[at].kind) << c.name << " " << column.name;
            std::vector<std::string> cells;
            for (const data::Value& value : column.values) cells.push_back(shown(value));
            EXPECT_EQ(cells, c.columns[at].cells) << c.name << " " << column.name;
            EXPECT_EQ(column.values.size(), frame.rows) << c.name;
        }
    }
}

TEST(DaxFrames, TheBatchKeepsTheFrameTypes) {
    const DaxFrame frame = join_frames(
        dax_frames({{"results",
                     {result({"Year", "Region", "Revenue", "Share"},
                             {row(2024, "North", 10, 0.5), row(2024, nullptr, 5, nullptr)}),
                      result({"Revenue", "Share"}, {row(15, 1.0)})}}}),
        pivot_a());
    const data::Batch batch = to_batch(frame);
    ASSERT_EQ(batch.num_columns(), 4u);
    EXPECT_EQ(batch.column(0).type().id, data::TypeId::object);  // 2024 and "All"
    EXPECT_EQ(batch.column(1).type().id, data::TypeId::string);  // texts and a null
    EXPECT_EQ(batch.column(2).type().id, data::TypeId::int64);
    EXPECT_EQ(batch.column(3).type().id, data::TypeId::float64);
    EXPECT_EQ(batch.num_rows(), 3u);
}

TEST(DaxFrames, AnswersOfAnotherShapeAreRefused) {
    EXPECT_TRUE(dax_frames(Json::object()).empty());
    EXPECT_TRUE(dax_frames({{"results", nullptr}}).empty());
    const DaxFrame empty = dax_frames({{"results", {Json::object()}}}).front();
    EXPECT_TRUE(empty.columns.empty());
    EXPECT_EQ(empty.rows, 0u);
    for (const Json& answer : {Json::array(), Json({{"results", "x"}}), Json({{"results", {1}}}),
                               Json({{"results", {{{"cols", {{{"name", "a"}}}}}}}}),
                               Json({{"results", {result({"a", "b"}, {row(1)})}}})}) {
        EXPECT_THROW((void)dax_frames(answer), util::ValueError) << answer.dump();
    }
}

}  // namespace
}  // namespace vexa::olap
