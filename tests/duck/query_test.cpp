// Running SQL: DuckDB's own error messages on every road, whole results, and prepared
// statements with parameters.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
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
using test::memory_connection;

// Every way a statement runs, each of which reports DuckDB's failures.
using Road = std::function<void(Connection&, const char*)>;
// Each entry pairs a label with a callable that carries the statement far enough for its error to
// surface: the prepare road also executes, and the stream road also pulls one chunk, so a failure
// that shows only on running is reached too. The tests print the label in their traces, and one
// compares it with "prepare" and "stream" to choose what to expect, so a renamed label changes
// what is checked.
const std::vector<std::pair<std::string, Road>>& error_roads() {
    // Built on the first call and kept for the rest of the program, so callers can hold the
    // returned reference.
    static const std::vector<std::pair<std::string, Road>> roads = {
        {"execute", [](Connection& c, const char* sql) { c.execute(sql); }},
        {"query", [](Connection& c, const char* sql) { Result r = c.query(sql); }},
        {"prepare", [](Connection& c, const char* sql) { c.prepare(sql).execute(); }},
        {"stream", [](Connection& c, const char* sql) { c.stream(sql).next_chunk(); }},
    };
    return roads;
}

// Runs every statement down every road on one connection, so a failed statement must also leave
// that connection fit for the next one.
TEST(QueryTest, BadSqlFailsWithDuckDBsMessageOnEveryRoad) {
    struct Case {
        const char* sql;
        // Only the beginning of the message is held here, since DuckDB may add hints and the place
        // in the statement after it.
        std::string message_start;
        duckdb_error_type type;
    };
    const Case cases[] = {
        {"SELEC 1", "Parser Error: syntax error at or near \"SELEC\"", DUCKDB_ERROR_PARSER},
        {"SELECT * FROM missing_table",
         "Catalog Error: Table with name missing_table does not exist!", DUCKDB_ERROR_CATALOG},
        {"SELECT nope FROM (SELECT 1 AS a)", "Binder Error: Referenced column \"nope\" not found",
         DUCKDB_ERROR_BINDER},
        {"SELECT 'abc'::INTEGER", "Conversion Error: Could not convert string 'abc' to INT32",
         DUCKDB_ERROR_CONVERSION},
        {"SELECT 1; SELECT 2", "Invalid Input Error: Cannot prepare multiple statements at once!",
         DUCKDB_ERROR_INVALID},  // only the roads that prepare refuse this
    };
    const auto& roads = error_roads();
    Connection connection = memory_connection();
    for (const auto& c : cases) {
        for (const auto& [road_name, road] : roads) {
            SCOPED_TRACE(std::string(c.sql) + " via " + road_name);
            // Picks out the two roads that refuse several statements in one string. The same flag
            // later decides whether the error type is compared.
            const bool prepares = road_name == "prepare" || road_name == "stream";
            // DUCKDB_ERROR_INVALID doubles as the mark of the two-statement case, which execute
            // and query must run without complaint. Another case given this type would be expected
            // to succeed on those roads as well.
            if (c.type == DUCKDB_ERROR_INVALID && !prepares) {
                EXPECT_NO_THROW(road(connection, c.sql));
                continue;
            }
            try {
                road(connection, c.sql);
                ADD_FAILURE() << "no error";
            } catch (const Error& error) {
                // The message is cut to the length of the expected start before comparing. A
                // message shorter than that stays whole and so fails the comparison, and the full
                // text is printed on a mismatch.
                EXPECT_EQ(std::string(error.what()).substr(0, c.message_start.size()),
                          c.message_start)
                    << error.what();
                // On the prepare and stream roads only the text is compared; the type is checked
                // for execute and query alone.
                if (!prepares) {
                    EXPECT_EQ(error.type(), c.type);
                }
            }
        }
    }
}

