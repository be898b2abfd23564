#pragma once
// The engines whose runs are DuckDB results of this process: the DuckDB database file, the file
// engines and the local context. A load that takes every row of a run (load_source) tells such
// an engine so, and it lets DuckDB produce the rows on all its threads up to a large buffer ahead
// of the reader: a result read while it streams otherwise keeps DuckDB waiting on its reader after
// every megabyte, which makes a load of millions of rows many times slower than DuckDB itself.
//
// Part of an engine object, used by the one thread that uses the object.

#include <cstddef>
#include <memory>
#include <string_view>

#include "data/batch_stream.hpp"
#include "duck/connection.hpp"

namespace vexa::sqlengines {

class DuckSource {
  public:
    virtual ~DuckSource() = default;

    //! Lets the engine's later runs produce up to `bytes` of rows ahead of their reader; 0 keeps
    //! DuckDB's own buffer (about a megabyte).
    void set_read_ahead(std::size_t bytes) { read_ahead_ = bytes; }
    [[nodiscard]] std::size_t read_ahead() const { return read_ahead_; }

  protected:
    //! Starts `sql` on `connection` and answers its rows as a stream of batches of `batch_size`
    //! rows, the buffer of that connection's results first set as set_read_ahead asked. On a
    //! `shared` database (one that outlives the request and serves others: the local context,
    //! a file engine's database) a statement that changes settings is refused (SET, RESET,
    //! PRAGMA name = value, a PRAGMA that acts: checkpoints, profiling, optimizer switches),
    //! since a setting changed by one query (memory_limit, threads) would hold for every later
    //! one; session variables (SET VARIABLE) stay the connection's own and are let through.
    //! DuckDB's lock_configuration cannot be used for this: it also locks the session settings
    //! that the service's loads set on their own connections. Throws duck::Error when DuckDB
    //! refuses the statement, or for a refused one.
    [[nodiscard]] std::unique_ptr<data::BatchStream> stream_run(duck::Connection& connection,
                                                                std::string_view sql,
                                                                std::size_t batch_size,
                                                                bool shared = true) const;

  private:
    std::size_t read_ahead_ = 0;
};

}  // namespace vexa::sqlengines
