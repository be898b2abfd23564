/*
 * Reads SQL Server through FreeTDS's db-lib and appends the rows to a data::BatchBuilder.
 * connect_mssql logs in through a process-wide gate and puts the DBPROCESS and its Collector into
 * a Session, which the connection and its cursors share. db-lib reports errors by callback, so
 * on_error and on_message file them in a Collector, from which the calling code makes an
 * MsSqlError. A cursor needs execute before fetch, and each fetched cell goes through append_value
 * according to its column type. Session::reading lets one cursor at a time hold an unread result.
 */
#include "sqlengines/mssql_driver.hpp"

#include <sybdb.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

#include "data/value.hpp"
#include "logger_conf.hpp"
#include "util/c_handle.hpp"
#include "util/output_file.hpp"

namespace vexa::sqlengines {

namespace {

// ---- messages, routed to the connection that raised them ----

struct LibMessage {
    int number;
    int severity;
    std::string text;
};

// What the handlers collected for one DBPROCESS (or for the login being made on this thread).
struct Collector {
    std::vector<std::pair<int, std::string>> server_errors;
    std::vector<LibMessage> lib_errors;
    // Kept for the whole session: clear_errors leaves this list alone, so messages() also returns
    // what arrived during the login.
    std::vector<std::string> infos;

    [[nodiscard]] bool failed() const { return !server_errors.empty() || !lib_errors.empty(); }
    void clear_errors() {
        server_errors.clear();
        lib_errors.clear();
    }
    //! The error of what was collected; `fallback` when nothing was.
    [[nodiscard]] MsSqlError error(std::string_view fallback,
                                   std::source_location where = std::source_location::current()) {
        // The number is that of the first server error, or of the first library error when the
        // server sent none: server error 208 with library error 20003 gives 208, and the server's
        // text comes first. With nothing collected the result is number 0 and the fallback text.
        // The error lists are emptied, so the next failure starts afresh.
        int number = 0;
        std::string text;
        for (const auto& [msgno, message] : server_errors) {
            if (number == 0) number = msgno;
            text += message;
        }
        for (const LibMessage& message : lib_errors) {
            if (number == 0) number = message.number;
            text += "DB-Lib error message " + std::to_string(message.number) + ", severity " +
                    std::to_string(message.severity) + ":\n" + message.text + "\n";
        }
        if (text.empty()) text = fallback;
        clear_errors();
        return MsSqlError(number, std::move(text), where);
    }
};

// The login being made on this thread: during dbopen the handlers see a DBPROCESS that is not
// ours yet.
thread_local Collector* t_login_collector = nullptr;

// A session's handle carries its Collector as user data, set by the Session constructor. Before
// that, and for a null handle, the thread's login collector is answered; outside a login that is
// null, so callers must check.
Collector* collector_of(DBPROCESS* dbproc) {
    if (dbproc != nullptr) {
        if (auto* own = reinterpret_cast<Collector*>(dbgetuserdata(dbproc))) return own;
    }
    return t_login_collector;
}

int on_error(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr,
             char* oserrstr) {
    // "Check messages from the SQL Server": those messages say it already.
    if (dberr == SYBESMSG) return INT_CANCEL;
    if (Collector* collector = collector_of(dbproc)) {
        std::string text = dberrstr != nullptr ? dberrstr : "";
        // EINPROGRESS is the normal state of a connect still under way, so it adds no network
        // text.
        if (oserr != 0 && oserr != EINPROGRESS && oserrstr != nullptr && *oserrstr != '\0') {
            text += "\nNet-Lib error during ";
            text += oserrstr;
            text += " (" + std::to_string(oserr) + ")";
        }
        collector->lib_errors.push_back({dberr, severity, std::move(text)});
    }
    // Ends the operation that failed (a time-out too): nothing waits again.
    return INT_CANCEL;
}

int on_message(DBPROCESS* dbproc, DBINT msgno, int, int severity, char* msgtext, char*, char*,
               int) {
    Collector* collector = collector_of(dbproc);
    if (collector == nullptr) return 0;
    std::string text = msgtext != nullptr ? msgtext : "";
    // Severity splits failures from notices: a message of severity 16 makes the statement fail,
    // while PRINT output and others of 10 or less are only kept as information.
    if (severity > 10) {
        collector->server_errors.emplace_back(msgno, std::move(text));
    } else {
        collector->infos.push_back(std::move(text));
    }
    return 0;
}

void library_ready() {
    // If dbinit fails, the exception leaves the once_flag unset and the next connection tries
    // again. The two handlers serve the whole process, which is why they look up a collector by
    // handle.
    static std::once_flag once;
    std::call_once(once, [] {
        if (dbinit() == FAIL) throw MsSqlError(0, "FreeTDS db-lib cannot start");
        dberrhandle(on_error);
        dbmsghandle(on_message);
    });
}

// ---- the login gate ----

// db-lib keeps one login time-out for the process, and FreeTDS reads the environment while it
// logs in. Logins that need the same time-out and change nothing run side by side; one that
// needs another time-out waits for them; one that changes the environment (a debug login, or
// the first login after TDSDUMP was set) runs alone.
class LoginGate {
  public:
    LoginGate() : tdsdump_pending_(std::getenv("TDSDUMP") != nullptr) {}

