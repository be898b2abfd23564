// Parquet result files, read back by DuckDB: rows and types of DuckDB results and of frames,
// frames whose later columns have no values, columns that change their type, empty results,
// and the stream's own errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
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
    // The query has to give at least one row whose first column is text, which is why callers cast
    // counts to VARCHAR. The text is copied into a std::string before the chunk and the connection
    // go out of scope.
    duck::Connection connection = test::utc_connection();
    duck::DataChunk chunk = connection.query(sql).next_chunk();
    return std::string(chunk.vector(0).string(0));
}

std::string describe(const std::filesystem::path& path) {
    // The path goes into the SQL literal as it is, so it must not contain a single quote. The
    // result is one text such as "a INTEGER, b VARCHAR", which lets a test compare all names and
    // types at once.
    return first_text(
        "SELECT string_agg(column_name || ' ' || column_type, ', ') FROM (DESCRIBE SELECT * FROM "
        "read_parquet('" +
        path.string() + "'))");
}

std::string rows(const std::filesystem::path& path, const std::string& order) {
    // Casting the table alias t turns a whole row into one struct text such as {'n': 1, 's': a}.
    // An aggregate has no row order of its own, so the caller names a column to sort by, and that
    // order may differ from the order of writing.
    return first_text("SELECT string_agg(t::VARCHAR, '|' ORDER BY " + order +
                      ") FROM read_parquet('" + path.string() + "') t");
}

// GoogleTest builds a new fixture object for each test, so tests share neither the folder nor the
// connection, and all of them can use the same file name.
class ParquetFile : public ::testing::Test {
  protected:
    vexa::test::TempDir folder;
    duck::Connection connection = test::utc_connection();
    // The path is initialised from folder and therefore has to be declared after it. Members are
    // destroyed in reverse, so the folder also goes after the connection.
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
    // The totals can be checked by hand: the ids 0 to 4999 sum to 4999 * 5000 / 2 = 12497500, the
    // 2500 odd ids have a value in gaps, and the prices are a quarter of the ids, 3124375.00.
    // Quarters fit two decimals exactly, so the cast rounds nothing.
    EXPECT_EQ(first_text("SELECT count(*) || ' ' || sum(id) || ' ' || count(gaps) || ' ' || "
                         "sum(price) FROM read_parquet('" +
                         path.string() + "')"),
              "5000 12497500 2500 3124375.00");
}

TEST_F(ParquetFile, AWholeResultInMemoryIsWrittenAsWell) {
    // Here the query result is wrapped directly in a DuckStream, where the other tests go through
    // sql_stream, so this covers the writer's second kind of DuckDB source.
    data::DuckStream stream(connection.query("SELECT i, 'n' || i AS s FROM range(3000) t(i)"));
    write_parquet(stream, path);
    // The ids 0 to 2999 sum to 2999 * 3000 / 2 = 4498500. The greatest text is n999 and not n2999,
    // because texts compare character by character.
    EXPECT_EQ(first_text("SELECT count(*) || ' ' || sum(i) || ' ' || max(s) FROM read_parquet('" +
                         path.string() + "')"),
              "3000 4498500 n999");
}

TEST_F(ParquetFile, FramesKeepTheTypesOfTheFirstAndTakeNullsWhereALaterOneHasNoValues) {
    BatchBuilder builder({"n", "s", "when"});
    // A zero time without an offset stands for 1970-01-01 00:00:00 and makes the column a plain
    // TIMESTAMP, not one with a time zone.
    builder.int64(1).string("a").datetime(util::DateTime{0, std::nullopt}).end_row();
    builder.int64(2).null().null().end_row();
    Batch first = builder.finish();
    builder.int64(3).null().null().end_row();  // s and when have no value in this frame
    Batch second = builder.finish();
    std::unique_ptr<BatchStream> stream =
        test::stream_of_batches(Flavour::frames, std::move(first), std::move(second));

    write_parquet(*stream, path);
    EXPECT_EQ(describe(path), "n BIGINT, s VARCHAR, when TIMESTAMP");
    // Nulls come from two places: row 2 sits in a frame where s and when also have values, while
    // row 3 sits in a frame that gives no hint of their types. Both have to read back as typed
    // NULLs.
    EXPECT_EQ(rows(path, "n"),
              "{'n': 1, 's': a, 'when': '1970-01-01 00:00:00'}|{'n': 2, 's': NULL, 'when': NULL}|"
              "{'n': 3, 's': NULL, 'when': NULL}");
}

