// The reporter of a run and its streamed JSON answer.

#include "core/reporting.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/common.hpp"
#include "data/batch_builder.hpp"
#include "data/duck_stream.hpp"
#include "duck/connection.hpp"
#include "duck/database.hpp"
#include "http/writer_answer.hpp"
#include "logger_conf.hpp"
#include "support/foundation_env.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vexa::core {

using models::QueryField;

namespace {

using data::Batch;
using data::BatchBuilder;
using data::Flavour;

//! An engine that counts how often it is closed.
class CountingEngine : public data::ResultSource {
  public:
    // Closing twice is counted and not hidden, so a test can tell "once" from "at least once".
    void close() override { ++closed; }
    int closed = 0;
};

//! Rows of (id, name) batches, as given sizes.
std::vector<Batch> id_name_batches(const std::vector<int>& sizes) {
    std::vector<Batch> batches;
    // The ids run on from batch to batch: sizes {2, 0, 1} give (1, a) and (2, b), then no row,
    // then (3, c). Order, loss and repetition across batches therefore show in the values.
    int id = 1;
    for (int size : sizes) {
        BatchBuilder builder({"id", "name"});
        for (int i = 0; i < size; ++i, ++id) {
            // The letter follows the id, 1 being 'a' and 3 being 'c', so the names stay letters
            // for up to 26 rows in all.
            builder.int64(id).string(std::string(1, static_cast<char>('a' + id - 1)));
            builder.end_row();
        }
        Batch batch = builder.finish();
        if (size == 0) {
            // An empty frame still has the columns' types.
            std::vector<data::Column> columns;
            columns.emplace_back(data::make_type(data::TypeId::int64));
            columns.emplace_back(data::make_type(data::TypeId::string));
            batch = Batch::make({"id", "name"}, std::move(columns));
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

// The columns of id_name_batches(), for streams that must know them before, or without, any batch.
data::SchemaPtr id_name_schema() {
    return std::make_shared<data::Schema>(
        data::Schema{{"id", data::make_type(data::TypeId::int64)},
                     {"name", data::make_type(data::TypeId::string)}});
}

//! A record-batch stream that fails when asked for batch `fail_at` (counted from 0).
class FailingStream : public data::BatchStream {
  public:
    FailingStream(std::vector<Batch> batches, std::size_t fail_at)
        : BatchStream(Flavour::arrow), batches_(std::move(batches)), fail_at_(fail_at) {}
    const data::Schema& schema() override { return *schema_; }
    std::optional<Batch> next() override {
        // This test comes before the end check, so `fail_at` equal to the number of batches fails
        // after the last one has been served. The index does not move, so asking again fails
        // again.
        if (index_ == fail_at_) throw std::runtime_error("the server went away");
        if (index_ >= batches_.size()) return std::nullopt;
        return std::move(batches_[index_++]);
    }

  private:
    data::SchemaPtr schema_ = id_name_schema();
    std::vector<Batch> batches_;
    std::size_t fail_at_;
    std::size_t index_ = 0;
};

//! Pulls the whole answer; the pieces in `pieces` when given.
std::string drain(JsonGenerator& generator, std::vector<std::string>* pieces = nullptr,
                  std::size_t chunk = 1) {
    // The last call returns false but may still bring bytes, so each piece is added before `more`
    // is looked at. Empty pieces are left out of `pieces`, which makes its front the first bytes
    // really sent.
    std::string all;
    bool more = true;
    while (more) {
        std::string piece;
        more = generator.next(piece, chunk);
        if (pieces != nullptr && !piece.empty()) pieces->push_back(piece);
        all += piece;
    }
    return all;
}

constexpr const char* k_id_name_meta =
    "\"meta\":[{\"column_name\":\"id\",\"data_type\":\"int\"},"
    "{\"column_name\":\"name\",\"data_type\":\"str\"}]}";

TEST(StreamedAnswer, TheExampleRun) {
    auto engine = std::make_shared<CountingEngine>();
    Reporter reporter(engine);
    // The batches of 2 and 1 rows must join into one list with a comma between 2 and 3, and "rows"
    // must count both.
    reporter.set_df(data::stream_of(Flavour::arrow, id_name_schema(), id_name_batches({2, 1})));
    reporter.elapsed = 0.25;
    JsonGenerator generator = reporter.json_generator();
    std::vector<std::string> pieces;
    EXPECT_EQ(
        drain(generator, &pieces),
        std::string("{\"elapsed\":0.25,\"data\":[[1,\"a\"],[2,\"b\"],[3,\"c\"]],\"error\":\"\","
                    "\"traceback\":\"\",\"rows\":3,") +
            k_id_name_meta);
    // With a chunk of 1 the opening leaves on its own, before any row.
    EXPECT_EQ(pieces.front(), "{\"elapsed\":0.25,\"data\":[");
    // The generator still exists here: reading the answer to its end is enough to close the
    // engine.
    EXPECT_EQ(engine->closed, 1);
    // The count and the columns are also left in the reporter, for whoever looks at it after the
    // stream.
    EXPECT_EQ(reporter.rows, 3);
    EXPECT_EQ(reporter.meta, (std::vector<QueryField>{{"id", "int"}, {"name", "str"}}));
}

TEST(StreamedAnswer, CasesOfBatches) {
    struct Case {
        const char* name;
        std::vector<int> sizes;
        const char* data;
        int rows;
    };
    const Case cases[] = {
        {"no batches", {}, "[]", 0},
        {"batches of 2, 0 and 1 rows", {2, 0, 1}, "[[1,\"a\"],[2,\"b\"],[3,\"c\"]]", 3},
        {"only empty batches", {0, 0}, "[]", 0},
        {"one row", {1}, "[[1,\"a\"]]", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chunk size decides where the answer is cut and never what it says. Each case is
        // therefore held to the same text with the smallest pieces and with a chunk larger than
        // the whole answer.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
            Reporter reporter;
            reporter.set_df(
                data::stream_of(Flavour::arrow, id_name_schema(), id_name_batches(c.sizes)));
            JsonGenerator generator = reporter.json_generator();
            // elapsed never set is written as 0.
            EXPECT_EQ(drain(generator, nullptr, chunk),
                      std::string("{\"elapsed\":0,\"data\":") + c.data +
                          ",\"error\":\"\",\"traceback\":\"\",\"rows\":" + std::to_string(c.rows) +
                          "," + k_id_name_meta);
        }
    }
}

TEST(StreamedAnswer, AFrameStreamWithoutFramesHasNoColumns) {
    Reporter reporter;
    reporter.set_df(data::stream_of(Flavour::frames, nullptr, {}));
    // An error text set before streaming is written in the footer and does not stop the answer.
    reporter.error = "kept";
    JsonGenerator generator = reporter.json_generator();
    EXPECT_EQ(drain(generator),
              "{\"elapsed\":0,\"data\":[],\"error\":\"kept\",\"traceback\":\"\",\"rows\":0,"
              "\"meta\":[]}");
}

TEST(StreamedAnswer, AFailureCutsTheAnswerShortWithoutThrowing) {
    // Without helpers and with two of them, a failure must leave the same bytes behind.
    for (unsigned helpers : {0U, 2U}) {
        SCOPED_TRACE(helpers);
        auto engine = std::make_shared<CountingEngine>();
        Reporter reporter(engine);
        // Batches 0 and 1 are served and the third request throws. Three rows are out by then, but
        // the bracket that would close them is not.
        reporter.set_df(std::make_unique<FailingStream>(id_name_batches({2, 1}), 2));
        JsonGenerator generator = reporter.json_generator(helpers);
        std::string answer;
        EXPECT_NO_THROW(answer = drain(generator));
        // The rows read before the failure went out; no footer followed.
        EXPECT_EQ(answer, "{\"elapsed\":0,\"data\":[[1,\"a\"],[2,\"b\"],[3,\"c\"]");
        // This has to stop the test when it fails, because rethrowing a null exception pointer is
        // undefined.
        ASSERT_TRUE(generator.error());
        EXPECT_THROW(std::rethrow_exception(generator.error()), std::runtime_error);
        // Only an answer that reached its end has closed the engine by this point.
        EXPECT_EQ(engine->closed, 0);
        std::string more;
        // A failed generator stays finished: a further call gives no byte and does not ask the
        // stream again for more rows to send.
        EXPECT_FALSE(generator.next(more));
        EXPECT_TRUE(more.empty());
    }
}

TEST(StreamedAnswer, AFailureBeforeTheFirstRowLeavesNoByte) {
    Reporter reporter;
    // The first request for a batch already throws, but the opening depends on no batch and has
    // gone out by then.
    reporter.set_df(std::make_unique<FailingStream>(id_name_batches({}), 0));
    JsonGenerator generator = reporter.json_generator();
    EXPECT_EQ(drain(generator), "{\"elapsed\":0,\"data\":[");

    // A column list that cannot be read fails before any byte.
    class NoColumns : public data::BatchStream {
      public:
        NoColumns() : BatchStream(Flavour::frames) {}
        const data::Schema& schema() override { throw std::runtime_error("no connection"); }
        std::optional<Batch> next() override { return std::nullopt; }
    };
    Reporter broken;
    broken.set_df(std::make_unique<NoColumns>());
    // The column list is read before the opening is written, which is why this failure leaves an
    // empty answer while the one above does not.
    JsonGenerator nothing = broken.json_generator();
    EXPECT_EQ(drain(nothing), "");
    EXPECT_TRUE(nothing.error());
}

TEST(StreamedAnswer, HelperThreadsWriteTheSameBytesInOrder) {
    duck::Connection connection(duck::open_database(":memory:"));
    // DuckDB hands this out in many chunks, which gives the helpers something to finish out of
    // order. The columns mix integers, decimals, texts and an integer column where every
    // thousandth value is null.
    const char* query =
        "SELECT i AS id, i * 0.25 AS amount, 'name ' || i AS name, "
        "CASE WHEN i % 1000 = 0 THEN NULL ELSE i END AS gaps FROM range(250000) r(i)";
    // Each call runs the query afresh, since a stream can be read only once.
    auto answer = [&](unsigned helpers, std::size_t chunk) {
        auto engine = std::make_shared<CountingEngine>();
        Reporter reporter(engine);
        reporter.set_df(std::make_unique<data::DuckStream>(connection.stream(query)));
        JsonGenerator generator = reporter.json_generator(helpers);
        std::string all = drain(generator, nullptr, chunk);
        EXPECT_EQ(engine->closed, 1);
        EXPECT_EQ(reporter.rows, 250000);
        return all;
    };
    // The answer written without helpers is the measure for the other two.
    const std::string alone = answer(0, 65536);
    EXPECT_EQ(answer(3, 65536), alone);
    EXPECT_EQ(answer(8, 1), alone);
    // Row 99999 has the amount 99999 * 0.25 = 24999.75. Its last value is written 99999.0, with a
    // decimal point, because the column also holds nulls. Row 100000 gives 25000.0.
    EXPECT_NE(alone.find("[99999,24999.75,\"name 99999\",99999.0],[100000,25000.0,"),
              std::string::npos);
}

TEST(HttpResponse, AStreamIsAnsweredInChunks) {
    auto engine = std::make_shared<CountingEngine>();
    Reporter reporter(engine);
    reporter.set_df(data::stream_of(Flavour::arrow, id_name_schema(), id_name_batches({2})));
    // The answer takes the reporter over, so `reporter` must not be used afterwards. The engine is
    // watched through its own pointer.
    http::Response response = http::writer_answer(std::move(reporter).answer());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    ASSERT_TRUE(response.stream);
    std::string body;
    while (true) {
        std::string piece;
        // False arrives together with the last bytes, so the piece is added before the loop ends.
        const bool more = response.stream(piece);
        body += piece;
        if (!more) break;
    }
    EXPECT_EQ(body, std::string("{\"elapsed\":0,\"data\":[[1,\"a\"],[2,\"b\"]],\"error\":\"\","
                                "\"traceback\":\"\",\"rows\":2,") +
                        k_id_name_meta);
    // The engine closes once the server lets the answer go, not before its last bytes leave.
    EXPECT_EQ(engine->closed, 0);
    // Dropping the function destroys what it holds, and that closes the engine.
    response.stream = nullptr;
    EXPECT_EQ(engine->closed, 1);
}

TEST(HttpResponse, AFailureHandsOutTheBytesThenThrows) {
    Reporter reporter;
    reporter.set_df(std::make_unique<FailingStream>(id_name_batches({2}), 1));
    http::Response response = http::writer_answer(std::move(reporter).answer());
    std::string first;
    // The bytes made before the failure are handed out first, with a promise of more. The
    // exception comes on the next call, whereas a JsonGenerator used directly keeps it in error().
    EXPECT_TRUE(response.stream(first));
    EXPECT_EQ(first, "{\"elapsed\":0,\"data\":[[1,\"a\"],[2,\"b\"]");
    std::string second;
    EXPECT_THROW(response.stream(second), std::runtime_error);
}

TEST(HttpResponse, WithoutAStreamAReport) {
    Reporter reporter;
    // The columns and the elapsed time are set to show that the report leaves them out: below,
    // "meta" is empty and "elapsed" is 0, and only the error and its trace are carried over.
    reporter.meta = {{"x", "int"}};
    reporter.elapsed = 1.5;
    reporter.error = "Empty query";
    reporter.traceback = "trace";
    // answer() needs a stream and throws without one. It is called on a second, temporary
    // reporter, so that the first keeps its error for report().
    EXPECT_THROW((void)Reporter(reporter.connection).answer(), std::logic_error);
    EXPECT_EQ(core::DataJsonAnswer::render(util::to_json(reporter.report())),
              "{\"meta\":[],\"data\":[],\"rows\":0,\"elapsed\":0,\"error\":\"Empty query\","
              "\"traceback\":\"trace\"}");
}

TEST(Reporter, PlainDataReadsEveryRowAndClosesOnce) {
    auto engine = std::make_shared<CountingEngine>();
    Reporter reporter(engine);
    reporter.set_df(data::stream_of(Flavour::arrow, id_name_schema(), id_name_batches({2, 0, 1})));
    const auto rows = reporter.plain_data();
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3U);
    // The third row sits in the third batch, behind an empty one, which must not end the reading.
    EXPECT_EQ((*rows)[2],
              (std::vector<data::Value>{data::Value(std::int64_t{3}), data::Value("c")}));
    EXPECT_EQ(engine->closed, 1);
    // Only the streamed answer counts into `rows`. The columns are filled in either way.
    EXPECT_EQ(reporter.rows, 0);
    EXPECT_EQ(reporter.meta.size(), 2U);
    // The stream is spent.
    EXPECT_TRUE(reporter.plain_data()->empty());
}

TEST(Reporter, FlattenDataJoinsTheRows) {
    Reporter reporter;
    reporter.set_df(data::stream_of(Flavour::arrow, id_name_schema(), id_name_batches({2})));
    // Values follow row by row, not column by column: two rows of two columns give 1, a, 2, b.
    EXPECT_EQ(reporter.flatten_data(),
              (std::vector<data::Value>{data::Value(std::int64_t{1}), data::Value("a"),
                                        data::Value(std::int64_t{2}), data::Value("b")}));
    Reporter empty;
    // Without a stream this is simply an empty list, where plain_data() returns no value.
    EXPECT_TRUE(empty.flatten_data().empty());
}

TEST(Reporter, WithoutAStreamNothingIsReadOrClosed) {
    auto engine = std::make_shared<CountingEngine>();
    Reporter reporter(engine);
    // A null stream is accepted and leaves the reporter as if none had been set.
    reporter.set_df(nullptr);
    EXPECT_FALSE(reporter.streamer);
    EXPECT_FALSE(reporter.plain_data());
    EXPECT_FALSE(reporter.get_duckdb_source());
    EXPECT_FALSE(reporter.get_pandas());
    // The readers above answer with nothing, but asking for the columns of a missing stream
    // throws.
    EXPECT_THROW(reporter.get_meta(), std::logic_error);
    // Making the generator succeeds even now. The failure shows at the first next(), which returns
    // false and leaves the exception in error().
    JsonGenerator generator = reporter.json_generator();
    std::string out;
    EXPECT_FALSE(generator.next(out));
    EXPECT_TRUE(generator.error());
    EXPECT_EQ(engine->closed, 0);
}

TEST(Reporter, HandingTheResultOnClosesNothing) {
    auto engine = std::make_shared<CountingEngine>();
    Reporter for_duckdb(engine);
    for_duckdb.set_df(data::stream_of(Flavour::arrow, id_name_schema(), id_name_batches({2})));
    // Reading the columns first does not use the stream up: it can still be handed on.
    EXPECT_EQ(for_duckdb.get_meta().size(), 2U);
    EXPECT_TRUE(for_duckdb.get_duckdb_source());
    Reporter for_pandas(engine);
    for_pandas.set_df(data::stream_of(Flavour::arrow, id_name_schema(), id_name_batches({2, 1})));
    // This counts frames, not rows: the batches of 2 and 1 hold three rows in two frames.
    EXPECT_EQ(for_pandas.get_pandas()->size(), 2U);
    EXPECT_EQ(engine->closed, 0);
    // A frame stream without frames has nothing to hand on.
    Reporter no_frames(engine);
    no_frames.set_df(data::stream_of(Flavour::frames, nullptr, {}));
    EXPECT_FALSE(no_frames.get_duckdb_source());
    Reporter no_frames_either(engine);
    no_frames_either.set_df(data::stream_of(Flavour::frames, nullptr, {}));
    EXPECT_FALSE(no_frames_either.get_pandas());
}

TEST(Reporter, SetErrorKeepsTheTextAndTheTrace) {
    Reporter reporter;
    // Neither a missing text nor an empty one leaves an error behind.
    reporter.set_error(std::nullopt);
    reporter.set_error("");
    EXPECT_EQ(reporter.error, "");
    try {
        throw std::runtime_error("first");
    } catch (...) {
        // The trace is taken from the exception being handled, so the call has to be made inside
        // the catch block.
        reporter.set_error("Unexpected exception in code: first");
    }
    EXPECT_EQ(reporter.error, "Unexpected exception in code: first");
    EXPECT_NE(reporter.traceback.find("runtime_error: first"), std::string::npos)
        << reporter.traceback;
    try {
        throw std::out_of_range("second");
    } catch (...) {
        reporter.set_error("Unexpected exception in code: second");
    }
    EXPECT_EQ(reporter.error, "Unexpected exception in code: second");
    EXPECT_NE(reporter.traceback.find("out_of_range: second"), std::string::npos);
    // A later error replaces the earlier trace and is not added to it.
    EXPECT_EQ(reporter.traceback.find("first"), std::string::npos);
}

//! Three frames of (id, name) with 2, 1 and 3 rows.
std::unique_ptr<data::BatchStream> three_frames() {
    // The ids run from 1 to 6 and the names from a to f. With no schema given, the columns can be
    // learnt only from the first frame.
    return data::stream_of(Flavour::frames, nullptr, id_name_batches({2, 1, 3}));
}

TEST(StreamingSource, TheHeldFirstFrameComesFirstAndOnce) {
    auto source = StreamingSource::get_streamer(three_frames());
    // Listing the columns pulls the first frame and holds it. The second question must not pull
    // another, and next_batch() must then give the held one back: 2, 1, 3 with nothing lost or
    // repeated.
    EXPECT_EQ(source->get_schema(), (std::vector<QueryField>{{"id", "int"}, {"name", "str"}}));
    EXPECT_EQ(source->get_column_names(), (std::vector<std::string>{"id", "name"}));
    std::vector<std::size_t> sizes;
    while (std::optional<Batch> batch = source->next_batch()) sizes.push_back(batch->num_rows());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 3}));
    // Spent: no columns and no rows any more.
    EXPECT_TRUE(source->get_schema().empty());
    // Asking past the end is allowed and gives no batch again.
    EXPECT_FALSE(source->next_batch());
}