    //! Runs `login` inside the gate: alone when `debug` is given or TDSDUMP must still go, else
    //! beside logins of the same time-out. `debug` runs first, `login` answers the handle, and
    //! after a successful login TDSDUMP is removed when it is set.
    template <class Setup, class Login>
    DBPROCESS* run(int login_timeout, bool alone, Setup setup, Login login) {
        std::unique_lock lock(mutex_);
        // With logins of time-out 10 inside, another with 10 enters at once, while one with 30
        // waits until active_ is 0.
        changed_.wait(lock, [&] {
            if (exclusive_) return false;
            if (alone || tdsdump_pending_) return active_ == 0;
            return active_ == 0 || timeout_ == login_timeout;
        });
        const bool exclusive = alone || tdsdump_pending_;
        exclusive_ = exclusive;
        ++active_;
        // The wait lets a different time-out through only when no login is inside, so this
        // process-wide setting does not change under a running one. timeout_ starts at -1, which
        // no clamped time-out equals, so the first login sets it.
        if (timeout_ != login_timeout) {
            dbsetlogintime(login_timeout);
            timeout_ = login_timeout;
        }
        // Logins that may run side by side drop the mutex, or they would queue up behind each
        // other's dbopen. An exclusive one holds it until Leave has run.
        if (!exclusive) lock.unlock();
        struct Leave {
            LoginGate& gate;
            std::unique_lock<std::mutex>& lock;
            // Runs on an exception too; otherwise active_ would stay above 0 and hold up later
            // logins. It takes the mutex back if it was dropped, and wakes all waiters because
            // they wait for different conditions.
            ~Leave() {
                if (!lock.owns_lock()) lock.lock();
                --gate.active_;
                gate.exclusive_ = false;
                gate.changed_.notify_all();
            }
        } leave{*this, lock};
        if (exclusive) {
            setup();
            if (alone) tdsdump_pending_ = true;
        }
        DBPROCESS* handle = login();
        // The variable is removed while the mutex is held and no other login is inside, because
        // the environment is shared by the process. A null handle leaves the flag set.
        if (handle != nullptr && exclusive && tdsdump_pending_) {
            ::unsetenv("TDSDUMP");
            tdsdump_pending_ = false;
        }
        return handle;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int active_ = 0;          // logins inside
    bool exclusive_ = false;  // the one inside runs alone
    int timeout_ = -1;        // the login time-out db-lib holds
    bool tdsdump_pending_;    // TDSDUMP is set and goes after the next successful login
};

LoginGate& login_gate() {
    static LoginGate gate;
    return gate;
}

void set_environment(const char* name, const std::filesystem::path& value) {
    if (::setenv(name, value.c_str(), 1) != 0) util::throw_os_error(errno, name);
}

// The flags are written as they stand, so they must have passed valid_debug_flags, which
// connect_login sees to. The file is complete before the environment points to it: a failed write
// leaves the environment unchanged.
void debug_setup(const MsSqlDebug& debug) {
    const std::filesystem::path conf = debug.folder / "freetds.conf";
    const std::filesystem::path log = debug.folder / "freetds.log";
    std::error_code error;
    // A missing file counts as success here; only one that cannot be removed throws.
    std::filesystem::remove(conf, error);
    if (error) util::throw_os_error(error.value(), conf.string());
    try {
        util::OutputFile file(conf);
        file.write("[global]\ndebug flags = " + debug.flags + "\n");
        file.close();
    } catch (const std::filesystem::filesystem_error& failure) {
        util::throw_os_error(failure.code().value(), conf.string());
    }
    set_environment("FREETDS", debug.folder);
    set_environment("FREETDSCONF", conf);
    set_environment("TDSDUMP", log);
    set_environment("TDSDUMPCONFIG", log);
}

using Login = util::CHandle<LOGINREC*, dbloginfree>;
using Process = util::CHandle<DBPROCESS*, dbclose>;

// ---- values ----

// uniqueidentifier: TDS's type 0x24, which db-lib's header does not name.
constexpr int k_guid_type = 36;
// 70 years of 365 days are 25550, and the 17 leap days from 1904 to 1968 make 25567.
constexpr std::int32_t k_days_1900_to_1970 = 25'567;

// datemonth counts from 0, so January arrives as 0 and is passed on as 1. Nanoseconds are cut to
// microseconds: 123456700 becomes 123456.
void append_date_parts(data::BatchBuilder& builder, int type, const DBDATEREC2& parts) {
    const util::Date date =
        util::Date::from_civil(parts.dateyear, static_cast<unsigned>(parts.datemonth + 1),
                               static_cast<unsigned>(parts.datedmonth));
    const util::Time time = util::Time::from_civil(
        static_cast<unsigned>(parts.datehour), static_cast<unsigned>(parts.dateminute),
        static_cast<unsigned>(parts.datesecond), static_cast<unsigned>(parts.datensecond / 1000));
    switch (type) {
        case SYBMSDATE:
            builder.date(date);
            return;
        case SYBMSTIME:
            builder.time(time);
            return;
        default:
            builder.datetime(util::DateTime::from_parts(date, time));
            return;
    }
}

// A datetimeoffset: the server sends the UTC instant and the offset of its wall clock.
void append_offset(data::BatchBuilder& builder, const DBDATETIMEALL& value) {
    // `time` counts units of 100 ns whatever the column's precision; `date` days since 1900.
    const std::int64_t micros = static_cast<std::int64_t>(value.time) / 10;
    const std::int64_t utc =
        (static_cast<std::int64_t>(value.date) - k_days_1900_to_1970) * util::k_micros_per_day +
        micros;
    // The offset arrives in minutes: 120 becomes 7200 seconds. DateTime is given the wall clock's
    // microseconds beside the offset, so 10:00 UTC is stored as 12:00 with 7200.
    const std::int32_t offset = value.offset * 60;
    builder.datetime(
        util::DateTime{utc + std::int64_t{offset} * util::k_micros_per_second, offset});
}

std::string guid_text(const BYTE* data) {
    std::uint32_t d1;
    std::uint16_t d2;
    std::uint16_t d3;
    // The first three fields are copied as numbers in host byte order, the last eight bytes are
    // printed one by one. On a little-endian host the leading bytes 33 22 11 00 give 00112233.
    // data must hold 16 bytes, which append_value checks.
    std::memcpy(&d1, data, 4);
    std::memcpy(&d2, data + 4, 2);
    std::memcpy(&d3, data + 6, 2);
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1,
                  d2, d3, data[8], data[9], data[10], data[11], data[12], data[13], data[14],
                  data[15]);
    return std::string(text.data(), 36);
}

template <class T>
T read(const BYTE* data) {
    // Copied bytewise because a value in db-lib's row buffer need not be aligned for T. data must
    // hold at least sizeof(T) bytes.
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

void append_value(DBPROCESS* dbproc, data::BatchBuilder& builder, int type, const BYTE* data,
                  DBINT length) {
    if (data == nullptr) {
        builder.null();
        return;
    }
    switch (type) {
        case SYBINT1:
            // tinyint is unsigned: read as a signed byte, 200 would become -56.
            builder.int64(read<std::uint8_t>(data));
            return;
        case SYBINT2:
            builder.int64(read<std::int16_t>(data));
            return;
        case SYBINT4:
            builder.int64(read<std::int32_t>(data));
            return;
        case SYBINT8:
            builder.int64(read<std::int64_t>(data));
            return;
        case SYBBIT:
        case SYBBITN:
            builder.boolean(data[0] != 0);
            return;
        case SYBFLT8:
            builder.float64(read<double>(data));
            return;
        case SYBREAL:
            builder.float64(read<float>(data));
            return;
        case SYBMONEY: {
            const auto money = read<DBMONEY>(data);
            // money is a 64-bit count of ten-thousandths in two halves. They are joined unsigned,
            // and the last cast brings the sign back: high 0 and low 12345 give 1.2345, high -1
            // and low 4294957296 give -10000, which is -1.0000.
            const std::int64_t units = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(money.mnyhigh)) << 32) |
                money.mnylow);
            builder.decimal(units, 4);
            return;
        }
        case SYBMONEY4:
            builder.decimal(read<DBMONEY4>(data).mny4, 4);
            return;
        case SYBDECIMAL:
        case SYBNUMERIC: {
            // Converted through text, with room for the 38 digits, sign and point of the widest
            // decimal. A value that parse_decimal_text reports as not fitting becomes null.
            std::array<char, 64> text{};
            const DBINT size =
                dbconvert(dbproc, type, data, length, SYBCHAR, reinterpret_cast<BYTE*>(text.data()),
                          static_cast<DBINT>(text.size() - 1));
            const data::DecimalText value =
                size > 0 ? data::parse_decimal_text({text.data(), static_cast<std::size_t>(size)})
                         : data::DecimalText{};
            if (value.fits) {
                builder.decimal(value.unscaled, value.scale);
            } else {
                builder.null();
            }
            return;
        }
        case SYBDATETIME: {
            const auto value = read<DBDATETIME>(data);
            // dttime counts 1/300 of a second. Adding 1 before dividing by 3 rounds to the nearest
            // microsecond: 1 gives 3333, 2 gives 6667 and not 6666, and 300 gives 1000000.
            const std::int64_t micros =
                (static_cast<std::int64_t>(value.dtdays) - k_days_1900_to_1970) *
                    util::k_micros_per_day +
                (static_cast<std::int64_t>(value.dttime) * 10'000 + 1) / 3;
            builder.datetime(util::DateTime{micros, std::nullopt});
            return;
        }
        case SYBDATETIME4: {
            const auto value = read<DBDATETIME4>(data);
            // smalldatetime counts whole minutes: day 25567 with 90 minutes is 01:30 on
            // 1970-01-01, or 5400000000 microseconds.
            const std::int64_t micros =
                (static_cast<std::int64_t>(value.days) - k_days_1900_to_1970) *
                    util::k_micros_per_day +
                static_cast<std::int64_t>(value.minutes) * 60 * util::k_micros_per_second;
            builder.datetime(util::DateTime{micros, std::nullopt});
            return;
        }
        case SYBMSDATETIMEOFFSET:
            append_offset(builder, read<DBDATETIMEALL>(data));
            return;
        case SYBMSDATE:
        case SYBMSTIME:
        case SYBMSDATETIME2: {
            DBDATEREC2 parts{};
            // db-lib splits the three types into the same parts; type is passed on so that
            // append_date_parts keeps only the date, only the time, or both.
            if (dbanydatecrack(dbproc, &parts, type, data) == SUCCEED) {
                append_date_parts(builder, type, parts);
            } else {
                builder.null();
            }
            return;
        }
        case k_guid_type:
            if (length == 16) {
                builder.uuid(guid_text(data));
            } else {
                builder.null();
            }
            return;
        case SYBBINARY:
        case SYBVARBINARY:
        case SYBIMAGE:
            builder.bytes(std::as_bytes(std::span(data, static_cast<std::size_t>(length))));
            return;
        default:
            // Character types (FreeTDS converts them to the client's UTF-8) and anything else,
            // as its text.
            builder.string({reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)});
            return;
    }
}

}  // namespace

