// CSV result files, compared byte for byte: the field texts of every kind of value, quoting,
// the record of one empty field, integer columns that stay integers beside missing values and
// floats, frames, and failures.

#include "data/csv_file.hpp"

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

// Writes result streams to CSV files and compares the whole file with the expected bytes. Most
// cases are table-driven: a CsvCase pairs a query with its file text, and the parameterised test
// runs it through DuckDB and write_csv_file. The remaining tests cover what a single query cannot
// show, namely streams of several batches, frames built by hand, unwritable paths and a stream
// that fails midway.
struct CsvCase {
    const char* name;
    const char* sql;
    const char* expected;
};

class CsvFromDuckDb : public ::testing::TestWithParam<CsvCase> {};

TEST_P(CsvFromDuckDb, WritesTheExpectedBytes) {
    vexa::test::TempDir folder;
    // The zone matters to the expected text: the TIMESTAMPTZ case given as 10:00 at +03 is written
    // as 07:00:00+00:00.
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path path = folder / "out.csv";
    write_csv_file(*sql_stream(connection, GetParam().sql), path);
    EXPECT_EQ(read_file(path), GetParam().expected);
}

// Records end in CRLF, and a field is quoted only if it holds a comma, a quote or a line break,
// with inner quotes doubled. A lone empty field is written as "" so that its record is not a blank
// line. NULL gives an empty field, but a NaN gives nan. 9007199254740993 is 2^53+1, which a double
// cannot hold, so it would change if integers passed through floats. 0.1::FLOAT shows the digits
// of its widened double. Lists, structs and maps are written as JSON, and a map becomes a list of
// pairs.
INSTANTIATE_TEST_SUITE_P(
    Values, CsvFromDuckDb,
    ::testing::Values(
        CsvCase{"kinds",
                "SELECT 1::BIGINT AS n, 2.5 :: DOUBLE AS x, 'Привет' AS s, true AS b, "
                "DATE '2024-01-05' AS d, TIMESTAMP '2024-01-05 10:00:00.000001' AS ts, "
                "TIMESTAMP '2024-01-05 10:00:00' AS whole, TIME '10:20:30' AS tm, "
                "1.50::DECIMAL(10,2) AS money, -0.05::DECIMAL(10,2) AS small",
                "n,x,s,b,d,ts,whole,tm,money,small\r\n"
                "1,2.5,Привет,True,2024-01-05,2024-01-05 10:00:00.000001,2024-01-05 10:00:00,"
                "10:20:30,1.50,-0.05\r\n"},
        CsvCase{"quoting",
                "SELECT * FROM (VALUES ('a,b', 'he said \"hi\"', 'two' || chr(10) || 'lines', "
                "'cr' || chr(13), 'plain')) t(\"x,y\", q, lf, cr, p)",
                "\"x,y\",q,lf,cr,p\r\n"
                "\"a,b\",\"he said \"\"hi\"\"\",\"two\nlines\",\"cr\r\",plain\r\n"},
        CsvCase{"one empty field is two quotes", "SELECT * FROM (VALUES (NULL), (''), ('x')) t(s)",
                "s\r\n\"\"\r\n\"\"\r\nx\r\n"},
        CsvCase{"empty fields among others stay empty",
                "SELECT NULL::VARCHAR AS a, '' AS b, 'x' AS c", "a,b,c\r\n,,x\r\n"},
        CsvCase{"floats as Python shows them",
                "SELECT 'nan'::DOUBLE AS a, 'inf'::DOUBLE AS b, '-inf'::DOUBLE AS c, "
                "1e16::DOUBLE AS d, 0.00001::DOUBLE AS e, 2.0::DOUBLE AS f, 0.1::FLOAT AS g",
                "a,b,c,d,e,f,g\r\n"
                "nan,inf,-inf,1e+16,1e-05,2.0,0.10000000149011612\r\n"},
        CsvCase{"integers beside floats stay integers",
                "SELECT * FROM (VALUES (1::BIGINT, 0.5::DOUBLE), "
                "(9007199254740993::BIGINT, 1.0::DOUBLE)) t(n, x)",
                "n,x\r\n1,0.5\r\n9007199254740993,1.0\r\n"},
        CsvCase{"missing values are empty fields and integers stay integers beside them",
                "SELECT * FROM (VALUES (3::BIGINT, 1::UBIGINT, 0.5::DOUBLE, true, 'a'), "
                "(NULL, NULL, NULL, NULL, 'b'), (1, 2, 'nan'::DOUBLE, false, 'c')) "
                "t(n, u, x, flag, s)",
                "n,u,x,flag,s\r\n3,1,0.5,True,a\r\n,,,,b\r\n1,2,nan,False,c\r\n"},
        CsvCase{"a numeric batch with missing values keeps its integers",
                "SELECT * FROM (VALUES (3::INTEGER, 2::BIGINT), (NULL, 1)) t(a, b)",
                "a,b\r\n3,2\r\n,1\r\n"},
        CsvCase{"integers without floats stay integers",
                "SELECT 1::INTEGER AS a, -2::BIGINT AS b, 18446744073709551615::UBIGINT AS c, "
                "170141183460469231731687303715884105727::HUGEINT AS d",
                "a,b,c,d\r\n1,-2,18446744073709551615,170141183460469231731687303715884105727\r\n"},
        CsvCase{"date-times of every kind",
                "SELECT TIMESTAMP_NS '2024-01-05 10:00:00.000000001' AS ns, "
                "TIMESTAMPTZ '2024-01-05 10:00:00+03' AS tz, 'x' AS s",
                "ns,tz,s\r\n2024-01-05 10:00:00.000000001,2024-01-05 07:00:00+00:00,x\r\n"},
        CsvCase{"a batch of only date-times keeps them date-times",
                "SELECT TIMESTAMP '2024-01-05 10:00:00' AS a, TIMESTAMP '1999-12-31 23:59:59.5' "
                "AS b",
                "a,b\r\n2024-01-05 10:00:00,1999-12-31 23:59:59.500000\r\n"},
        CsvCase{"other kinds",
                "SELECT INTERVAL 26 HOUR AS span, '\\x00\\x01'::BLOB AS raw, [1, 2] AS list, "
                "{'k': 'v,w'} AS rec, MAP {'a': 1} AS m, "
                "'6b2d5a3e-1c7e-4a8e-9c1d-2f3b4a5c6d7e'::UUID AS id",
                "span,raw,list,rec,m,id\r\n"
                "\"1 day, 2:00:00\",,\"[1,2]\",\"{\"\"k\"\":\"\"v,w\"\"}\",\"[[\"\"a\"\",1]]\","
                "6b2d5a3e-1c7e-4a8e-9c1d-2f3b4a5c6d7e\r\n"},
        CsvCase{"a result without rows is its header", "SELECT 1 AS a, 'x' AS b WHERE false",
                "a,b\r\n"}),
    [](const auto& info) {
        // googletest accepts only letters, digits and underscores in a parameter name, so
        // "date-times of every kind" becomes date_times_of_every_kind. Case names must still
        // differ after this replacement.
        std::string name = info.param.name;
        for (char& c : name) {
            // The cast is needed because std::isalnum is undefined for negative values, which a
            // plain char can hold.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// The header is written once, and the rows of later batches follow without a gap or a repeated
// header.
TEST(CsvFile, RowsOfManyBatchesFollowOneAnother) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    const std::filesystem::path path = folder / "out.csv";
    write_csv_file(*sql_stream(connection, "SELECT i, 'r' || i AS s FROM range(5) t(i)", 2), path);
    EXPECT_EQ(read_file(path), "i,s\r\n0,r0\r\n1,r1\r\n2,r2\r\n3,r3\r\n4,r4\r\n");
}

TEST(CsvFile, FramesKeepTheKindsOfTheirValues) {
    // Columns are filled in the order of these names, and end_row closes each row.
    BatchBuilder builder({"n", "x", "when"});
    // An aware value is kept as its UTC instant and shown at UTC.
    builder.int64(1).float64(0.5).datetime(util::DateTime{0, 3 * 3600}).end_row();
    // The float NaN and the null sit side by side to show that they differ in the file: nan
    // against an empty field.
    builder.int64(2).float64(std::nan("")).null().end_row();
    // The builder is used again after finish, and its second batch has the same columns. That
    // batch has no date-time at all, yet its column stays in the record as an empty field.
    Batch first = builder.finish();
    builder.int64(3).float64(1.0).null().end_row();
    Batch second = builder.finish();
    std::unique_ptr<BatchStream> stream =
        test::stream_of_batches(Flavour::frames, std::move(first), std::move(second));

    vexa::test::TempDir folder;
    const std::filesystem::path path = folder / "out.csv";
    write_csv_file(*stream, path);
    EXPECT_EQ(read_file(path),
              "n,x,when\r\n1,0.5,1969-12-31 21:00:00+00:00\r\n2,nan,\r\n3,1.0,\r\n");
}

// Without a frame there are no column names to write, so the file holds one empty record. A query
// without rows differs: its columns are known and its header is written.
TEST(CsvFile, AFrameStreamWithoutFramesWritesAnEmptyRecord) {
    std::unique_ptr<BatchStream> stream = stream_of(Flavour::frames, nullptr, {});
    vexa::test::TempDir folder;
    const std::filesystem::path path = folder / "out.csv";
    write_csv_file(*stream, path);
    EXPECT_EQ(read_file(path), "\r\n");
}

TEST(CsvFile, AFileThatCannotBeWrittenFails) {
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    // The parent folder "no" does not exist, and the writer does not create it.
    EXPECT_THROW(write_csv_file(*sql_stream(connection, "SELECT 1 AS a"), folder / "no" / "x.csv"),
                 std::filesystem::filesystem_error);
    // Here the path is an existing folder, which cannot be opened as a file; the failure has the
    // same type as for a missing parent.
    EXPECT_THROW(write_csv_file(*sql_stream(connection, "SELECT 1 AS a"), folder.path()),
                 std::filesystem::filesystem_error);
}

// The stream's own exception reaches the caller with its type unchanged, and the file is neither
// removed nor emptied: the header and rows 1 and 2 stay readable. A caller that wants whole files
// only has to handle the leftover itself.
TEST(CsvFile, AFailingStreamKeepsTheRowsWrittenBefore) {
    vexa::test::TempDir folder;
    const std::filesystem::path path = folder / "out.csv";
    FrameStream stream(test::failing_after_one_frame());
    EXPECT_THROW(write_csv_file(stream, path), std::out_of_range);
    EXPECT_EQ(read_file(path), "n\r\n1\r\n2\r\n");
}

}  // namespace
}  // namespace vexa::data
