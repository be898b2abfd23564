// Column types of results and the typed views of their vectors.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"

namespace vexa::duck {
namespace {

// Checks how column types and vector contents come back through the DuckDB wrapper. The fixture
// fills a fresh in-memory database with a table of fifteen columns, one per kind of type or
// storage, and two rows. One fixture test walks the type objects of a result, the other fetches a
// chunk and reads its vectors, and both address columns by their position in the CREATE TABLE, so
// inserting a column in the middle shifts their indexes. The last test needs no database, since it
// builds types directly and checks which ones are refused.
class TypesTest : public ::testing::Test {
  protected:
    TypesTest() : connection_(open_database(":memory:")) {
        // The script runs in one call, and its order matters: the enum must exist before the table
        // that uses it. The second INSERT names only id, which leaves the other fourteen columns
        // NULL in that row.
        connection_.execute(R"(
            CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
            CREATE TABLE t (
                id BIGINT, ratio DOUBLE, label VARCHAR, stamp TIMESTAMP, flag BOOLEAN,
                price DECIMAL(18,2), born DATE, tags INTEGER[], point STRUCT(a INTEGER, b VARCHAR),
                small DECIMAL(4,1), wide DECIMAL(38,10), feeling mood, stamp_tz TIMESTAMPTZ,
                attrs MAP(VARCHAR, INTEGER), triple INTEGER[3]);
            SET TimeZone = 'UTC';
            INSERT INTO t VALUES (
                7, 0.25, 'label text longer than twelve', TIMESTAMP '2024-01-05 10:00:00.000001',
                true, 1234.56, DATE '2024-01-05', [1, NULL, 3], {'a': 5, 'b': 'bee'},
                -123.4, 12345678901234567890.0123456789, 'happy',
                TIMESTAMPTZ '2024-01-05 10:00:00+00', MAP {'k': 1}, [4, 5, 6]);
            INSERT INTO t (id) VALUES (8);
        )");
    }