// ---- session, connection and cursor ----

class MsSqlConnection::Session {
  public:
    // db-lib stores the collector's bare address, so the object must not move; the unique_ptr
    // keeps it in place while ownership passes from connect_mssql to the session.
    Session(Process handle, std::unique_ptr<Collector> collector)
        : collector_(std::move(collector)), handle_(std::move(handle)) {
        dbsetuserdata(handle_.get(), reinterpret_cast<BYTE*>(collector_.get()));
    }
    ~Session() {
        // The handlers must not find a collector that is gone while dbclose still talks.
        dbsetuserdata(handle_.get(), nullptr);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] DBPROCESS* get() const { return handle_.get(); }
    [[nodiscard]] Collector& messages() { return *collector_; }
    //! A result of the session is still being read.
    bool reading = false;

  private:
    std::unique_ptr<Collector> collector_;  // outlives handle_
    Process handle_;
};

namespace {

class MsSqlCursor final : public database_reader::Cursor {
  public:
    explicit MsSqlCursor(std::shared_ptr<MsSqlConnection::Session> session)
        : session_(std::move(session)) {}
    ~MsSqlCursor() override { close(); }
    MsSqlCursor(const MsSqlCursor&) = delete;
    MsSqlCursor& operator=(const MsSqlCursor&) = delete;

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        if (!parameters.is_null())
            throw util::ValueError("the SQL Server driver takes no query parameters");
        // Ends this cursor's own unread result first, so a reading flag still set afterwards
        // belongs to another cursor.
        close();
        // Another cursor of the session is still reading its result.
        if (session_->reading) throw util::ValueError("Previous result not read");
        DBPROCESS* dbproc = session_->get();
        Collector& messages = session_->messages();
        messages.clear_errors();
        // dbcmd appends to the command buffer, so text left there without having been executed
        // would run in front of this statement.
        dbfreebuf(dbproc);
        if (dbcmd(dbproc, std::string(query).c_str()) == FAIL || dbsqlexec(dbproc) == FAIL)
            throw messages.error("the statement failed");
        // The first result that has columns is the statement's result; the ones before it
        // (SET, USE, counts) have none.
        while (true) {
            // For "USE sales; SELECT id FROM t" the first round has no columns and the loop goes
            // on; the second starts the result. When no result has columns, description() stays
            // empty and fetch returns 0.
            const RETCODE status = dbresults(dbproc);
            if (status == FAIL) throw messages.error("the statement failed");
            if (status == NO_MORE_RESULTS) break;
            if (messages.failed()) throw messages.error("the statement failed");
            if (dbnumcols(dbproc) > 0) {
                start_result(dbproc);
                return;
            }
        }
        if (messages.failed()) throw messages.error("the statement failed");
    }

