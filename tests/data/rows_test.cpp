// How each flavour hands out the rows of a batch: the per-batch coercions of record batches.

#include "data/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "data_helpers.hpp"

namespace vexa::data {
namespace {

using test::memory_connection;
using test::query_batch;
using test::query_batches;
using test::rows_json;

// Turns small batches into rows and compares the outcome, as exact JSON text or as boxed values,
// for the arrow and frames flavours. The batches come from DuckDB queries over literals, except
// for one that is built by hand. Their rows are read through the rows_json helper or through a
// RowPlan made for a batch, a flavour and, in places, a road. The expectations hang on what a
// batch holds as a whole: a null or a float column elsewhere in the batch can change how an
// integer is written.
struct Case {
    const char* rows;  // VALUES of two rows
    const char* arrow;
    const char* frames;
};

TEST(Rows, CoercionsOfRecordBatches) {
    // The decimal point is the evidence here: `1.0` means the integer became a float, `1` that it
    // did not. For `(1), (NULL)` the arrow flavour writes `[1.0],[null]`, as the null in row 1
    // also changes row 0, while frames keeps `[1]`. Size is judged value by value:
    // 9007199254740993 is 2^53 + 1 and stays an integer, although its neighbour 9007199254740992
    // in the same column becomes `9007199254740992.0`.
    const Case cases[] = {
        // Integers alone stay integers; beside floats, or with a null, they become floats.
        {"(1), (2)", "[1],[2]", "[1],[2]"},
        {"(1, 0.5::DOUBLE), (2, 1.5)", "[1.0,0.5],[2.0,1.5]", "[1,0.5],[2,1.5]"},
        {"(1, 0.5::FLOAT), (2, 1.5)", "[1.0,0.5],[2.0,1.5]", "[1,0.5],[2,1.5]"},
        {"(1), (NULL)", "[1.0],[null]", "[1],[null]"},
        {"(1, 'x'), (2, 'y')", "[1,\"x\"],[2,\"y\"]", "[1,\"x\"],[2,\"y\"]"},
        {"(1, 'x'), (NULL, 'y')", "[1.0,\"x\"],[null,\"y\"]", "[1,\"x\"],[null,\"y\"]"},
        // Beyond 2^53 a float would not keep the integer, which is kept as it is.
        {"(9007199254740993, 0.5::DOUBLE), (9007199254740992, 1.0)",
         "[9007199254740993,0.5],[9007199254740992.0,1.0]",
         "[9007199254740993,0.5],[9007199254740992,1.0]"},
        {"(-9007199254740993), (NULL)", "[-9007199254740993],[null]", "[-9007199254740993],[null]"},
        // Signed and unsigned 64-bit integers meet as floats; narrower ones do not.
        {"(1::UBIGINT, 2::BIGINT), (3, 4)", "[1.0,2.0],[3.0,4.0]", "[1,2],[3,4]"},
        {"(1::UINTEGER, 2::BIGINT), (3, 4)", "[1,2],[3,4]", "[1,2],[3,4]"},
        {"(18446744073709551615::UBIGINT), (1)", "[18446744073709551615],[1]",
         "[18446744073709551615],[1]"},
        // Booleans never become numbers.
        {"(true, 1), (false, 2)", "[true,1],[false,2]", "[true,1],[false,2]"},
        {"(true), (NULL)", "[true],[null]", "[true],[null]"},
        {"(true, 0.5::DOUBLE), (NULL, 1.5)", "[true,0.5],[null,1.5]", "[true,0.5],[null,1.5]"},
        // A batch of naive date-times only gives nanoseconds since 1970.
        {"(TIMESTAMP '2024-01-05 10:00:00'), (NULL)", "[1704448800000000000],[null]",
         "[\"2024-01-05T10:00:00\"],[null]"},
        {"(TIMESTAMP_NS '2024-01-05 10:00:00.000000001', TIMESTAMP_S '1970-01-01 00:00:01'), "
         "(NULL, NULL)",
         "[1704448800000000001,1000000000],[null,null]",
         "[\"2024-01-05T10:00:00.000000001\",\"1970-01-01T00:00:01\"],[null,null]"},
        {"(TIMESTAMP '2024-01-05 10:00:00', 1), (NULL, 2)", "[\"2024-01-05T10:00:00\",1],[null,2]",
         "[\"2024-01-05T10:00:00\",1],[null,2]"},
        {"(TIMESTAMPTZ '2024-01-05 10:00:00+00'), (NULL)", "[\"2024-01-05T10:00:00+00:00\"],[null]",
         "[\"2024-01-05T10:00:00+00:00\"],[null]"},
        // Decimals and 128-bit integers: floats through a record batch, but for integers that a
        // float would not keep.
        {"(1.5::DECIMAL(4,1), 1), (NULL, 2)", "[1.5,1],[null,2]", "[1.5,1],[null,2]"},
        {"(170141183460469231731687303715884105727::HUGEINT), (1)",
         "[170141183460469231731687303715884105727],[1.0]",
         "[170141183460469231731687303715884105727],[1]"},
        {"(-9007199254740993::HUGEINT), (-9007199254740992), (NULL)",
         "[-9007199254740993],[-9007199254740992.0],[null]",
         "[-9007199254740993],[-9007199254740992],[null]"},
        {"(340282366920938463463374607431768211455::UHUGEINT), (9007199254740992)",
         "[340282366920938463463374607431768211455],[9007199254740992.0]",
         "[340282366920938463463374607431768211455],[9007199254740992]"},
        {"(DATE '2024-01-05'), (NULL)", "[\"2024-01-05\"],[null]", "[\"2024-01-05\"],[null]"},
        {"('a', [1, 2]), ('b', NULL)", "[\"a\",[1,2]],[\"b\",null]", "[\"a\",[1,2]],[\"b\",null]"},
        {"(MAP {'k': 1}), (NULL)", "[[[\"k\",1]]],[null]", "[[[\"k\",1]]],[null]"},
    };
    duck::Connection connection = memory_connection();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        // VALUES gives a column one type across its rows, so a cast in the first row also governs
        // the bare literal below it: `1::UBIGINT` over `3` is an unsigned 64-bit column
        // throughout. The cases rely on this to set up a column type with a single cast.
        const Batch batch =
            query_batch(connection, std::string("SELECT * FROM (VALUES ") + c.rows + ")");
        // Both flavours render the same batch, so a difference between the two texts comes from
        // the rendering and not from the query.
        EXPECT_EQ(rows_json(batch, Flavour::arrow), c.arrow);
        EXPECT_EQ(rows_json(batch, Flavour::frames), c.frames);
    }
}

TEST(Rows, CoercionsAreDecidedPerBatch) {
    duck::Connection connection = memory_connection();
    // The last argument caps a batch at two rows, which splits the six rows into (1, 2), (NULL, 4)
    // and (5, 6). The column type is the same in all three, but only the middle batch holds a
    // null.
    const std::vector<Batch> batches =
        query_batches(connection, "SELECT * FROM (VALUES (1), (2), (NULL), (4), (5), (6)) t(a)", 2);
    ASSERT_EQ(batches.size(), 3U);
    EXPECT_EQ(rows_json(batches[0], Flavour::arrow), "[1],[2]");
    // The 4 turns into `4.0` because it shares its batch with the null; 1, 2, 5 and 6 stay
    // integers. A decision made once for the whole result would fail either here or in the lines
    // around it.
    EXPECT_EQ(rows_json(batches[1], Flavour::arrow), "[null],[4.0]");
    EXPECT_EQ(rows_json(batches[2], Flavour::arrow), "[5],[6]");
}

TEST(Rows, BoxedValuesFollowTheSameRoad) {
    duck::Connection connection = memory_connection();
    const Batch batch = query_batch(
        connection, "SELECT * FROM (VALUES (1, 0.5::DOUBLE, 'x'), (NULL, NULL, NULL)) t(a, b, c)");
    // The two roads are compared on one batch whose integer column `a` holds a null. On Road::rows
    // that null makes the plan choose int64_as_float for the column, so the 1 is boxed as the
    // double 1.0. In `value` the column comes first and the row second.
    const RowPlan rows(batch, Flavour::arrow, Road::rows);
    EXPECT_EQ(rows.cell(0), RowPlan::Cell::int64_as_float);
    EXPECT_EQ(rows.value(0, 0), Value(1.0));
    // Nulls of float columns are NaN there, of other columns none.
    EXPECT_TRUE(std::isnan(*rows.value(0, 1).get_if<double>()));
    // Dereferencing get_if needs the box to hold a double; a null Value here would give a null
    // pointer instead of a failed expectation.
    EXPECT_TRUE(std::isnan(*rows.value(1, 1).get_if<double>()));
    EXPECT_TRUE(rows.value(2, 1).is_null());
    // Road::records leaves the values uncoerced: the same cell is now the 64-bit integer 1, and
    // the null beneath it is a real null instead of NaN.
    const RowPlan records(batch, Flavour::arrow, Road::records);
    EXPECT_EQ(records.value(0, 0), Value(std::int64_t{1}));
    EXPECT_TRUE(records.value(0, 1).is_null());
    EXPECT_EQ(records.row(0), (std::vector<Value>{Value(std::int64_t{1}), Value(0.5), Value("x")}));
}

TEST(Rows, RepeatedMapKeysKeepTheirLastValueInMappings) {
    // The column is filled by hand because DuckDB refuses a MAP with repeated keys, so a query
    // could not supply one.
    DataType map_type = make_type(TypeId::map);
    Column column(map_type);
    column.append_value(Value(Map{{MapItem{Value("k"), Value(std::int64_t{1})},
                                   MapItem{Value("j"), Value(std::int64_t{2})},
                                   MapItem{Value("k"), Value(std::int64_t{3})}}}));
    std::vector<Column> columns;
    columns.push_back(std::move(column));
    const Batch batch = Batch::make({"m"}, std::move(columns));
    // The records road turns the map into a mapping. The second `k` overwrites the value 1 with 3
    // but keeps the place of the first, so `k` still stands before `j`. The rows road below keeps
    // all three pairs in their order.
    EXPECT_EQ(rows_json(batch, Flavour::arrow, Road::records), "[{\"k\":3,\"j\":2}]");
    EXPECT_EQ(rows_json(batch, Flavour::arrow, Road::rows), "[[[\"k\",1],[\"j\",2],[\"k\",3]]]");
}

TEST(Rows, PartsOfABatchJoinIntoTheWhole) {
    duck::Connection connection = memory_connection();
    const Batch batch = query_batch(connection, "SELECT i, 'v' || i FROM range(10) r(i)");
    const RowPlan plan(batch, Flavour::arrow);
    util::JsonWriter whole;
    plan.write_json(whole, 0, 10);
    util::JsonWriter parts;
    // The arguments are a first row and an end row that is not included. The writer carries on
    // from one call to the next, so a part that starts at row 3 has to add the comma after row 2
    // itself.
    plan.write_json(parts, 0, 3);
    // An empty range must write nothing; a stray comma from it would make the joined text differ
    // from the whole.
    plan.write_json(parts, 3, 3);
    plan.write_json(parts, 3, 10);
    EXPECT_EQ(parts.view(), whole.view());
}

}  // namespace
}  // namespace vexa::data
