// Streamed results: a million rows appended as whole chunks and read back chunk by chunk, and
// the ways a stream can end early.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "duck/appender.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"
#include "duck/test_helpers.hpp"

namespace vexa::duck {
namespace {

// Short names are stored inline in a string_t, long ones behind a pointer: both kinds occur.
std::string name_of(std::int64_t id) {
    // With its fixed text of well over 12 bytes, this name never fits inside a string_t.
    if (id % 3 == 0) return "a rather longer name, number " + std::to_string(id);
    // The three Cyrillic letters take two bytes each, so "имя 1" is 8 bytes and stored inline.
    // With a six-digit id the name is 6 + 1 + 6 = 13 bytes, one more than the 12 that fit inline,
    // so this branch covers both sides of the limit.
    if (id % 3 == 1) return "имя " + std::to_string(id);
    return std::to_string(id);
}

using test::memory_connection;

// Every column can be worked out from the id alone, so the reading half checks each row without
// keeping a copy of what was written or relying on its order.
TEST(StreamTest, MillionRowsAppendedAsChunksStreamBackInChunks) {
    constexpr std::int64_t k_rows = 1'000'000;
    Connection connection = memory_connection();
    connection.execute("CREATE TABLE t (id BIGINT, name VARCHAR, amount DOUBLE)");
    {
        // Lives in a block of its own, so it is finished before the stream opens on the same
        // connection.
        Appender appender(connection, "t");
        DataChunk chunk = appender.make_chunk();
        std::int64_t next = 0;
        while (next < k_rows) {
            // The loop below marks amounts as null but never marks them valid again, so it counts
            // on a fresh chunk each round. Row 0 is null in the first round (id 0), but with
            // chunks of 2048 it holds id 2048 in the second, which is not a multiple of 7.
            chunk.reset();
            // The last chunk is shorter: with a capacity of 2048, 488 full chunks hold 999,424
            // rows and 576 remain.
            const auto rows =
                static_cast<idx_t>(std::min<std::int64_t>(DataChunk::capacity(), k_rows - next));
            // The vectors and the raw pointers are fetched anew after each reset and not carried
            // over from the round before.
            Vector ids = chunk.vector(0);
            Vector names = chunk.vector(1);
            Vector amounts = chunk.vector(2);
            auto* id = ids.data<std::int64_t>();
            auto* amount = amounts.data<double>();
            Validity amount_valid = amounts.writable_validity();
            for (idx_t row = 0; row < rows; ++row) {
                const std::int64_t value = next + static_cast<std::int64_t>(row);
                id[row] = value;
                names.assign_string(row, name_of(value));
                if (value % 7 == 0) {
                    // The amount itself is left unwritten for a null row, so nobody may read it.
                    amount_valid.set(row, false);
                } else {
                    amount[row] = static_cast<double>(value) * 0.5;
                }
            }
            // Only now does the chunk say how many of its rows count, so this must come before the
            // append.
            chunk.set_size(rows);
            appender.append_chunk(chunk);
            next += static_cast<std::int64_t>(rows);
        }
        // Finishes the append before the query below looks at the table.
        appender.close();
    }

    // There is no ORDER BY, so the checks below find the expected values by id and not by
    // position.
    StreamingResult stream = connection.stream("SELECT id, name, amount FROM t");
    ASSERT_EQ(stream.column_count(), 3U);
    EXPECT_EQ(stream.column_name(1), "name");
    std::vector<bool> seen(k_rows, false);
    std::int64_t total = 0;
    int chunks = 0;
    // Wrong values are counted and reported once at the end, which avoids up to a million separate
    // failures.
    int mismatches = 0;
    while (DataChunk chunk = stream.next_chunk()) {
        ++chunks;
        // The end is told by a chunk that converts to false, so a chunk that is handed out must
        // hold rows.
        ASSERT_GT(chunk.size(), 0U);
        ASSERT_LE(chunk.size(), 2048U);
        const auto* id = chunk.vector(0).data<std::int64_t>();
        Vector names = chunk.vector(1);
        Vector amounts = chunk.vector(2);
        const auto* amount = amounts.data<double>();
        Validity amount_valid = amounts.validity();
        for (idx_t row = 0; row < chunk.size(); ++row) {
            const std::int64_t value = id[row];
            // Must come before `seen` is indexed, as an id outside the range would reach past its
            // end.
            ASSERT_TRUE(value >= 0 && value < k_rows);
            ASSERT_FALSE(seen[value]) << "row " << value << " streamed twice";
            seen[value] = true;
            // The amount is read only when it is marked valid. Halving a whole number of this size
            // is exact in a double, so comparing with == is sound.
            const bool amount_ok =
                value % 7 == 0
                    ? !amount_valid.is_valid(row)
                    : amount_valid.is_valid(row) && amount[row] == static_cast<double>(value) * 0.5;
            if (names.string(row) != name_of(value) || !amount_ok) ++mismatches;
        }
        total += static_cast<std::int64_t>(chunk.size());
    }
    // No id came twice and each was in range, so a total of k_rows means that every id arrived
    // exactly once.
    EXPECT_EQ(total, k_rows);
    EXPECT_EQ(mismatches, 0);
    // The division gives 488, so an answer delivered in a few huge chunks would fail here.
    EXPECT_GE(chunks, static_cast<int>(k_rows / 2048));
    // The end stays the end.
    EXPECT_FALSE(stream.next_chunk());
}

TEST(StreamTest, StreamProducesRowsWhileTheQueryRuns) {
    // Far too many rows to materialise: this only finishes because rows are produced on demand.
    Connection connection = memory_connection();
    StreamingResult stream = connection.stream("SELECT i FROM range(1000000000000) t(i)");
    std::int64_t expected = 0;
    // Takes three chunks and leaves, so the stream is also destroyed with its query far from
    // finished.
    for (int i = 0; i < 3; ++i) {
        DataChunk chunk = stream.next_chunk();
        ASSERT_TRUE(chunk);
        expected += static_cast<std::int64_t>(chunk.size());
    }
    EXPECT_GT(expected, 0);
}

// Each case gets a new connection and a half-read stream, then uses the connection in one other
// way.
TEST(StreamTest, OtherUseOfTheConnectionCutsTheStreamWithAnError) {
    // The objects made in these callables are gone when the callable returns, so having used the
    // connection is enough to cut the stream. The appender case is the one that needs the `sink`
    // table.
    const std::vector<std::pair<std::string, std::function<void(Connection&)>>> cases = {
        {"execute", [](Connection& c) { c.execute("SELECT 1"); }},
        {"query", [](Connection& c) { Result r = c.query("SELECT 1"); }},
        {"prepare", [](Connection& c) { PreparedStatement p = c.prepare("SELECT 1"); }},
        {"another stream", [](Connection& c) { StreamingResult s = c.stream("SELECT 1"); }},
        {"appender",
         [](Connection& c) {
             Appender appender(c, "sink");
             appender.append_row(std::int64_t{1});
             appender.close();
         }},
    };
    for (const auto& [name, interrupt] : cases) {
        SCOPED_TRACE(name);
        Connection connection = memory_connection();
        connection.execute("CREATE TABLE sink (i BIGINT)");
        // Far more rows than one chunk holds, so there is still something to lose after the first
        // chunk.
        StreamingResult stream = connection.stream("SELECT i FROM range(100000) t(i)");
        ASSERT_TRUE(stream.next_chunk());
        // Calls the case's own callable; Connection::interrupt() is not involved.
        interrupt(connection);
        // The inner handler checks the wording and throws the error on, so that the outer check
        // still sees an Error.
        EXPECT_THROW(
            {
                try {
                    stream.next_chunk();
                } catch (const Error& error) {
                    EXPECT_NE(std::string(error.what()).find("cut short"), std::string::npos);
                    throw;
                }
            },
            Error);
        EXPECT_THROW(stream.next_chunk(), Error) << "the failure must not turn into an end";
    }
}

TEST(StreamTest, StreamsOnSeparateConnectionsDoNotDisturbEachOther) {
    // Both connections share this one database, so the streams are kept apart by connection only.
    auto database = open_database(":memory:");
    Connection first(database);
    Connection second(database);
    StreamingResult a = first.stream("SELECT i FROM range(10000) t(i)");
    StreamingResult b = second.stream("SELECT i FROM range(10000) t(i)");
    idx_t rows_a = 0;
    idx_t rows_b = 0;
    // Taking chunks in turn keeps both streams open at the same time.
    for (;;) {
        DataChunk chunk_a = a.next_chunk();
        DataChunk chunk_b = b.next_chunk();
        // Stops only when both have ended. Should one end sooner, it is asked again and its empty
        // chunk has to count as 0 rows.
        if (!chunk_a && !chunk_b) break;
        rows_a += chunk_a.size();
        rows_b += chunk_b.size();
    }
    EXPECT_EQ(rows_a, 10000U);
    EXPECT_EQ(rows_b, 10000U);
    // A whole result, unlike a stream, does not depend on its connection any more.
    Result whole = first.query("SELECT i FROM range(5000) t(i)");
    // The same statement would cut a stream short, but all 5000 rows of `whole` must still be
    // there.
    first.execute("SELECT 1");
    idx_t rows = 0;
    while (DataChunk chunk = whole.next_chunk()) rows += chunk.size();
    EXPECT_EQ(rows, 5000U);
}

TEST(StreamTest, FailureWhileStreamingIsThrownNotTakenForTheEnd) {
    Config config;
    config.set("threads", "1");  // rows come one pipeline step at a time, so the failure is late
    Connection connection(open_database(":memory:", config));
    // 2,900,000 good rows come before the failing one, so the query starts well and fails while
    // chunks are being read.
    StreamingResult stream = connection.stream(
        "SELECT CASE WHEN i = 2900000 THEN error('boom at the end') ELSE i END AS v "
        "FROM range(3000000) t(i)");
    idx_t rows = 0;
    try {
        while (DataChunk chunk = stream.next_chunk()) rows += chunk.size();
        FAIL() << "the failure was not reported";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()), "Invalid Input Error: boom at the end");
        EXPECT_EQ(error.type(), DUCKDB_ERROR_INVALID_INPUT);
    }
    // Rows did arrive first, so the error came from reading and not from starting the stream.
    EXPECT_GT(rows, 0U);
    // The failure has to last: a later call that gave an empty chunk would look like a normal end.
    EXPECT_THROW(stream.next_chunk(), Error);
}

TEST(StreamTest, StreamOutlivesItsConnectionObject) {
    // Declared outside the block so that it can be assigned inside and read after the connection
    // object is destroyed.
    StreamingResult stream;
    {
        Connection connection = memory_connection();
        stream = connection.stream("SELECT i FROM range(5000) t(i)");
    }
    idx_t rows = 0;
    while (DataChunk chunk = stream.next_chunk()) rows += chunk.size();
    // No chunk was taken while the connection object existed, so all the rows came through what
    // the stream itself keeps alive.
    EXPECT_EQ(rows, 5000U);
}

}  // namespace
}  // namespace vexa::duck