    std::optional<std::vector<database_reader::ColumnDescription>> description() override {
        return description_;
    }

    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        // done_ speaks for this cursor and reading for the session, so a result held by another
        // cursor gives 0 here.
        if (!session_->reading || done_) return 0;
        DBPROCESS* dbproc = session_->get();
        Collector& messages = session_->messages();
        std::size_t rows = 0;
        while (rows < max_rows) {
            const STATUS status = dbnextrow(dbproc);
            // The end shows only on the read after the last row: 10 rows with max_rows 10 give 10,
            // and the next call gives 0. finish can throw after rows of this call are already in
            // the builder.
            if (status == NO_MORE_ROWS) {
                finish(dbproc);
                break;
            }
            if (status == FAIL) {
                // Both flags are settled before the throw, so a later fetch returns 0 and close()
                // sends no cancel.
                done_ = true;
                session_->reading = false;
                throw messages.error("reading the result failed");
            }
            if (status != REG_ROW) continue;  // a compute row: not part of the result
            for (std::size_t i = 0; i < types_.size(); ++i) {
                const int column = static_cast<int>(i) + 1;
                append_value(dbproc, builder, types_[i], dbdata(dbproc, column),
                             dbdatlen(dbproc, column));
            }
            builder.end_row();
            ++rows;
        }
        return rows;
    }

    void close() override {
        if (session_->reading && !done_) {
            // The rest of the result is not wanted: the server is told to stop sending it.
            dbcancel(session_->get());
        }
        // When done_ is already true, the flag may belong to another cursor and has to stay.
        if (!done_) session_->reading = false;
        done_ = true;
        types_.clear();
        description_.reset();
    }

  private:
    void start_result(DBPROCESS* dbproc) {
        // types_ is empty here because execute calls close() first; fetch relies on one entry per
        // column, in column order. db-lib numbers columns from 1.
        const int count = dbnumcols(dbproc);
        std::vector<database_reader::ColumnDescription> description;
        for (int column = 1; column <= count; ++column) {
            const int type = dbcoltype(dbproc, column);
            types_.push_back(type);
            const char* name = dbcolname(dbproc, column);
            description.push_back({name != nullptr ? name : "",
                                   {type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}});
        }
        description_ = std::move(description);
        done_ = false;
        session_->reading = true;
    }

    // After the last row: the results that follow are read off, and an error among them (one
    // raised while the rows were sent) fails the read.
    void finish(DBPROCESS* dbproc) {
        // Settled before the remaining results are read, so the cursor counts as finished even
        // when this throws.
        done_ = true;
        session_->reading = false;
        Collector& messages = session_->messages();
        RETCODE status;
        while ((status = dbresults(dbproc)) == SUCCEED) {
            while (dbnextrow(dbproc) != NO_MORE_ROWS) {
            }
        }
        if (status == FAIL || messages.failed()) throw messages.error("reading the result failed");
    }

    std::shared_ptr<MsSqlConnection::Session> session_;
    std::vector<int> types_;
    bool done_ = true;
    std::optional<std::vector<database_reader::ColumnDescription>> description_;
};

}  // namespace

