#pragma once
// The result of one query run (models.reporting): the stream source over an engine's result
// (StreamingSource) and the Reporter, which holds the outcome of a run and turns it into what its
// reader needs: the streamed JSON answer (a writer of data/result_writer.hpp, which the HTTP layer
// streams), the whole result as rows, the column list, or the forms DuckDB and whole-result
// comparisons read. The Reporter also keeps the state database's `fields` table (the column list
// of saved queries, core/recorded_fields.hpp) up to date whenever a saved query's rows are read.
// The records of a run are in models/report.hpp.
//
// A Reporter and its stream source belong to the request that made them and are read by one
// thread at a time; nothing in them is shared or locked. The streamed answer is produced by a
// pull-based JsonGenerator that never throws: an error ends the answer where it stands. Its rows
// are the registry's "json_rows" writer, framed by the reporter's head and footer.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/batch_stream.hpp"
#include "data/result_writer.hpp"
#include "data/rows.hpp"
#include "data/value.hpp"
#include "models/report.hpp"
#include "util/json_writer.hpp"

namespace vexa::core {

//! The column list of a stream: one QueryField per column, typed in the stream's vocabulary.
std::vector<models::QueryField> query_fields(data::Flavour flavour, const data::Schema& schema);

//! A single-pass source over an engine's result stream. The column list and names may be asked
//! first, any number of times; then exactly one consuming operation reads the rows.
class StreamingSource {
  public:
    //! A source over `stream`, or nullptr when there is no stream (the engine answered none).
    static std::unique_ptr<StreamingSource> get_streamer(std::unique_ptr<data::BatchStream> stream);

    explicit StreamingSource(std::unique_ptr<data::BatchStream> stream);

    data::Flavour flavour() const { return stream_->flavour(); }
    //! The column list (a frame stream takes and holds its first frame for it).
    std::vector<models::QueryField> get_schema();
    std::vector<std::string> get_column_names();

    //! The next batch, or nullopt when the stream is spent; read its rows with
    //! data::RowPlan(batch, flavour(), data::Road::rows) or Road::records.
    std::optional<data::Batch> next_batch() { return stream_->next(); }

    //! Reads the rows one at a time (the rows road of data/rows.hpp); false after the last.
    class Lines {
      public:
        bool next(std::vector<data::Value>& row);

      private:
        friend class StreamingSource;
        explicit Lines(StreamingSource& source) : source_(&source) {}
        StreamingSource* source_;
        std::optional<data::Batch> batch_;
        std::optional<data::RowPlan> plan_;
        std::size_t row_ = 0;
    };
    Lines get_lines() { return Lines(*this); }

    //! The stream itself, for the writers of data/result_writer.hpp (the result files of
    //! models/export_format.hpp, the streamed answer), each of which reads it once as a consuming
    //! operation. Requires that it was not handed on (get_duckdb_source).
    data::BatchStream& stream() { return *stream_; }

    //! The stream itself, for data::load_table; nullptr for a stream without a batch to tell its
    //! columns (a frame stream without any frame).
    std::unique_ptr<data::BatchStream> get_duckdb_source();
    //! For a stream without a batch to tell its columns (a frame stream without any frame): the
    //! columns its driver described, each typed as the driver's values of it would be
    //! (data::BatchStream::columns_without_batches; empty when it described none). These are
    //! also the stream's schema, so get_schema() lists them. Empty for every other stream: a
    //! record-batch stream's schema always holds its columns.
    data::Schema columns_without_rows();
    //! Every remaining batch (the whole result in memory); nullopt for a stream without a batch
    //! to tell its columns.
    std::optional<std::vector<data::Batch>> get_pandas();

  private:
    std::unique_ptr<data::BatchStream> stream_;
};

//! The log's form of a source, as the call log shows it:
//! <models.reporting.ArrowStreamingSource object at 0x7f12...> (PolarsStreamingSource for a
//! frame stream). Requires the stream (not handed on).
std::string log_repr(const StreamingSource& source);

class Reporter;

//! The pool threads that format a streamed answer's rows at once by default: up to 4, one less
//! than the cores (data::WriterHooks::default_helpers).
unsigned default_json_helpers();

//! The streamed JSON answer of a reporter, produced piece by piece:
//!     {"elapsed":0.25,"data":[[1,"a"],[2,"b"]],"error":"","traceback":"","rows":2,"meta":[...]}
//! The first call reads the column list and records it in `fields` before any byte exists;
//! when the state database fails to take it then (its write lock held past the busy wait, say),
//! the failure is logged, the answer goes on, and the list is recorded when the generator goes,
//! after the last byte: the answer is never cut for it. The rows follow batch by batch; after
//! the last row the engine is closed once. Without helper
//! threads everything happens on the calling thread; with them, the rows of a batch are
//! formatted in pieces of a few thousand rows on that many threads of the process's formatting
//! pool while earlier pieces are handed out, always in the stream's order, and the stream is
//! read a batch ahead on the same pool (data/row_pieces.hpp). A generator is pulled by one
//! thread at a time.
class JsonGenerator {
  public:
    //! When the engine is closed after the last row: before the footer is handed out, or when
    //! the generator goes, so that a client has the whole answer without waiting for the close.
    enum class EngineClose { before_footer, on_destruction };

