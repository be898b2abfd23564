// Loading rows with the Appender: row by row, whole chunks with nested columns, and failures.

#include "duck/appender.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"
#include "duck/test_helpers.hpp"
#include "duck/value.hpp"

namespace vexa::duck {
namespace {

using test::count;
using test::error_of;
using test::first_text;
using test::memory_connection;

// Loads tables through the Appender and reads them back with SQL. Values go in one at a time, a
// row at a time or as a whole DataChunk whose vectors are filled in place. Rows become visible to
// queries once the appender is closed or destroyed, so the tests do one of the two before they
// count or select. Failures are expected as Error exceptions, some at the offending call and
// others only at close. The last test works on vectors alone, without a table.
TEST(AppenderTest, AppendsRowsValueByValue) {
    Connection connection = memory_connection();
    // The time zone is fixed because the TIMESTAMPTZ column is compared as text; in another zone
    // the expected `00:00:00.000004+00` would read differently.
    connection.execute(
        "SET TimeZone = 'UTC';"
        "CREATE TABLE t (flag BOOLEAN, n BIGINT, u UBIGINT, x DOUBLE, s VARCHAR, b BLOB, "
        "d DATE, tm TIME, ts TIMESTAMP, tz TIMESTAMPTZ, iv INTERVAL, k INTEGER DEFAULT 42)");
    const std::byte bytes[] = {std::byte{1}, std::byte{2}};
    {
        Appender appender(connection, "t", "main");
        EXPECT_EQ(appender.column_count(), 12U);
        EXPECT_EQ(appender.column_type(4).id(), DUCKDB_TYPE_VARCHAR);
        // One argument for each of the 12 columns. The raw DuckDB structs count from 1970: date 1
        // is 1970-01-02, and the time and timestamps are in microseconds. The zoned timestamp goes
        // through Value because it uses the same duckdb_timestamp struct as the plain one.
        appender.append_row(true, -5, 5U, 1.5, "Привет", std::span<const std::byte>(bytes),
                            duckdb_date{1}, duckdb_time{2}, duckdb_timestamp{3},
                            Value::timestamp_tz(duckdb_timestamp{4}),
                            Value(duckdb_interval{0, 1, 0}), nullptr);
        // The second row is built in three groups of four, in column order, and is complete only
        // with end_row. Null and default differ: the first row passes nullptr for `k` and stores
        // NULL, while append_default at the end of this one stores 42.
        appender.append(false).append(nullptr).append(nullptr).append(nullptr);
        appender.append(std::string("x")).append(nullptr).append(nullptr).append(nullptr);
        appender.append(nullptr).append(nullptr).append(nullptr).append_default();
        appender.end_row();
        appender.close();
    }
    // concat_ws leaves nulls out, so the second row shrinks to `false|x|42`, and the first ends at
    // `1 day` because its `k` is null.
    EXPECT_EQ(
        first_text(connection,
                   "SELECT string_agg(concat_ws('|', flag, n, u, x, s, hex(b), d, tm, ts, tz, "
                   "iv, k), ';' ORDER BY flag DESC) FROM t"),
        "true|-5|5|1.5|Привет|0102|1970-01-02|00:00:00.000002|1970-01-01 "
        "00:00:00.000003|1970-01-01 00:00:00.000004+00|1 day;false|x|42");
}

TEST(AppenderTest, AppendsChunksWithListAndStructColumns) {
    Connection connection = memory_connection();
    connection.execute("CREATE TABLE t (tags BIGINT[], point STRUCT(a BIGINT, b VARCHAR))");
    Appender appender(connection, "t");
    DataChunk chunk = appender.make_chunk();
    // Row r holds the list [0 .. r-1] (row 0 the empty list, row 3 NULL) and {a: r, b: "p<r>"}.
    constexpr idx_t k_rows = 5;
    Vector tags = chunk.vector(0);
    idx_t elements = 0;
    // Row r has r elements, so the five rows need 0 + 1 + 2 + 3 + 4 = 10.
    for (idx_t row = 0; row < k_rows; ++row) elements += row;
    // The space must be reserved before the child's data pointer is taken below, since growing the
    // child can move its buffer and leave an older pointer dangling.
    tags.list_reserve(elements);
    Vector items = tags.list_child();
    auto* item = items.data<std::int64_t>();
    auto* entries = tags.data<duckdb_list_entry>();
    Vector point = chunk.vector(1);
    Vector a = point.struct_child(0);
    Vector b = point.struct_child(1);
    idx_t offset = 0;
    for (idx_t row = 0; row < k_rows; ++row) {
        // An entry is the start and length of the row's slice in the shared child vector. Row 2
        // starts at 1 with two elements, row 3 at 3 with three and row 4 at 6 with four.
        entries[row] = {offset, row};
        for (idx_t i = 0; i < row; ++i) item[offset + i] = static_cast<std::int64_t>(i);
        offset += row;
        a.data<std::int64_t>()[row] = static_cast<std::int64_t>(row);
        b.assign_string(row, "p" + std::to_string(row));
    }
    // Only the list entry becomes null. The three elements already written for row 3 stay in the
    // child vector, so the total below is still 10 and row 4 still starts at 6.
    tags.set_null(3);
    // Neither size follows from writing through the raw pointers: the child's length and the
    // chunk's row count must both be set before the chunk is appended.
    tags.list_set_size(elements);
    chunk.set_size(k_rows);
    appender.append_chunk(chunk);
    appender.close();
    // The coalesce makes the null list visible, since concat_ws would otherwise skip it.
    EXPECT_EQ(
        first_text(connection,
                   "SELECT string_agg(concat_ws('|', coalesce(tags::VARCHAR, 'NULL'), point), "
                   "';') FROM t"),
        "[]|{'a': 0, 'b': p0};[0]|{'a': 1, 'b': p1};[0, 1]|{'a': 2, 'b': p2};"
        "NULL|{'a': 3, 'b': p3};[0, 1, 2, 3]|{'a': 4, 'b': p4}");
}

TEST(AppenderTest, FailuresCarryDuckDBsMessage) {
    struct Case {
        std::string name;
        std::function<void(Connection&)> load;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing table", [](Connection& c) { Appender(c, "missing"); },
         "Table \".main.missing\" could not be found"},
        {"too many values",
         [](Connection& c) {
             Appender appender(c, "t");
             appender.append(1).append(2);
         },
         "Too many appends for chunk!"},
        {"too few values",
         [](Connection& c) {
             // With no arguments this only ends the row, while the single column of `t` is still
             // unfilled.
             Appender appender(c, "t");
             appender.append_row();
         },
         "Call to EndRow before all columns have been appended to!"},
        {"key violation on close",
         [](Connection& c) {
             // Both rows are taken without complaint; the duplicate key is found only when close
             // writes them to the table.
             Appender appender(c, "t");
             appender.append_row(1);
             appender.append_row(1);
             appender.close();
         },
         "PRIMARY KEY or UNIQUE constraint violation: duplicate key \"1\""},
        {"invalid UTF-8",
         [](Connection& c) {
             // C3 opens a two-byte character, but 28 is no continuation byte. The text is refused
             // at append, before the row ends.
             Appender appender(c, "names");
             appender.append(std::string_view("\xC3\x28", 2));
         },
         "appended text is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection = memory_connection();
        connection.execute("CREATE TABLE t (i INTEGER PRIMARY KEY); CREATE TABLE names (s TEXT)");
        try {
            // The appenders are local to the lambdas, so they are destroyed while the Error is on
            // its way out. Their destructors must not throw then, or the program would terminate.
            c.load(connection);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(AppenderTest, RowsAreWrittenOnDestructionAndCanBeRolledBack) {
    Connection connection = memory_connection();
    connection.execute("CREATE TABLE t (i INTEGER)");
    {
        // There is no close here: the destructor has to write the pending row.
        Appender appender(connection, "t");
        appender.append_row(1);
    }
    EXPECT_EQ(count(connection, "t"), 1);

    connection.execute("BEGIN TRANSACTION");
    {
        Appender appender(connection, "t");
        // 10000 rows are more than one DuckDB chunk of 2048 holds, so the rollback has to undo
        // rows from several chunks. The one row left afterwards is the one committed above.
        for (int i = 0; i < 10000; ++i) appender.append_row(i);
        appender.close();
    }
    connection.execute("ROLLBACK");
    EXPECT_EQ(count(connection, "t"), 1);
}

TEST(VectorTest, StringsMustBeValidUtf8AndBlobsAreTakenAsTheyAre) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    using namespace std::string_view_literals;
    // Some bad bytes come after eight ASCII characters, and a valid two-byte character does too,
    // so a check that reads eight bytes at a time is also tried past its first block.
    const Case cases[] = {
        {""sv, true},
        {"plain ascii, longer than eight bytes"sv, true},
        {"Привет, 日本, 😀"sv, true},
        {"abcdefgh\xD0\x96"sv, true},
        {"\xFF"sv, false},              // never a UTF-8 byte
        {"abcdefgh\x80"sv, false},      // continuation without a lead byte
        {"\xC0\x80"sv, false},          // overlong NUL
        {"\xE0\x80\xAF"sv, false},      // overlong "/"
        {"\xED\xA0\x80"sv, false},      // UTF-16 surrogate
        {"\xF4\x90\x80\x80"sv, false},  // past U+10FFFF
        {"\xE2\x82"sv, false},          // cut short
        {"\xE2\x28\xA1"sv, false},      // bad continuation
    };
    const LogicalType types[] = {LogicalType(DUCKDB_TYPE_VARCHAR), LogicalType(DUCKDB_TYPE_BLOB)};
    DataChunk chunk(types);
    Vector strings = chunk.vector(0);
    Vector blobs = chunk.vector(1);
    idx_t row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        if (c.valid) {
            strings.assign_string(row, c.text);
            EXPECT_EQ(strings.string(row), c.text);
        } else {
            EXPECT_THROW(strings.assign_string(row, c.text), Error);
        }
        // The same bytes go into the BLOB column whether or not they are valid text, and must come
        // back unchanged. The row number moves on for refused texts too, which keeps the blobs in
        // separate slots.
        blobs.assign_blob(row, std::as_bytes(std::span(c.text.data(), c.text.size())));
        EXPECT_EQ(blobs.string(row), c.text);
        ++row;
    }
}

}  // namespace
}  // namespace vexa::duck