MsSqlError::MsSqlError(int number, std::string text, std::source_location where)
    : Error(where, {number, std::move(text)}), number_(number) {}

bool valid_debug_flags(std::string_view flags) {
    // Accepts an unsigned integer by its shape: up to 8 hexadecimal digits after the prefix, which
    // is 32 bits, or up to 10 decimal digits. "0x608e" and "24718" pass; "0x", "-1", an empty text
    // and anything with a space or line break fail. The decimal limit is on length, not on value.
    if (flags.starts_with("0x") || flags.starts_with("0X")) {
        flags.remove_prefix(2);
        return !flags.empty() && flags.size() <= 8 &&
               flags.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    }
    return !flags.empty() && flags.size() <= 10 &&
           flags.find_first_not_of("0123456789") == std::string_view::npos;
}

MsSqlConnection::MsSqlConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
MsSqlConnection::~MsSqlConnection() = default;

std::unique_ptr<database_reader::Cursor> MsSqlConnection::cursor() {
    if (!session_) throw util::ValueError("SQL Server connection is closed");
    // The cursor takes its own share of the session, so it can go on reading after the connection
    // is closed.
    return std::make_unique<MsSqlCursor>(session_);
}

// Gives up this object's share only; dbclose runs once the last cursor has let go as well.
void MsSqlConnection::close() { session_.reset(); }