// A column without any value in the first frame is typed by a later frame with values, or by
// what the engine described for it: the file holds every row, and a column without any value
// in the whole result is written as the described type (INTEGER, DuckDB's null type, without).
TEST_F(ParquetFile, AColumnWhoseFirstFrameHoldsOnlyNullsTakesItsTypeLater) {
    // Each entry of frames fills column s for one row, and each row becomes a frame of its own, so
    // a type may become known several frames after the first.
    struct Case {
        std::string name;
        DataType described;                                      // of column s
        std::vector<std::function<void(BatchBuilder&)>> frames;  // a value of s per row
        std::string columns;
        std::string rows;
    };
    // The inner lambda keeps the pointer and not a copy of the text, so text() is meant for string
    // literals, which live as long as the program.
    const auto text = [](const char* v) { return [v](BatchBuilder& b) { b.string(v); }; };
    const auto none = [](BatchBuilder& b) { b.null(); };
    // The first two cases expect the same file, whether the type of s is learnt from the third
    // frame or known from the description. The last two have no value to learn from, so the
    // description alone decides the column type.
    const std::vector<Case> cases = {
        {"a later frame",
         make_type(TypeId::null),
         {none, none, text("x")},
         "n BIGINT, s VARCHAR",
         "{'n': 0, 's': NULL}|{'n': 1, 's': NULL}|{'n': 2, 's': x}"},
        {"the description",
         make_type(TypeId::string),
         {none, none, text("x")},
         "n BIGINT, s VARCHAR",
         "{'n': 0, 's': NULL}|{'n': 1, 's': NULL}|{'n': 2, 's': x}"},
        {"no values, described",
         make_decimal(38, 2),
         {none, none, none},
         "n BIGINT, s DECIMAL(38,2)",
         "{'n': 0, 's': NULL}|{'n': 1, 's': NULL}|{'n': 2, 's': NULL}"},
        {"no values at all",
         make_type(TypeId::null),
         {none, none, none},
         "n BIGINT, s INTEGER",
         "{'n': 0, 's': NULL}|{'n': 1, 's': NULL}|{'n': 2, 's': NULL}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One row per frame.
        auto frames = std::make_shared<std::vector<Batch>>();
        // The row number goes into n, which gives the rows a sort key when the file is read back.
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            BatchBuilder builder({"n", "s"});
            builder.int64(static_cast<std::int64_t>(i));
            c.frames[i](builder);
            builder.end_row();
            frames->push_back(builder.finish());
        }
        // Frames and position sit behind shared pointers, so the lambda below can be copied and
        // each copy goes on from the same position instead of starting again.
        auto next = std::make_shared<std::size_t>(0);
        FrameStream stream(
            [frames, next]() -> std::optional<Batch> {
                if (*next >= frames->size()) return std::nullopt;
                // The batch is moved out and the position advanced in one step, so a frame is
                // handed over once. After the last one the stream ends with nullopt.
                return std::move((*frames)[(*next)++]);
            },
            {Field{"n", make_type(TypeId::int64)}, Field{"s", c.described}});
        // All cases write to the same path, so each export also has to replace the file of the
        // case before.
        write_parquet(stream, path.string());
        EXPECT_EQ(describe(path), c.columns);
        EXPECT_EQ(rows(path, "n"), c.rows);
    }
}

