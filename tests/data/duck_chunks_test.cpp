// DuckDB results read into batches, and batches put back into DuckDB.

#include "data/duck_chunks.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>

#include "data/batch_builder.hpp"
#include "data/duck_load.hpp"
#include "data_helpers.hpp"
#include "support/temp_dir.hpp"

namespace vexa::data {
namespace {

using test::memory_connection;
using test::query_batch;
using test::query_batches;
using test::rows_json;

TEST(DuckChunks, ValuesOfEveryType) {
    duck::Connection connection = memory_connection();
    // The type belongs to this connection's database, and the enum case below casts to it.
    connection.execute("CREATE TYPE mood AS ENUM ('sad', 'happy')");
    struct Case {
        const char* expression;
        const char* json;  // the value as a row's JSON, without coercions
    };
    // The less obvious forms: NaN and infinite floats become null, as JSON has no such numbers,
    // while infinite dates and timestamps become texts. A FLOAT is widened to double, so 0.1 shows
    // its single-precision digits. HUGEINT -5 is written -5.0. TIMETZ loses its offset, but
    // TIMESTAMPTZ is moved to UTC, 10:00+03 becoming 07:00. Intervals count a month as 30 days and
    // keep the time part positive: -1 second is -1 day plus 23:59:59. The time half a second
    // before 1970 checks rounding of negative counts.
    const Case cases[] = {
        {"true", "true"},
        {"-7::TINYINT", "-7"},
        {"18446744073709551615::UBIGINT", "18446744073709551615"},
        // A float would not keep it: the integer as it is.
        {"170141183460469231731687303715884105727::HUGEINT",
         "170141183460469231731687303715884105727"},
        {"-5::HUGEINT", "-5.0"},
        {"0.1::FLOAT", "0.10000000149011612"},
        {"'nan'::DOUBLE", "null"},
        {"'-inf'::DOUBLE", "null"},
        {"1234.50::DECIMAL(18,2)", "1234.5"},
        {"5::DECIMAL(4,1)", "5.0"},
        {"12345678901234567890.0123456789::DECIMAL(38,10)", "1.2345678901234567e19"},
        {"'a\"b' || chr(10) || 'й'", "\"a\\\"b\\nй\""},
        {"DATE '2024-01-05'", "\"2024-01-05\""},
        {"'infinity'::DATE", "\"infinity\""},
        {"TIME '10:00:00.5'", "\"10:00:00.500000\""},
        {"TIMETZ '10:00:00+03'", "\"10:00:00\""},
        {"TIMESTAMP '2024-01-05 10:00:00.000001'", "\"2024-01-05T10:00:00.000001\""},
        {"TIMESTAMP_NS '2024-01-05 10:00:00.123456789'", "\"2024-01-05T10:00:00.123456789\""},
        {"TIMESTAMP_S '2024-01-05 10:00:00'", "\"2024-01-05T10:00:00\""},
        {"TIMESTAMP_MS '1969-12-31 23:59:59.5'", "\"1969-12-31T23:59:59.500000\""},
        {"TIMESTAMPTZ '2024-01-05 10:00:00+03'", "\"2024-01-05T07:00:00+00:00\""},
        {"'infinity'::TIMESTAMP", "\"infinity\""},
        {"'-infinity'::TIMESTAMP", "\"-infinity\""},
        {"TIMESTAMP '10000-01-01 00:00:00'", "\"10000-01-01T00:00:00\""},
        {"INTERVAL '1 day 2 hours 3.000005 seconds'", "\"1 day, 2:00:03.000005\""},
        {"INTERVAL '-1 second'", "\"-1 day, 23:59:59\""},
        {"INTERVAL '1 month'", "\"30 days, 0:00:00\""},
        {"'\\x01\\x02'::BLOB", "null"},
        {"'01234567-89ab-cdef-0123-456789abcdef'::UUID",
         "\"01234567-89ab-cdef-0123-456789abcdef\""},
        {"'happy'::mood", "\"happy\""},
        {"'0101'::BIT", "\"0101\""},
        {"[1, NULL, 3]", "[1,null,3]"},
        {"[1, 2]::INTEGER[2]", "[1,2]"},
        {"{'a': 1, 'b': 'x'}", "{\"a\":1,\"b\":\"x\"}"},
        {"[{'a': [DATE '2024-01-01']}]", "[{\"a\":[\"2024-01-01\"]}]"},
        {"MAP {'k': 1, 'j': 2}", "{\"k\":1,\"j\":2}"},
        {"union_value(n := 1)", "1"},
        {"NULL", "null"},
        {"NULL::INTEGER", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // One row and one column per query, so query_batch's demand for exactly one batch is met
        // and a failure points to a single expression.
        const Batch batch = query_batch(connection, std::string("SELECT ") + c.expression);
        // The outer brackets are the row; the value stands alone inside them.
        EXPECT_EQ(rows_json(batch, Flavour::arrow, Road::records), "[" + std::string(c.json) + "]");
    }
}

TEST(DuckChunks, BoxedValuesKeepTheirKinds) {
    duck::Connection connection = memory_connection();
    const Batch batch =
        query_batch(connection,
                    "SELECT 12.30::DECIMAL(18,2), TIMESTAMP_NS '2024-01-05 10:00:00.000000007', "
                    "170141183460469231731687303715884105727::HUGEINT, MAP {1: 'a'}");
    const RowPlan plan(batch, Flavour::arrow, Road::records);
    // The column comes first and the row second. 12.30 at scale 2 is the unscaled integer 1230.
    EXPECT_EQ(plan.value(0, 0), Value(Decimal{1230, 2}));
    // Kept in a local because get_if points into the value; a temporary would be gone by the next
    // line.
    const Value stamp_value = plan.value(1, 0);
    const auto* stamp = stamp_value.get_if<Timestamp>();
    ASSERT_NE(stamp, nullptr);
    // The part below a microsecond is stored apart: .000000007 leaves 7 here and a whole 10:00:00
    // in the date-time.
    EXPECT_EQ(stamp->nanos, 7);
    EXPECT_EQ(stamp->value, util::DateTime::from_parts(util::Date::from_civil(2024, 1, 5),
                                                       util::Time::from_civil(10, 0, 0)));
    // A record batch hands its 128-bit integers out as decimals of scale 0.
    EXPECT_TRUE(plan.value(2, 0).get_if<Decimal>() != nullptr);
    // Map keys become texts in a mapping.
    EXPECT_EQ(plan.value(3, 0), Value(Dict{{DictItem{"1", Value("a")}}}));
}

TEST(DuckChunks, ResultsComeInBatchesOfTheirSizeAcrossChunks) {
    duck::Connection connection = memory_connection();
    const std::vector<Batch> batches =
        query_batches(connection, "SELECT i FROM range(250000) r(i)");
    // The default size cuts 250000 rows into 100000, 100000 and 50000. The assertion stops the
    // test before the indexing below could run past the end.
    ASSERT_EQ(batches.size(), 3U);
    EXPECT_EQ(batches[0].num_rows(), 100000U);
    EXPECT_EQ(batches[1].num_rows(), 100000U);
    EXPECT_EQ(batches[2].num_rows(), 50000U);
    // Every row once, in order, also where a batch ends inside a chunk.
    std::int64_t expected = 0;
    for (const Batch& batch : batches) {
        // range() yields BIGINT without nulls, so the raw 64-bit values can be read with no
        // validity check. With DuckDB's usual 2048 rows a chunk, the first batch ends 1696 rows
        // into the 49th chunk (48 * 2048 = 98304), where a wrong offset would show as a gap or a
        // repeat.
        const std::int64_t* values = batch.column(0).data<std::int64_t>();
        for (std::size_t row = 0; row < batch.num_rows(); ++row) {
            ASSERT_EQ(values[row], expected) << "row " << expected;
            ++expected;
        }
    }
    // An empty result gives no batch at all, not one batch without rows.
    EXPECT_TRUE(query_batches(connection, "SELECT 1 WHERE false").empty());
}

TEST(DuckChunks, NullsAreKeptPerRow) {
    duck::Connection connection = memory_connection();
    const std::vector<Batch> batches =
        query_batches(connection,
                      "SELECT CASE WHEN i % 3 = 0 THEN NULL ELSE i END AS n, "
                      "CASE WHEN i % 5 = 0 THEN NULL ELSE 'v' || i END AS s FROM range(5000) r(i)",
                      1500);
    // 5000 rows at 1500 each make three full batches and one of 500.
    ASSERT_EQ(batches.size(), 4U);
    // Runs on across the batches, since the null pattern follows the number of the row in the
    // whole result.
    std::size_t row_number = 0;
    for (const Batch& batch : batches) {
        for (std::size_t row = 0; row < batch.num_rows(); ++row, ++row_number) {
            // Periods of 3 and 5 never line up with the bytes or words of a validity mask, and
            // they differ between the columns, so a shifted or shared mask fails within a few
            // rows.
            ASSERT_EQ(batch.column(0).is_valid(row), row_number % 3 != 0) << row_number;
            ASSERT_EQ(batch.column(1).is_valid(row), row_number % 5 != 0) << row_number;
            // The text is compared just where the row is valid; row 0 is null in both columns.
            if (row_number % 5 != 0) {
                ASSERT_EQ(batch.column(1).text(row), "v" + std::to_string(row_number));
            }
        }
    }
}

// A table of many types, for the round trips.
constexpr const char* k_mixed_table = R"(
    CREATE TABLE src AS SELECT
        i AS id, i * 0.5 AS half, 'name ' || i AS name, i % 2 = 0 AS even,
        (i / 100)::DECIMAL(18,2) AS price, (i * 1000000000000)::HUGEINT AS huge,
        DATE '2024-01-01' + i::INTEGER AS day, TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND AS ts,
        TIMESTAMPTZ '2024-01-01 00:00:00+00' + INTERVAL (i) MINUTE AS tz,
        TIME '00:00:00' + INTERVAL (i) SECOND AS tm, INTERVAL (i) DAY AS span,
        ('\x00\x01' || i::VARCHAR)::BLOB AS raw, uuid_extract_version(gen_random_uuid()) AS version,
        i::TINYINT AS tiny, i::UINTEGER AS uint, i::FLOAT AS f32,
        [i, i + 1] AS pair, {'k': i} AS rec,
        CASE WHEN i % 7 = 0 THEN NULL ELSE i END AS gaps
    FROM range(120) r(i);
)";

TEST(DuckLoad, DuckDbResultsGoInAsTheirChunks) {
    duck::Connection source = memory_connection();
    source.execute(k_mixed_table);
    // A database of its own, so whatever is found there must have come through the load.
    duck::Connection target = memory_connection();
    DuckStream stream(source.stream("SELECT * FROM src"));
    // The name is passed unquoted although it holds spaces; the queries below have to quote it
    // themselves.
    EXPECT_EQ(load_table(target, "copy of src", stream), 120U);

    // The same types and values, nested ones included.
    auto describe = [](duck::Connection& c, const std::string& table) {
        duck::Result result =
            c.query("SELECT column_name, column_type FROM (DESCRIBE " + table + ")");
        std::string out;
        // The description may span several chunks; the loop ends when next_chunk() gives one that
        // tests false.
        while (duck::DataChunk chunk = result.next_chunk()) {
            for (idx_t row = 0; row < chunk.size(); ++row) {
                out += std::string(chunk.vector(0).string(row)) + " " +
                       std::string(chunk.vector(1).string(row)) + "; ";
            }
        }
        return out;
    };
    EXPECT_EQ(describe(source, "src"), describe(target, "\"copy of src\""));
    auto rows_text = [](duck::Connection& c, const std::string& table) {
        // The whole row is cast to text and joined in id order, so the comparison covers every
        // column and does not depend on the order of storage.
        duck::Result result =
            c.query("SELECT string_agg(t::VARCHAR, '|' ORDER BY id) FROM " + table + " t");
        // Copied into a string before the temporary chunk ends with this statement.
        return std::string(result.next_chunk().vector(0).string(0));
    };
    EXPECT_EQ(rows_text(source, "src"), rows_text(target, "\"copy of src\""));
}

TEST(DuckLoad, BatchesGoInThroughChunks) {
    duck::Connection source = memory_connection();
    source.execute(k_mixed_table);
    // Read into batches, then loaded from the batches (not from DuckDB's chunks).
    auto schema = std::make_shared<Schema>(DuckStream(source.stream("SELECT * FROM src")).schema());
    // The query runs twice: once for the schema, through a temporary stream that is gone before
    // this statement starts, and once for the rows, 50 at a time, which gives batches of 50, 50
    // and 20.
    std::unique_ptr<BatchStream> stream =
        stream_of(Flavour::arrow, schema, query_batches(source, "SELECT * FROM src", 50));
    duck::Connection target = memory_connection();
    EXPECT_EQ(load_table(target, "t", *stream), 120U);

    // Scalars come back as they were, nested values with their types.
    const char* scalars =
        "id, half, name, even, price, huge, day, ts, tz, tm, span, raw, version, tiny, uint, f32, "
        "gaps";
    auto text = [&](duck::Connection& c, const std::string& sql) {
        duck::Result result = c.query(sql);
        return std::string(result.next_chunk().vector(0).string(0));
    };
    // The nested columns pair and rec are left out here and checked by type and value below.
    const std::string select =
        std::string("SELECT string_agg(row(") + scalars + ")::VARCHAR, '|' ORDER BY id) FROM ";
    EXPECT_EQ(text(source, select + "src"), text(target, select + "t"));
    // For id 3 the pair is [i, i + 1] = [3, 4], and its type must still be a list of BIGINT, not
    // text.
    EXPECT_EQ(text(target, "SELECT typeof(pair) || ' ' || pair::VARCHAR FROM t WHERE id = 3"),
              "BIGINT[] [3, 4]");
    EXPECT_EQ(text(target, "SELECT typeof(rec) || ' ' || rec::VARCHAR FROM t WHERE id = 3"),
              "STRUCT(k BIGINT) {'k': 3}");
}

TEST(DuckLoad, FramesGoInWithTheTypesOfTheirValues) {
    BatchBuilder builder({"n", "x", "s", "nothing", "when", "tags", "money"});
    builder.int64(1).float64(0.5).string("a").null();
    // Zero local seconds at an offset of +3 hours is 21:00 UTC on the day before the epoch, as the
    // expected row shows.
    builder.datetime(util::DateTime{0, 3 * 3600});
    // An integer and a text share no list element type, so the column is loaded as JSON[] and the
    // text keeps its quotes.
    builder.value(Value(List{{Value(std::int64_t{1}), Value("two")}})).decimal(125, 2);
    builder.end_row();
    // The integers land in columns that already hold a float and a decimal: 3 becomes 3.0 and 4
    // becomes 4.00.
    builder.int64(2).int64(3).null().null().null().null().int64(4);
    builder.end_row();
    std::vector<Batch> frames;
    frames.push_back(builder.finish());
    // A later frame of other types is cast to the first frame's.
    builder.int64(3).float64(1.5).string("c").int64(9).null().null().null();
    builder.end_row();
    frames.push_back(builder.finish());
    // No schema is handed over, so the column types have to come from the frames.
    std::unique_ptr<BatchStream> stream = stream_of(Flavour::frames, nullptr, std::move(frames));

    duck::Connection target = memory_connection();
    EXPECT_EQ(load_table(target, "frames", *stream), 3U);
    duck::Result types =
        target.query("SELECT string_agg(column_type, ', ') FROM (DESCRIBE frames)");
    // "nothing" held just nulls in the first frame and ends up as INTEGER; the 9 of the later
    // frame is cast to that. The other types follow from the first frame's values, such as
    // DECIMAL(38,2) from a decimal of scale 2.
    EXPECT_EQ(std::string(types.next_chunk().vector(0).string(0)),
              "BIGINT, DOUBLE, VARCHAR, INTEGER, TIMESTAMP WITH TIME ZONE, JSON[], DECIMAL(38,2)");
    // "when" is a keyword in SQL and needs its quotes.
    duck::Result rows = target.query(
        "SELECT string_agg(row(n, x, s, nothing, \"when\", tags, money)::VARCHAR, '|' ORDER BY n) "
        "FROM frames");
    EXPECT_EQ(std::string(rows.next_chunk().vector(0).string(0)),
              "(1, 0.5, a, NULL, '1969-12-31 21:00:00+00', [1, \"two\"], 1.25)|"
              "(2, 3.0, NULL, NULL, NULL, NULL, 4.00)|(3, 1.5, c, 9, NULL, NULL, NULL)");
}

TEST(DuckLoad, NestedValuesOfFramesGoInWithTheTypesOfTheirValues) {
    const auto list = [](std::vector<Value> items) { return Value(List{std::move(items)}); };
    BatchBuilder builder({"arr", "doc"});
    // An unsigned 1, a signed 2 and a null settle on BIGINT elements, and the null still counts,
    // so the length is 3.
    builder.value(list({Value(std::uint64_t{1}), Value(std::int64_t{2}), Value()}))
        .value(Value(Dict{{{"a", Value(1.5)}, {"b", Value("x")}}}))
        .end_row();
    // This dict lacks "a" and brings "c". The column's STRUCT takes the keys of both rows, a, b, c
    // in order of first appearance, and a key a row lacks reads as null.
    builder.value(list({})).value(Value(Dict{{{"b", Value("y")}, {"c", Value(true)}}})).end_row();
    std::vector<Batch> frames;
    frames.push_back(builder.finish());
    // The later frame adds a null document, whose fields all read as null while its type stays the
    // full STRUCT.
    builder.value(list({Value(std::int64_t{7})})).null().end_row();
    frames.push_back(builder.finish());
    std::unique_ptr<BatchStream> stream = stream_of(Flavour::frames, nullptr, std::move(frames));

    duck::Connection target = memory_connection();
    EXPECT_EQ(load_table(target, "nested", *stream), 3U);
    // There is no id column, so rowid gives the order in which the rows went in. coalesce matters
    // because one null operand would make the whole joined text of a row null, and string_agg
    // would skip that row.
    duck::Result rows = target.query(
        "SELECT string_agg(typeof(arr) || ' ' || len(arr) || ' ' || typeof(doc) || ' ' || "
        "coalesce(doc.a::VARCHAR, '-') || ' ' || coalesce(doc.c::VARCHAR, '-'), '|' ORDER BY "
        "rowid) FROM nested");
    EXPECT_EQ(std::string(rows.next_chunk().vector(0).string(0)),
              "BIGINT[] 3 STRUCT(a DOUBLE, b VARCHAR, c BOOLEAN) 1.5 -|"
              "BIGINT[] 0 STRUCT(a DOUBLE, b VARCHAR, c BOOLEAN) - true|"
              "BIGINT[] 1 STRUCT(a DOUBLE, b VARCHAR, c BOOLEAN) - -");
}

// Frames of JSON texts (a MySQL JSON column): the documents, typed as a driver's nested values.
std::vector<Batch> json_text_frames() {
    BatchBuilder builder({"doc", "label"});
    // Without this mark the strings would be plain texts. It is set once and still holds for the
    // second frame, built after finish().
    builder.column(0).follow_description(make_json_text());
    builder.string(R"({"a": 1.5, "b": [1, 2]})").string("x").end_row();
    builder.null().string("y").end_row();
    std::vector<Batch> frames;
    frames.push_back(builder.finish());
    // Here "a" is an integer and "b" an empty list: the values must fit the DOUBLE and BIGINT[]
    // taken from the first document.
    builder.string(R"({"a": 2, "b": []})").string("z").end_row();
    frames.push_back(builder.finish());
    return frames;
}

TEST(DuckLoad, JsonTextsGoInAsTheirDocuments) {
    std::unique_ptr<BatchStream> stream = stream_of(Flavour::frames, nullptr, json_text_frames());
    duck::Connection target = memory_connection();
    EXPECT_EQ(load_table(target, "docs", *stream), 3U);
    // Adding 1 to doc.a and taking len(doc.b) work on real fields, so the query itself shows that
    // the texts were parsed: 1.5 + 1 = 2.5, and 2 + 1 = 3.0.
    duck::Result rows = target.query(
        "SELECT string_agg(typeof(doc) || ' ' || coalesce((doc.a + 1)::VARCHAR, '-') || ' ' || "
        "coalesce(len(doc.b)::VARCHAR, '-') || ' ' || typeof(label), '|' ORDER BY rowid) FROM "
        "docs");
    EXPECT_EQ(std::string(rows.next_chunk().vector(0).string(0)),
              "STRUCT(a DOUBLE, b BIGINT[]) 2.5 2 VARCHAR|STRUCT(a DOUBLE, b BIGINT[]) - - VARCHAR|"
              "STRUCT(a DOUBLE, b BIGINT[]) 3.0 0 VARCHAR");

    // Described but without rows: a JSON column.
    FrameStream empty([]() -> std::optional<Batch> { return std::nullopt; },
                      {Field{"doc", make_json_text()}, Field{"label", make_type(TypeId::string)}});
    // The stream ends at once, so the fields passed to it are the sole source of names and types;
    // there is no document from which to form a STRUCT.
    EXPECT_EQ(load_table(target, "no_docs", empty), 0U);
    duck::Result types = target.query(
        "SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) FROM "
        "information_schema.columns WHERE table_name = 'no_docs'");
    EXPECT_EQ(std::string(types.next_chunk().vector(0).string(0)), "doc JSON, label VARCHAR");
}

TEST(DuckLoad, ParquetFilesHoldTheDocumentsOfJsonTexts) {
    // Declared first and so destroyed last, after the connection that reads the file in it.
    vexa::test::TempDir folder;
    const std::string path = (folder.path() / "docs.parquet").string();
    std::unique_ptr<BatchStream> stream = stream_of(Flavour::frames, nullptr, json_text_frames());
    write_parquet(*stream, path);
    duck::Connection reader = memory_connection();
    // A Parquet file has no rowid; file_row_number gives the stored order instead.
    duck::Result rows = reader.query(
        "SELECT string_agg(typeof(doc) || ' ' || coalesce(doc.a::VARCHAR, '-'), '|' ORDER BY "
        "file_row_number) FROM read_parquet('" +
        path + "', file_row_number = true)");
    // The integer 2 of the second frame is read back as 2.0, so both frames share one column type
    // in the file.
    EXPECT_EQ(std::string(rows.next_chunk().vector(0).string(0)),
              "STRUCT(a DOUBLE, b BIGINT[]) 1.5|STRUCT(a DOUBLE, b BIGINT[]) -|"
              "STRUCT(a DOUBLE, b BIGINT[]) 2.0");
}

TEST(DuckLoad, ParquetFilesHoldTheWholeResult) {
    vexa::test::TempDir folder;
    duck::Connection source = memory_connection();
    source.execute(k_mixed_table);
    const std::string path = (folder / "out.parquet").string();
    DuckStream stream(source.stream("SELECT id, name, price, pair FROM src"));
    // The stream is used up here, before the same connection runs the query that reads the file
    // back.
    write_parquet(stream, path);
    duck::Result result = source.query(
        "SELECT count(*), sum(id), max(name), sum(price), "
        "max(len(pair))::BIGINT FROM read_parquet('" +
        path + "')");
    duck::DataChunk chunk = result.next_chunk();
    // count(*) is a BIGINT, which is what makes reading the vector as 64-bit integers valid.
    EXPECT_EQ(chunk.vector(0).data<std::int64_t>()[0], 120);
    // Each pair holds two elements, and the cast in the query keeps the result 64 bits wide for
    // this read.
    EXPECT_EQ(chunk.vector(4).data<std::int64_t>()[0], 2);
}

TEST(DuckLoad, RepeatedNamesAreNumberedAsDuckDbNumbersThem) {
    duck::Connection source = memory_connection();
    duck::Connection target = memory_connection();
    DuckStream stream(source.stream("SELECT 1 AS a, 2 AS a, 3 AS A, 4 AS a_1, 5 AS \"x y\""));
    load_table(target, "t", stream);
    duck::Result names = target.query("SELECT string_agg(column_name, ',') FROM (DESCRIBE t)");
    // Names clash without regard to case. The second "a" becomes a_1 and "A" becomes A_2, keeping
    // its own case. The literal a_1 then finds its name taken by the numbered one and becomes
    // a_1_1. The name with a space is left as it is.
    EXPECT_EQ(names.next_chunk().vector(0).string(0), "a,a_1,A_2,a_1_1,x y");
}

// The same result, read as DuckDB's chunks or as batches, in the stream's order or in any, whole
// or up to a number of rows: every row arrives once, with its values and types.
TEST(DuckLoad, LoadsKeepOrFreeTheOrderAndStopAtTheirRowCap) {
    duck::Connection source = memory_connection();
    source.execute(k_mixed_table);
    source.execute(
        "CREATE TABLE big AS SELECT i AS id, 'row ' || i AS name, [i] AS pair "
        "FROM range(100000) r(i)");
    struct Case {
        const char* table;
        bool chunks;  // a DuckDB result, else batches read from it
        bool keep_order;
        // nullopt means no cap, whereas 0 is a real cap that leaves the table empty.
        std::optional<std::size_t> max_rows;
        // The smaller of the cap and the source's row count: a cap of 200 on 120 rows gives 120.
        std::size_t rows;
    };
    // The caps are chosen to fall inside a unit of reading: 70001 is 369 rows into the 18th batch
    // of 4096 (17 * 4096 = 69632), so a load that stopped at whole batches would give a wrong
    // count.
    const Case cases[] = {
        {"big", true, true, std::nullopt, 100000},
        {"big", true, false, std::nullopt, 100000},
        {"big", true, true, 5000, 5000},
        {"big", true, false, 5000, 5000},
        {"big", true, false, 0, 0},
        {"big", false, true, 70001, 70001},
        {"big", false, false, 3, 3},
        {"src", true, false, std::nullopt, 120},
        {"src", true, false, 200, 120},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.table) + (c.chunks ? " chunks" : " batches") +
                                 (c.keep_order ? " ordered" : " any order") + " cap " +
                                 (c.max_rows ? std::to_string(*c.max_rows) : "none");
        // The sort fixes the stream's order, without which "the first rows" would mean nothing.
        const std::string select = std::string("SELECT * FROM ") + c.table + " ORDER BY id";
        std::unique_ptr<BatchStream> stream;
        if (c.chunks) {
            stream = std::make_unique<DuckStream>(source.stream(select));
        } else {
            auto schema = std::make_shared<Schema>(DuckStream(source.stream(select)).schema());
            stream = stream_of(Flavour::arrow, schema, query_batches(source, select, 4096));
        }
        // A new database for each case leaves the name "t" free every time.
        duck::Connection target = memory_connection();
        EXPECT_EQ(load_table(target, "t", *stream, TableScope::temporary,
                             {.max_rows = c.max_rows, .keep_order = c.keep_order}),
                  c.rows)
            << what;
        const auto text = [](duck::Connection& connection, const std::string& sql) {
            duck::Result result = connection.query(sql);
            return std::string(result.next_chunk().vector(0).string(0));
        };
        EXPECT_EQ(text(target, "SELECT count(*)::VARCHAR FROM t"), std::to_string(c.rows)) << what;
        // Together with the count this shows that no row arrived twice; with no rows it compares 0
        // with 0 and still holds.
        EXPECT_EQ(text(target, "SELECT (count(DISTINCT id) = count(*))::VARCHAR FROM t"), "true")
            << what;
        // The aggregates below give null, not a text, for an empty table.
        if (c.rows == 0) continue;
        const std::string in_order = "SELECT string_agg(t::VARCHAR, '|' ORDER BY id) FROM ";
        if (std::string(c.table) == "src") {
            // Every type, nested ones included, comes through as it was.
            EXPECT_EQ(text(target, in_order + "t"), text(source, in_order + "src t")) << what;
            continue;
        }
        // Checks that the columns of a row stayed together: id 7 must come with 'row 7' and [7].
        EXPECT_EQ(
            text(target, "SELECT bool_and(name = 'row ' || id AND pair = [id])::VARCHAR FROM t"),
            "true")
            << what;
        // In the stream's order a capped load holds the stream's first rows, in that order.
        if (c.keep_order) {
            // The ids start at 0, so max(id) + 1 equals the count just when the first rows were
            // taken: 5000 rows end at id 4999. The comparison by rowid then shows that they were
            // also stored in that order.
            EXPECT_EQ(text(target,
                           "SELECT (max(id) + 1 = count(*) AND list(id ORDER BY rowid) = "
                           "list(id ORDER BY id))::VARCHAR FROM t"),
                      "true")
                << what;
        }
    }
}

TEST(DuckLoad, AStreamWithoutColumnsIsRefused) {
    // Neither a schema nor a frame is given, so nothing names a column. This differs from the
    // described stream without rows above, which does create its table.
    std::unique_ptr<BatchStream> stream = stream_of(Flavour::frames, nullptr, {});
    duck::Connection target = memory_connection();
    EXPECT_THROW(load_table(target, "t", *stream), DataError);
}

}  // namespace
}  // namespace vexa::data
