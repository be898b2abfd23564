/*
 * Reads query results through DuckDB's C API: column facts come from the owned duckdb_result, and
 * rows leave as chunks that the caller then owns. A default-made result holds no handle and
 * answers with zero columns, zero rows or an empty chunk. The streaming reader also compares its
 * connection's use count with the one taken at construction, and remembers its end or its failure
 * for later calls.
 */
#include "duck/result.hpp"

#include <stdexcept>
#include <utility>

#include "duck/detail.hpp"
#include "duck/error.hpp"

namespace vexa::duck {

idx_t ResultBase::column_count() const { return result_ ? duckdb_column_count(result_.get()) : 0; }

void ResultBase::check_column(idx_t column) const {
    // Without a result the count is 0, so every index is refused here before the handle is
    // touched.
    if (column >= column_count()) throw std::out_of_range("result column out of range");
}

std::string ResultBase::column_name(idx_t column) const {
    check_column(column);
    return duckdb_column_name(result_.get(), column);
}

LogicalType ResultBase::column_type(idx_t column) const {
    check_column(column);
    return LogicalType(duckdb_column_logical_type(result_.get(), column));
}

duckdb_statement_type ResultBase::statement_type() const {
    return result_ ? duckdb_result_statement_type(*result_.get()) : DUCKDB_STATEMENT_TYPE_INVALID;
}

idx_t Result::row_count() const {
    // Deprecated in the C API but still the only row count of a materialised result; it reads
    // the result's own count and does not disturb fetching chunks.
    return result_ ? duckdb_row_count(result_.get()) : 0;
}

idx_t Result::rows_changed() const { return result_ ? duckdb_rows_changed(result_.get()) : 0; }

DataChunk Result::next_chunk() {
    if (!result_) return {};
    return DataChunk(duckdb_fetch_chunk(*result_.get()));
}

// use_ is read through connection_, so connection_ must stay declared before it in the class.
StreamingResult::StreamingResult(std::shared_ptr<detail::ConnectionCore> connection,
                                 ResultHandle result)
    : ResultBase(std::move(result)),
      connection_(std::move(connection)),
      use_(connection_->uses()) {}

DataChunk StreamingResult::next_chunk() {
    if (failure_) throw Error(*failure_, failure_type_);
    if (finished_ || !result_) return {};
    if (connection_->uses() != use_) {
        failure_ =
            "the streamed result was cut short: its connection ran another statement before "
            "the last rows were read";
        throw Error(*failure_);
    }
    if (duckdb_data_chunk chunk = duckdb_fetch_chunk(*result_.get()); chunk != nullptr) {
        return DataChunk(chunk);
    }
    // A null chunk stands for the end as well as for a failure, so the error text decides which it
    // was.
    finished_ = true;
    if (const char* error = duckdb_result_error(result_.get()); error != nullptr) {
        failure_ = detail::error_text(error, "");
        failure_type_ = duckdb_result_error_type(result_.get());
        throw Error(*failure_, failure_type_);
    }
    return {};
}

}  // namespace vexa::duck
