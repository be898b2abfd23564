#pragma once
// Query results. Result holds a whole result in memory (Connection::query,
// PreparedStatement::execute); StreamingResult produces the rows chunk by chunk while the query
// runs (Connection::stream, PreparedStatement::stream), so results of any size are read in
// bounded memory. Both are move-only and are read by one thread at a time.
//
// A streamed result needs its connection to itself until its last chunk: DuckDB ends it as soon
// as the connection runs anything else (a statement, a prepare, an appender flushing), and then
// reports the end of the rows as if nothing were missing. next_chunk() throws Error in that case
// instead, so a cut result is never taken for a whole one.

#include <duckdb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "duck/data_chunk.hpp"
#include "duck/logical_type.hpp"
#include "util/c_handle.hpp"

namespace vexa::duck {

namespace detail {
class ConnectionCore;
}

//! An owned duckdb_result. DuckDB wants every result destroyed, also one of a failed call.
using ResultHandle = util::CHandle<duckdb_result, duckdb_destroy_result>;

//! The column description that both kinds of result share; owns the duckdb_result.
class ResultBase {
  public:
    idx_t column_count() const;
    //! Throws std::out_of_range past the last column.
    std::string column_name(idx_t column) const;
    LogicalType column_type(idx_t column) const;
    //! The kind of statement that produced the result (SELECT, INSERT, CREATE...).
    duckdb_statement_type statement_type() const;

  protected:
    ResultBase() = default;
    explicit ResultBase(ResultHandle result) : result_(std::move(result)) {}

    void check_column(idx_t column) const;

    ResultHandle result_;
};

//! A whole result, held in memory; independent of its connection once made.
class Result : public ResultBase {
  public:
    Result() = default;
    //! Takes ownership of a successful `result` (for the wrapper's own files).
    explicit Result(ResultHandle result) : ResultBase(std::move(result)) {}

    //! The number of rows.
    idx_t row_count() const;
    //! Rows inserted, updated or deleted by the statement; 0 for other statements.
    idx_t rows_changed() const;
    //! The next chunk of rows (at most DataChunk::capacity()), or an empty handle after the last.
    DataChunk next_chunk();
};

//! A result read while the query runs.
class StreamingResult : public ResultBase {
  public:
    StreamingResult() = default;
    //! Takes ownership of a successful streaming `result` of `connection` (for the wrapper's
    //! own files); call right after starting the query.
    StreamingResult(std::shared_ptr<detail::ConnectionCore> connection, ResultHandle result);

    //! The next chunk of rows, at most DataChunk::capacity() (2048) of them; an empty handle
    //! once all rows have been read (and on every later call). Throws Error with DuckDB's message
    //! when the query fails while it runs, and when its connection ran something else before the
    //! last rows were read; every later call throws the same Error.
    DataChunk next_chunk();

  private:
    std::shared_ptr<detail::ConnectionCore> connection_;
    std::uint64_t use_ = 0;  // the connection's use count when the query started
    bool finished_ = false;
    std::optional<std::string> failure_;
    duckdb_error_type failure_type_ = DUCKDB_ERROR_INVALID;
};

}  // namespace vexa::duck
