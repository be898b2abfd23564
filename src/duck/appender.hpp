#pragma once
// Fast loading of rows into a table (RAII over duckdb_appender): whole data chunks for bulk
// loads, or value by value and row by row for small ones. Appended rows are buffered and written
// to the table when the buffer fills, on flush() and on close(); each write commits on its own
// unless the connection has a transaction open, so a load that must be all or nothing runs
// inside BEGIN ... COMMIT on the connection. Move-only; used by the connection's thread.

#include <duckdb.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "duck/data_chunk.hpp"
#include "duck/logical_type.hpp"
#include "util/c_handle.hpp"

namespace vexa::duck {

class Connection;
class Value;

namespace detail {
class ConnectionCore;
}

class Appender {
  public:
    //! An appender for `schema`.`table` (the default schema when `schema` is empty) on
    //! `connection`. Throws Error with DuckDB's message (e.g. the table does not exist).
    Appender(Connection& connection, std::string_view table, std::string_view schema = {});
    //! Writes what is still buffered, as DuckDB does when an appender is destroyed, but loses
    //! any error of that write: call close() to see it.
    ~Appender();
    Appender(Appender&& other) noexcept;
    Appender& operator=(Appender&& other) noexcept;
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    //! The table's columns.
    idx_t column_count() const;
    LogicalType column_type(idx_t column) const;
    //! A new empty chunk with the table's column types, for filling and append_chunk().
    DataChunk make_chunk() const;

    //! Appends all rows of `chunk`; DuckDB casts columns whose type differs from the table's.
    //! Throws Error with DuckDB's message.
    void append_chunk(const DataChunk& chunk);

    //! Appends one value to the current row, in column order. Each throws Error with DuckDB's
    //! message (more values than columns, a value that does not fit), and for text that is not
    //! valid UTF-8. Return *this.
    Appender& append(std::nullptr_t);
    Appender& append(bool value);
    template <std::signed_integral T>
    requires(!std::same_as<T, bool>) Appender& append(T value) { return append_int64(value); }
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Appender& append(T value) { return append_uint64(value); }
    Appender& append(double value);
    //! VARCHAR.
    Appender& append(std::string_view text);
    Appender& append(const char* text) { return append(std::string_view(text)); }
    Appender& append(const std::string& text) { return append(std::string_view(text)); }
    //! BLOB.
    Appender& append(std::span<const std::byte> bytes);
    Appender& append(duckdb_date value);
    Appender& append(duckdb_time value);
    Appender& append(duckdb_timestamp value);
    Appender& append(const Value& value);
    //! The column's DEFAULT (NULL when it has none).
    Appender& append_default();
    //! Ends the current row; throws Error when it has fewer values than the table has columns.
    void end_row();
    //! Appends the values as one row and ends it.
    template <class... T>
    void append_row(T&&... values) {
        (append(std::forward<T>(values)), ...);
        end_row();
    }

    //! Writes the buffered rows to the table. Throws Error with DuckDB's message (e.g. a key
    //! violation), after which the buffered rows are lost and the appender takes no more rows.
    void flush();
    //! Writes the buffered rows and closes the appender; throws like flush().
    void close();

  private:
    Appender& append_int64(std::int64_t value);
    Appender& append_uint64(std::uint64_t value);
    Appender& check(duckdb_state state);
    //! Destroys the appender (writing what is buffered unless closed) while the connection is
    //! still held.
    void discard() noexcept;

    util::CHandle<duckdb_appender, duckdb_appender_destroy> handle_;
    std::shared_ptr<detail::ConnectionCore> connection_;
    bool closed_ = false;
};

}  // namespace vexa::duck
