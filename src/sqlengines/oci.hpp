#pragma once
// The Oracle driver behind the reader's seam (database_reader DatabaseConnection and Cursor) over
// the Oracle client library (OCI), which this program does not ship: libclntsh is loaded at run
// time when the user has one (in $ORACLE_HOME/lib or on the library path), and the few OCI calls
// used are declared here from Oracle's published interface. A connection attaches to one instance
// addressed by host, port and SID with a TCP connect time-out, begins a session with the user name
// and password, and sets the session's date, time-stamp and number formats to the ones the
// readers expect. A cursor prepares and runs one statement and fetches its rows in arrays, only
// as the reader asks for them. Values: NUMBER as integers (scale 0, or integral values of an
// unconstrained NUMBER) or floats, BINARY_FLOAT and BINARY_DOUBLE as floats, character types as
// texts, DATE and TIMESTAMP as date-times (aware with a time zone), RAW and BLOB as bytes.
//
// The library is loaded once per path and kept for the life of the process. A connection and its
// cursors belong to one thread at a time (the environment is made with OCI_THREADED, so separate
// connections may run on separate threads).

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "database_reader.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {

//! A failure of the Oracle client or server: the server's "ORA-01017: invalid username/password;
//! logon denied", or the loader's "Oracle client library not found (libclntsh)".
class OracleError : public util::Error {
  public:
    OracleError(std::string message, int code = 0,
                std::source_location where = std::source_location::current());
    [[nodiscard]] int code() const noexcept { return code_; }

  private:
    int code_;
};

//! The client library's entry points, loaded from one file.
class OciLibrary;

//! The client library at `path` (loaded once per path for the process). Throws OracleError
//! "Oracle client library not found (libclntsh)" when it cannot be loaded, and OracleError naming
//! the missing call when it lacks one of the calls used.
[[nodiscard]] std::shared_ptr<const OciLibrary> load_oci_library(const std::string& path);

//! The client library of this machine: $ORACLE_HOME/lib/libclntsh.so, then libclntsh.so and its
//! usual versioned names on the library path. Throws OracleError "Oracle client library not found
//! (libclntsh)" when there is none.
[[nodiscard]] std::shared_ptr<const OciLibrary> find_oci_library();

struct OracleLogin {
    std::string host;
    std::int64_t port = 1521;
    //! The instance's SID.
    std::string sid;
    std::optional<std::string> user;
    std::optional<std::string> password;
    //! Seconds for the TCP connect.
    std::int64_t tcp_connect_timeout = 20;
    //! Milliseconds each round trip of a statement may take; 0: no limit.
    std::uint32_t call_timeout_ms = 600'000;
    //! Rows fetched per round trip at most (fewer when the rows are wide).
    std::uint32_t fetch_rows = 1000;
};

//! The connect descriptor of `login`: DESCRIPTION with TRANSPORT_CONNECT_TIMEOUT, one TCP ADDRESS
//! (HOST, PORT) and CONNECT_DATA with the SID. Throws util::ValueError when the host or the SID
//! holds characters that a descriptor would read as its own syntax (only letters, digits and
//! ._-: in a host, letters, digits and _$#. in a SID).
[[nodiscard]] std::string oracle_descriptor(const OracleLogin& login);

class OracleConnection final : public database_reader::DatabaseConnection {
  public:
    class Session;
    explicit OracleConnection(std::shared_ptr<Session> session);
    ~OracleConnection() override;

    //! A new cursor. Throws util::ValueError once the connection is closed.
    std::unique_ptr<database_reader::Cursor> cursor() override;
    //! Lets go of the session: it ends now, or when the last cursor is done.
    void close();

  private:
    std::shared_ptr<Session> session_;
};

//! Attaches to the instance with `library` and begins the session. Throws OracleError with the
//! client's message when the server cannot be reached in time, does not know the SID or refuses
//! the login; util::ValueError from oracle_descriptor.
[[nodiscard]] std::shared_ptr<OracleConnection> connect_oracle(
    std::shared_ptr<const OciLibrary> library, const OracleLogin& login);

}  // namespace vexa::sqlengines
