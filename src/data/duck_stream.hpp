#pragma once
// A DuckDB result as a record-batch stream: the result's chunks (2,048 rows) are gathered into
// batches of `batch_rows` rows (an engine's batch_size, 100,000), so that the flavour's
// per-batch coercions see the batches a record-batch reader of that size hands out. Loaders
// that put the result into DuckDB again take its chunks unconverted (next_chunk), so nothing is
// copied on the way but by DuckDB itself.
//
// A streamed result needs its connection to itself until its last chunk (duck/result.hpp): run
// nothing else on that connection while the stream is read. One thread at a time.

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "data/batch_stream.hpp"
#include "data/duck_chunks.hpp"
#include "duck/result.hpp"

namespace vexa::data {

class DuckStream final : public BatchStream {
  public:
    //! A stream over `result`, read chunk by chunk while the query runs. Throws DataError when
    //! a column has a type the model cannot hold.
    explicit DuckStream(duck::StreamingResult result, std::size_t batch_rows = k_batch_rows);
    //! A stream over a whole result held in memory.
    explicit DuckStream(duck::Result result, std::size_t batch_rows = k_batch_rows);

    const Schema& schema() override { return *schema_; }
    //! The next batch of up to batch_rows rows; throws duck::Error when the query fails while it
    //! runs.
    std::optional<Batch> next() override;

    //! The DuckDB types of the columns.
    const std::vector<duck::LogicalType>& duck_types() const { return duck_types_; }
    //! The next chunk as DuckDB made it, or an empty handle after the last; for loaders, which
    //! read either chunks or batches from one stream, never both. Throws DataError when
    //! next() left part of a chunk unread.
    duck::DataChunk next_chunk();

  private:
    void init(const duck::ResultBase& result);
    duck::DataChunk fetch();

    std::variant<std::monostate, duck::StreamingResult, duck::Result> result_;
    std::vector<duck::LogicalType> duck_types_;
    SchemaPtr schema_;
    std::optional<ChunkReader> reader_;
    std::size_t batch_rows_;
    duck::DataChunk pending_;  // the chunk next() is taking rows from
    std::size_t pending_offset_ = 0;
    std::vector<std::size_t> text_bytes_;  // per column, of the last batch: room for the next
};

}  // namespace vexa::data
