// Table functions over our own rows: SQL reads them chunk by chunk, a failing source fails the
// statement with its own error kept, and a function whose source is gone fails instead of crashing.

#include "duck/table_function.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "duck/error.hpp"
#include "duck/test_helpers.hpp"

namespace vexa::duck {
namespace {

using test::contains;
using test::error_of;
using test::first_text;
using test::memory_connection;

// The order must match CountingSource::fill, which writes 64-bit numbers to column 0 and text to
// column 1. The types are built in place because an initializer list would have to copy them.
std::vector<LogicalType> int_and_text() {
    std::vector<LogicalType> types;
    types.emplace_back(DUCKDB_TYPE_BIGINT);
    types.emplace_back(DUCKDB_TYPE_VARCHAR);
    return types;
}

// Hands out `chunks` chunks of `rows` rows each (n counting from 0, s = "row <n>"), then throws
// when `fail_after` chunks have been given, if it is set.
class CountingSource final : public ChunkSource {
  public:
    // `given_` starts at 0 and only grows, so the default of -1 never matches and the source does
    // not fail.
    CountingSource(int chunks, idx_t rows, int fail_after = -1)
        : chunks_(chunks), rows_(rows), fail_after_(fail_after) {}

    // An untouched chunk tells the reader that the rows have ended. The failure is checked before
    // the end, so a source with both numbers equal throws instead of ending. The counters are
    // plain fields without a lock, so calls must not overlap, even when several threads read.
    void fill(DataChunk& chunk) override {
        // Counted before the checks, so the call that reports the end or throws is included.
        ++calls;
        // A standard exception and not an Error, so a test can tell whether the original exception
        // was kept.
        if (given_ == fail_after_) throw std::out_of_range("the engine went away");
        if (given_ == chunks_) return;  // left empty: the end
        auto* numbers = chunk.vector(0).data<std::int64_t>();
        Vector texts = chunk.vector(1);
        // `rows_` must not exceed what a chunk can hold; the tests go up to 2048.
        for (idx_t i = 0; i < rows_; ++i) {
            numbers[i] = next_;
            texts.assign_string(i, "row " + std::to_string(next_));
            // Runs on across chunks, so with 1000 rows each the second chunk starts at 1000.
            ++next_;
        }
        chunk.set_size(rows_);
        ++given_;
    }

    int calls = 0;