    Connection connection_;
};

TEST_F(TypesTest, ColumnTypesAndTheirDetails) {
    Result result = connection_.query("SELECT * FROM t ORDER BY id");
    // Listed in the order of the table's columns, because SELECT * returns them in that order.
    const duckdb_type expected[] = {
        DUCKDB_TYPE_BIGINT,       DUCKDB_TYPE_DOUBLE,  DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_TIMESTAMP,
        DUCKDB_TYPE_BOOLEAN,      DUCKDB_TYPE_DECIMAL, DUCKDB_TYPE_DATE,    DUCKDB_TYPE_LIST,
        DUCKDB_TYPE_STRUCT,       DUCKDB_TYPE_DECIMAL, DUCKDB_TYPE_DECIMAL, DUCKDB_TYPE_ENUM,
        DUCKDB_TYPE_TIMESTAMP_TZ, DUCKDB_TYPE_MAP,     DUCKDB_TYPE_ARRAY};
    // An ASSERT, because the loop below indexes expected by column and would run past its end if
    // the result had more columns.
    ASSERT_EQ(result.column_count(), std::size(expected));
    for (idx_t column = 0; column < result.column_count(); ++column) {
        SCOPED_TRACE(result.column_name(column));
        EXPECT_EQ(result.column_type(column).id(), expected[column]);
    }

    struct Decimal {
        idx_t column;
        std::uint8_t width;
        std::uint8_t scale;
        duckdb_type storage;
    };
    // DuckDB picks the storage of a DECIMAL from its width: up to 4 digits fit in 16 bits, up to
    // 18 in 64 bits, and up to 38 need 128 bits. The three columns cover these cases.
    for (const Decimal& d :
         {Decimal{5, 18, 2, DUCKDB_TYPE_BIGINT}, Decimal{9, 4, 1, DUCKDB_TYPE_SMALLINT},
          Decimal{10, 38, 10, DUCKDB_TYPE_HUGEINT}}) {
        LogicalType type = result.column_type(d.column);
        EXPECT_EQ(type.decimal_width(), d.width);
        EXPECT_EQ(type.decimal_scale(), d.scale);
        EXPECT_EQ(type.decimal_internal_type(), d.storage);
    }

    EXPECT_EQ(result.column_type(7).list_child().id(), DUCKDB_TYPE_INTEGER);

    LogicalType point = result.column_type(8);
    ASSERT_EQ(point.struct_size(), 2U);
    EXPECT_EQ(point.struct_member_name(0), "a");
    EXPECT_EQ(point.struct_member_type(0).id(), DUCKDB_TYPE_INTEGER);
    EXPECT_EQ(point.struct_member_name(1), "b");
    EXPECT_EQ(point.struct_member_type(1).id(), DUCKDB_TYPE_VARCHAR);
    // Members are numbered 0 and 1, so 2 is the first index past the end. A bad index gives
    // std::out_of_range, while a question put to the wrong type gives Error, as at the end of this
    // test.
    EXPECT_THROW(point.struct_member_name(2), std::out_of_range);

    LogicalType feeling = result.column_type(11);
    // Three labels can be numbered in one byte, so the values are stored as unsigned 8-bit
    // indexes.
    EXPECT_EQ(feeling.enum_internal_type(), DUCKDB_TYPE_UTINYINT);
    ASSERT_EQ(feeling.enum_size(), 3U);
    EXPECT_EQ(feeling.enum_label(0), "sad");
    EXPECT_EQ(feeling.enum_label(2), "happy");

    LogicalType attrs = result.column_type(13);
    EXPECT_EQ(attrs.map_key().id(), DUCKDB_TYPE_VARCHAR);
    EXPECT_EQ(attrs.map_value().id(), DUCKDB_TYPE_INTEGER);

    LogicalType triple = result.column_type(14);
    EXPECT_EQ(triple.array_size(), 3U);
    EXPECT_EQ(triple.array_child().id(), DUCKDB_TYPE_INTEGER);

    // Details asked of the wrong type are refused, not read from garbage.
    EXPECT_THROW(result.column_type(0).decimal_width(), Error);
    EXPECT_THROW(result.column_type(0).list_child(), Error);
    // Column 5 is a DECIMAL and has no members to count.
    EXPECT_THROW(result.column_type(5).struct_size(), Error);
}

TEST_F(TypesTest, VectorsExposeValuesAsStored) {
    Result result = connection_.query("SELECT * FROM t ORDER BY id");
    // Two rows are far below DuckDB's usual vector size of 2048, so a single chunk holds both.
    // ORDER BY id puts the full row at index 0 and the mostly NULL one at index 1.
    DataChunk chunk = result.next_chunk();
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk.size(), 2U);