TEST(StreamingSource, LinesComeOneAtATimeAcrossFrames) {
    auto source = StreamingSource::get_streamer(three_frames());
    // The caller sees single rows and never where a frame ends, here after ids 2 and 3.
    StreamingSource::Lines lines = source->get_lines();
    std::vector<data::Value> row;
    std::vector<std::int64_t> ids;
    while (lines.next(row)) ids.push_back(*row[0].get_if<std::int64_t>());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(StreamingSource, ParquetFilesHoldEveryFrameInOrder) {
    vexa::test::TempDir folder;
    const std::string path = (folder / "frames.parquet").string();
    auto source = StreamingSource::get_streamer(three_frames());
    // Asking for the names makes the source hold its first frame, so the file also shows that a
    // held frame is written, and written first.
    EXPECT_EQ(source->get_column_names().size(), 2U);
    EXPECT_TRUE(data::make_writer("parquet", source->stream())->write_file(path));
    duck::Connection connection(duck::open_database(":memory:"));
    // Joining the names in the order they are read gives "abcdef" only if all six rows are there
    // and the frames kept their order.
    duck::Result result =
        connection.query("SELECT string_agg(name, '') FROM read_parquet('" + path + "')");
    EXPECT_EQ(result.next_chunk().vector(0).string(0), "abcdef");

    // Without any frame or described column there is nothing to write: a failure, no file.
    const std::string nothing = (folder / "nothing.parquet").string();
    auto empty = StreamingSource::get_streamer(data::stream_of(Flavour::frames, nullptr, {}));
    // The failure must come before a file is left behind, as the last check confirms.
    EXPECT_THROW((void)data::make_writer("parquet", empty->stream())->write_file(nothing),
                 data::DataError);
    EXPECT_FALSE(std::filesystem::exists(nothing));
}

TEST(StreamingSource, AnEmptyFrameStreamHasNothing) {
    auto source = StreamingSource::get_streamer(data::stream_of(Flavour::frames, nullptr, {}));
    EXPECT_TRUE(source->get_schema().empty());
    EXPECT_TRUE(source->get_column_names().empty());
    EXPECT_FALSE(source->get_pandas());
    EXPECT_FALSE(source->get_duckdb_source());
    // A null stream gives a null source, which callers have to test for before using it.
    EXPECT_FALSE(StreamingSource::get_streamer(nullptr));
}

TEST(StreamingSource, AFrameStreamWithoutFramesListsTheColumnsItsDriverDescribed) {
    // The last column has the null type, which is listed as "NoneType" and not dropped.
    const data::Schema described{{"id", data::make_type(data::TypeId::int64)},
                                 {"price", data::make_decimal(38, 2)},
                                 {"at", data::make_datetime()},
                                 {"unknown", data::make_type(data::TypeId::null)}};
    // The function reports the end at its first call, so the described columns are all the source
    // has to go by.
    auto source = StreamingSource::get_streamer(
        std::make_unique<data::FrameStream>([] { return std::optional<Batch>(); }, described));
    const std::vector<QueryField> expected{
        {"id", "int"}, {"price", "Decimal"}, {"at", "datetime"}, {"unknown", "NoneType"}};
    EXPECT_EQ(source->get_schema(), expected);
    // These are the described columns with their full types: Decimal(38, 2) keeps its precision
    // and scale, which the plain name "Decimal" in get_schema() does not show.
    EXPECT_EQ(source->columns_without_rows(), described);
    // There is still no frame to hand on, and no row.
    EXPECT_FALSE(source->get_duckdb_source());
    EXPECT_FALSE(source->get_pandas());

    // The streamed answer lists them, and the stream's frames take over once there are rows.
    Reporter reporter;
    // The source above has used its stream, so the reporter gets a new one with the same
    // description.
    reporter.set_df(
        std::make_unique<data::FrameStream>([] { return std::optional<Batch>(); }, described));
    JsonGenerator generator = reporter.json_generator();
    EXPECT_EQ(drain(generator),
              "{\"elapsed\":0,\"data\":[],\"error\":\"\",\"traceback\":\"\",\"rows\":0,"
              "\"meta\":[{\"column_name\":\"id\",\"data_type\":\"int\"},{\"column_name\":"
              "\"price\",\"data_type\":\"Decimal\"},{\"column_name\":\"at\",\"data_type\":"
              "\"datetime\"},{\"column_name\":\"unknown\",\"data_type\":\"NoneType\"}]}");
    // The list is shared so that the function can take frames out of it although its captures are
    // constant.
    auto frames = std::make_shared<std::vector<Batch>>(id_name_batches({1}));
    auto with_rows = StreamingSource::get_streamer(std::make_unique<data::FrameStream>(
        [frames]() -> std::optional<Batch> {
            if (frames->empty()) return std::nullopt;
            Batch batch = std::move(frames->back());
            frames->pop_back();
            return batch;
        },
        data::Schema{{"id", data::make_type(data::TypeId::string)}}));
    // The description says one text column, while the frame has an integer id and a name. The
    // frame wins.
    EXPECT_EQ(with_rows->get_schema(), (std::vector<QueryField>{{"id", "int"}, {"name", "str"}}));
    // Once a frame has been found, the described columns are no longer offered.
    EXPECT_TRUE(with_rows->columns_without_rows().empty());
}

TEST(StreamingSource, ARecordBatchStreamWithoutBatchesKeepsItsColumns) {
    auto source =
        StreamingSource::get_streamer(data::stream_of(Flavour::arrow, id_name_schema(), {}));
    // The schema comes with the stream here, so the columns are known although no batch ever
    // arrives.
    EXPECT_EQ(source->get_schema().size(), 2U);
    std::vector<data::Value> row;
    EXPECT_FALSE(source->get_lines().next(row));
    // The result is an empty list, where a frame stream without frames gives no value at all.
    EXPECT_TRUE(source->get_pandas()->empty());
}

using ReporterLog = vexa::test::LogCaptureTest;

TEST_F(ReporterLog, TheAnswerLogsEachBatchWithTheRowsSoFar) {
    Reporter reporter;
    reporter.set_df(data::stream_of(Flavour::arrow, id_name_schema(), id_name_batches({2, 0, 1})));
    JsonGenerator generator = reporter.json_generator();
    drain(generator);
    // The number is the total of rows so far, not the size of the batch: 2, still 2 after the
    // empty batch, then 3.
    EXPECT_EQ(messages(), (std::vector<std::string>{"DEBUG - json generator", "DEBUG - batch 2",
                                                    "DEBUG - batch 2", "DEBUG - batch 3"}));
}

TEST_F(ReporterLog, EveryErrorIsLogged) {
    Reporter reporter;
    reporter.set_error(std::nullopt);
    reporter.set_error("");
    reporter.set_error("Empty query");
    // Calls without an error are logged as well, and the log tells a missing text ("None") from an
    // empty one.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "INFO - report.error: None",
                              "INFO - report.error: ", "INFO - report.error: Empty query"}));
    // Outside an error handler there is no trace.
    EXPECT_EQ(reporter.traceback, "");
}

}  // namespace
}  // namespace vexa::core
