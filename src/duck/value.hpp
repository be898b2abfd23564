#pragma once
// Single DuckDB values (RAII over duckdb_value), for binding parameters and appending values of
// types that have no call of their own (INTERVAL, TIMESTAMP_TZ, HUGEINT, DECIMAL...). Results are
// read through data chunks (duck/data_chunk.hpp), not value by value. Move-only; a Value may be
// read from any thread.

#include <duckdb.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/c_handle.hpp"

namespace vexa::duck {

class Value {
  public:
    //! SQL NULL.
    static Value null();
    explicit Value(bool value);
    template <std::signed_integral T>
    requires(!std::same_as<T, bool>) explicit Value(T value) : Value(duckdb_create_int64(value)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) explicit Value(T value) : Value(duckdb_create_uint64(value)) {}
    explicit Value(double value);
    //! VARCHAR; throws Error when `text` is not valid UTF-8.
    explicit Value(std::string_view text);
    explicit Value(const char* text) : Value(std::string_view(text)) {}
    explicit Value(const std::string& text) : Value(std::string_view(text)) {}
    static Value blob(std::span<const std::byte> bytes);
    explicit Value(duckdb_date value);
    explicit Value(duckdb_time value);
    explicit Value(duckdb_timestamp value);
    //! TIMESTAMP_TZ: microseconds since 1970-01-01 UTC.
    static Value timestamp_tz(duckdb_timestamp value);
    explicit Value(duckdb_interval value);
    explicit Value(duckdb_hugeint value);
    //! DECIMAL(value.width, value.scale) holding value.value / 10^scale.
    explicit Value(duckdb_decimal value);
    //! Takes ownership of `handle`; throws Error when it is null (DuckDB refused the value).
    explicit Value(duckdb_value handle);

    bool is_null() const;
    duckdb_type type_id() const;
    //! The value as an SQL literal ('it''s', 42, NULL...).
    std::string to_sql() const;
    //! The value cast to VARCHAR, as SELECT CAST(value AS VARCHAR) shows it.
    std::string to_varchar() const;

    duckdb_value handle() const { return handle_.get(); }

  private:
    util::CHandle<duckdb_value, duckdb_destroy_value> handle_;
};

}  // namespace vexa::duck
