// Batches built from a driver's values: the values decide each column's type.

#include "data/batch_builder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data_helpers.hpp"

namespace vexa::data {
namespace {

using test::rows_json;

// Pins a literal to the signed 64-bit kind, so that cases meant to be unsigned have to say
// std::uint64_t.
Value int_value(std::int64_t v) { return Value(v); }

// One batch of a column "v" holding `values`, a row each.
Batch column_of(const std::vector<Value>& values) {
    // With no values the loop never runs, and finish() still gives a batch with the column "v",
    // zero rows and the null type.
    BatchBuilder builder({"v"});
    for (const Value& v : values) {
        builder.value(v);
        builder.end_row();
    }
    return builder.finish();
}

TEST(BatchBuilder, ValuesDecideTheColumnType) {
    const util::DateTime noon = util::DateTime::from_parts(util::Date::from_civil(2024, 1, 5),
                                                           util::Time::from_civil(12, 0, 0));
    // Same wall clock, now with an offset of 10800 seconds: 12:00 at +03:00 is 09:00 UTC, which is
    // what an all-aware column stores.
    util::DateTime noon_moscow = noon;
    noon_moscow.utc_offset = 3 * 3600;
    struct Case {
        const char* name;
        std::vector<Value> values;
        const char* type;  // in the frames vocabulary
        const char* json;  // the column's values, one per row
    };
    // A later value can retype rows already appended: 1, null, 2.5 comes out as 1.0, null, 2.5.
    // Nulls take no part in the choice. Decimal{125, 2} is 125 / 10^2 = 1.25, and an integer 2
    // beside it reads 2.0. Kinds with no common type, such as integers and texts or naive and
    // aware date-times, become an "object" column whose values stay as they were, offset included.
    const Case cases[] = {
        {"nulls only", {Value(), Value()}, "NoneType", "[null],[null]"},
        {"no rows", {}, "NoneType", ""},
        {"integers", {Value(), int_value(1), int_value(-2)}, "int", "[null],[1],[-2]"},
        {"integers then a float",
         {int_value(1), Value(), Value(2.5)},
         "float",
         "[1.0],[null],[2.5]"},
        {"a float then integers", {Value(2.5), int_value(1)}, "float", "[2.5],[1.0]"},
        {"integers beyond 64 bits",
         {int_value(1), Value(std::uint64_t{18446744073709551615ULL})},
         "int",
         "[1],[18446744073709551615]"},
        {"integers and decimals",
         {int_value(2), Value(Decimal{125, 2}), Value(Decimal{5, 1})},
         "Decimal",
         "[2.0],[1.25],[0.5]"},
        {"decimals then a float", {Value(Decimal{125, 2}), Value(0.5)}, "float", "[1.25],[0.5]"},
        {"texts", {Value("a"), Value()}, "str", "[\"a\"],[null]"},
        {"booleans", {Value(true), Value(false)}, "bool", "[true],[false]"},
        {"dates", {Value(util::Date::from_civil(2024, 1, 5))}, "date", "[\"2024-01-05\"]"},
        {"times", {Value(util::Time::from_civil(10, 0, 0, 5))}, "time", "[\"10:00:00.000005\"]"},
        {"naive date-times", {Value(noon)}, "datetime", "[\"2024-01-05T12:00:00\"]"},
        {"aware date-times are kept at UTC",
         {Value(noon_moscow)},
         "datetime",
         "[\"2024-01-05T09:00:00+00:00\"]"},
        {"naive and aware date-times",
         {Value(noon), Value(noon_moscow)},
         "object",
         "[\"2024-01-05T12:00:00\"],[\"2024-01-05T12:00:00+03:00\"]"},
        {"timedeltas", {Value(Interval{0, 1, 5})}, "timedelta", "[\"1 day, 0:00:00.000005\"]"},
        {"bytes", {Value(Bytes{"\x01"})}, "bytes", "[null]"},
        // Bytes among texts (a text that is no UTF-8) are nones of a text column.
        {"texts and bytes",
         {Value("a"), Value(Bytes{"\xff"}), Value("b")},
         "str",
         "[\"a\"],[null],[\"b\"]"},
        {"bytes and texts",
         {Value(Bytes{"\xff"}), Value(), Value("b")},
         "str",
         "[null],[null],[\"b\"]"},
        {"lists", {Value(List{{int_value(1), Value("x")}}), Value()}, "list", "[[1,\"x\"]],[null]"},
        {"dicts", {Value(Dict{{DictItem{"a", int_value(1)}}})}, "dict", "[{\"a\":1}]"},
        {"lists and dicts", {Value(List{}), Value(Dict{})}, "object", "[[]],[{}]"},
        {"integers and texts", {int_value(1), Value("x"), Value()}, "object", "[1],[\"x\"],[null]"},
        {"a text after nulls", {Value(), Value(), Value("x")}, "str", "[null],[null],[\"x\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Batch batch = column_of(c.values);
        ASSERT_EQ(batch.num_rows(), c.values.size());
        // The name is coarse: a column beyond 64 bits is "int" as well. The next test checks the
        // stored type.
        EXPECT_EQ(type_name(Flavour::frames, batch.schema()[0].type), c.type);
        EXPECT_EQ(rows_json(batch, Flavour::frames), c.json);
    }
}

TEST(BatchBuilder, IntegersBeyondInt64StayExact) {
    const Value top(std::uint64_t{18446744073709551615ULL});
    // This is 2^53 + 1, the first positive integer a double cannot hold; a detour through float
    // would show 9007199254740992.
    const Value above_float(std::uint64_t{9007199254740993ULL});
    struct Case {
        const char* name;
        std::vector<Value> values;
        TypeId type;
        const char* json;
    };
    // Without negatives uint64 is enough, whichever value comes first. A single -1 beside 2^64 - 1
    // needs int128, since no 64-bit type holds both. Exactness ends when a float or a decimal
    // joins: the same value is then written as 1.8446744073709552e19.
    const Case cases[] = {
        {"unsigned first",
         {top, int_value(0), Value(), above_float},
         TypeId::uint64,
         "[18446744073709551615],[0],[null],[9007199254740993]"},
        {"small ones first",
         {int_value(0), Value(), top},
         TypeId::uint64,
         "[0],[null],[18446744073709551615]"},
        {"a negative one before",
         {int_value(-1), top},
         TypeId::int128,
         "[-1],[18446744073709551615]"},
        {"a negative one after",
         {top, int_value(-1)},
         TypeId::int128,
         "[18446744073709551615],[-1]"},
        {"a float after", {top, Value(0.5)}, TypeId::float64, "[1.8446744073709552e19],[0.5]"},
        {"a decimal after",
         {top, Value(Decimal{5, 1})},
         TypeId::decimal,
         "[1.8446744073709552e19],[0.5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Batch batch = column_of(c.values);
        EXPECT_EQ(batch.schema()[0].type.id, c.type);
        EXPECT_EQ(rows_json(batch, Flavour::frames), c.json);
    }
}

TEST(BatchBuilder, ADescribedColumnKeepsItsTypeInEveryBatch) {
    const Value top(std::uint64_t{18446744073709551615ULL});
    struct Case {
        const char* name;
        // What the source says about the column; the values can still overrule it.
        DataType described;
        // The values of two batches, built one after the other by one builder.
        std::vector<Value> first;
        std::vector<Value> second;
        DataType first_type;
        DataType second_type;
    };
    const DataType uint64 = make_type(TypeId::uint64);
    // A description is a preference. Under uint64 the values 1, null, 0 stay uint64, where
    // undescribed ones would be signed; nulls alone give the null type in that batch, and the next
    // batch is uint64 again. A negative value forces int128 even for 1 and -1, which int64 could
    // hold. An int64 description does not hold back a value beyond its range: the second batch
    // turns uint64.
    const Case cases[] = {
        {"unsigned: small ones, then one beyond int64",
         uint64,
         {int_value(1), Value(), int_value(0)},
         {top},
         uint64,
         uint64},
        {"unsigned: nulls alone stay untyped",
         uint64,
         {Value()},
         {int_value(2)},
         make_type(TypeId::null),
         uint64},
        {"unsigned: a negative one still widens",
         uint64,
         {int_value(1), int_value(-1)},
         {int_value(-1), top},
         make_type(TypeId::int128),
         make_type(TypeId::int128)},
        {"signed: the values decide",
         make_type(TypeId::int64),
         {int_value(1)},
         {top},
         make_type(TypeId::int64),
         uint64},
        {"JSON texts are marked",
         make_json_text(),
         {Value("[1]"), Value()},
         {Value("{}")},
         make_json_text(),
         make_json_text()},
        {"plain texts are not",
         make_type(TypeId::string),
         {Value("[1]")},
         {Value("{}")},
         make_type(TypeId::string),
         make_type(TypeId::string)},
        {"texts: bytes are nones of a text column, alone untyped as nulls are",
         make_type(TypeId::string),
         {Value(Bytes{"\xff"})},
         {Value(Bytes{"\xfe"}), Value("x")},
         make_type(TypeId::null),
         make_type(TypeId::string)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchBuilder builder({"v"});
        // Given once, before the first value. The second batch is built without repeating it, so
        // finish() must keep the description while it clears the rows.
        builder.column(0).follow_description(c.described);
        // Pointers let the check below tell by address which of the two expected types applies.
        for (const auto* values : {&c.first, &c.second}) {
            for (const Value& v : *values) {
                builder.value(v);
                builder.end_row();
            }
            const Batch batch = builder.finish();
            EXPECT_EQ(batch.column(0).type(), values == &c.first ? c.first_type : c.second_type);
        }
    }
    // The values themselves are kept as they came.
    BatchBuilder builder({"v"});
    builder.column(0).follow_description(uint64);
    // Appends on a column need no end_row(). The signed 5 and the unsigned 2^64 - 1 meet in one
    // uint64 column without a change of value.
    builder.column(0).int64(5);
    builder.column(0).null();
    builder.column(0).uint64(18446744073709551615ULL);
    EXPECT_EQ(rows_json(builder.finish(), Flavour::frames), "[5],[null],[18446744073709551615]");
}

TEST(BatchBuilder, TypedAppendsRowByRowAndColumnByColumn) {
    BatchBuilder rows({"id", "name", "price", "id_uuid"});
    // Each append fills the next column of the open row, so the order of the calls must match the
    // names given to the constructor. decimal(1050, 2) is 10.50.
    rows.int64(1).string("a").decimal(1050, 2).uuid("01234567-89ab-cdef-0123-456789abcdef");
    rows.end_row();
    rows.int64(2).null().decimal(-1, 3).null();
    rows.end_row();
    EXPECT_EQ(rows.num_rows(), 2U);
    const Batch by_rows = rows.finish();
    EXPECT_EQ(rows_json(by_rows, Flavour::frames),
              "[1,\"a\",10.5,\"01234567-89ab-cdef-0123-456789abcdef\"],[2,null,-0.001,null]");
    // The column takes the larger of the two scales, 2 and 3, so 10.50 is held as 10500 at scale 3
    // beside -0.001.
    EXPECT_EQ(by_rows.schema()[2].type, make_decimal(38, 3));
    EXPECT_EQ(type_name(Flavour::frames, by_rows.schema()[3].type), "object");

    BatchBuilder columns({"id", "name"});
    // Filling by column leaves the row cursor alone; finish() needs columns of equal length
    // instead of closed rows.
    columns.column(0).int64(1);
    columns.column(0).int64(2);
    columns.column(1).string("a");
    columns.column(1).string("b");
    EXPECT_EQ(rows_json(columns.finish(), Flavour::frames), "[1,\"a\"],[2,\"b\"]");
    // The builder starts again for the next frame.
    EXPECT_EQ(columns.num_rows(), 0U);
}

TEST(BatchBuilder, RowsOfTheWrongLengthAreRefused) {
    BatchBuilder builder({"a", "b"});
    builder.int64(1);
    // One of two values is there. The refused call leaves the row open, so the next append
    // completes it.
    EXPECT_THROW(builder.end_row(), DataError);
    builder.int64(2);
    // The surplus value is not stored, which is why end_row() then succeeds.
    EXPECT_THROW(builder.int64(3), DataError);
    builder.end_row();

    BatchBuilder uneven({"a", "b"});
    uneven.column(0).int64(1);
    // Column "a" has one value and "b" none, so there is no common row count.
    EXPECT_THROW(uneven.finish(), DataError);

    BatchBuilder unfinished({"a", "b"});
    unfinished.int64(1);
    // A row that was begun but not closed is an error too, not silently dropped.
    EXPECT_THROW(unfinished.finish(), DataError);
}

}  // namespace
}  // namespace vexa::data
