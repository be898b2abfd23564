#pragma once
// The MySQL driver behind the reader's seam (mypolars DatabaseConnection and Cursor) over
// libmariadb: a connection logs in over TCP with utf8mb4 as its character set and bounded
// waits, and a cursor streams a result with mysql_use_result, so that rows come off the socket
// only as the reader asks for them and no result is held whole in memory. Values arrive in the
// text protocol and are turned into the driver's value kinds by the column's type: integers,
// floats, exact decimals, dates, date-times, TIME as a span of time, texts (JSON documents
// among them marked as such), and bytes for binary columns.
//
// A connection runs one statement at a time; its cursors share its handle and keep it alive,
// so closing the connection while a cursor still reads leaves the handle to that cursor. One
// thread at a time per connection and its cursors.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "data/batch_builder.hpp"
#include "mypolars.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {

//! One logged-in session of libmariadb, shared by its connection and cursors.
class MySqlSession;

//! A failure reported by libmariadb or the server. Its text is "<errno> (<sqlstate>): <message>"
//! ("1045 (28000): Access denied for user ..."), as the client library's callers have always
//! shown it.
class MySqlError : public util::Error {
  public:
    MySqlError(unsigned error_number, std::string sqlstate, std::string message,
               std::source_location where = std::source_location::current());
    unsigned error_number() const noexcept { return error_number_; }
    const std::string& sqlstate() const noexcept { return sqlstate_; }

  private:
    unsigned error_number_;
    std::string sqlstate_;
};

//! What a login needs. Absent parts are left to libmariadb (no user, no password, no default
//! database, port 3306).
struct MySqlLogin {
    std::string host;
    std::optional<unsigned> port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> database;
    //! Seconds for the TCP connect and the server's greeting; a port that drops packets or a
    //! peer that never speaks fails after this long.
    unsigned connect_timeout = 10;
    //! Seconds one read or write of the socket may wait once logged in: long enough for a
    //! query the server takes a while to start answering, short enough that a server which
    //! vanished without closing the connection does not hold a request forever.
    unsigned read_timeout = 600;
};

//! A logged-in session of the server.
class MySqlConnection final : public mypolars::DatabaseConnection {
  public:
    explicit MySqlConnection(std::shared_ptr<MySqlSession> session)
        : session_(std::move(session)) {}

    //! A new cursor on the session. Throws util::ValueError once the connection is closed.
    //! A cursor's execute throws util::ValueError "Unread result found" while another result of
    //! the session is still coming in.
    std::unique_ptr<mypolars::Cursor> cursor() override;
    //! Lets go of the session: it ends now, or when the last cursor still reading is done.
    void close() { session_.reset(); }
    [[nodiscard]] bool closed() const { return !session_; }

  private:
    std::shared_ptr<MySqlSession> session_;
};

//! A connection with the session logged in. Throws MySqlError when the server cannot be reached
//! in time, refuses the login or does not know the database.
[[nodiscard]] std::shared_ptr<MySqlConnection> connect_mysql(const MySqlLogin& login);

//! How one column's text values are read (from the field's type, flags and character set).
enum class MySqlValueKind {
    null,       //!< the NULL type: every value is null
    integer,    //!< signed integers and YEAR
    unsigned_,  //!< BIGINT UNSIGNED (may exceed the signed range)
    bit,        //!< BIT(n): big-endian bytes as an integer
    floating,   //!< FLOAT, DOUBLE
    decimal,    //!< DECIMAL: exact
    date,       //!< DATE; the zero date and other invalid dates read as null
    datetime,   //!< DATETIME, TIMESTAMP (naive); invalid ones read as null
    time,       //!< TIME: a signed span of up to 838 hours
    text,       //!< character columns, ENUM, SET
    json,       //!< JSON documents, as text
    bytes,      //!< binary columns (character set "binary"), GEOMETRY
};

//! The kind of a column of MySQL type code `type` (enum_field_types), with its `flags` and
//! character set number, and the format the server's extended column metadata names (MariaDB
//! sends a JSON column as LONGTEXT of the format "json", MySQL as the type JSON).
[[nodiscard]] MySqlValueKind value_kind(int type, unsigned flags, unsigned charset,
                                        std::string_view format = {});

//! The frame type that values of `kind` make, for a result without rows; `decimals` is the
//! field's number of decimals (a DECIMAL's scale), `length` its length (a BIT's bits). BIGINT
//! UNSIGNED and BIT(64) are uint64, which also keeps their columns unsigned in every frame of a
//! result (mypolars): a value of 2^63 or more may come in any frame.
[[nodiscard]] data::DataType frame_type(MySqlValueKind kind, unsigned decimals,
                                        unsigned long length = 0);

//! Appends the value of `kind` that the text protocol sent as `text` to the current row of
//! `builder`. A value that does not read as its kind (a zero date, say) goes in as null;
//! a decimal with more digits than an exact decimal holds goes in as a float.
void append_value(data::BatchBuilder& builder, MySqlValueKind kind, std::string_view text);

}  // namespace vexa::sqlengines
