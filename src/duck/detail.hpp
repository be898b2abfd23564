#pragma once
// Internals shared by the files of the DuckDB wrapper; nothing outside src/duck includes this.

#include <duckdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "duck/result.hpp"
#include "util/c_handle.hpp"

namespace vexa::duck {
class Database;
}

namespace vexa::duck::detail {

using ConnectionHandle = util::CHandle<duckdb_connection, duckdb_disconnect>;

//! Disconnects `handle` a moment from now, on a thread of the wrapper, and then lets go of
//! `database`. A query's last task can still be ending on one of DuckDB's worker threads after
//! the query has ended, touching the query's client context, which the disconnect frees; under
//! load that damaged the heap. The grace lets such a task end first. Connections to in-memory
//! databases close this way.
void close_later(ConnectionHandle handle, std::shared_ptr<Database> database);

//! Closes the connections waiting in close_later whose database is at `path` (as
//! Database::path() gives it) once their grace is over, so that a named in-memory database is not
//! joined through them.
void close_waiting(const std::string& path);

//! One open duckdb_connection, shared by the Connection and by what it hands out (prepared
//! statements, streamed results, appenders), so that none of them outlives the handle.
//! Used by one thread at a time, like the Connection.
class ConnectionCore {
  public:
    //! Connects to `database`; throws Error when DuckDB refuses.
    explicit ConnectionCore(std::shared_ptr<Database> database);
    //! Hands the handle of an in-memory database to close_later.
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    duckdb_connection handle() const { return handle_.get(); }
    const std::shared_ptr<Database>& database() const { return database_; }

    //! Called before anything runs on the connection. DuckDB closes an open streamed result
    //! whenever the connection starts other work, and its next fetch then looks like the end of
    //! the rows; the count lets a streamed result see that this happened.
    void begin_use() { ++uses_; }
    std::uint64_t uses() const { return uses_; }

  private:
    std::shared_ptr<Database> database_;
    ConnectionHandle handle_;  // closed before database_
    std::uint64_t uses_ = 0;
};

//! `text` as a NUL-terminated string for the C API. Throws Error when it holds a NUL, which
//! would silently cut the text short; `what` names the text in that message.
std::string c_text(std::string_view text, std::string_view what);

//! Copies a string allocated by DuckDB and frees it with duckdb_free; empty for nullptr.
std::string take_string(char* owned);
std::string take_string(const char* owned);

//! DuckDB's message `text` as the wrapper's errors carry it, or `fallback` for none. A parser
//! error comes from DuckDB with its "LINE n: ... ^" block twice; the repeat is dropped.
std::string error_text(const char* text, std::string_view fallback);

//! Throws Error with the message and type in `error` (destroying it), or with `fallback` when
//! DuckDB recorded no error there.
[[noreturn]] void throw_error_data(duckdb_error_data error, const std::string& fallback);

//! Throws Error with the message and type of the failed `result`.
[[noreturn]] void throw_result_error(const ResultHandle& result);

}  // namespace vexa::duck::detail
