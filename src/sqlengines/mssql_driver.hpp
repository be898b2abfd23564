#pragma once
// The SQL Server driver behind the reader's seam (database_reader DatabaseConnection and Cursor)
// over FreeTDS's db-lib: a connection logs in with TDS 7.4 and UTF-8 as the client character set,
// and a cursor sends one batch and reads its first result row by row (dbnextrow), so that rows come
// off the socket only as the reader asks for them. Values are turned into the driver's value
// kinds by the column's type: integers, bit as a boolean, decimal, numeric and money as exact
// decimals, float and real, character types as texts, date, time, datetime, datetime2,
// smalldatetime, datetimeoffset (aware), uniqueidentifier, binary types as bytes.
//
// db-lib's message and error handlers are process-wide; each connection collects the messages
// raised on its own DBPROCESS (and a login those raised while it is being made), so errors never
// cross between connections. db-lib's login time-out is process-wide as well: logins with the
// same time-out run side by side, a login with another one waits until they are done.
//
// A debug login (MsSqlDebug) writes the FreeTDS configuration file and sets FREETDS,
// FREETDSCONF, TDSDUMP and TDSDUMPCONFIG; the set-up, the connect and the removal of TDSDUMP
// after it run while no other login runs, since changing the environment while another thread
// reads it is undefined. FreeTDS reads those variables only while it logs in.
//
// A connection and its cursors belong to one thread at a time; a cursor keeps its connection's
// session alive while it reads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "database_reader.hpp"
#include "util/error.hpp"

namespace vexa::sqlengines {

//! A failure reported by db-lib or the server. Its arguments are the message number and the
//! text, the server's messages first, then db-lib's ("DB-Lib error message 20003, severity 6:
//! ..."), as the server's Python client shows them: (18456, "Login failed for user 'sa'...").
class MsSqlError : public util::Error {
  public:
    MsSqlError(int number, std::string text,
               std::source_location where = std::source_location::current());
    [[nodiscard]] int number() const noexcept { return number_; }

  private:
    int number_;
};

//! The FreeTDS debug files of a debug login.
struct MsSqlDebug {
    //! The folder that gets "freetds.conf" and "freetds.log".
    std::filesystem::path folder;
    //! The debug flags, already checked to be a decimal or 0x hexadecimal integer.
    std::string flags;
};

//! What a login needs.
struct MsSqlLogin {
    std::string host;
    std::optional<std::int64_t> port;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> database;
    //! Seconds for the connect and the login.
    int login_timeout = 10;
    //! Seconds each answer of the server may take; 0: no limit.
    int timeout = 0;
    //! Debug files and variables for this login; none: no debug set-up.
    std::optional<MsSqlDebug> debug;
};

//! Whether `flags` is an integer in decimal ("24718") or in hexadecimal after 0x ("0x608e").
[[nodiscard]] bool valid_debug_flags(std::string_view flags);

//! A logged-in session of the server.
class MsSqlConnection final : public database_reader::DatabaseConnection {
  public:
    class Session;
    explicit MsSqlConnection(std::shared_ptr<Session> session);
    ~MsSqlConnection() override;

    //! A new cursor. Throws util::ValueError once the connection is closed.
    std::unique_ptr<database_reader::Cursor> cursor() override;
    //! Lets go of the session: it ends now, or when the last cursor still reading is done.
    void close();
    //! The informational messages of the server so far (PRINT, database changes), in order.
    [[nodiscard]] std::vector<std::string> messages() const;

  private:
    std::shared_ptr<Session> session_;
};

//! Logs in. In debug mode the files and variables are set first (util::OSError when the file
//! cannot be replaced; nothing is connected then). Throws MsSqlError when the server cannot be
//! reached in time or refuses the login.
[[nodiscard]] std::shared_ptr<MsSqlConnection> connect_mssql(const MsSqlLogin& login);

}  // namespace vexa::sqlengines
