/*
 * Reads MySQL and MariaDB results row by row over libmariadb and turns them into typed columns.
 * connect_mysql() sets up a handle and wraps it in a shared session; a cursor holds that session,
 * sends a statement, settles a value kind per column from the metadata, and converts the values by
 * that kind in append_value(). The session's reading flag is shared by its cursors: while one
 * result is incomplete, execute() is refused on all of them. Library failures are thrown as
 * MySqlError, while numbers and dates that cannot be parsed become null.
 */
#include "sqlengines/mysql_driver.hpp"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "util/c_handle.hpp"
#include "util/datetime.hpp"

namespace vexa::sqlengines {

namespace {

// The number of the character set "binary": columns in it hold bytes, not text.
constexpr unsigned k_binary_charset = 63;
constexpr std::int64_t k_micros_per_day = 86'400'000'000;

using Handle = util::CHandle<MYSQL*, mysql_close>;
using ResultHandle = util::CHandle<MYSQL_RES*, mysql_free_result>;

// The number, state and text are copied out of the handle before the stack unwinds, so the
// caller's Handle may close the connection on the way out. The default argument records the place
// of the call.
[[noreturn]] void fail(MYSQL* handle,
                       std::source_location where = std::source_location::current()) {
    throw MySqlError(mysql_errno(handle), mysql_sqlstate(handle), mysql_error(handle), where);
}

//! Sets an option of the handle; an option the library refuses is a programming error.
template <class T>
void set_option(MYSQL* handle, mysql_option option, const T* value) {
    // The library takes an untyped pointer, so the compiler cannot check that the value has the
    // type the option expects: the protocol is read as an unsigned int, the character set as the
    // characters themselves.
    if (mysql_optionsv(handle, option, value) != 0) fail(handle);
}

// The whole text has to be one number in T's range: "12" gives 12, but "12a", " 12" and "+12" give
// none, and so does "-1" for an unsigned T. The locale plays no part.
template <class T>
std::optional<T> read_number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The type is chosen value by value: 9223372036854775807 goes in as int64, 9223372036854775808 as
// uint64, since a cast to int64 would make it negative.
void append_unsigned(data::BatchBuilder& builder, std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        builder.int64(static_cast<std::int64_t>(value));
    } else {
        builder.uint64(value);
    }
}

// The format of a column in MariaDB's extended metadata ("json" for a JSON column), empty
// where the server sends none. libmariadb asks for that metadata whenever the server has it.
std::string_view format_name(const MYSQL_FIELD& field) {
    MARIADB_CONST_STRING format{nullptr, 0};
    // A failing call and a null string both mean that the column has no format. The view returned
    // points into the result's metadata and must not outlive it.
    if (mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) != 0 ||
        format.str == nullptr) {
        return {};
    }
    return {format.str, format.length};
}

// "[-]H...H:MM:SS[.ffffff]" as a signed span, kept as whole days and the microseconds of the
// last day, as a time span is normalised.
std::optional<data::Interval> read_time(std::string_view text) {
    // The sign is taken off first and applied to the total: in "-00:30:00" the hours alone would
    // parse as 0 and lose the minus.
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const std::size_t first = text.find(':');
    // Without a first colon the second search is skipped, because npos + 1 would wrap to 0 and
    // search from the start again.
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto hours = read_number<std::int64_t>(text.substr(0, first));
    const auto minutes = read_number<std::int64_t>(text.substr(first + 1, second - first - 1));
    std::string_view seconds_text = text.substr(second + 1);
    std::int64_t fraction = 0;
    if (const std::size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
        std::string_view digits = seconds_text.substr(dot + 1);
        if (digits.empty() || digits.size() > 6) return std::nullopt;
        const auto value = read_number<std::int64_t>(digits);
        if (!value) return std::nullopt;
        fraction = *value;
        // Scales the digits to microseconds: ".5" is read as 5 and becomes 500000, while ".000012"
        // has six digits and stays 12.
        for (std::size_t i = digits.size(); i < 6; ++i) fraction *= 10;
        seconds_text = seconds_text.substr(0, dot);
    }
    const auto seconds = read_number<std::int64_t>(seconds_text);
    if (!hours || !minutes || !seconds) return std::nullopt;
    std::int64_t total = ((*hours * 60 + *minutes) * 60 + *seconds) * 1'000'000 + fraction;
    if (negative) total = -total;
    // Division truncates towards zero, so a negative span needs the shift below to keep the rest
    // within 0 and one day. "-01:30:00" is -5,400,000,000 in total: 0 days and a negative rest,
    // turned into -1 day and 81,000,000,000. "838:59:59" gives 34 days and 82,799,000,000
    // directly.
    std::int64_t days = total / k_micros_per_day;
    std::int64_t rest = total % k_micros_per_day;
    if (rest < 0) {
        rest += k_micros_per_day;
        --days;
    }
    return data::Interval{0, static_cast<std::int32_t>(days), rest};
}

}  // namespace