TEST(QueryTest, AnErrorShowsWhereInTheStatementItIsOnce) {
    const char* const statements[] = {"SELEC 1", "SELECT 1 + FROM t", "SELECT * FORM t",
                                      "SELECT nope FROM (SELECT 1 AS a)"};
    const auto& roads = error_roads();
    Connection connection = memory_connection();
    for (const char* sql : statements) {
        for (const auto& [road_name, road] : roads) {
            SCOPED_TRACE(std::string(sql) + " via " + road_name);
            const std::string message = error_of([&] { road(connection, sql); });
            const std::size_t first = message.find("\n\nLINE 1: ");
            // This has to stop the test: with npos, the first + 3 below would wrap round to a
            // small index and search the wrong place.
            ASSERT_NE(first, std::string::npos) << message;
            // Starting at first + 3 is one character past the start of the marker already found,
            // so only a second marker can match.
            EXPECT_EQ(message.find("LINE 1: ", first + 3), std::string::npos) << message;
            // The caret under the faulty spot has to be the very last character, so nothing may be
            // appended after DuckDB's text.
            EXPECT_EQ(message.back(), '^') << message;
        }
    }
}

TEST(QueryTest, ExecuteRunsStatementsInOrderAndStopsAtTheFirstFailure) {
    Connection connection = memory_connection();
    EXPECT_THROW(connection.execute("CREATE TABLE a (i INTEGER); INSERT INTO a VALUES (1); "
                                    "INSERT INTO missing VALUES (1); INSERT INTO a VALUES (2)"),
                 Error);
    // One row means the first INSERT was kept and the last one never ran. Two would mean that
    // execution went on after the failure, and an undone CREATE TABLE would make the count itself
    // throw.
    EXPECT_EQ(count(connection, "a"), 1);
}

TEST(QueryTest, SqlWithANulCharacterIsRefusedWhole) {
    // The C API reads SQL up to the first NUL: the rest would silently be dropped.
    Connection connection = memory_connection();
    connection.execute("CREATE TABLE a (i INTEGER)");
    // The length is given because a string built from the bare literal would end at the NUL. It is
    // 24 characters of INSERT, the NUL, and 14 characters of "; DROP TABLE a", which makes 39.
    const std::string sql("INSERT INTO a VALUES (1)\0; DROP TABLE a", 39);
    EXPECT_THROW(connection.execute(sql), Error);
    EXPECT_THROW(connection.prepare(sql), Error);
    // Zero rows show that not even the part before the NUL ran, and that the count works at all
    // shows the table is still there.
    EXPECT_EQ(count(connection, "a"), 0);
}

TEST(QueryTest, AnInterruptFromAnotherThreadStopsTheRunningStatement) {
    Connection connection = memory_connection();
    // Far more rows than could be counted before the test's time-out.
    std::thread stopper([&connection] {
        // Gives the main thread time to get into the query, since an interrupt sent too early may
        // find nothing to stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        connection.interrupt();
    });
    // The filter on hash(i) makes the engine look at the rows instead of answering from the size
    // of the range.
    EXPECT_THROW((void)connection.query("SELECT count(*) FROM range(1000000000000) t(i) WHERE "
                                        "hash(i) % 7 = 3"),
                 Error);
    // The thread holds a reference to `connection` and must end before it does; destroying a
    // thread that was not joined would also terminate the program. EXPECT_THROW, unlike
    // ASSERT_THROW, lets the test reach this line even when the check fails.
    stopper.join();
    // The next statement runs as ever.
    EXPECT_EQ(test::first_int(connection, "SELECT 7::BIGINT"), 7);
}

