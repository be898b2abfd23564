#pragma once
// The result of one query run as every engine answers it: a pull-based, single-pass stream of
// batches with a schema, of one of the two flavours of data/types.hpp. Consumers (the streamed
// JSON answer, result files, the DuckDB loader) read this one shape.
//
// Calling order: schema() may be asked first, any number of times; then next() reads the
// batches, each at most once; after the last, next() answers nullopt for good. A stream belongs
// to the request that runs the query and is read by one thread at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/batch.hpp"
#include "data/types.hpp"

namespace vexa::data {

//! The engine behind a result, which the result's reader closes once it has read the rows.
class ResultSource {
  public:
    virtual ~ResultSource() = default;
    //! Releases the engine's connection. Called at most once by the reader of a result.
    virtual void close() = 0;
};

class BatchStream {
  public:
    explicit BatchStream(Flavour flavour) : flavour_(flavour) {}
    virtual ~BatchStream() = default;
    BatchStream(const BatchStream&) = delete;
    BatchStream& operator=(const BatchStream&) = delete;

    Flavour flavour() const { return flavour_; }

    //! The columns. A record-batch stream knows them before it reads a row; a frame stream takes
    //! its next frame to learn them and holds it for next(), and answers an empty schema when it
    //! has no frame left. Throws what the engine throws while it reads.
    virtual const Schema& schema() = 0;
    //! The next batch (a frame stream's held frame first), or nullopt once the stream is spent.
    //! Throws what the engine throws while it reads; the stream should not be read further then.
    virtual std::optional<Batch> next() = 0;

    //! For a stream whose batches tell its columns and that has no batch left (a frame stream
    //! without any frame): the columns the engine described before any row was read, none when
    //! it described none. Nullopt for a stream whose schema() tells its columns (every
    //! record-batch stream, a frame stream holding a frame); may take the next batch to know,
    //! as schema() does. Writers and loaders ask this instead of looking at the kind of stream.
    [[nodiscard]] virtual std::optional<Schema> columns_without_batches() { return std::nullopt; }

  private:
    Flavour flavour_;
};

//! Hands out the next batch of an engine's result, or nullopt after the last.
using BatchProducer = std::function<std::optional<Batch>()>;

//! A record-batch stream (Flavour::arrow) over a producer, with the schema given up front.
class RecordBatchStream final : public BatchStream {
  public:
    RecordBatchStream(SchemaPtr schema, BatchProducer producer);
    const Schema& schema() override { return *schema_; }
    std::optional<Batch> next() override;

  private:
    SchemaPtr schema_;
    BatchProducer producer_;  // empty once spent
};

//! A stream of data frames (Flavour::frames) over a producer: the schema is the one of the first
//! frame not yet handed out, whose types its values decided. A result without rows has no frame
//! to tell its columns; the driver's description of them stands in (`described`).
class FrameStream final : public BatchStream {
  public:
    //! `described`: the result's columns as the driver described them before any row was read,
    //! each typed as the driver's values of that column go into a frame (TypeId::null where the
    //! driver cannot tell); empty when the driver described none.
    explicit FrameStream(BatchProducer producer, Schema described = {});
    //! The next frame's columns; once no frame is left, the described columns.
    const Schema& schema() override;
    std::optional<Batch> next() override;
    //! The columns the driver described, once there is no frame to tell the columns: a result
    //! without rows has no frame, but still has these.
    std::optional<Schema> columns_without_batches() override;
    //! Whether a frame is left to hand out (takes and holds the next one to know).
    [[nodiscard]] bool has_frame();
    //! The columns as the driver described them; empty when unknown.
    [[nodiscard]] const Schema& described() const { return described_; }

  private:
    BatchProducer producer_;  // empty once spent
    Schema described_;
    std::optional<Batch> held_;
    SchemaPtr schema_;  // of the last frame taken, so that schema() stays valid across next()
};

//! A stream of either flavour over batches already made, for tests and small results.
std::unique_ptr<BatchStream> stream_of(Flavour flavour, SchemaPtr schema,
                                       std::vector<Batch> batches);

//! Reads every remaining batch of `stream` (the whole result in memory).
std::vector<Batch> read_all(BatchStream& stream);

}  // namespace vexa::data
