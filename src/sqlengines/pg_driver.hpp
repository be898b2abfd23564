#pragma once
// The PostgreSQL driver of the database reader (database_reader's DatabaseConnection and Cursor
// over libpq): one client connection per open, whose cursors stream their result row by row
// (single-row mode) into data frames, in binary where every column can be read from binary.
// The session runs in one transaction that is never committed, as a driver without autocommit
// leaves it: the first statement opens it and closing the connection rolls it back.
//
// A connection and its cursors belong to one thread at a time; a cursor keeps its connection
// alive while it reads.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database_reader.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines::pg {

//! A failure to connect, or of the connection while it serves: libpq's text, unchanged.
class OperationalError : public util::Error {
  public:
    using Error::Error;
};
//! A statement the server refused: the server's message without its "ERROR:  " prefix.
class DatabaseError : public util::Error {
  public:
    using Error::Error;
};

//! Connection keywords and their values, in the order they are sent.
using Keywords = std::vector<std::pair<std::string, std::string>>;

//! Opens a client connection with `keywords` (PQconnectdbParams without expanding a dbname that
//! holds a connection string, so that a value never adds keywords of its own). The session's
//! client encoding is UTF-8 and its date and interval styles the ones the decoders read.
//! Throws OperationalError with libpq's message when the connection fails.
[[nodiscard]] std::shared_ptr<database_reader::DatabaseConnection> connect(
    const Keywords& keywords);

}  // namespace vexa::sqlengines::pg
