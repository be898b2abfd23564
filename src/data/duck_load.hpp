#pragma once
// Putting a result into DuckDB: the road of every loader (the local analytic context, the file
// engines, cube sources, Parquet result files). The rows go into a table through an appender in
// whole chunks: a DuckDB result's chunks as DuckDB made them, any other stream's batches written
// into chunks of 2,048 rows; into a Parquet file they flow through a table function instead. A
// DuckDB result whose row order does not matter flows through a table function too, into
// DuckDB's own insert on all its threads (an appender inserts on one).
//
// The target connection is used by the calling thread for the whole load; it must not be the
// connection that a DuckDB stream being loaded reads from (DuckDB would cut that result short).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data/batch_stream.hpp"
#include "data/result_writer.hpp"
#include "duck/connection.hpp"

namespace vexa::data {

//! Creates the table `table` (replacing one of that name) on `target` with the stream's columns
//! (their DuckDB types, data/duck_chunks.hpp; the column names quoted, so any name is taken as it
//! is; names that repeat, letter case aside, get "_1", "_2"..., as in DuckDB's CREATE TABLE ...
//! AS SELECT) and appends every remaining row of `stream`. Nested columns whose members are not
//! known (a driver's lists, mappings and JSON documents) take the types of their values in the
//! first batch (data/nested_types.hpp). A frame stream's later frames may differ in type from the
//! first, whose types the table takes: their columns are cast by DuckDB, and a value that does not
//! cast (or a nested value that its column's type cannot hold) fails the load. Returns the number
//! of rows loaded. Throws duck::Error with DuckDB's message (a failing cast), DataError for a
//! stream without columns, and what the stream throws. With TableScope::temporary the table is a
//! temporary one, seen only by `target` and gone when it closes (DuckDB finds temporary tables
//! before the database's own).
enum class TableScope { database, temporary };
struct LoadOptions {
    //! The load stops once the table holds this many rows, reading no further.
    std::optional<std::size_t> max_rows;
    //! Whether the table keeps the rows in the stream's order; without, DuckDB may insert a
    //! DuckDB result's chunks in any order.
    bool keep_order = true;
};
std::size_t load_table(duck::Connection& target, std::string_view table, BatchStream& stream,
                       TableScope scope = TableScope::database, LoadOptions options = {});

//! Writes every remaining row of `stream` to a Parquet file at `path` (replacing a file there):
//! DuckDB's COPY on a private in-memory database reads the stream through a table function, so
//! only the batch being written and DuckDB's row group are in memory. The columns are named as
//! load_table names them. Every value is kept exactly: a file has no 128-bit integers and its
//! intervals hold milliseconds without sign, so 128-bit integers are written as DECIMAL(38,0)
//! and spans as BIGINT counts of microseconds (file_type_of in data/duck_chunks.hpp; a value
//! beyond either fails the export with DataError), also inside lists, arrays, maps and structures.
//! A DuckDB result keeps DuckDB's own column types otherwise; any other stream's file takes the
//! types of its schema, nested columns those of their values in the first batch, as load_table
//! gives them; a column without any value in the first frame takes the type its engine described
//! for it, or else that of the first later frame with values in it (the frames before are held
//! until then); a later frame's column without any value is written as nulls, and a column of
//! another type fails the export with DataError (a cast would change values). A stream without
//! batches gives a file without rows. Columns of JSON texts (DataType::json) hold their documents,
//! typed as nested values are; so does the table of load_table. Throws DataError for a stream
//! without columns, duck::Error when the file cannot be written, and what the stream throws.
void write_parquet(BatchStream& stream, const std::string& path);

//! The format "parquet" of the writers' registry (data/result_writer.hpp): whole files only,
//! written by write_parquet; a stream that has no batch to tell its columns
//! (BatchStream::columns_without_batches) gives a file without rows of the columns its engine
//! described (DataError when it described none). It takes no hooks.
[[nodiscard]] std::unique_ptr<ResultWriter> make_parquet_writer(BatchStream& stream,
                                                                WriterHooks hooks = {});

}  // namespace vexa::data