TEST_F(ParquetFile, AColumnThatChangesItsTypeIsRefusedRatherThanCast) {
    BatchBuilder builder({"x"});
    builder.int64(1).end_row();
    Batch first = builder.finish();
    builder.float64(1.5).end_row();  // would become 2 in an integer column
    Batch second = builder.finish();
    std::unique_ptr<BatchStream> stream =
        test::stream_of_batches(Flavour::frames, std::move(first), std::move(second));

    // The error is caught by hand because its text is compared too. ADD_FAILURE covers the case of
    // no exception, and an exception of another type would leave the test body and fail it.
    try {
        write_parquet(*stream, path);
        ADD_FAILURE() << "no error";
    } catch (const DataError& error) {
        // The message names the new type first and the established one second, so swapping the two
        // frames would swap the names.
        EXPECT_EQ(std::string(error.what()),
                  "the column x holds values of the type DOUBLE in a later part of the result, "
                  "and BIGINT before; a Parquet file holds one type per column");
    }
}

TEST_F(ParquetFile, ARecordBatchStreamWithoutRowsGivesAFileOfItsColumns) {
    write_parquet(*sql_stream(connection, "SELECT 1 AS a, 'x' AS b WHERE false"), path);
    // No row carries a value, so these types can only come from the stream's own column
    // description.
    EXPECT_EQ(describe(path), "a INTEGER, b VARCHAR");
    EXPECT_EQ(first_text("SELECT count(*)::VARCHAR FROM read_parquet('" + path.string() + "')"),
              "0");
}

// A frame of one column per value list, each row from the lists' values at that row.
Batch frame(const std::vector<std::string>& names, const std::vector<std::vector<Value>>& columns) {
    BatchBuilder builder(names);
    // The first column sets the number of rows. There has to be at least one column, and the
    // others must be at least as long, since column[row] is not checked. The values are given
    // column by column but added row by row, as the builder expects.
    for (std::size_t row = 0; row < columns.front().size(); ++row) {
        for (const std::vector<Value>& column : columns) builder.value(column[row]);
        builder.end_row();
    }
    return builder.finish();
}

