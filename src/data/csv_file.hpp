#pragma once
// Result files in comma-separated text, as RFC 4180 has them and Python's csv writer writes them:
// UTF-8 without a byte-order mark, fields separated by ",", each record ended by CR LF, a field
// in double quotes only when it holds ",", a double quote, CR or LF (a double quote inside
// doubled), and a record of one empty field written as "" so that it is no empty line.
//
// The first record holds the column names, then one record per row, read with the records road
// of data/rows.hpp: a file keeps each column's own kind, so an integer column stays integers
// also where it holds a missing value or stands beside floats (the streamed answer's coercions
// are for the add-in, not for files). Field texts by value:
//   none                   empty
//   text                   the text itself
//   integer                its digits, exactly at any size
//   float                  Python's repr: shortest digits, "2.0", "1e+16", "nan", "inf", "-inf"
//   boolean                "True" or "False"
//   decimal                its exact digits with all fraction digits ("1.50")
//   date                   YYYY-MM-DD
//   time                   HH:MM:SS, then .ffffff when the microseconds are not zero
//   date-time              YYYY-MM-DD HH:MM:SS, then .ffffff (.fffffffff with nanoseconds) when
//                          not zero, then the offset of an aware value ("+03:00")
//   duration               as Python shows a timedelta ("1 day, 2:03:04")
//   bytes                  empty
//   list, mapping, object  its JSON text (a map as the list of its key-value pairs)
//
// The format "csv" of the writers' registry (data/result_writer.hpp), a text writer
// (data/text_writer.hpp): a few batches in memory at a time, rows formatted on the pool.

#include <filesystem>
#include <memory>

#include "data/batch_stream.hpp"
#include "data/result_writer.hpp"

namespace vexa::data {

//! The writer of the column names of `stream` and every remaining row; "text/csv;
//! charset=utf-8".
[[nodiscard]] std::unique_ptr<ResultWriter> make_csv_writer(BatchStream& stream,
                                                            WriterHooks hooks = {});

//! Writes the column names of `stream` and every remaining row to a new file at `path`
//! (replacing one there) with make_csv_writer. Throws std::filesystem::filesystem_error when the
//! file cannot be written and what the stream throws; the rows written before a failure stay in
//! the file.
void write_csv_file(BatchStream& stream, const std::filesystem::path& path);

}  // namespace vexa::data