// Held jointly by the connection and its cursors, so the handle is closed when the last of them
// lets go.
class MySqlSession {
  public:
    explicit MySqlSession(Handle handle) : handle_(std::move(handle)) {}
    MYSQL* get() const { return handle_.get(); }
    //! A result of the session is still coming in: nothing else can be sent until it is read
    //! or dropped.
    bool reading = false;

  private:
    Handle handle_;
};

namespace {

class MySqlCursor final : public mypolars::Cursor {
  public:
    explicit MySqlCursor(std::shared_ptr<MySqlSession> session) : session_(std::move(session)) {}
    ~MySqlCursor() override { close(); }
    MySqlCursor(const MySqlCursor&) = delete;
    MySqlCursor& operator=(const MySqlCursor&) = delete;

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        if (!parameters.is_null()) {
            throw util::ValueError("the MySQL driver takes no query parameters");
        }
        // Checked here: libmariadb refuses the statement too, but loses the pending result.
        if (session_->reading) throw util::ValueError("Unread result found");
        // No result is pending at this point, so this cancels nothing; it frees a finished result
        // and empties kinds_, which is appended to below.
        close();
        MYSQL* handle = session_->get();
        if (mysql_real_query(handle, query.data(), query.size()) != 0) fail(handle);
        // Starts the result without loading its rows; mysql_store_result would read them all into
        // memory here.
        result_.reset(mysql_use_result(handle));
        if (!result_) {
            // A statement without a result set, or the start of the result failed.
            if (mysql_field_count(handle) != 0) fail(handle);
            return;
        }
        // Both flags are set before the description is built: if an allocation throws below,
        // close() still sees an unfinished result and drops it.
        done_ = false;
        session_->reading = true;
        const unsigned count = mysql_num_fields(result_.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(result_.get());
        std::vector<mypolars::ColumnDescription> description;
        for (unsigned i = 0; i < count; ++i) {
            const MYSQL_FIELD& field = fields[i];
            const MySqlValueKind kind =
                value_kind(field.type, field.flags, field.charsetnr, format_name(field));
            kinds_.push_back(kind);
            // The driver's tuple: name, type code, display and internal size, precision and
            // scale (not given), whether nulls may occur, the flags and the character set.
            description.push_back(
                {std::string(field.name, field.name_length),
                 {static_cast<int>(field.type), nullptr, nullptr, nullptr, nullptr,
                  (field.flags & NOT_NULL_FLAG) == 0 ? 1 : 0, field.flags, field.charsetnr},
                 frame_type(kind, field.decimals, field.length)});
        }
        description_ = std::move(description);
    }

    std::optional<std::vector<mypolars::ColumnDescription>> description() override {
        return description_;
    }

    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        if (!result_ || done_) return 0;
        std::size_t rows = 0;
        // With 3 rows and max_rows 3, the first call returns 3 while the session still counts as
        // reading; only the next call meets the end, returns 0 and frees the session for another
        // statement.
        while (rows < max_rows) {
            MYSQL_ROW row = mysql_fetch_row(result_.get());
            // A null row means the end or an error. The flags are settled before the error is
            // looked up, so that after a throw close() just frees the result and does not cancel
            // the connection.
            if (row == nullptr) {
                done_ = true;
                session_->reading = false;
                if (mysql_errno(session_->get()) != 0) fail(session_->get());
                break;
            }
            // Values may contain zero bytes, so their sizes must come from here. The array belongs
            // to the current row and is asked for anew after each fetch.
            const unsigned long* lengths = mysql_fetch_lengths(result_.get());
            for (std::size_t i = 0; i < kinds_.size(); ++i) {
                if (row[i] == nullptr) {
                    builder.null();
                } else {
                    append_value(builder, kinds_[i], {row[i], lengths[i]});
                }
            }
            builder.end_row();
            ++rows;
        }
        return rows;
    }