TEST(QueryTest, WholeResultDescribesItsColumnsAndRows) {
    Connection connection = memory_connection();
    connection.execute("CREATE TABLE t (id BIGINT, label VARCHAR)");
    // The label is built from the id, so each row can be checked against itself when it is read
    // back.
    Result insert = connection.query("INSERT INTO t SELECT i, 'x' || i FROM range(5000) r(i)");
    EXPECT_EQ(insert.rows_changed(), 5000U);
    EXPECT_EQ(insert.statement_type(), DUCKDB_STATEMENT_TYPE_INSERT);

    Result result = connection.query("SELECT id, label FROM t ORDER BY id");
    EXPECT_EQ(result.statement_type(), DUCKDB_STATEMENT_TYPE_SELECT);
    // Stops the test on a wrong count, because the column lookups below index on the strength of
    // it.
    ASSERT_EQ(result.column_count(), 2U);
    EXPECT_EQ(result.column_name(0), "id");
    EXPECT_EQ(result.column_name(1), "label");
    EXPECT_EQ(result.column_type(0).id(), DUCKDB_TYPE_BIGINT);
    EXPECT_EQ(result.column_type(1).id(), DUCKDB_TYPE_VARCHAR);
    // Valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_THROW(result.column_name(2), std::out_of_range);
    // The number of rows is known before any chunk has been taken, and the check after the loop
    // shows that reading does not change it.
    EXPECT_EQ(result.row_count(), 5000U);
    idx_t rows = 0;
    // A chunk that converts to false ends the loop. 5000 rows are more than one chunk holds, so
    // the step from one chunk to the next is tested too.
    while (DataChunk chunk = result.next_chunk()) {
        EXPECT_LE(chunk.size(), DataChunk::capacity());
        const auto* id = chunk.vector(0).data<std::int64_t>();
        for (idx_t row = 0; row < chunk.size(); ++row) {
            // `rows` counts the rows of the earlier chunks, so after a first chunk of 2048 the
            // next chunk's row 0 must have id 2048. This relies on the ORDER BY in the query.
            ASSERT_EQ(id[row], static_cast<std::int64_t>(rows + row));
            ASSERT_EQ(chunk.vector(1).string(row), "x" + std::to_string(rows + row));
        }
        rows += chunk.size();
    }
    EXPECT_EQ(rows, 5000U);
    EXPECT_EQ(result.row_count(), 5000U);
}

