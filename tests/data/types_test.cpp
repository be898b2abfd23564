// The column types of results and the two vocabularies that name them.

#include "data/types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "data/duck_chunks.hpp"
#include "data/error.hpp"
#include "data_helpers.hpp"

namespace vexa::data {
namespace {

// Checks how column types are named in the arrow and frames vocabularies, and which column type a
// DuckDB expression arrives as. The first test goes through the TypeId values directly, without a
// database. The others run one-row queries and look at the schema of the resulting batch, down to
// decimal sizes, time units and struct members. The last one covers a DuckDB type that has no
// column type and must end in a DataError.
TEST(TypeNames, EveryTypeInBothVocabularies) {
    struct Case {
        TypeId id;
        const char* arrow;
        const char* frames;
    };
    const Case cases[] = {
        {TypeId::null, "str", "NoneType"},
        {TypeId::boolean, "bool", "bool"},
        {TypeId::int8, "int", "int"},
        {TypeId::int16, "int", "int"},
        {TypeId::int32, "int", "int"},
        {TypeId::int64, "int", "int"},
        {TypeId::uint8, "int", "int"},
        {TypeId::uint16, "int", "int"},
        {TypeId::uint32, "int", "int"},
        {TypeId::uint64, "int", "int"},
        {TypeId::int128, "decimal", "int"},
        {TypeId::uint128, "decimal", "int"},
        {TypeId::float32, "float", "float"},
        {TypeId::float64, "float", "float"},
        {TypeId::decimal, "decimal", "Decimal"},
        {TypeId::string, "str", "str"},
        {TypeId::uuid, "str", "object"},
        {TypeId::date, "date", "date"},
        {TypeId::time, "str", "time"},
        {TypeId::datetime, "str", "datetime"},
        {TypeId::interval, "str", "timedelta"},
        {TypeId::bytes, "str", "bytes"},
        {TypeId::list, "str", "list"},
        {TypeId::structure, "str", "dict"},
        {TypeId::map, "str", "list"},
        {TypeId::object, "str", "object"},
    };
    // This ties the table to the enumeration: `object` is the last of the 26 ids listed and has
    // the number 25, so the count must be 25 + 1. An id added before `object` without a row here
    // stops the test. The check counts rows only, so an id added after `object` would go
    // unnoticed.
    ASSERT_EQ(std::size(cases), static_cast<std::size_t>(TypeId::object) + 1);
    for (const Case& c : cases) {
        // A failure is traced by the number of the id, which is also the position of its row,
        // since the table follows the order of the enumeration.
        SCOPED_TRACE(static_cast<int>(c.id));
        EXPECT_EQ(type_name(Flavour::arrow, make_type(c.id)), c.arrow);
        EXPECT_EQ(type_name(Flavour::frames, make_type(c.id)), c.frames);
    }
}

TEST(TypeNames, DuckDbColumnsTakeTheirColumnTypes) {
    duck::Connection connection = test::memory_connection();
    // The enum type has to exist before the loop reaches `'happy'::mood`. It lives in this
    // connection's database, so the cases must run on the same connection.
    connection.execute("CREATE TYPE mood AS ENUM ('sad', 'happy')");
    struct Case {
        const char* expression;
        TypeId id;
        const char* arrow;
    };
    // Several DuckDB types share one column type: enum, BIT and JSON values all arrive as strings,
    // and a fixed-size `INTEGER[2]` is a list like `[1, 2]`. A union has no closer match than
    // `object`. HUGEINT is an int128 whose arrow name is `decimal`, unlike the narrower integers,
    // which are named `int`.
    const Case cases[] = {
        {"true", TypeId::boolean, "bool"},
        {"1.5::DECIMAL(5,2)", TypeId::decimal, "decimal"},
        {"2.5::DOUBLE", TypeId::float64, "float"},
        {"2.5::FLOAT", TypeId::float32, "float"},
        {"7::INTEGER", TypeId::int32, "int"},
        {"7::TINYINT", TypeId::int8, "int"},
        {"7::UBIGINT", TypeId::uint64, "int"},
        {"7::HUGEINT", TypeId::int128, "decimal"},
        {"'text'", TypeId::string, "str"},
        {"DATE '2024-01-05'", TypeId::date, "date"},
        {"TIMESTAMP '2024-01-05 10:00:00'", TypeId::datetime, "str"},
        {"TIMESTAMPTZ '2024-01-05 10:00:00+00'", TypeId::datetime, "str"},
        {"TIMESTAMP_NS '2024-01-05 10:00:00'", TypeId::datetime, "str"},
        {"TIME '10:00:00'", TypeId::time, "str"},
        {"INTERVAL 1 DAY", TypeId::interval, "str"},
        {"'\\x01'::BLOB", TypeId::bytes, "str"},
        {"gen_random_uuid()", TypeId::uuid, "str"},
        {"'happy'::mood", TypeId::string, "str"},
        {"'0101'::BIT", TypeId::string, "str"},
        {"[1, 2]", TypeId::list, "str"},
        {"[1, 2]::INTEGER[2]", TypeId::list, "str"},
        {"{'a': 1}", TypeId::structure, "str"},
        {"MAP {'k': 1}", TypeId::map, "str"},
        {"union_value(n := 1)", TypeId::object, "str"},
        {"'{}'::JSON", TypeId::string, "str"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        Batch batch = test::query_batch(connection, std::string("SELECT ") + c.expression);
        EXPECT_EQ(batch.schema()[0].type.id, c.id);
        EXPECT_EQ(type_name(Flavour::arrow, batch.schema()[0].type), c.arrow);
    }
}

TEST(TypeNames, DetailsOfDuckDbTypes) {
    duck::Connection connection = test::memory_connection();
    Batch batch = test::query_batch(
        connection,
        "SELECT 1.5::DECIMAL(18,2) AS d, TIMESTAMPTZ '2024-01-05 10:00:00+00' AS tz, "
        "TIMESTAMP_MS '2024-01-05 10:00:00' AS ms, {'a': 1, 'b': 'x'} AS s");
    // Comparing whole types is stricter than comparing ids. Width 18 and scale 2 must both
    // survive, and the two date-time columns below share the id `datetime` but differ in unit and
    // zone: micro with a zone for TIMESTAMPTZ, milli without one for TIMESTAMP_MS.
    EXPECT_EQ(batch.schema()[0].type, make_decimal(18, 2));
    EXPECT_EQ(batch.schema()[1].type, make_datetime(TimeUnit::micro, true, 0));
    EXPECT_EQ(batch.schema()[2].type, make_datetime(TimeUnit::milli));
    // This reference points into the batch's schema, so the batch must outlive it.
    const DataType& members = batch.schema()[3].type;
    // The count is asserted, not just expected, because the lines below index both children.
    ASSERT_EQ(members.children.size(), 2U);
    EXPECT_EQ(members.children[0].name, "a");
    // A bare `1` is an INTEGER in DuckDB, so the member is int32 and not int64.
    EXPECT_EQ(members.children[0].type.id, TypeId::int32);
    EXPECT_EQ(members.children[1].type.id, TypeId::string);
}

TEST(TypeNames, TypesWithoutAColumnTypeAreRefusedWithAHint) {
    duck::Connection connection = test::memory_connection();
    try {
        // The refusal comes while the batch is being made, before there is a schema to look at.
        // Only a DataError is caught; an exception of another type leaves the test body and fails
        // it.
        test::query_batch(connection, "SELECT 12345678901234567890123::BIGNUM");
        FAIL() << "no error";
    } catch (const DataError& error) {
        // The wording is left free, but the message must name the type that was refused and
        // mention VARCHAR, the type the user can cast to instead.
        EXPECT_NE(std::string(error.what()).find("BIGNUM"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("VARCHAR"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace vexa::data