    //! Pool threads that format rows at once: 0 formats every row on the calling thread. The pool
    //! is used only once a result has more than one piece of rows.
    explicit JsonGenerator(Reporter& reporter, unsigned helper_threads = 0,
                           EngineClose close = EngineClose::before_footer);
    ~JsonGenerator();
    JsonGenerator(JsonGenerator&&) noexcept;
    JsonGenerator& operator=(JsonGenerator&&) = delete;

    //! Appends the next bytes of the answer to `out`, at least `chunk` of them unless the
    //! answer ends first; true while more may follow. Never throws: when reading, recording or
    //! writing fails, the bytes made before the failure are handed out, the answer ends there
    //! without its footer, the engine is not closed, and error() holds the failure.
    bool next(std::string& out, std::size_t chunk = data::k_write_chunk) noexcept;

    //! The failure that ended the answer early, or null.
    std::exception_ptr error() const { return error_; }

  private:
    //! The writer of the rows, framed by the reporter's head and footer.
    std::unique_ptr<data::ResultWriter> start();
    //! Closes the engine after the last row (and ends the writer's pool work before it).
    void finish();
    //! Records the column list in `fields`; a failure of the state database is logged and the
    //! recording left for the destructor when `may_defer`, thrown otherwise.
    void record_columns(bool may_defer);

    Reporter* reporter_;
    EngineClose close_;
    bool finish_due_ = false;  // every row is out and the close waits for the destructor
    bool record_due_ = false;  // the column list waits for the destructor
    bool done_ = false;
    std::exception_ptr error_;
    unsigned helpers_;
    std::unique_ptr<data::ResultWriter> writer_;  // made by the first call
};

class Reporter {
  public:
    //! A reporter for a run on `connection` (may be null), recording its columns in `fields`
    //! under `query_id` when one is given.
    explicit Reporter(std::shared_ptr<data::ResultSource> connection = nullptr,
                      std::optional<std::int64_t> query_id = std::nullopt);
    Reporter(Reporter&&) noexcept = default;
    Reporter& operator=(Reporter&&) noexcept = default;

    // Plain fields, read and set by the reporter's creator and readers.
    std::shared_ptr<data::ResultSource> connection;  //!< closed once the rows have been read
    std::unique_ptr<StreamingSource> streamer;       //!< none: the run has no stream
    std::int64_t rows = 0;                           //!< rows written by the streamed answer
    std::vector<models::QueryField> meta;            //!< the run's column list
    std::optional<double> elapsed;                   //!< seconds; none writes 0
    std::string error;
    std::string traceback;
    std::optional<std::int64_t> query_id;

    //! Takes the engine's result: a stream source for it, or none when `stream` is null.
    void set_df(std::unique_ptr<data::BatchStream> stream);
    //! The result for data::load_table, or null without a stream; closes nothing.
    std::unique_ptr<data::BatchStream> get_duckdb_source();
    //! StreamingSource::columns_without_rows, or empty without a stream.
    data::Schema columns_without_rows();
    //! The whole result in memory, or nullopt without a stream; closes nothing.
    std::optional<std::vector<data::Batch>> get_pandas();

    //! {"elapsed":<elapsed>,"data":[
    std::string get_json_head() const;
    //! ],"error":...,"traceback":...,"rows":...,"meta":[...]}
    std::string get_json_footer() const;
    //! Reads the column list from the stream into `meta` and returns it. Throws
    //! std::logic_error without a stream (callers look at `error` first).
    const std::vector<models::QueryField>& get_meta();

    //! The streamed answer; requires a stream. The reporter must outlive the generator.
    JsonGenerator json_generator(unsigned helper_threads = default_json_helpers()) {
        return JsonGenerator(*this, helper_threads);
    }
    //! The streamed answer as a writer (application/json) that owns the reporter from now on,
    //! for the HTTP layer to stream (http/writer_answer.hpp): its next() throws the failure
    //! that cut the answer short, once the bytes before it are out, and the engine is closed
    //! when the writer goes, so that a client has the whole answer without waiting for the
    //! close. Throws std::logic_error without a stream (callers answer report() then).
    std::unique_ptr<data::ResultWriter> answer(unsigned helper_threads = default_json_helpers()) &&;
    //! The Report of a run without a stream: its `error` and `traceback`, all else at its
    //! defaults.
    models::Report report() const;

    //! The whole result as rows (each the values in column order), or nullopt without a stream.
    //! Records the column list in `fields` and closes the engine after the last row. Throws
    //! what the stream throws (the engine is then not closed).
    std::optional<std::vector<std::vector<data::Value>>> plain_data();
    //! Every value of plain_data(), row after row; empty without a stream.
    std::vector<data::Value> flatten_data();

    //! Records a failure: logs "report.error: " and the text; a null or empty text changes
    //! nothing else; otherwise `error` becomes the text and `traceback` the trace of the
    //! exception being handled (empty outside a handler).
    void set_error(std::optional<std::string_view> error);

    //! Replaces the `fields` rows of `query_id` with `meta` (core/recorded_fields.hpp), in one
    //! transaction, so that runs of one query at the same time leave the rows of one of them;
    //! nothing when either is empty, and no write when the stored rows are `meta` already.
    //! Throws the state database's errors.
    void update_query_meta();

  private:
    friend class JsonGenerator;
    void close_connection();
};

}  // namespace vexa::core
