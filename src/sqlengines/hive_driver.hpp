#pragma once
// The Hive driver behind the reader's seam (database_reader DatabaseConnection and Cursor):
// HiveServer2's Thrift interface (generated from sqlengines/hive/tcli_service.thrift) over a SASL
// PLAIN transport (sqlengines/hive_sasl.hpp) and the binary protocol. A connection opens one
// session (OpenSession with the user, the password and the database to use); a cursor runs a
// statement (ExecuteStatement), reads its columns (GetResultSetMetadata) and fetches its rows in
// column form (FetchResults) only as the reader asks for them, and closes the operation when done.
// Values are read by the columns' types: booleans, integers, floats, decimals exactly, texts,
// dates, timestamps (naive), binary as bytes; arrays, maps and structs come as the server's JSON
// text.
//
// The connect, the negotiation and the session's opening wait at most the connect time-out for
// each answer; statements and fetches at most the read time-out. Every length from the server is
// bounded (frames, strings, lists).
//
// A connection and its cursors belong to one thread at a time; cursors keep the session alive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database_reader.hpp"
#include "sqlengines/hive_sasl.hpp"

namespace vexa::sqlengines {

struct HiveLogin {
    std::string host;
    std::int64_t port = 10000;
    std::optional<std::string> user;
    std::optional<std::string> password;
    //! The database the session uses; none: the server's default.
    std::optional<std::string> database;
    //! Seconds to connect, negotiate and open the session.
    int connect_timeout = 10;
    //! Seconds a statement or a fetch may wait for its answer (Hive runs statements before it
    //! answers).
    int read_timeout = 600;
    //! Rows asked for by each fetch.
    std::int64_t fetch_rows = 10'000;
    //! The largest frame read, in bytes.
    std::uint32_t max_frame = 64u << 20;
};

class HiveConnection final : public database_reader::DatabaseConnection {
  public:
    class Session;
    explicit HiveConnection(std::shared_ptr<Session> session);
    ~HiveConnection() override;

    //! A new cursor. Throws util::ValueError once the connection is closed.
    std::unique_ptr<database_reader::Cursor> cursor() override;
    //! Lets go of the session: it closes now, or when the last cursor is done.
    void close();

  private:
    std::shared_ptr<Session> session_;
};

//! Connects, negotiates PLAIN with the user name and password (empty texts for missing ones) and
//! opens a session. Throws HiveError when the server cannot be reached in time, refuses the login
//! or the session.
[[nodiscard]] std::shared_ptr<HiveConnection> connect_hive(const HiveLogin& login);

}  // namespace vexa::sqlengines
