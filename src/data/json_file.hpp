#pragma once
// Result files as one JSON array of row objects: "[{"id":1,"name":"a"},{"id":2,"name":"b"}]",
// UTF-8, no blanks or line breaks, non-ASCII as it is, "[]" for a result without rows. Each row
// is read with the records road of data/rows.hpp (no coercions: integers stay integers) and
// written with the values' JSON forms of data/value.hpp (NaN and infinities as null, bytes as
// null, decimals as floats, date-times in ISO form).
//
// The format "json" of the writers' registry (data/result_writer.hpp), a text writer
// (data/text_writer.hpp): a few batches in memory at a time, rows formatted on the pool.

#include <filesystem>
#include <memory>

#include "data/batch_stream.hpp"
#include "data/result_writer.hpp"

namespace vexa::data {

//! The writer of every remaining row of `stream`; "application/json".
[[nodiscard]] std::unique_ptr<ResultWriter> make_json_writer(BatchStream& stream,
                                                             WriterHooks hooks = {});

//! Writes every remaining row of `stream` to a new file at `path` (replacing one there) with
//! make_json_writer. Throws std::filesystem::filesystem_error when the file cannot be written
//! and what the stream throws; the rows written before a failure stay in the file, which then
//! lacks its closing "]".
void write_json_file(BatchStream& stream, const std::filesystem::path& path);

}  // namespace vexa::data
