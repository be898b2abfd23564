#pragma once
// The Firebird driver behind the database reader's seam (database_reader DatabaseConnection and
// Cursor) over libfbclient's object-oriented API, for Firebird and Red Database servers. A
// connection attaches with a connection string of its own ("host:database", "host/port:database",
// or a database alone), UTF8 as its character set and a bounded connect wait; it holds one
// transaction (snapshot, read-write), started by the first statement and rolled back when the
// connection closes unless committed. A cursor fetches its rows as the reader asks for them and
// hands them out as the result model's kinds: integers, exact decimals for scaled numerics,
// floats, texts (CHAR values cut to their declared length, as the server pads them), text BLOBs
// read whole, binary BLOBs and OCTETS as bytes, dates, times and date-times (aware ones with
// their offset), booleans; DECFLOAT as exact decimals where they fit. A type it cannot read fails
// the statement with a DataError naming it.
//
// A connection and its cursors belong to one thread at a time; cursors keep the attachment
// alive while they read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>

#include "data/batch_builder.hpp"
#include "database_reader.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines::fb {

//! A failure reported by the client library or the server, with the library's text of its
//! status ("Your user name and password are not defined. ...", later lines starting with "-").
class FirebirdError : public util::Error {
  public:
    FirebirdError(std::string text, std::int64_t sqlcode, std::int64_t gdscode,
                  std::source_location where = std::source_location::current());
    [[nodiscard]] std::int64_t sqlcode() const noexcept { return sqlcode_; }
    [[nodiscard]] std::int64_t gdscode() const noexcept { return gdscode_; }

  private:
    std::int64_t sqlcode_;
    std::int64_t gdscode_;
};

struct Login {
    //! The connection string: what the client takes as the database to attach.
    std::string dsn;
    //! Absent parts are left to the client library (which then reads ISC_USER / ISC_PASSWORD).
    std::optional<std::string> user;
    std::optional<std::string> password;
    //! The session's character set: every text the server hands out comes in it.
    std::string charset = "UTF8";
    //! Seconds to reach the server.
    unsigned connect_timeout = 15;
};

//! The connection string of a server `host` (none: the client's own default, the local server)
//! and a database path or alias: "host:database", or the database alone.
[[nodiscard]] std::string connection_string(const std::optional<std::string>& host,
                                            const std::optional<std::string>& database);

class Session;

class FirebirdConnection final : public database_reader::DatabaseConnection {
  public:
    explicit FirebirdConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    //! A new cursor. Throws util::ValueError once the connection is closed.
    std::unique_ptr<database_reader::Cursor> cursor() override;
    //! Commits the connection's transaction (the next statement starts a new one). Throws
    //! FirebirdError; util::ValueError once closed.
    void commit();
    //! Rolls the transaction back and detaches, now or when the last cursor still reading is
    //! done.
    void close() { session_.reset(); }
    [[nodiscard]] bool closed() const { return !session_; }

  private:
    std::shared_ptr<Session> session_;
};

//! Attaches to the database. Throws FirebirdError (unreachable, refused, no such database).
[[nodiscard]] std::shared_ptr<FirebirdConnection> connect(const Login& login);

// ---- value decoding, exposed for the tests ----

//! How one column's bytes are laid out, as the message metadata describes it.
struct FieldFormat {
    unsigned type = 0;  //!< the SQL_* code, without the nullability bit
    int scale = 0;
    int subtype = 0;
    unsigned length = 0;   //!< bytes of the value (of a CHAR: its characters' most bytes)
    unsigned charset = 0;  //!< the character set id of a text
};

//! The name under which errors show the type of `format` ("INT128", "ARRAY", "SQL type 999").
[[nodiscard]] std::string type_label(const FieldFormat& format);

//! Appends the value of a non-null field of `format` whose bytes start at `data` (at least
//! format.length of them; of a VARCHAR, its two-byte length first). BLOBs are not read here.
//! Throws data::DataError for a type it cannot read.
void append_value(data::ColumnBuilder& out, const FieldFormat& format, const std::byte* data);

}  // namespace vexa::sqlengines::fb