    void close() override {
        if (result_ && !done_) {
            // The rest of an unread result would be read off the socket to the last row before
            // the result could be freed; the connection is dropped instead, and is not used
            // again (the engine opens a new one for each query).
            mariadb_cancel(session_->get());
        }
        result_.reset();
        // Only the cursor whose result was pending clears the flag; closing a finished cursor must
        // not clear it while another cursor of the session is reading.
        if (!done_) session_->reading = false;
        done_ = true;
        kinds_.clear();
        description_.reset();
    }

  private:
    std::shared_ptr<MySqlSession> session_;  // outlives result_
    ResultHandle result_;
    // True means that nothing is left to read. It holds before the first execute() and after a
    // statement without a result set, so close() can run at any time and more than once.
    bool done_ = true;
    std::vector<MySqlValueKind> kinds_;
    std::optional<std::vector<mypolars::ColumnDescription>> description_;
};

}  // namespace

std::unique_ptr<mypolars::Cursor> MySqlConnection::cursor() {
    if (!session_) throw util::ValueError("MySQL Connection not available.");
    return std::make_unique<MySqlCursor>(session_);
}

// 1045, "28000" and "Access denied" become "1045 (28000): Access denied". The base is initialised
// before the members, so sqlstate is read for the text before it is moved from.
MySqlError::MySqlError(unsigned error_number, std::string sqlstate, std::string message,
                       std::source_location where)
    : Error(where, {std::to_string(error_number) + " (" + sqlstate + "): " + message}),
      error_number_(error_number),
      sqlstate_(std::move(sqlstate)) {}

std::shared_ptr<MySqlConnection> connect_mysql(const MySqlLogin& login) {
    // The library's global set-up is not thread-safe; mysql_init would otherwise run it on the
    // first call of whichever request thread comes first.
    static std::once_flag library_ready;
    std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });

    Handle handle(mysql_init(nullptr));
    if (!handle) throw MySqlError(2008, "HY000", "MySQL client ran out of memory");
    // The options have to be set between mysql_init and mysql_real_connect, which applies them.
    // The handle keeps ownership of this pointer, so a fail() below also closes it.
    MYSQL* raw = handle.get();
    // "localhost" would otherwise mean the local Unix socket, not the TCP port of the form.
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    set_option(raw, MYSQL_OPT_PROTOCOL, &protocol);
    set_option(raw, MYSQL_OPT_CONNECT_TIMEOUT, &login.connect_timeout);
    set_option(raw, MYSQL_OPT_READ_TIMEOUT, &login.read_timeout);
    set_option(raw, MYSQL_OPT_WRITE_TIMEOUT, &login.read_timeout);
    set_option(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // A server may answer any statement with a request for a local file; none is sent.
    const unsigned local_infile = 0;
    set_option(raw, MYSQL_OPT_LOCAL_INFILE, &local_infile);

    // A named string, so that its characters outlive the c_str() taken below. For the password and
    // the database a null pointer means none is given, and port 0 leaves the choice to the
    // library.
    const std::string user = login.user.value_or("");
    if (mysql_real_connect(raw, login.host.c_str(), user.c_str(),
                           login.password ? login.password->c_str() : nullptr,
                           login.database ? login.database->c_str() : nullptr,
                           login.port.value_or(0), nullptr, 0) == nullptr) {
        fail(raw);
    }
    return std::make_shared<MySqlConnection>(std::make_shared<MySqlSession>(std::move(handle)));
}

MySqlValueKind value_kind(int type, unsigned flags, unsigned charset, std::string_view format) {
    switch (type) {
        case MYSQL_TYPE_NULL:
            return MySqlValueKind::null;
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR:
            return MySqlValueKind::integer;
        // Only the 64-bit type needs the distinction: the largest unsigned value of the narrower
        // ones, 4294967295, still fits int64.
        case MYSQL_TYPE_LONGLONG:
            return (flags & UNSIGNED_FLAG) != 0 ? MySqlValueKind::unsigned_
                                                : MySqlValueKind::integer;
        case MYSQL_TYPE_BIT:
            return MySqlValueKind::bit;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            return MySqlValueKind::floating;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            return MySqlValueKind::decimal;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            return MySqlValueKind::date;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIMESTAMP2:
            return MySqlValueKind::datetime;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2:
            return MySqlValueKind::time;
        case MYSQL_TYPE_GEOMETRY:
            return MySqlValueKind::bytes;
        case MYSQL_TYPE_JSON:
            return MySqlValueKind::json;
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_SET:
            return MySqlValueKind::text;
        default:
            // Binary and character columns share their type codes (VARBINARY and VARCHAR, BLOB and
            // TEXT), so the character set has to tell them apart. MariaDB's JSON arrives as a text
            // type, recognised by its format name.
            if (charset == k_binary_charset) return MySqlValueKind::bytes;
            return format == "json" ? MySqlValueKind::json : MySqlValueKind::text;
    }
}

