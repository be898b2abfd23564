#pragma once
// Prepared statements (RAII over duckdb_prepared_statement): one SQL statement parsed and
// planned once, run with parameters bound by position ($1, ? — counted from 1) or by name
// ($name). Values travel as parameters, never as SQL text. Move-only; a statement belongs to
// its connection and is used by the connection's thread. Bindings stay until rebound or
// cleared, so a statement can be run again with some values changed.

#include <duckdb.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "duck/result.hpp"
#include "util/c_handle.hpp"

namespace vexa::duck {

class Value;

namespace detail {
class ConnectionCore;
}

class PreparedStatement {
  public:
    //! Prepares `sql` on `connection` (for the wrapper's own files; callers use
    //! Connection::prepare). Throws Error with DuckDB's message.
    PreparedStatement(std::shared_ptr<detail::ConnectionCore> connection, std::string_view sql);
    ~PreparedStatement();
    PreparedStatement(PreparedStatement&& other) noexcept;
    PreparedStatement& operator=(PreparedStatement&& other) noexcept;
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;

    //! The number of parameters.
    idx_t parameter_count() const;
    //! The name of parameter `index` (1-based): "name" for $name, the number for $1 and ?.
    std::string parameter_name(idx_t index) const;
    //! The index of the parameter called `name`; throws Error when there is none.
    idx_t parameter_index(std::string_view name) const;

    //! Binds parameter `index` (1-based). Each throws Error when there is no such parameter,
    //! and for text that is not valid UTF-8. Return *this.
    PreparedStatement& bind(idx_t index, std::nullptr_t);
    PreparedStatement& bind(idx_t index, bool value);
    template <std::signed_integral T>
    requires(!std::same_as<T, bool>) PreparedStatement& bind(idx_t index, T value) {
        return bind_int64(index, value);
    }
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) PreparedStatement& bind(idx_t index, T value) {
        return bind_uint64(index, value);
    }
    PreparedStatement& bind(idx_t index, double value);
    //! VARCHAR.
    PreparedStatement& bind(idx_t index, std::string_view text);
    PreparedStatement& bind(idx_t index, const char* text) {
        return bind(index, std::string_view(text));
    }
    PreparedStatement& bind(idx_t index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    //! BLOB.
    PreparedStatement& bind(idx_t index, std::span<const std::byte> bytes);
    PreparedStatement& bind(idx_t index, duckdb_date value);
    PreparedStatement& bind(idx_t index, duckdb_time value);
    PreparedStatement& bind(idx_t index, duckdb_timestamp value);
    //! Any other type (INTERVAL, TIMESTAMP_TZ, DECIMAL...).
    PreparedStatement& bind(idx_t index, const Value& value);
    PreparedStatement& bind_timestamp_tz(idx_t index, duckdb_timestamp value);

    //! Binds the parameter called `name` (without the "$"); throws Error when there is none.
    template <class T>
    PreparedStatement& bind(std::string_view name, T&& value) {
        return bind(parameter_index(name), std::forward<T>(value));
    }

    //! Drops all bindings.
    void clear_bindings();

    //! The kind of the statement as DuckDB's parser read it (DUCKDB_STATEMENT_TYPE_SET for SET,
    //! RESET and PRAGMA name = value, ...).
    duckdb_statement_type statement_type() const;

    //! Runs the statement and returns the whole result. Throws Error with DuckDB's message
    //! (a parameter left unbound, a failing statement).
    Result execute();
    //! Runs the statement and returns its result for reading chunk by chunk. Throws Error with
    //! DuckDB's message when the query fails before the first rows are ready.
    StreamingResult stream();

    //! The handle, owned by this object.
    duckdb_prepared_statement handle() const { return handle_.get(); }

  private:
    PreparedStatement& bind_int64(idx_t index, std::int64_t value);
    PreparedStatement& bind_uint64(idx_t index, std::uint64_t value);
    void check_index(idx_t index) const;
    //! Checks `index`, calls the C API's `bind` with the handle, the index and `args`, and
    //! throws Error when it fails.
    template <class Bind, class... Args>
    PreparedStatement& bind_with(idx_t index, Bind bind, Args... args);

    // The statement is declared first so that an assignment over this object destroys the old
    // statement while its connection is still held; the destructor destroys it explicitly,
    // before the connection goes.
    util::CHandle<duckdb_prepared_statement, duckdb_destroy_prepare> handle_;
    std::shared_ptr<detail::ConnectionCore> connection_;
};

}  // namespace vexa::duck
