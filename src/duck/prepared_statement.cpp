/*
 * Prepares one SQL statement, binds values to its parameters and runs it, either materialised
 * whole or streamed. The statement shares the ConnectionCore, so the connection stays open as long
 * as the statement needs it. Preparing, executing and streaming each call begin_use first, which
 * lets an older streamed result notice that DuckDB has closed it. Binds go through bind_with,
 * which checks the index and turns a refusal into Error. Parameter indexes count from 1, unlike
 * the member indexes of LogicalType.
 */
#include "duck/prepared_statement.hpp"

#include <utility>

#include "duck/detail.hpp"
#include "duck/error.hpp"
#include "duck/value.hpp"
#include "util/utf8.hpp"

namespace vexa::duck {

PreparedStatement::PreparedStatement(std::shared_ptr<detail::ConnectionCore> connection,
                                     std::string_view sql)
    : connection_(std::move(connection)) {
    // Checked before begin_use, so SQL refused for a NUL does not count as a use of the
    // connection.
    const std::string text = detail::c_text(sql, "SQL text");
    connection_->begin_use();
    if (duckdb_prepare(connection_->handle(), text.c_str(), handle_.out()) == DuckDBError) {
        // A failed prepare still fills handle_, and the message lives in that failed statement.
        // error_text copies it before the exception destroys the members.
        const char* error = duckdb_prepare_error(handle());
        throw Error(detail::error_text(error, "DuckDB could not prepare the statement"));
    }
}

// The statement goes before the connection it was prepared on (see the members).
PreparedStatement::~PreparedStatement() { handle_.reset(); }
PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept = default;
PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept = default;

idx_t PreparedStatement::parameter_count() const { return duckdb_nparams(handle()); }

std::string PreparedStatement::parameter_name(idx_t index) const {
    check_index(index);
    return detail::take_string(duckdb_parameter_name(handle(), index));
}

// Walks the parameters from 1 and compares names exactly, case included. If parameter 1 is "a" and
// parameter 2 is "b", looking up "b" returns 2.
idx_t PreparedStatement::parameter_index(std::string_view name) const {
    // Asked of DuckDB, a missing name would report a stale message of an earlier failure.
    for (idx_t index = 1; index <= parameter_count(); ++index) {
        if (parameter_name(index) == name) return index;
    }
    throw Error("the statement has no parameter named " + std::string(name),
                DUCKDB_ERROR_INVALID_INPUT);
}

void PreparedStatement::check_index(idx_t index) const {
    // Checked here for the same reason as names; the wording is DuckDB's.
    const idx_t count = parameter_count();
    // With two parameters, 1 and 2 pass while 0 and 3 throw; a statement without parameters
    // refuses every index. idx_t is unsigned, so a negative number converted to it becomes huge
    // and fails the upper bound.
    if (index < 1 || index > count) {
        throw Error("Invalid Input Error: Can not bind to parameter number " +
                        std::to_string(index) + ", statement only has " + std::to_string(count) +
                        " parameter(s)",
                    DUCKDB_ERROR_INVALID_INPUT);
    }
}

// Shared path of the bind overloads: `bind` is a duckdb_bind_* function, and `args` are what it
// takes after the statement and the index. Returning the statement lets calls be chained.
template <class Bind, class... Args>
PreparedStatement& PreparedStatement::bind_with(idx_t index, Bind bind, Args... args) {
    check_index(index);
    if (bind(handle(), index, args...) == DuckDBError) {
        throw Error(
            detail::error_text(duckdb_prepare_error(handle()),
                               "DuckDB refused the value of parameter " + std::to_string(index)));
    }
    return *this;
}

PreparedStatement& PreparedStatement::bind(idx_t index, std::nullptr_t) {
    return bind_with(index, duckdb_bind_null);
}

PreparedStatement& PreparedStatement::bind(idx_t index, bool value) {
    return bind_with(index, duckdb_bind_boolean, value);
}

PreparedStatement& PreparedStatement::bind_int64(idx_t index, std::int64_t value) {
    return bind_with(index, duckdb_bind_int64, value);
}

PreparedStatement& PreparedStatement::bind_uint64(idx_t index, std::uint64_t value) {
    return bind_with(index, duckdb_bind_uint64, value);
}

PreparedStatement& PreparedStatement::bind(idx_t index, double value) {
    return bind_with(index, duckdb_bind_double, value);
}

PreparedStatement& PreparedStatement::bind(idx_t index, std::string_view text) {
    // bind_with checks the index again; doing it here first makes a bad index win over the
    // complaint about UTF-8, whose message would otherwise name a parameter that does not exist.
    check_index(index);
    if (!util::is_valid_utf8(text)) {
        throw Error("the text for parameter " + std::to_string(index) + " is not valid UTF-8",
                    DUCKDB_ERROR_INVALID_INPUT);
    }
    // The length is passed along because a string_view need not end in a NUL.
    return bind_with(index, duckdb_bind_varchar_length, text.data(), idx_t{text.size()});
}

PreparedStatement& PreparedStatement::bind(idx_t index, std::span<const std::byte> bytes) {
    return bind_with(index, duckdb_bind_blob, static_cast<const void*>(bytes.data()),
                     idx_t{bytes.size()});
}

PreparedStatement& PreparedStatement::bind(idx_t index, duckdb_date value) {
    return bind_with(index, duckdb_bind_date, value);
}

PreparedStatement& PreparedStatement::bind(idx_t index, duckdb_time value) {
    return bind_with(index, duckdb_bind_time, value);
}

PreparedStatement& PreparedStatement::bind(idx_t index, duckdb_timestamp value) {
    return bind_with(index, duckdb_bind_timestamp, value);
}

// Has a name of its own because its C type is the same duckdb_timestamp as for a plain TIMESTAMP,
// so an overload could not tell them apart.
PreparedStatement& PreparedStatement::bind_timestamp_tz(idx_t index, duckdb_timestamp value) {
    return bind_with(index, duckdb_bind_timestamp_tz, value);
}

PreparedStatement& PreparedStatement::bind(idx_t index, const Value& value) {
    return bind_with(index, duckdb_bind_value, value.handle());
}

void PreparedStatement::clear_bindings() { duckdb_clear_bindings(handle()); }

duckdb_statement_type PreparedStatement::statement_type() const {
    return duckdb_prepared_statement_type(handle());
}

Result PreparedStatement::execute() {
    connection_->begin_use();
    ResultHandle result;
    // On failure the message and error type sit in `result`, which is why throw_result_error gets
    // it while it is still alive.
    if (duckdb_execute_prepared(handle(), result.out()) == DuckDBError) {
        detail::throw_result_error(result);
    }
    return Result(std::move(result));
}

// Runs in two steps: a pending query is made from the statement, then executed into a result whose
// rows are produced as they are fetched. Each step can fail, and its error is read from a
// different object.
StreamingResult PreparedStatement::stream() {
    connection_->begin_use();
    // Of the C API's calls only the pending streaming one yields a result that is produced
    // while it is read; duckdb_query and duckdb_execute_prepared materialise it whole.
    util::CHandle<duckdb_pending_result, duckdb_destroy_pending> pending;
    if (duckdb_pending_prepared_streaming(handle(), pending.out()) == DuckDBError) {
        // The failed call may have left no pending object to ask; the null then makes error_text
        // use the fallback.
        const char* error = pending ? duckdb_pending_error(pending.get()) : nullptr;
        throw Error(detail::error_text(error, "DuckDB could not start the query"));
    }
    ResultHandle result;
    const duckdb_state state = duckdb_execute_pending(pending.get(), result.out());
    pending.reset();
    if (state == DuckDBError) detail::throw_result_error(result);
    // Unlike Result, the streamed result gets the connection as well, since it still needs it for
    // fetching after this statement is gone.
    return StreamingResult(connection_, std::move(result));
}

}  // namespace vexa::duck
