#pragma once
// Connections to a DuckDB database (RAII over duckdb_connection). A connection carries its own
// transaction state and runs one thing at a time.
//
// Threads: a Database is shared by threads, but a Connection, and everything made from it
// (prepared statements, results being streamed, appenders), is used by one thread at a time;
// threads that work on one database at once each take their own Connection. A streamed result
// needs its connection to itself until its last chunk (see duck/result.hpp).
//
// Ownership: a Connection keeps its Database open; the prepared statements, streamed results
// and appenders made from it keep the underlying connection open too, so none of them can
// outlive it. Move-only.

#include <duckdb.h>

#include <memory>
#include <string_view>

#include "duck/prepared_statement.hpp"
#include "duck/result.hpp"

namespace vexa::duck {

class Database;

namespace detail {
class ConnectionCore;
}

class Connection {
  public:
    //! Connects to `database`. Throws Error when DuckDB refuses.
    explicit Connection(std::shared_ptr<Database> database);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    //! Runs one or more statements separated by ";" in order, dropping their results; stops at
    //! the first failing one. Throws Error with DuckDB's message.
    void execute(std::string_view sql);
    //! Runs one or more statements and returns the whole result of the last one. Throws Error
    //! with DuckDB's message.
    [[nodiscard]] Result query(std::string_view sql);
    //! Prepares one statement. Throws Error with DuckDB's message (also for several statements).
    [[nodiscard]] PreparedStatement prepare(std::string_view sql);
    //! Runs one statement and returns its result for reading chunk by chunk. Throws Error with
    //! DuckDB's message when it fails before the first rows are ready.
    [[nodiscard]] StreamingResult stream(std::string_view sql);

    //! Asks the statement running on this connection, if any, to stop: it then fails with an
    //! interruption error. The one call that may come from another thread while a statement
    //! runs.
    void interrupt() noexcept;

    const std::shared_ptr<Database>& database() const;
    //! The handle, owned by this object; for the wrapper's own files (e.g. registering a table
    //! function on the connection).
    duckdb_connection handle() const;

  private:
    friend class Appender;

    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace vexa::duck
