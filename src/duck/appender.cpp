/*
 * Loads rows into one DuckDB table through the C appender API. Values go in column by column with
 * the append() overloads and end_row() finishes the row, while append_chunk() hands over many rows
 * at once. The duckdb_state of these calls goes through check(), which turns a failure into an
 * exception carrying DuckDB's error data. Calls that may write to the table first call begin_use()
 * on the shared connection core. close() reports the errors of the last write; discard(), used by
 * the destructor and by move assignment, drops them.
 */
#include "duck/appender.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "duck/connection.hpp"
#include "duck/detail.hpp"
#include "duck/error.hpp"
#include "duck/value.hpp"
#include "util/utf8.hpp"

namespace vexa::duck {

Appender::Appender(Connection& connection, std::string_view table, std::string_view schema)
    : connection_(connection.core_) {
    // The C API needs null-terminated strings, which a string_view does not promise, so both names
    // are copied first.
    const std::string c_table = detail::c_text(table, "table name");
    const std::string c_schema = detail::c_text(schema, "schema name");
    connection_->begin_use();
    if (duckdb_appender_create_ext(connection_->handle(), nullptr,
                                   schema.empty() ? nullptr : c_schema.c_str(), c_table.c_str(),
                                   handle_.out()) == DuckDBError) {
        // The error data belongs to the handle, which DuckDB sets even when creation fails, so it
        // is read before the throw destroys handle_.
        detail::throw_error_data(duckdb_appender_error_data(handle_.get()),
                                 "DuckDB could not create an appender for " + c_table);
    }
}

// Members are destroyed in reverse order, connection_ before handle_. Without this call the
// connection could be gone before the appender writes its last rows.
Appender::~Appender() { discard(); }

Appender::Appender(Appender&& other) noexcept = default;

Appender& Appender::operator=(Appender&& other) noexcept {
    if (this != &other) {
        // The old appender must go while connection_ still refers to its own connection; the
        // assignment below may release the last reference to it.
        discard();
        handle_ = std::move(other.handle_);
        connection_ = std::move(other.connection_);
        closed_ = other.closed_;
    }
    return *this;
}

void Appender::discard() noexcept {
    // Destroying an appender that is not closed yet writes its buffered rows: work on the
    // connection, which a streamed result on it must notice.
    if (handle_ && !closed_) connection_->begin_use();
    handle_.reset();
}

Appender& Appender::check(duckdb_state state) {
    if (state == DuckDBError) {
        detail::throw_error_data(duckdb_appender_error_data(handle_.get()),
                                 "DuckDB refused the appended data");
    }
    return *this;
}

idx_t Appender::column_count() const { return duckdb_appender_column_count(handle_.get()); }

LogicalType Appender::column_type(idx_t column) const {
    // With three columns, indexes 0 to 2 pass and 3 throws.
    if (column >= column_count()) throw std::out_of_range("appender column out of range");
    return LogicalType(duckdb_appender_column_type(handle_.get(), column));
}

DataChunk Appender::make_chunk() const {
    std::vector<LogicalType> types;
    const idx_t count = column_count();
    types.reserve(count);
    for (idx_t column = 0; column < count; ++column) types.push_back(column_type(column));
    return DataChunk(types);
}

void Appender::append_chunk(const DataChunk& chunk) {
    connection_->begin_use();
    check(duckdb_append_data_chunk(handle_.get(), chunk.handle()));
}

// The single-value overloads skip begin_use(), since they only extend the current row; end_row()
// makes that call.
Appender& Appender::append(std::nullptr_t) { return check(duckdb_append_null(handle_.get())); }

Appender& Appender::append(bool value) { return check(duckdb_append_bool(handle_.get(), value)); }

// Signed integers of every width arrive here through the header's template, so append(7) on an int
// widens to 64 bits first.
Appender& Appender::append_int64(std::int64_t value) {
    return check(duckdb_append_int64(handle_.get(), value));
}

Appender& Appender::append_uint64(std::uint64_t value) {
    return check(duckdb_append_uint64(handle_.get(), value));
}

Appender& Appender::append(double value) {
    return check(duckdb_append_double(handle_.get(), value));
}

Appender& Appender::append(std::string_view text) {
    // DuckDB would only notice when the rows are written, and then drop all buffered rows.
    if (!util::is_valid_utf8(text)) {
        // Nothing has reached DuckDB yet, so the current row is unchanged and the caller can still
        // append another value for this column.
        throw Error("appended text is not valid UTF-8", DUCKDB_ERROR_INVALID_INPUT);
    }
    return check(duckdb_append_varchar_length(handle_.get(), text.data(), text.size()));
}

Appender& Appender::append(std::span<const std::byte> bytes) {
    return check(duckdb_append_blob(handle_.get(), bytes.data(), bytes.size()));
}

Appender& Appender::append(duckdb_date value) {
    return check(duckdb_append_date(handle_.get(), value));
}

Appender& Appender::append(duckdb_time value) {
    return check(duckdb_append_time(handle_.get(), value));
}

Appender& Appender::append(duckdb_timestamp value) {
    return check(duckdb_append_timestamp(handle_.get(), value));
}

Appender& Appender::append(const Value& value) {
    return check(duckdb_append_value(handle_.get(), value.handle()));
}

Appender& Appender::append_default() { return check(duckdb_append_default(handle_.get())); }

void Appender::end_row() {
    // A full buffer is written to the table here.
    connection_->begin_use();
    check(duckdb_appender_end_row(handle_.get()));
}

void Appender::flush() {
    connection_->begin_use();
    check(duckdb_appender_flush(handle_.get()));
}

void Appender::close() {
    connection_->begin_use();
    // Set before the result is checked: when the close fails and check() throws, discard() still
    // skips begin_use() and only frees the handle.
    closed_ = true;
    check(duckdb_appender_close(handle_.get()));
}

}  // namespace vexa::duck
