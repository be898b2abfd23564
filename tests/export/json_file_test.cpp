// JSON result files, compared byte for byte: one array of row objects across batches, the JSON
// forms of the values, repeated names, an empty result, and failures.

#include "data/json_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/batch_builder.hpp"
#include "export/export_helpers.hpp"
#include "support/temp_dir.hpp"

namespace vexa::data {
namespace {

using test::read_file;
using test::sql_stream;

// The file is read back while folder is still in scope, since out.json lies inside it. The caller
// gets the text and never sees the path.
std::string json_of(BatchStream& stream) {
    vexa::test::TempDir folder;
    const std::filesystem::path path = folder / "out.json";
    write_json_file(stream, path);
    return read_file(path);
}

std::string json_of_sql(const std::string& sql, std::size_t batch_rows = k_batch_rows) {
    // The connection is a named local so that it outlives the stream, a temporary that dies at the
    // end of the return statement.
    duck::Connection connection = test::utc_connection();
    return json_of(*sql_stream(connection, sql, batch_rows));
}

TEST(JsonFile, RowsOfAllBatchesFormOneArray) {
    // With a batch size of 2, the five rows do not fit one batch, so the commas between objects
    // also have to be right where one batch ends and the next begins.
    EXPECT_EQ(json_of_sql("SELECT i AS id, 'r' || i AS name FROM range(5) t(i)", 2),
              R"([{"id":0,"name":"r0"},{"id":1,"name":"r1"},{"id":2,"name":"r2"},)"
              R"({"id":3,"name":"r3"},{"id":4,"name":"r4"}])");
}

TEST(JsonFile, AnEmptyBatchBetweenOthersAddsNothing) {
    BatchBuilder builder({"n"});
    builder.int64(1).end_row();
    builder.int64(2).end_row();
    Batch first = builder.finish();
    // Finishing again without a row in between gives a batch of no rows. A separator written per
    // batch instead of per row would show up here as a doubled comma.
    Batch empty = builder.finish();
    builder.int64(3).end_row();
    std::unique_ptr<BatchStream> stream = test::stream_of_batches(
        Flavour::frames, std::move(first), std::move(empty), builder.finish());
    EXPECT_EQ(json_of(*stream), R"([{"n":1},{"n":2},{"n":3}])");
}

TEST(JsonFile, AResultWithoutRowsIsAnEmptyArray) {
    EXPECT_EQ(json_of_sql("SELECT 1 AS a WHERE false"), "[]");
    std::unique_ptr<BatchStream> frames = stream_of(Flavour::frames, nullptr, {});
    EXPECT_EQ(json_of(*frames), "[]");
}

// The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so its last digit proves
// that it never passed through one. The zoned time 10:00 at +03 comes out as 07:00 at +00:00, and
// the decimal 1.50 loses its trailing zero.
TEST(JsonFile, ValuesTakeTheirJsonForms) {
    // Integers stay integers beside floats (no coercion on this road), NaN and infinities and
    // bytes are null, decimals are floats, date-times are ISO texts, nested values nest.
    EXPECT_EQ(
        json_of_sql("SELECT 1::BIGINT AS n, 'nan'::DOUBLE AS x, '-inf'::DOUBLE AS y, 0.5 AS h, "
                    "1.50::DECIMAL(10,2) AS money, true AS b, NULL::INTEGER AS nothing, "
                    "'\\x01'::BLOB AS raw, 'Привет \"you\"' AS s, DATE '2024-01-05' AS d, "
                    "TIMESTAMP '2024-01-05 10:00:00.5' AS ts, "
                    "TIMESTAMPTZ '2024-01-05 10:00:00+03' AS tz, TIME '10:20:30' AS tm, "
                    "[1, NULL] AS list, {'k': 1.0} AS rec, MAP {'a': 1, 'b': 2} AS m, "
                    "9007199254740993::BIGINT AS big"),
        R"([{"n":1,"x":null,"y":null,"h":0.5,"money":1.5,"b":true,"nothing":null,"raw":null,)"
        R"("s":"Привет \"you\"","d":"2024-01-05","ts":"2024-01-05T10:00:00.500000",)"
        R"("tz":"2024-01-05T07:00:00+00:00","tm":"10:20:30","list":[1,null],"rec":{"k":1.0},)"
        R"("m":{"a":1,"b":2},"big":9007199254740993}])");
}

TEST(JsonFile, ARepeatedNameHoldsTheValueOfItsLastColumnInThePlaceOfItsFirst) {
    BatchBuilder builder({"a", "b", "a"});
    builder.int64(1).int64(2).int64(3).end_row();
    std::unique_ptr<BatchStream> stream = test::stream_of_batches(Flavour::arrow, builder.finish());
    // The values arrive as a=1, b=2, a=3: the key a keeps its first position but takes 3, and the
    // 1 is lost.
    EXPECT_EQ(json_of(*stream), R"([{"a":3,"b":2}])");
}

TEST(JsonFile, AFailingStreamKeepsTheRowsWrittenBefore) {
    vexa::test::TempDir folder;
    const std::filesystem::path path = folder / "out.json";
    FrameStream stream(test::failing_after_one_frame());
    EXPECT_THROW(write_json_file(stream, path), std::out_of_range);
    // The closing bracket is missing: after a failure the writer neither ends the array nor
    // removes the file, so what remains is not valid JSON. The stream's own exception type comes
    // through unchanged.
    EXPECT_EQ(read_file(path), R"([{"n":1},{"n":2})");
}

TEST(JsonFile, AFileThatCannotBeWrittenFails) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    // The folder "no" is never created, so the file has no place to go.
    EXPECT_THROW(write_json_file(*sql_stream(connection, "SELECT 1 AS a"), folder / "no" / "x"),
                 std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vexa::data