data::DataType frame_type(MySqlValueKind kind, unsigned decimals, unsigned long length) {
    using data::TypeId;
    switch (kind) {
        case MySqlValueKind::null:
            return data::make_type(TypeId::null);
        case MySqlValueKind::integer:
            return data::make_type(TypeId::int64);
        case MySqlValueKind::bit:
            // The length of a BIT column is its number of bits: BIT(63) still fits int64, but
            // BIT(64) may have the top bit set.
            return data::make_type(length >= 64 ? TypeId::uint64 : TypeId::int64);
        case MySqlValueKind::unsigned_:
            // Its values may exceed int64 in any batch: unsigned from the first one on.
            return data::make_type(TypeId::uint64);
        case MySqlValueKind::floating:
            return data::make_type(TypeId::float64);
        case MySqlValueKind::decimal:
            // The precision is fixed at the widest, 38, whatever the column declares; the scale
            // comes from the metadata and may not exceed that precision.
            return data::make_decimal(38, static_cast<std::uint8_t>(std::min(decimals, 38U)));
        case MySqlValueKind::date:
            return data::make_type(TypeId::date);
        case MySqlValueKind::datetime:
            return data::make_datetime();
        case MySqlValueKind::time:
            return data::make_type(TypeId::interval);
        case MySqlValueKind::text:
            return data::make_type(TypeId::string);
        case MySqlValueKind::json:
            return data::make_json_text();
        case MySqlValueKind::bytes:
            return data::make_type(TypeId::bytes);
    }
    return data::make_type(TypeId::null);
}

// Each kind adds exactly one cell, a null where the text cannot be converted, because fetch()
// relies on one cell per column before it ends the row.
void append_value(data::BatchBuilder& builder, MySqlValueKind kind, std::string_view text) {
    switch (kind) {
        case MySqlValueKind::null:
            builder.null();
            return;
        case MySqlValueKind::integer:
            if (const auto value = read_number<std::int64_t>(text)) {
                builder.int64(*value);
            } else {
                builder.null();
            }
            return;
        case MySqlValueKind::unsigned_:
            if (const auto value = read_number<std::uint64_t>(text)) {
                append_unsigned(builder, *value);
            } else {
                builder.null();
            }
            return;
        case MySqlValueKind::bit: {
            std::uint64_t value = 0;
            // BIT values arrive as raw bytes, highest first, not as digits: the bytes 1 and 2 give
            // 1 * 256 + 2 = 258. Without the cast to unsigned char, a byte from 0x80 up could be
            // sign-extended and overwrite the higher bits.
            for (const char c : text) value = value << 8 | static_cast<unsigned char>(c);
            append_unsigned(builder, value);
            return;
        }
        case MySqlValueKind::floating:
            if (const auto value = read_number<double>(text)) {
                builder.float64(*value);
            } else {
                builder.null();
            }
            return;
        case MySqlValueKind::decimal:
            // A decimal that does not fit is kept approximately as a double; null is left for text
            // that read_number() refuses as well.
            if (const data::DecimalText value = data::parse_decimal_text(text); value.fits) {
                builder.decimal(value.unscaled, value.scale);
            } else if (const auto approx = read_number<double>(text)) {
                builder.float64(*approx);
            } else {
                builder.null();
            }
            return;
        case MySqlValueKind::date:
            if (const auto value = util::parse_date(text)) {
                builder.date(*value.value);
            } else {
                builder.null();
            }
            return;
        case MySqlValueKind::datetime:
            // A text carrying a UTC offset is treated like an unreadable one and becomes null.
            if (const auto value = util::parse_datetime(text); value && !value.value->utc_offset) {
                builder.datetime(*value.value);
            } else {
                builder.null();
            }
            return;
        case MySqlValueKind::time:
            if (const auto value = read_time(text)) {
                builder.timedelta(*value);
            } else {
                builder.null();
            }
            return;
        case MySqlValueKind::text:
        case MySqlValueKind::json:
            builder.string(text);
            return;
        case MySqlValueKind::bytes:
            builder.bytes(std::as_bytes(std::span(text.data(), text.size())));
            return;
    }
}

}  // namespace vexa::sqlengines