  private:
    int chunks_;
    idx_t rows_;
    int fail_after_;
    int given_ = 0;
    std::int64_t next_ = 0;
};

TEST(TableFunctionTest, SqlReadsTheRowsOfTheSource) {
    Connection connection = memory_connection();
    CountingSource source(3, 1000);
    // The source is handed over by reference and declared first, so it is destroyed after the
    // function that reads it.
    TableFunction function(connection, "our_rows", {"n", "s"}, int_and_text(), source);
    // The sum of 0 to 2999 is 2999 * 3000 / 2 = 4498500. The maximum of `s` is "row 999" and not
    // "row 2999", because text is compared character by character and 9 sorts after 2.
    EXPECT_EQ(
        first_text(connection, "SELECT count(*) || ' ' || sum(n) || ' ' || max(s) FROM our_rows()"),
        "3000 4498500 row 999");
    EXPECT_EQ(source.calls, 4);  // three chunks and the end
    EXPECT_FALSE(function.failure());
}

TEST(TableFunctionTest, ColumnsTakeTheGivenNamesAndTypes) {
    Connection connection = memory_connection();
    // A source without rows is enough here, since DESCRIBE reports only names and types.
    CountingSource source(0, 0);
    TableFunction function(connection, "our_rows", {"n", "label"}, int_and_text(), source);
    EXPECT_EQ(first_text(connection,
                         "SELECT string_agg(column_name || ' ' || column_type, ', ') "
                         "FROM (DESCRIBE SELECT * FROM our_rows())"),
              "n BIGINT, label VARCHAR");
}

TEST(TableFunctionTest, AllRowsArriveInOrder) {
    Connection connection = memory_connection();
    CountingSource source(5, 2048);
    TableFunction function(connection, "our_rows", {"n", "s"}, int_and_text(), source);
    // 5 * 2048 = 10240 rows, and 0 to 10239 add up to 52423680. bool_and checks that number and
    // text stay paired in each row, and comparing the plain list with the sorted one checks the
    // order of arrival.
    EXPECT_EQ(first_text(connection,
                         "SELECT count(*) || ' ' || sum(n) || ' ' || "
                         "bool_and(s = 'row ' || n) || ' ' || "
                         "(list(n) = list(n ORDER BY n)) FROM our_rows()"),
              "10240 52423680 true true");
    EXPECT_EQ(source.calls, 6);
}

TEST(TableFunctionTest, AFailingSourceFailsTheStatementAndKeepsItsError) {
    Connection connection = memory_connection();
    // Two chunks of 100 rows go through and the third call throws, so the failure comes in the
    // middle of the statement.
    CountingSource source(5, 100, 2);
    TableFunction function(connection, "our_rows", {"n", "s"}, int_and_text(), source);
    const std::string message =
        error_of([&] { connection.execute("SELECT sum(n) FROM our_rows()"); });
    EXPECT_TRUE(contains(message, "the engine went away")) << message;
    // Must stop the test when empty, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(function.failure());
    // DuckDB passes on only the message; the exception kept by the function still has its own
    // type.
    EXPECT_THROW(std::rethrow_exception(function.failure()), std::out_of_range);
}

TEST(TableFunctionTest, AFunctionWhoseSourceIsGoneFailsInsteadOfReadingIt) {
    Connection connection = memory_connection();
    {
        CountingSource source(1, 10);
        // At the end of the block the function is destroyed before the source, as locals go in
        // reverse order.
        TableFunction function(connection, "our_rows", {"n", "s"}, int_and_text(), source);
    }
    const std::string message =
        error_of([&] { connection.execute("SELECT count(*) FROM our_rows()"); });
    // The name can still be called from SQL after the object is gone, so the call must fail with
    // this message and not touch the dead source.
    EXPECT_TRUE(contains(message, "no longer there")) << message;
}

TEST(TableFunctionTest, ASecondFunctionOfTheSameNameIsRefused) {
    Connection connection = memory_connection();
    CountingSource source(1, 10);
    TableFunction function(connection, "our_rows", {"n", "s"}, int_and_text(), source);
    // The first function is still alive and holds the name.
    EXPECT_THROW(TableFunction(connection, "our_rows", {"n", "s"}, int_and_text(), source), Error);
    // One name for two types. The function name is unused, so the mismatch is the only thing to
    // refuse.
    EXPECT_THROW(TableFunction(connection, "other", {"n"}, int_and_text(), source),
                 std::invalid_argument);
}

// ---- rows lent to a connection ----

TEST(LentRowsTest, APourIntoATableOnManyThreadsTakesEveryRowOnce) {
    Connection connection = memory_connection();
    // Without the need to keep insertion order, DuckDB can spread the insert over the four
    // threads.
    connection.execute("SET threads = 4; SET SESSION preserve_insertion_order = false");
    connection.execute("CREATE TABLE t (n BIGINT, s VARCHAR)");
    // 200 * 2048 = 409600 rows, and the numbers 0 to 409599 add up to 83885875200.
    CountingSource source(200, 2048);
    const LentRows lent(connection, {"n", "s"}, int_and_text(), source);
    // call() gives the text that stands for the lent rows after FROM. `lent` must stay alive until
    // the statement has finished.
    connection.execute("INSERT INTO t SELECT * FROM " + lent.call());
    // Equal plain and distinct counts show that no row was taken twice, and the sum shows that
    // none was replaced by another.
    EXPECT_EQ(first_text(connection,
                         "SELECT count(*) || ' ' || count(DISTINCT n) || ' ' || sum(n) || ' ' || "
                         "bool_and(s = 'row ' || n) FROM t"),
              "409600 409600 83885875200 true");
    // The 200 chunks, then the end heard by each of the four threads that read them.
    EXPECT_EQ(source.calls, 204);
    EXPECT_FALSE(lent.failure());
}

TEST(LentRowsTest, OnlyTheLendingConnectionReadsTheRowsAndOnlyWhileTheyAreLent) {
    const auto database = open_database(":memory:lent_rows_test");
    Connection lender(database);
    Connection other(database);
    // The sources give 10 and 20 rows, so the counts tell which of them was read.
    CountingSource source(1, 10);
    CountingSource second_source(2, 10);
    std::string call;
    {
        const LentRows lent(lender, {"n", "s"}, int_and_text(), source);
        // A second lending on the same database at once: each reads its own rows.
        const LentRows second(lender, {"n", "s"}, int_and_text(), second_source);
        // Kept outside the block so that the very same text can be tried again once the lending is
        // over.
        call = lent.call();
        // `other` shares the database, so it is refused because of the connection, not because the
        // function is unknown to it.
        std::string message = error_of([&] { other.execute("SELECT count(*) FROM " + call); });
        EXPECT_TRUE(contains(message, "no rows are lent")) << message;
        // The lending connection itself gets nothing for a key that does not belong to one of its
        // lendings.
        message = error_of([&] { lender.execute("SELECT count(*) FROM vexa_lent_rows('x')"); });
        EXPECT_TRUE(contains(message, "no rows are lent")) << message;
        // The later lending is read first, so neither the order nor the latest lending decides
        // which rows a call gets.
        EXPECT_EQ(first_text(lender, "SELECT count(*)::VARCHAR FROM " + second.call()), "20");
        EXPECT_EQ(first_text(lender, "SELECT count(*)::VARCHAR FROM " + call), "10");
    }
    // Same connection and same text as the query that gave 10, but the lending has ended.
    const std::string message = error_of([&] { lender.execute("SELECT count(*) FROM " + call); });
    EXPECT_TRUE(contains(message, "no rows are lent")) << message;
}

TEST(LentRowsTest, AFailingSourceFailsTheStatementAndKeepsItsError) {
    Connection connection = memory_connection();
    CountingSource source(5, 100, 2);
    // A lending must keep the source's exception just as a TableFunction does, here after two good
    // chunks.
    const LentRows lent(connection, {"n", "s"}, int_and_text(), source);
    const std::string message =
        error_of([&] { connection.execute("SELECT sum(n) FROM " + lent.call()); });
    EXPECT_TRUE(contains(message, "the engine went away")) << message;
    ASSERT_TRUE(lent.failure());
    EXPECT_THROW(std::rethrow_exception(lent.failure()), std::out_of_range);
}

TEST(TableFunctionTest, ClonedTypesKeepTheirDetails) {
    const LogicalType decimal = LogicalType::decimal(18, 3);
    const LogicalType copy = decimal.clone();
    // The copy has a handle of its own, so the two can be destroyed independently.
    EXPECT_NE(copy.handle(), decimal.handle());
    EXPECT_EQ(copy.id(), DUCKDB_TYPE_DECIMAL);
    // Width and scale lie beyond the bare type id, so a copy made from the id alone would lose
    // them.
    EXPECT_EQ(copy.decimal_width(), 18);
    EXPECT_EQ(copy.decimal_scale(), 3);
}

}  // namespace
}  // namespace vexa::duck