TEST_F(ParquetFile, IntegersOfEveryWidthAndSpansKeepTheirExactValues) {
    // C++ has no literal this long, so the number is built from two halves of 19 digits: the first
    // is shifted left by 10^19 and the second added, which gives
    // 12345678901234567891234567890123456789.
    const Int128 widest =
        static_cast<Int128>(1234567890123456789ULL) * 10'000'000'000'000'000'000ULL +
        1234567890123456789ULL;  // 38 digits
    const auto span = [](std::int32_t months, std::int32_t days, std::int64_t micros) {
        return Value(Interval{months, days, micros});
    };
    std::unique_ptr<BatchStream> stream = test::stream_of_batches(
        Flavour::frames,
        frame(
            {"u", "h", "d"},
            {{Value(std::uint64_t{18446744073709551615ULL}), Value(std::int64_t{0}), Value(),
              Value(std::uint64_t{9007199254740993ULL})},
             {Value(widest), Value(-widest), Value(Int128{-1}), Value()},
             {span(0, 0, 1), span(0, -1, 86'399'999'999), span(1, 0, 0), span(0, 0, 1'234'567)}}));
    write_parquet(*stream, path);
    // The column u becomes UBIGINT although one of its values is a signed 0, because 2^64 - 1 does
    // not fit BIGINT. Integers of 128 bits become DECIMAL(38,0), and spans become whole
    // microseconds in a BIGINT.
    EXPECT_EQ(describe(path), "u UBIGINT, h DECIMAL(38,0), d BIGINT");
    // Sorting by d changes the order of writing: the second row comes first. Its span of -1 day
    // plus 86399999999 microseconds is -1, and the span of one month counts as 30 days, 30 *
    // 86400000000 = 2592000000000.
    EXPECT_EQ(rows(path, "d"),
              "{'u': 0, 'h': -12345678901234567891234567890123456789, 'd': -1}|"
              "{'u': 18446744073709551615, 'h': 12345678901234567891234567890123456789, 'd': 1}|"
              "{'u': 9007199254740993, 'h': NULL, 'd': 1234567}|"
              "{'u': NULL, 'h': -1, 'd': 2592000000000}");

    // The same kinds of values now come from DuckDB and have to end in the same file types as
    // those from frames. The unsigned 128-bit type is added, as is a span inside a list, where one
    // day reads back as 86400000000.
    write_parquet(*sql_stream(connection,
                              "SELECT 18446744073709551615::UBIGINT AS u, "
                              "-12345678901234567891234567890123456789::HUGEINT AS h, "
                              "340282366920938463463374607431768211::UHUGEINT AS uh, "
                              "INTERVAL '-1 microsecond' AS d, [INTERVAL '1 day'] AS spans"),
                  path);
    EXPECT_EQ(describe(path),
              "u UBIGINT, h DECIMAL(38,0), uh DECIMAL(38,0), d BIGINT, spans BIGINT[]");
    EXPECT_EQ(rows(path, "d"),
              "{'u': 18446744073709551615, 'h': -12345678901234567891234567890123456789, "
              "'uh': 340282366920938463463374607431768211, 'd': -1, 'spans': [86400000000]}");
}

TEST_F(ParquetFile, SpansAndWideIntegersInsideNestedValuesOfDuckDbKeepTheirExactValues) {
    // Three rows at a batch size of 2 make the nested columns cross a batch boundary, and the NULL
    // list at id 1 falls between two filled ones.
    write_parquet(
        *sql_stream(connection,
                    "SELECT i AS id, CASE WHEN i = 1 THEN NULL ELSE [INTERVAL '1 microsecond', "
                    "NULL, INTERVAL '-1 day -0.5 seconds' * i] END AS spans, "
                    "{'h': (i - 170141183460469231731687303715884105)::HUGEINT, 'word': 'n' || "
                    "i, 'kept': [i]} AS rec, MAP {i: [(i * 10000000000000000000000)::UHUGEINT]} "
                    "AS m, [i::HUGEINT, -i::HUGEINT]::HUGEINT[2] AS pair, "
                    "[{'d': INTERVAL '1 month'}] AS deep FROM range(3) t(i)",
                    2),
        path);
    // A file holds a fixed-size array as a list.
    EXPECT_EQ(describe(path),
              "id BIGINT, spans BIGINT[], rec STRUCT(h DECIMAL(38,0), word VARCHAR, kept "
              "BIGINT[]), m MAP(BIGINT, DECIMAL(38,0)[]), pair DECIMAL(38,0)[], deep "
              "STRUCT(d BIGINT)[]");
    // For id 2 the span is twice -1 day and -0.5 seconds: -172800 - 1 = -172801 seconds, or
    // -172801000000 microseconds. The NULL inside the list stays an element, and the text and the
    // plain list beside the wide integer in rec come through as they were.
    EXPECT_EQ(rows(path, "id"),
              "{'id': 0, 'spans': [1, NULL, 0], 'rec': {'h': "
              "-170141183460469231731687303715884105, 'word': n0, 'kept': [0]}, 'm': {0=[0]}, "
              "'pair': [0, 0], 'deep': [{'d': 2592000000000}]}|"
              "{'id': 1, 'spans': NULL, 'rec': {'h': -170141183460469231731687303715884104, "
              "'word': n1, 'kept': [1]}, 'm': {1=[10000000000000000000000]}, 'pair': [1, -1], "
              "'deep': [{'d': 2592000000000}]}|"
              "{'id': 2, 'spans': [1, NULL, -172801000000], 'rec': {'h': "
              "-170141183460469231731687303715884103, 'word': n2, 'kept': [2]}, 'm': "
              "{2=[20000000000000000000000]}, 'pair': [2, -2], 'deep': [{'d': 2592000000000}]}");

    // A nested value beyond what the file holds fails the export, naming the column.
    try {
        // This value is 10^38, one more than the largest that DECIMAL(38,0) can hold. It sits
        // inside a list, so the limit has to be checked for elements as well as for whole cells.
        write_parquet(*sql_stream(connection,
                                  "SELECT [100000000000000000000000000000000000000::HUGEINT] AS "
                                  "wide"),
                      path);
        ADD_FAILURE() << "no error";
    } catch (const DataError& error) {
        EXPECT_NE(std::string(error.what()).find("the column wide"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("DECIMAL(38,0)"), std::string::npos)
            << error.what();
    }
}

TEST_F(ParquetFile, ValuesBeyondWhatTheFileHoldsFailTheExport) {
    // Each factor fits an unsigned 64-bit integer and the product fits Int128, so the value itself
    // is exact and goes beyond the file type by one.
    const Int128 too_wide = static_cast<Int128>(10'000'000'000'000'000'000ULL) *
                            10'000'000'000'000'000'000ULL;  // 10^38: 39 digits
    // A case holds a function that makes the stream, not the stream itself, so each query or frame
    // is made within its own turn of the loop. The lambdas capture by reference, which works
    // because the loop runs while too_wide and the fixture are alive.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<BatchStream>()> stream;
        const char* column;
    };
    const Case cases[] = {
        {"a frame's 128-bit integer",
         [&] {
             return test::stream_of_batches(Flavour::frames, frame({"h"}, {{Value(too_wide)}}));
         },
         "h"},
        {"a frame's span of 178 million years",
         [&] {
             // The months are 178000000 * 12 = 2136000000, which still fits 32 bits. At 30 days a
             // month that is about 5.5 * 10^21 microseconds, far above the BIGINT limit of about
             // 9.2 * 10^18.
             return test::stream_of_batches(Flavour::frames,
                                            frame({"d"}, {{Value(Interval{2'136'000'000, 0, 0})}}));
         },
         "d"},
        {"a DuckDB HUGEINT",
         [&] {
             return sql_stream(connection,
                               "SELECT 100000000000000000000000000000000000000::HUGEINT AS h");
         },
         "h"},
        {"a DuckDB interval",
         [&] { return sql_stream(connection, "SELECT INTERVAL '178000000 years' AS d"); }, "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            write_parquet(*c.stream(), path);
            ADD_FAILURE() << "no error";
        } catch (const DataError& error) {
            // Only the part that names the column is compared, so the rest of the wording may
            // differ between frames and DuckDB results.
            EXPECT_NE(std::string(error.what()).find("the column " + std::string(c.column)),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST_F(ParquetFile, NestedValuesOfFramesKeepTheirTypes) {
    const auto list = [](std::vector<Value> items) { return Value(List{std::move(items)}); };
    BatchBuilder builder({"arr", "doc", "mixed"});
    // The first row sets up the three shapes: a list with a null element, a mapping with a
    // fractional number and a text, and a list whose elements share no type.
    builder.value(list({Value(std::int64_t{1}), Value(std::int64_t{2}), Value()}))
        .value(Value(Dict{{{"a", Value(1.5)}, {"b", Value("x")}}}))
        .value(list({Value(std::int64_t{1}), Value("two")}))
        .end_row();
    // The mapping here lacks b and holds a as an integer, so its type has to be found from both
    // rows together. In the last column an empty mapping follows a list.
    builder.null()
        .value(Value(Dict{{{"a", Value(std::int64_t{2})}}}))
        .value(Value(Dict{}))
        .end_row();
    Batch first = builder.finish();
    // An empty list says nothing about its element type, so this frame has to take over BIGINT[]
    // from the first one.
    builder.value(list({})).null().null().end_row();
    Batch second = builder.finish();
    std::unique_ptr<BatchStream> stream =
        test::stream_of_batches(Flavour::frames, std::move(first), std::move(second));

    write_parquet(*stream, path);
    // The field a is DOUBLE because 1.5 and the integer 2 are merged, and b is there although the
    // second mapping lacks it. Values without a common type fall back to JSON.
    EXPECT_EQ(describe(path), "arr BIGINT[], doc STRUCT(a DOUBLE, b VARCHAR), mixed JSON");
    // No column here can serve as a sort key, so the file's row number does. The coalesce calls
    // matter because joining a text with NULL gives NULL, which string_agg would skip. The
    // expected 3 counts the null element, and 0 tells an empty list from a NULL one, shown as a
    // dash.
    EXPECT_EQ(first_text("SELECT string_agg(coalesce(len(arr)::VARCHAR, '-') || ' ' || "
                         "coalesce(doc.a::VARCHAR, '-') || ' ' || coalesce(mixed::VARCHAR, '-'), "
                         "'|' ORDER BY file_row_number) FROM read_parquet('" +
                         path.string() + "', file_row_number = true)"),
              "3 1.5 [1,\"two\"]|- 2.0 {}|0 - -");

    // A later frame whose values the first one's types cannot hold is refused.
    builder.value(list({Value(std::int64_t{1})})).null().null().end_row();
    Batch typed = builder.finish();
    // Both frames hold lists, so the difference lies in the elements alone: BIGINT first and text
    // afterwards. Comparing just the outer kind would let this through.
    builder.value(list({Value("three")})).null().null().end_row();
    Batch texts = builder.finish();
    stream = test::stream_of_batches(Flavour::frames, std::move(typed), std::move(texts));
    EXPECT_THROW(write_parquet(*stream, path), DataError);
}

TEST_F(ParquetFile, AFrameStreamWithoutRowsGivesAFileOfTheDescribedColumns) {
    // The source ends at its first call, so the writer has nothing but the three described fields
    // to build the file from.
    FrameStream described(
        []() -> std::optional<Batch> { return std::nullopt; },
        {Field{"id", make_type(TypeId::int64)}, Field{"price", make_decimal(38, 2)},
         Field{"unknown", make_type(TypeId::null)}});
    // Going through make_parquet_writer shows the result of write_file, which has to be true even
    // when the file gets no rows.
    ASSERT_TRUE(make_parquet_writer(described)->write_file(path));
    EXPECT_EQ(describe(path), "id BIGINT, price DECIMAL(38,2), unknown INTEGER");
    EXPECT_EQ(first_text("SELECT count(*)::VARCHAR FROM read_parquet('" + path.string() + "')"),
              "0");

    // With neither a frame nor a description there are no columns to write, and that is an error,
    // not an empty file.
    FrameStream undescribed([]() -> std::optional<Batch> { return std::nullopt; });
    EXPECT_THROW((void)make_parquet_writer(undescribed)->write_file(folder / "none.parquet"),
                 DataError);
}

TEST_F(ParquetFile, RepeatedNamesAreNumbered) {
    write_parquet(*sql_stream(connection, "SELECT 1 AS a, 2 AS a, 3 AS A"), path);
    // Names are compared without regard to case, so A counts as a repeat of a. The suffix is added
    // to the name as it was spelled, which gives A_2 and not a_2.
    EXPECT_EQ(describe(path), "a INTEGER, a_1 INTEGER, A_2 INTEGER");
}

TEST_F(ParquetFile, TheStreamsOwnErrorReachesTheCaller) {
    FrameStream stream(test::failing_after_one_frame());
    // The exception has to arrive with its own type, not wrapped into a DataError or duck::Error,
    // so that callers can tell a failing source from a failing export.
    EXPECT_THROW(write_parquet(stream, path), std::out_of_range);
}

TEST_F(ParquetFile, APathWithQuotesIsOnePath) {
    // The name holds quotes and a piece that reads like an export option. If it were pasted
    // unescaped into a statement, the quote would end the path early and the rest would be read as
    // SQL.
    const std::filesystem::path quoted = folder / "it's (FORMAT csv) 'x'.parquet";
    write_parquet(*sql_stream(connection, "SELECT 7 AS a"), quoted);
    ASSERT_TRUE(std::filesystem::exists(quoted));
    // The quotes are doubled by hand here, as a SQL literal needs. The helpers describe and rows
    // paste a path as it is and could not read this file.
    EXPECT_EQ(
        first_text("SELECT a::VARCHAR FROM read_parquet('" + std::string(folder.path().string()) +
                   "/it''s (FORMAT csv) ''x''.parquet')"),
        "7");
}

TEST_F(ParquetFile, AFileThatCannotBeWrittenFails) {
    // The missing folder shows up as DuckDB's error, unlike the JSON export, which reports the
    // same case as a filesystem_error.
    EXPECT_THROW(write_parquet(*sql_stream(connection, "SELECT 1 AS a"),
                               (folder / "no" / "x.parquet").string()),
                 duck::Error);
}

}  // namespace
}  // namespace vexa::data