std::vector<std::string> MsSqlConnection::messages() const {
    return session_ ? session_->messages().infos : std::vector<std::string>{};
}

std::shared_ptr<MsSqlConnection> connect_mssql(const MsSqlLogin& login) {
    // Comes before dblogin, because dbinit must precede other db-lib calls and the handlers must
    // be in place to catch login errors.
    library_ready();
    Login record(dblogin());
    if (!record) throw MsSqlError(0, "FreeTDS db-lib cannot make a login");
    LOGINREC* raw = record.get();
    if (login.user) DBSETLUSER(raw, login.user->c_str());
    if (login.password) DBSETLPWD(raw, login.password->c_str());
    if (login.database) DBSETLDBNAME(raw, login.database->c_str());
    DBSETLAPP(raw, "vexa-database-proxy");
    // Without it FreeTDS hands out texts in the server's code page.
    DBSETLCHARSET(raw, "UTF-8");
    DBSETLVERSION(raw, DBVERSION_74);

    std::string server = login.host;
    if (login.port) server += ":" + std::to_string(*login.port);

    auto collector = std::make_unique<Collector>();
    DBPROCESS* handle = login_gate().run(
        login.login_timeout, login.debug.has_value(), [&] { debug_setup(*login.debug); },
        [&] {
            // The handlers run on the thread that calls dbopen, so a thread-local pointer sends
            // their messages to this login even when others run beside it. It is reset at once, as
            // it is meant only for the time before the handle has user data.
            t_login_collector = collector.get();
            DBPROCESS* opened = dbopen(raw, server.c_str());
            t_login_collector = nullptr;
            return opened;
        });
    if (handle == nullptr) throw collector->error("Unable to connect to " + server);
    // Owned from here on, so an exception in the steps below still closes the connection.
    Process owned(handle);
    // With 0 no query time-out is set; db-lib takes the number as text.
    if (login.timeout > 0) {
        const std::string seconds = std::to_string(login.timeout);
        dbsetopt(handle, DBSETTIME, seconds.c_str(), 0);
    }
    for (const std::string& info : collector->infos) debug_log(info);
    collector->clear_errors();
    auto session =
        std::make_shared<MsSqlConnection::Session>(std::move(owned), std::move(collector));
    return std::make_shared<MsSqlConnection>(std::move(session));
}

}  // namespace vexa::sqlengines
