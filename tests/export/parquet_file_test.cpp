// Parquet result files, read back by DuckDB: rows and types of DuckDB results and of frames,
// frames whose later columns have no values, columns that change their type, empty results,
// and the stream's own errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/batch_builder.hpp"
#include "data/duck_load.hpp"
#include "data/error.hpp"
#include "duck/error.hpp"
#include "export/export_helpers.hpp"
#include "support/temp_dir.hpp"

namespace vexa::data {
namespace {

using test::sql_stream;

// One text value of `sql` (which reads the file) on a fresh connection.
std::string first_text(const std::string& sql) {
    duck::Connection connection = test::utc_connection();
    duck::DataChunk chunk = connection.query(sql).next_chunk();
    return std::string(chunk.vector(0).string(0));
}

std::string describe(const std::filesystem::path& path) {
    return first_text(
        "SELECT string_agg(column_name || ' ' || column_type, ', ') FROM (DESCRIBE SELECT * FROM "
        "read_parquet('" +
        path.string() + "'))");
}

std::string rows(const std::filesystem::path& path, const std::string& order) {
    return first_text("SELECT string_agg(t::VARCHAR, '|' ORDER BY " + order +
                      ") FROM read_parquet('" + path.string() + "') t");
}

class ParquetFile : public ::testing::Test {
  protected:
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path path = folder / "out.parquet";
};

TEST_F(ParquetFile, ADuckDbResultKeepsItsTypesAndRows) {
    write_parquet(*sql_stream(connection,
                              "SELECT i AS id, 'n' || i AS name, [i, i + 1] AS pair, "
                              "{'k': i} AS rec, (i / 4)::DECIMAL(10,2) AS price, "
                              "CASE WHEN i % 2 = 0 THEN NULL ELSE i END AS gaps "
                              "FROM range(5000) t(i)",
                              1000),
                  path);
    EXPECT_EQ(describe(path),
              "id BIGINT, name VARCHAR, pair BIGINT[], rec STRUCT(k BIGINT), price DECIMAL(10,2), "
              "gaps BIGINT");
    EXPECT_EQ(first_text("SELECT count(*) || ' ' || sum(id) || ' ' || count(gaps) || ' ' || "
                         "sum(price) FROM read_parquet('" +
                         path.string() + "')"),
              "5000 12497500 2500 3124375.00");
}

TEST_F(ParquetFile, AWholeResultInMemoryIsWrittenAsWell) {
    data::DuckStream stream(connection.query("SELECT i, 'n' || i AS s FROM range(3000) t(i)"));
    write_parquet(stream, path);
    EXPECT_EQ(first_text("SELECT count(*) || ' ' || sum(i) || ' ' || max(s) FROM read_parquet('" +
                         path.string() + "')"),
              "3000 4498500 n999");
}

TEST_F(ParquetFile, FramesKeepTheTypesOfTheFirstAndTakeNullsWhereALaterOneHasNoValues) {
    BatchBuilder builder({"n", "s", "when"});
    builder.int64(1).string("a").datetime(util::DateTime{0, std::nullopt}).end_row();
    builder.int64(2).null().null().end_row();
    Batch first = builder.finish();
    builder.int64(3).null().null().end_row();  // s and when have no value in this frame
    Batch second = builder.finish();
    std::unique_ptr<BatchStream> stream =
        test::stream_of_batches(Flavour::frames, std::move(first), std::move(second));

    write_parquet(*stream, path);
    EXPECT_EQ(describe(path), "n BIGINT, s VARCHAR, when TIMESTAMP");
    EXPECT_EQ(rows(path, "n"),
              "{'n': 1, 's': a, 'when': '1970-01-01 00:00:00'}|{'n': 2, 's': NULL, 'when': NULL}|"
              "{'n': 3, 's': NULL, 'when': NULL}");
}

TEST_F(ParquetFile, AColumnThatChangesItsTypeIsRefusedRatherThanCast) {
    BatchBuilder builder({"x"});
    builder.int64(1).end_row();
    Batch first = builder.finish();
    builder.float64(1.5).end_row();  // would become 2 in an integer column
    Batch second = builder.finish();
    std::unique_ptr<BatchStream> stream =
        test::stream_of_batches(Flavour::frames, std::move(first), std::move(second));

    try {
        write_parquet(*stream, path);
        ADD_FAILURE() << "no error";
    } catch (const DataError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the column x holds values of the type DOUBLE in a later part of the result, "
                  "and BIGINT before; a Parquet file holds one type per column");
    }
}

TEST_F(ParquetFile, ARecordBatchStreamWithoutRowsGivesAFileOfItsColumns) {
    write_parquet(*sql_stream(connection, "SELECT 1 AS a, 'x' AS b WHERE false"), path);
    EXPECT_EQ(describe(path), "a INTEGER, b VARCHAR");
    EXPECT_EQ(first_text("SELECT count(*)::VARCHAR FROM read_parquet('" + path.string() + "')"),
              "0");
}

TEST_F(ParquetFile, RepeatedNamesAreNumbered) {
    write_parquet(*sql_stream(connection, "SELECT 1 AS a, 2 AS a, 3 AS A"), path);
    EXPECT_EQ(describe(path), "a INTEGER, a_1 INTEGER, A_2 INTEGER");
}

TEST_F(ParquetFile, TheStreamsOwnErrorReachesTheCaller) {
    FrameStream stream(test::failing_after_one_frame());
    EXPECT_THROW(write_parquet(stream, path), std::out_of_range);
}

TEST_F(ParquetFile, APathWithQuotesIsOnePath) {
    const std::filesystem::path quoted = folder / "it's (FORMAT csv) 'x'.parquet";
    write_parquet(*sql_stream(connection, "SELECT 7 AS a"), quoted);
    ASSERT_TRUE(std::filesystem::exists(quoted));
    EXPECT_EQ(
        first_text("SELECT a::VARCHAR FROM read_parquet('" + std::string(folder.path().string()) +
                   "/it''s (FORMAT csv) ''x''.parquet')"),
        "7");
}

TEST_F(ParquetFile, AFileThatCannotBeWrittenFails) {
    EXPECT_THROW(write_parquet(*sql_stream(connection, "SELECT 1 AS a"),
                               (folder / "no" / "x.parquet").string()),
                 duck::Error);
}

}  // namespace
}  // namespace vexa::data