    // data<T>() gives a view of the stored values, so T has to match the physical storage of the
    // column, not its SQL type.
    EXPECT_EQ(chunk.vector(0).data<std::int64_t>()[0], 7);
    EXPECT_EQ(chunk.vector(1).data<double>()[0], 0.25);
    // DuckDB keeps strings of up to 12 bytes inside the vector entry and longer ones behind a
    // pointer. This label has 29 bytes and so takes the pointer path.
    EXPECT_EQ(chunk.vector(2).string(0), "label text longer than twelve");
    // Microseconds since 1970-01-01: 19,727 days and 10 hours are 1,704,448,800 seconds, and the
    // last digit is the single microsecond of the literal.
    EXPECT_EQ(chunk.vector(3).data<duckdb_timestamp>()[0].micros, 1'704'448'800'000'001);
    EXPECT_TRUE(chunk.vector(4).data<bool>()[0]);
    EXPECT_EQ(chunk.vector(5).data<std::int64_t>()[0], 123456);  // 1234.56 at scale 2
    EXPECT_EQ(chunk.vector(6).data<duckdb_date>()[0].days, 19'727);
    EXPECT_EQ(chunk.vector(9).data<std::int16_t>()[0], -1234);  // -123.4 at scale 1
    // At scale 10 the stored integer is the literal without its point,
    // 123456789012345678900123456789. It needs more than 64 bits, hence the two-part hugeint, and
    // the comparison is made at the precision of a double.
    const duckdb_hugeint wide = chunk.vector(10).data<duckdb_hugeint>()[0];
    EXPECT_EQ(duckdb_hugeint_to_double(wide), 123456789012345678900123456789.0);
    EXPECT_EQ(chunk.vector(11).data<std::uint8_t>()[0], 2);  // 'happy'
    EXPECT_EQ(chunk.vector(12).data<duckdb_timestamp>()[0].micros, 1'704'448'800'000'000);

    // LIST: offset and length per row into one child vector, NULL elements in its mask.
    Vector tags = chunk.vector(7);
    // The parent vector holds an offset and a length per row. Elements must be read from
    // entry.offset, not from the row number.
    const duckdb_list_entry entry = tags.data<duckdb_list_entry>()[0];
    EXPECT_EQ(entry.length, 3U);
    Vector elements = tags.list_child();
    // The child vector is shared by the rows of the chunk, so its size is a total and the test
    // asks for at least the three elements of this row.
    EXPECT_GE(tags.list_size(), 3U);
    EXPECT_EQ(elements.data<std::int32_t>()[entry.offset], 1);
    // The middle element is NULL: its slot still exists, so the 3 stays at offset + 2, but the
    // value in that slot means nothing.
    EXPECT_FALSE(elements.validity().is_valid(entry.offset + 1));
    EXPECT_EQ(elements.data<std::int32_t>()[entry.offset + 2], 3);

    // STRUCT: one child vector per member.
    Vector point = chunk.vector(8);
    // A struct child has one entry per parent row, so the row index is used unchanged.
    EXPECT_EQ(point.struct_child(0).data<std::int32_t>()[0], 5);
    EXPECT_EQ(point.struct_child(1).string(0), "bee");

    // ARRAY: array_size() elements per row in the child.
    EXPECT_EQ(chunk.vector(14).array_child().data<std::int32_t>()[2], 6);

    // The second row holds only an id: every other column is NULL there.
    for (idx_t column = 0; column < chunk.column_count(); ++column) {
        SCOPED_TRACE(result.column_name(column));
        // The comparison with column == 0 expects true for id and false for the rest.
        EXPECT_EQ(chunk.vector(column).validity().is_valid(1), column == 0);
    }
    // Valid indexes end at column_count() - 1, so this is the first one refused.
    EXPECT_THROW(chunk.vector(chunk.column_count()), std::out_of_range);
}

TEST(LogicalTypeTest, BuildsTypesAndRefusesInvalidOnes) {
    LogicalType bigint(DUCKDB_TYPE_BIGINT);
    LogicalType text(DUCKDB_TYPE_VARCHAR);
    EXPECT_EQ(LogicalType::list(bigint).list_child().id(), DUCKDB_TYPE_BIGINT);
    EXPECT_EQ(LogicalType::map(text, bigint).map_value().id(), DUCKDB_TYPE_BIGINT);
    EXPECT_EQ(LogicalType::array(bigint, 4).array_size(), 4U);
    const std::array<StructMember, 2> members{{{"x", bigint}, {"y", text}}};
    LogicalType structure = LogicalType::structure(members);
    EXPECT_EQ(structure.struct_member_name(1), "y");
    const std::string labels[] = {"a", "b"};
    EXPECT_EQ(LogicalType::enumeration(labels).enum_label(1), "b");
    EXPECT_EQ(LogicalType::decimal(18, 3).decimal_scale(), 3);

    // A DECIMAL needs a width and a scale, which a bare type id cannot carry.
    // LogicalType::decimal() takes them.
    EXPECT_THROW(LogicalType{DUCKDB_TYPE_DECIMAL}, Error);
    EXPECT_THROW(LogicalType{DUCKDB_TYPE_INVALID}, Error);
    // DuckDB decimals have at most 38 digits, so a width of 39 is refused.
    EXPECT_THROW(LogicalType::decimal(39, 2), Error);
    // The scale counts digits out of the width, so 5 decimals cannot fit into 4 digits.
    EXPECT_THROW(LogicalType::decimal(4, 5), Error);
}

}  // namespace
}  // namespace vexa::duck
