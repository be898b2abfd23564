/*
 * Wraps DuckDB's value constructors and readers. Each constructor and factory here makes a
 * duckdb_value and passes it to the constructor that takes a handle, which owns it and turns a
 * null handle into an Error. A Value therefore starts out with a usable handle.
 */
#include "duck/value.hpp"

#include "duck/detail.hpp"
#include "duck/error.hpp"
#include "util/utf8.hpp"

namespace vexa::duck {

// SQL NULL is a real value with a handle of its own, unlike the null pointer that means refusal.
Value Value::null() { return Value(duckdb_create_null_value()); }

Value::Value(bool value) : Value(duckdb_create_bool(value)) {}

Value::Value(double value) : Value(duckdb_create_double(value)) {}

// Invalid text, such as a lone 0xFF byte, skips DuckDB and becomes a null handle, so it fails
// through the same Error as a refused value. The length is passed along, so the text needs no
// terminating NUL.
Value::Value(std::string_view text)
    : Value(util::is_valid_utf8(text) ? duckdb_create_varchar_length(text.data(), text.size())
                                      : nullptr) {}

Value Value::blob(std::span<const std::byte> bytes) {
    return Value(
        duckdb_create_blob(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Value::Value(duckdb_date value) : Value(duckdb_create_date(value)) {}

Value::Value(duckdb_time value) : Value(duckdb_create_time(value)) {}

Value::Value(duckdb_timestamp value) : Value(duckdb_create_timestamp(value)) {}

Value Value::timestamp_tz(duckdb_timestamp value) {
    return Value(duckdb_create_timestamp_tz(value));
}

Value::Value(duckdb_interval value) : Value(duckdb_create_interval(value)) {}

Value::Value(duckdb_hugeint value) : Value(duckdb_create_hugeint(value)) {}

Value::Value(duckdb_decimal value) : Value(duckdb_create_decimal(value)) {}

Value::Value(duckdb_value handle) : handle_(handle) {
    if (!handle_) throw Error("DuckDB refused the value");
}

bool Value::is_null() const { return duckdb_is_null_value(handle()); }

duckdb_type Value::type_id() const {
    // The type belongs to the value and must not be destroyed: only its id is handed on.
    return duckdb_get_type_id(duckdb_get_value_type(handle()));
}

std::string Value::to_sql() const { return detail::take_string(duckdb_value_to_string(handle())); }

std::string Value::to_varchar() const { return detail::take_string(duckdb_get_varchar(handle())); }

}  // namespace vexa::duck