// Parameters are numbered from 1 and result columns from 0, so the value bound at position n is
// read back from column n - 1.
TEST(PreparedStatementTest, BindsEveryKindOfValueByPosition) {
    Connection connection = memory_connection();
    // The casts fix the type of every result column, which the typed data<T>() reads below depend
    // on.
    PreparedStatement statement = connection.prepare(
        "SELECT ?::BOOLEAN, ?::BIGINT, ?::UBIGINT, ?::DOUBLE, ?::VARCHAR, ?::BLOB, ?::DATE, "
        "?::TIME, ?::TIMESTAMP, ?::TIMESTAMPTZ, ?::INTERVAL, ?::INTEGER");
    ASSERT_EQ(statement.parameter_count(), 12U);
    // Quotes, a semicolon, a comment marker and Cyrillic letters would all matter inside SQL text;
    // a bound value must come back unchanged.
    const std::string text = "it's \"quoted\"; DROP TABLE x; -- Привет";
    // The zero byte would end a C string and 0xFF never occurs in UTF-8, so this value survives
    // only if it is handled as bytes with a length.
    const std::byte bytes[] = {std::byte{0}, std::byte{0xFF}, std::byte{'a'}};
    // The numbers are chosen to show narrowing: -9'000'000'000 does not fit in 32 bits, and
    // 18'000'000'000'000'000'000 is above the largest signed 64-bit value. Both timestamp kinds
    // are passed as duckdb_timestamp, so the one with a time zone needs a method of its own name.
    // nullptr binds SQL NULL.
    statement.bind(1, true)
        .bind(2, std::int64_t{-9'000'000'000})
        .bind(3, std::uint64_t{18'000'000'000'000'000'000ULL})
        .bind(4, 2.5)
        .bind(5, text)
        .bind(6, std::span<const std::byte>(bytes))
        .bind(7, duckdb_date{19'000})
        .bind(8, duckdb_time{3'600'000'001})
        .bind(9, duckdb_timestamp{1'700'000'000'123'456})
        .bind_timestamp_tz(10, duckdb_timestamp{1'700'000'000'000'000})
        .bind(11, Value(duckdb_interval{1, 2, 3}))
        .bind(12, nullptr);
    Result result = statement.execute();
    DataChunk chunk = result.next_chunk();
    ASSERT_TRUE(chunk);
    EXPECT_TRUE(chunk.vector(0).data<bool>()[0]);
    EXPECT_EQ(chunk.vector(1).data<std::int64_t>()[0], -9'000'000'000);
    EXPECT_EQ(chunk.vector(2).data<std::uint64_t>()[0], 18'000'000'000'000'000'000ULL);
    EXPECT_EQ(chunk.vector(3).data<double>()[0], 2.5);
    EXPECT_EQ(chunk.vector(4).string(0), text);
    // The literal is split because "\xFFa" would be read as one hexadecimal escape, and the length
    // 3 keeps the leading zero byte from ending the string.
    EXPECT_EQ(chunk.vector(5).string(0), std::string("\0\xFF"
                                                     "a",
                                                     3));
    EXPECT_EQ(chunk.vector(6).data<duckdb_date>()[0].days, 19'000);
    // One hour plus a single microsecond, so rounding to a coarser unit would show.
    EXPECT_EQ(chunk.vector(7).data<duckdb_time>()[0].micros, 3'600'000'001);
    EXPECT_EQ(chunk.vector(8).data<duckdb_timestamp>()[0].micros, 1'700'000'000'123'456);
    EXPECT_EQ(chunk.vector(9).data<duckdb_timestamp>()[0].micros, 1'700'000'000'000'000);
    // Three different numbers, so fields that were swapped would not go unnoticed.
    const duckdb_interval interval = chunk.vector(10).data<duckdb_interval>()[0];
    EXPECT_EQ(interval.months, 1);
    EXPECT_EQ(interval.days, 2);
    EXPECT_EQ(interval.micros, 3);
    // A NULL is told by the validity mask, not by the stored value. The next check makes sure that
    // a column with a value does read as valid.
    EXPECT_FALSE(chunk.vector(11).validity().is_valid(0));
    EXPECT_TRUE(chunk.vector(1).validity().is_valid(0));
}

TEST(PreparedStatementTest, BindsByNameAndRunsAgainWithNewValues) {
    Connection connection = memory_connection();
    connection.execute("CREATE TABLE t AS SELECT i FROM range(100) r(i)");
    PreparedStatement statement =
        connection.prepare("SELECT count(*) FROM t WHERE i >= $low AND i < $high");
    ASSERT_EQ(statement.parameter_count(), 2U);
    // $low is mentioned first in the SQL and has number 1; $high has number 2.
    EXPECT_EQ(statement.parameter_name(1), "low");
    EXPECT_EQ(statement.parameter_index("high"), 2U);
    // The temporary result and chunk live until the end of the full expression, and the number is
    // returned by value, so nothing points into a chunk that is gone.
    auto run = [&] { return statement.execute().next_chunk().vector(0).data<std::int64_t>()[0]; };
    statement.bind("low", 10).bind("high", 20);
    // The table holds 0 to 99, and 10 to 19 are ten rows. With `high` at 95 and `low` still 10,
    // the next run counts 10 to 94, which is 85.
    EXPECT_EQ(run(), 10);
    statement.bind("high", 95);  // the other binding stays
    EXPECT_EQ(run(), 85);
    // Drops both values, so the error must name both parameters and not just the one bound last.
    statement.clear_bindings();
    try {
        run();
        ADD_FAILURE() << "ran without values";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Invalid Input Error: Values were not provided for the following prepared "
                  "statement parameters: high, low");
    }
}

TEST(PreparedStatementTest, RefusesWrongParameters) {
    Connection connection = memory_connection();
    PreparedStatement statement = connection.prepare("SELECT $a::INTEGER + $b::INTEGER");
    struct Case {
        std::string name;
        // Every callable refers to the same `statement`, so each refusal happens on the object
        // that is used successfully at the end.
        std::function<void()> bind;
        std::string message;
    };
    // The statement has parameters 1 and 2, so 0 and 3 are the nearest numbers outside the range.
    // The first two messages carry DuckDB's "Invalid Input Error" prefix; the last two do not and
    // are matched as they stand.
    const std::vector<Case> cases = {
        {"index past the end", [&] { statement.bind(3, 1); },
         "Invalid Input Error: Can not bind to parameter number 3, statement only has 2 "
         "parameter(s)"},
        {"index zero", [&] { statement.bind(0, 1); },
         "Invalid Input Error: Can not bind to parameter number 0, statement only has 2 "
         "parameter(s)"},
        {"unknown name", [&] { statement.bind("c", 1); }, "the statement has no parameter named c"},
        {"invalid UTF-8", [&] { statement.bind(1, std::string_view("a\xFF", 2)); },
         "the text for parameter 1 is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.bind();
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // Earlier refusals leave the statement usable.
    statement.bind("a", 2).bind("b", 3);
    // 2 + 3 read as 32 bits, because the sum of two INTEGER values is an INTEGER in DuckDB.
    EXPECT_EQ(statement.execute().next_chunk().vector(0).data<std::int32_t>()[0], 5);
}

}  // namespace
}  // namespace vexa::duck
