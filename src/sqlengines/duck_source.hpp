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
    //! rows, the buffer of that connection's results first set as set_read_ahead asked. Throws
    //! duck::Error when DuckDB refuses the statement, and when it is one that refuse_settings
    //! refuses.
    [[nodiscard]] std::unique_ptr<data::BatchStream> stream_run(duck::Connection& connection,
                                                                std::string_view sql,
                                                                std::size_t batch_size) const;

    //! Throws duck::Error when `statement` changes settings (SET, RESET, PRAGMA name = value) or
    //! acts through a PRAGMA (checkpoints, profiling, optimizer switches): the databases of
    //! these engines outlive the request, many of them are shared by every request on their
    //! source, and a setting changed by one query (memory_limit, threads) would hold for all.
    //! DuckDB's own lock_configuration cannot be used, as it also locks the session settings
    //! that the service's loads set on their own connections.
    static void refuse_settings(const duck::PreparedStatement& statement);

  private:
    std::size_t read_ahead_ = 0;
};

}  // namespace vexa::sqlengines
