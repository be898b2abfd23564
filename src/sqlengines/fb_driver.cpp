/*
 * Attaches to a Firebird database, runs SQL statements on it and turns the raw bytes of each row
 * into typed column values. connect() builds the attach parameters and wraps the attachment in a
 * Session, which the connection shares with its cursors and which holds their one transaction. A
 * cursor's execute() prepares the statement, describe() settles the layout of the row buffer, and
 * fetch() then fills that buffer row by row and passes each field to append_value() or
 * append_blob(). Library calls report through a Status, whose check() turns an error into a
 * FirebirdError. Interfaces are held in Owned handles, so that a throw at a check still ends what
 * was opened before it.
 */
#include "sqlengines/fb_driver.hpp"

#include <firebird/Interface.h>
#include <ibase.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/error.hpp"
#include "data/value.hpp"
#include "util/c_handle.hpp"
#include "util/utf8.hpp"

namespace vexa::sqlengines::fb {

namespace {

// Type codes of Firebird 4 and later, which the headers of older clients do not have.
constexpr unsigned k_sql_timestamp_tz_ex = 32748;
constexpr unsigned k_sql_time_tz_ex = 32750;
constexpr unsigned k_sql_int128 = 32752;
// describe() asks for these two zoned types in their _ex form, so append_value() has a case only
// for the _ex codes.
constexpr unsigned k_sql_timestamp_tz = 32754;
constexpr unsigned k_sql_time_tz = 32756;
// A column keeps its DECFLOAT code even though its value arrives as a VARCHAR; the code is what
// leads append_value() to append_decfloat().
constexpr unsigned k_sql_dec16 = 32760;
constexpr unsigned k_sql_dec34 = 32762;

// Character sets by id.
constexpr unsigned k_charset_octets = 1;
// A character takes at most 3 bytes in this set and at most 4 in UTF8, which is where the divisors
// in append_value() come from.
constexpr unsigned k_charset_unicode_fss = 3;
constexpr unsigned k_charset_utf8 = 4;

// ISC_DATE counts days from 1858-11-17, 40587 days before 1970-01-01; ISC_TIME counts units of
// 100 microseconds.
constexpr std::int32_t k_epoch_days = 40587;
// An ISC_TIME of 36,000,000 is thus 3,600,000,000 microseconds, or 01:00.
constexpr std::int64_t k_micros_per_unit = 100;

// Room for the text of a DECFLOAT(34) the server sends in its place.
constexpr unsigned k_decfloat_text = 64;

Firebird::IMaster* master() { return Firebird::fb_get_master_interface(); }

// A status of the library, checked after each call.
class Status {
  public:
    Status() : raw_(master()->getStatus()), wrapper_(raw_) {}
    // The wrapper only refers to the status, so the status itself must be ended here.
    ~Status() { raw_->dispose(); }
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    Firebird::CheckStatusWrapper* get() { return &wrapper_; }
    // Tests the error bit alone, so a status that holds nothing but warnings counts as success.
    [[nodiscard]] bool failed() const {
        return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0;
    }
    //! Throws the status's error, if any.
    void check(std::source_location where = std::source_location::current()) {
        // The default argument is evaluated at the caller, so passing it on makes the error name
        // the place of the library call and not this helper.
        if (failed()) throw error(where);
    }
    // Builds the exception from the current status. Text and codes must be read before init(),
    // which clears the status so that it can serve further calls. The gdscode is the first entry
    // of the error vector when that is tagged isc_arg_gds, and 0 otherwise.
    FirebirdError error(std::source_location where = std::source_location::current()) {
        char text[2048] = {};
        master()->getUtilInterface()->formatStatus(text, sizeof text, &wrapper_);
        std::string message(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        const intptr_t* errors = wrapper_.getErrors();
        const std::int64_t gdscode = errors[0] == isc_arg_gds ? errors[1] : 0;
        const std::int64_t sqlcode = isc_sqlcode(reinterpret_cast<const ISC_STATUS*>(errors));
        wrapper_.init();
        return FirebirdError(std::move(message), sqlcode, gdscode, where);
    }

  private:
    // Must stay declared before wrapper_, which is initialised from it.
    Firebird::IStatus* raw_;
    Firebird::CheckStatusWrapper wrapper_;
};

// How an owner (util::CHandle) of one of the library's interfaces ends it: as its kind is ended
// (detach, roll back, close, free), and released when that fails.
template <class I>
void end(I* object) {
    // Interfaces without a reference count, such as the parameter block builder, take this branch;
    // counted ones that need no closing call, such as metadata, go to the last one.
    if constexpr (std::is_base_of_v<Firebird::IDisposable, I>) {
        object->dispose();
    } else if constexpr (std::is_same_v<I, Firebird::IAttachment> ||
                         std::is_same_v<I, Firebird::ITransaction> ||
                         std::is_same_v<I, Firebird::IResultSet> ||
                         std::is_same_v<I, Firebird::IBlob> ||
                         std::is_same_v<I, Firebird::IStatement>) {
        // A failure to close is kept in this local status and not thrown, because owners run this
        // from destructors, often while another error is on its way.
        Status status;
        if constexpr (std::is_same_v<I, Firebird::IAttachment>) {
            object->detach(status.get());
        } else if constexpr (std::is_same_v<I, Firebird::ITransaction>) {
            // This is why work that was not committed is undone when the session ends.
            object->rollback(status.get());
        } else if constexpr (std::is_same_v<I, Firebird::IStatement>) {
            object->free(status.get());
        } else {
            object->close(status.get());
        }
        // These calls release the interface when they succeed.
        if (status.failed()) object->release();
    } else {
        object->release();
    }
}

template <class I>
using Owned = util::CHandle<I*, end<I>>;

// Copies the value out, because a field in the byte buffer need not be aligned for T and may not
// be read through a cast pointer. T must be trivially copyable, and sizeof(T) bytes must be
// readable at p.
template <class T>
T load(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Decides per value, not per column: a text that is not valid UTF-8 is handed out as bytes instead
// of failing, so one column can yield both kinds.
void append_text(data::ColumnBuilder& out, std::string_view bytes, unsigned charset) {
    if (charset != k_charset_octets && util::is_valid_utf8(bytes)) {
        out.string(bytes);
    } else {
        out.bytes(std::as_bytes(std::span(bytes.data(), bytes.size())));
    }
}

// The first `count` characters of a UTF-8 text (all of it when it has fewer).
std::string_view first_characters(std::string_view text, std::size_t count) {
    // pos counts bytes while i counts characters, so each step moves by the encoded length of one
    // character.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
        pos += util::decode_utf8(text, pos).length;
    }
    return text.substr(0, std::min(pos, text.size()));
}

// Firebird gives the scale as a negative power of ten: 12345 with scale -2 becomes the decimal
// 123.45. Without a fraction the value is an integer; `wide` must be true for a source of more
// than 64 bits, as the cast to int64 would cut it.
void append_scaled(data::ColumnBuilder& out, data::Int128 value, int scale, bool wide) {
    if (scale < 0) {
        out.decimal(value, static_cast<std::uint8_t>(-scale));
    } else if (wide) {
        out.int128(value);
    } else {
        out.int64(static_cast<std::int64_t>(value));
    }
}

// Reads eight bytes, the day number and then the time of day. Day 40588 with time 36,000,000 gives
// 86,400,000,000 + 3,600,000,000 microseconds, which is 1970-01-02 01:00. The time is widened
// before it is multiplied, since a full day in microseconds exceeds 32 bits. The result carries no
// offset; the zoned case adds it afterwards.
util::DateTime timestamp_of(const std::byte* p) {
    const std::int64_t days = load<ISC_DATE>(p) - k_epoch_days;
    const std::int64_t micros =
        static_cast<std::int64_t>(load<ISC_TIME>(p + 4)) * k_micros_per_unit;
    return util::DateTime{days * util::k_micros_per_day + micros, std::nullopt};
}

// A DECFLOAT's text: exact when its digits and exponent fit a decimal, a float otherwise
// (infinities, NaN, exponents beyond 38 places).
void append_decfloat(data::ColumnBuilder& out, std::string_view text) {
    // The exponent is split off and folded into the scale. With 1.5E-3 the mantissa gives 15 at
    // scale 1, and 1 - (-3) makes scale 4, so 0.0015; with 1.5E+3 the scale becomes -2 and the
    // loop below turns 15 into 1500 at scale 0.
    std::string_view mantissa = text;
    long exponent = 0;
    if (const std::size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
        mantissa = text.substr(0, e);
        exponent = std::strtol(std::string(text.substr(e + 1)).c_str(), nullptr, 10);
    }
    const data::DecimalText parsed = data::parse_decimal_text(mantissa);
    if (parsed.valid && parsed.fits && exponent > -100 && exponent < 100) {
        long scale = static_cast<long>(parsed.scale) - exponent;
        data::Int128 unscaled = parsed.unscaled;
        // A positive exponent beyond the fraction's digits multiplies the digits, while they
        // stay within a decimal's 38.
        constexpr data::Int128 k_limit =
            data::Int128(100'000'000'000'000'000LL) * data::Int128(100'000'000'000'000'000LL) * 10;
        // k_limit is 10^35, so a product stays within 10^36 and cannot overflow. 1E+40 stops at
        // 10^35 with scale -5, fails the range test below and goes out as a float. Zero never
        // reaches the limit, so the loop simply runs its scale up to 0; the bound on the exponent
        // keeps that short.
        while (scale < 0 && unscaled < k_limit && unscaled > -k_limit) {
            unscaled *= 10;
            ++scale;
        }
        if (scale >= 0 && scale <= 38) {
            out.decimal(unscaled, static_cast<std::uint8_t>(scale));
            return;
        }
    }
    // Parses the whole text, exponent included; strtod also understands the names of infinity and
    // NaN. The copy supplies the terminating zero that a string_view lacks.
    out.float64(std::strtod(std::string(text).c_str(), nullptr));
}

}  // namespace

FirebirdError::FirebirdError(std::string text, std::int64_t sqlcode, std::int64_t gdscode,
                             std::source_location where)
    : Error(where, {std::move(text)}), sqlcode_(sqlcode), gdscode_(gdscode) {}

std::string connection_string(const std::optional<std::string>& host,
                              const std::optional<std::string>& database) {
    // Host srv and path /data/a.fdb give srv:/data/a.fdb. A host that is present but empty still
    // adds its colon, and an absent database leaves nothing after it.
    const std::string path = database.value_or("");
    return host ? *host + ":" + path : path;
}

// Serves error texts only. describe() uses it to refuse ARRAY and QUAD while the statement is
// executed, before a row is read.
std::string type_label(const FieldFormat& format) {
    switch (format.type) {
        case SQL_ARRAY:
            return "ARRAY";
        case SQL_QUAD:
            return "QUAD";
        case k_sql_int128:
            return "INT128";
        case k_sql_dec16:
            return "DECFLOAT(16)";
        case k_sql_dec34:
            return "DECFLOAT(34)";
        default:
            return "SQL type " + std::to_string(format.type);
    }
}

// Expects the type code as describe() leaves it, not always the one the server first reported.
// Null fields and BLOBs are sorted out by fetch() beforehand; a BLOB that came here would end in
// the default case and throw.
void append_value(data::ColumnBuilder& out, const FieldFormat& format, const std::byte* data) {
    switch (format.type) {
        case SQL_TEXT: {
            std::string_view text(reinterpret_cast<const char*>(data), format.length);
            // A CHAR comes padded to its most bytes; it holds as many characters as declared.
            if (format.charset == k_charset_utf8) {
                // A CHAR(2) in UTF8 occupies 8 bytes, so 2 characters are kept: an é followed by
                // padding yields the é and one space, 3 bytes. Spaces within the declared length
                // stay.
                text = first_characters(text, format.length / 4);
            } else if (format.charset == k_charset_unicode_fss) {
                text = first_characters(text, format.length / 3);
            }
            append_text(out, text, format.charset);
            return;
        }
        case SQL_VARYING: {
            // The length prefix is capped at the field's size, so that the view does not run past
            // the field.
            const auto size = std::min<unsigned>(load<std::uint16_t>(data), format.length);
            append_text(out, {reinterpret_cast<const char*>(data + 2), size}, format.charset);
            return;
        }
        case SQL_SHORT:
            append_scaled(out, load<std::int16_t>(data), format.scale, false);
            return;
        case SQL_LONG:
            append_scaled(out, load<std::int32_t>(data), format.scale, false);
            return;
        case SQL_INT64:
            append_scaled(out, load<std::int64_t>(data), format.scale, false);
            return;
        case k_sql_int128:
            append_scaled(out, load<data::Int128>(data), format.scale, true);
            return;
        case SQL_FLOAT:
            out.float64(load<float>(data));
            // Widened to a double without rounding, so a stored 0.1 shows as about
            // 0.100000001490116.
            return;
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            out.float64(load<double>(data));
            return;
        case SQL_BOOLEAN:
            out.boolean(load<std::uint8_t>(data) != 0);
            return;
        case SQL_NULL:
            out.null();
            return;
        case SQL_TYPE_DATE:
            // Day 40587 becomes 0, which is 1970-01-01, and earlier dates become negative.
            out.date(util::Date{load<ISC_DATE>(data) - k_epoch_days});
            return;
        case SQL_TYPE_TIME:
            out.time(
                util::Time{static_cast<std::int64_t>(load<ISC_TIME>(data)) * k_micros_per_unit});
            return;
        case SQL_TIMESTAMP:
            out.datetime(timestamp_of(data));
            return;
        case k_sql_timestamp_tz_ex: {
            // The message holds the time in UTC, a two-byte zone id at byte 8 and the offset in
            // minutes at byte 10. For 10:00 UTC and 120 minutes the offset becomes 7200 seconds,
            // and micros is moved to the local 12:00.
            const std::int32_t offset = load<std::int16_t>(data + 10) * 60;
            util::DateTime value = timestamp_of(data);
            value.micros += offset * util::k_micros_per_second;
            value.utc_offset = offset;
            out.datetime(value);
            return;
        }
        case k_sql_time_tz_ex: {
            // The wall-clock time at the value's own offset.
            const std::int64_t offset =
                load<std::int16_t>(data + 6) * 60 * util::k_micros_per_second;
            std::int64_t micros =
                static_cast<std::int64_t>(load<ISC_TIME>(data)) * k_micros_per_unit + offset;
            // Wraps into one day in both directions: 23:30 plus 60 minutes gives 00:30, and 00:30
            // minus 60 minutes gives 23:30. The inner addition is needed because % keeps the sign
            // of a negative value.
            micros = ((micros % util::k_micros_per_day) + util::k_micros_per_day) %
                     util::k_micros_per_day;
            out.time(util::Time{micros});
            return;
        }
        case k_sql_dec16:
        case k_sql_dec34: {
            // Sent as text in its place (a VARCHAR).
            const auto size = std::min<unsigned>(load<std::uint16_t>(data), format.length);
            append_decfloat(out, {reinterpret_cast<const char*>(data + 2), size});
            return;
        }
        default:
            throw data::DataError("Firebird type " + type_label(format) + " is not supported");
    }
}

// ---- the session and its cursors ----

class Session {
  public:
    // Takes over an attachment that is already open. The connection and its cursors hold the
    // session through shared_ptr, so the detach happens when the last of them lets go.
    explicit Session(Owned<Firebird::IAttachment> attachment)
        : attachment_(std::move(attachment)) {}
    ~Session() {
        // The transaction goes before the attachment it belongs to.
        transaction_.reset();
        attachment_.reset();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Firebird::IAttachment* attachment() const { return attachment_.get(); }

    //! The transaction, started on first use.
    Firebird::ITransaction* transaction() {
        if (!transaction_) {
            // Concurrency is Firebird's snapshot isolation: statements see the database as it was
            // when the transaction began, plus their own changes. With wait, a lock conflict
            // blocks instead of failing at once.
            static constexpr unsigned char k_tpb[] = {isc_tpb_version3, isc_tpb_concurrency,
                                                      isc_tpb_write, isc_tpb_wait};
            Status status;
            Firebird::ITransaction* started =
                attachment_.get()->startTransaction(status.get(), sizeof k_tpb, k_tpb);
            status.check();
            transaction_.reset(started);
        }
        return transaction_.get();
    }
    //! A statement may end the transaction and begin another (COMMIT, SET TRANSACTION).
    void replace_transaction(Firebird::ITransaction* now) {
        // The same pointer back means that the statement left the transaction alone. Otherwise the
        // old handle is given up without a rollback, since the statement has already ended it. A
        // null `now` leaves no transaction, and transaction() starts one for the next statement.
        if (now != transaction_.get()) {
            (void)transaction_.release();
            transaction_.reset(now);
        }
    }
    void commit() {
        // Without a statement since the last commit there is nothing to do.
        if (!transaction_) return;
        Status status;
        transaction_.get()->commit(status.get());
        // Throws before the handle is given up, so after a failed commit the session still owns
        // the transaction and rolls it back at its end.
        status.check();
        (void)transaction_.release();  // commit released it
    }

  private:
    Owned<Firebird::IAttachment> attachment_;
    Owned<Firebird::ITransaction> transaction_;
};

namespace {

// One output column: its layout in the row buffer and how it is read.
struct Column {
    FieldFormat format;
    unsigned offset = 0;
    // Where the field's two-byte null indicator lies; nonzero means null.
    unsigned null_offset = 0;
};

// Runs one statement at a time. After execute() the rows come from cursor_, from the single row
// already in buffer_ (pending_row_), or from nowhere when the statement returns no columns. The
// buffer holds one row and is overwritten by the next, so fetch() must append every field before
// it reads on.
class FbCursor final : public database_reader::Cursor {
  public:
    explicit FbCursor(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    ~FbCursor() override { close(); }
    FbCursor(const FbCursor&) = delete;
    FbCursor& operator=(const FbCursor&) = delete;

    void execute(std::string_view query, const nlohmann::ordered_json& parameters) override {
        // Checked before close(), so a refused call leaves the previous result readable. An empty
        // array is not null and is refused too.
        if (!parameters.is_null()) {
            throw util::ValueError("the Firebird driver takes no query parameters");
        }
        close();
        Status status;
        Firebird::ITransaction* transaction = session_->transaction();
        // The length goes along with the text because a string_view need not end in a zero. The
        // prefetch flag brings the column metadata with the prepare, which spares another round
        // trip.
        statement_.reset(session_->attachment()->prepare(
            status.get(), transaction, static_cast<unsigned>(query.size()), query.data(),
            SQL_DIALECT_V6, Firebird::IStatement::PREPARE_PREFETCH_METADATA));
        status.check();
        const unsigned kind = statement_.get()->getType(status.get());
        status.check();
        Owned<Firebird::IMessageMetadata> described(
            statement_.get()->getOutputMetadata(status.get()));
        status.check();
        const unsigned count = described.get()->getCount(status.get());
        status.check();
        // Statements without output columns, such as an INSERT or a COMMIT, run right here.
        // description_ stays empty, and fetch() returns 0 because there is no cursor.
        if (count == 0) {
            session_->replace_transaction(statement_.get()->execute(
                status.get(), transaction, nullptr, nullptr, nullptr, nullptr));
            status.check();
            return;
        }
        describe(described.get(), count);
        // Sized from metadata_ and not from `described`, since describe() may have enlarged
        // fields.
        buffer_.assign(metadata_.get()->getMessageLength(status.get()), std::byte{0});
        status.check();
        if (kind == isc_info_sql_stmt_exec_procedure) {
            // A procedure that returns values answers one row.
            session_->replace_transaction(statement_.get()->execute(
                status.get(), transaction, nullptr, nullptr, metadata_.get(), buffer_.data()));
            status.check();
            // The row is already in buffer_, so the first fetch() hands it out without a cursor.
            pending_row_ = true;
            return;
        }
        cursor_.reset(statement_.get()->openCursor(status.get(), transaction, nullptr, nullptr,
                                                   metadata_.get(), 0));
        status.check();
    }

    std::optional<std::vector<database_reader::ColumnDescription>> description() override {
        return description_;
    }

    // Returns fewer than max_rows only when the result is exhausted, and 0 from then on. The
    // builder must have its columns in the order of columns_.
    std::size_t fetch(data::BatchBuilder& builder, std::size_t max_rows) override {
        std::size_t rows = 0;
        while (rows < max_rows) {
            if (pending_row_) {
                pending_row_ = false;
            } else {
                if (!cursor_) break;
                Status status;
                const int got = cursor_.get()->fetchNext(status.get(), buffer_.data());
                status.check();
                // Errors have been thrown by the check above, so this is the end of the rows.
                // Dropping the cursor keeps a later call from fetching past it.
                if (got != Firebird::IStatus::RESULT_OK) {
                    cursor_.reset();
                    break;
                }
            }
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                const Column& column = columns_[i];
                data::ColumnBuilder& out = builder.column(i);
                // Tested first, because the value bytes of a null field mean nothing.
                if (load<std::int16_t>(buffer_.data() + column.null_offset) != 0) {
                    out.null();
                } else if (column.format.type == SQL_BLOB) {
                    append_blob(out, column);
                } else {
                    append_value(out, column.format, buffer_.data() + column.offset);
                }
            }
            ++rows;
        }
        return rows;
    }

    // Ends the result set before the statement it came from. It may run repeatedly, as execute()
    // and the destructor both call it, and it leaves the session's transaction alone.
    void close() override {
        cursor_.reset();
        statement_.reset();
        metadata_.reset();
        columns_.clear();
        description_.reset();
        pending_row_ = false;
    }

  private:
    // The columns of the statement's result; types the client cannot read as they come are
    // asked for in a form it can (DECFLOAT as text, zoned values with their offset).
    void describe(Firebird::IMessageMetadata* described, unsigned count) {
        Status status;
        Owned<Firebird::IMetadataBuilder> builder(described->getBuilder(status.get()));
        status.check();
        // Stays false when every column can be read as it comes; the server's own metadata is then
        // used as it is.
        bool changed = false;
        std::vector<FieldFormat> formats;
        description_.emplace();
        for (unsigned i = 0; i < count; ++i) {
            FieldFormat format;
            format.type = described->getType(status.get(), i);
            format.scale = described->getScale(status.get(), i);
            format.subtype = described->getSubType(status.get(), i);
            format.length = described->getLength(status.get(), i);
            format.charset = described->getCharSet(status.get(), i);
            const char* alias = described->getAlias(status.get(), i);
            const bool nullable = described->isNullable(status.get(), i) != 0;
            status.check();
            if (format.type == k_sql_dec16 || format.type == k_sql_dec34) {
                builder.get()->setType(status.get(), i, SQL_VARYING);
                // Enough for a sign, 34 digits, a point and an exponent such as E+6144, which make
                // 42 characters. format.length takes the same value because append_value() caps
                // the text with it.
                builder.get()->setLength(status.get(), i, k_decfloat_text);
                format.length = k_decfloat_text;
                changed = true;
            } else if (format.type == k_sql_timestamp_tz || format.type == k_sql_time_tz) {
                // The plain form carries only a zone id, which would need time zone rules to
                // resolve; the _ex form brings the offset itself.
                format.type =
                    format.type == k_sql_timestamp_tz ? k_sql_timestamp_tz_ex : k_sql_time_tz_ex;
                builder.get()->setType(status.get(), i, format.type);
                changed = true;
            } else if (format.type == SQL_ARRAY || format.type == SQL_QUAD) {
                throw data::DataError("Firebird type " + type_label(format) + " is not supported");
            }
            status.check();
            formats.push_back(format);
            // The DB-API tuple: name, type code, display and internal size, precision, scale,
            // whether nulls may occur.
            description_->push_back({alias == nullptr ? "" : alias,
                                     {format.type, nullptr, format.length, format.length, nullptr,
                                      format.scale, nullable}});
        }
        if (changed) {
            metadata_.reset(builder.get()->getMetadata(status.get()));
        } else {
            // `described` is also owned by execute(), and both owners release it, so the second
            // one needs a reference of its own.
            described->addRef();
            metadata_.reset(described);
        }
        status.check();
        for (unsigned i = 0; i < count; ++i) {
            Column column;
            column.format = formats[i];
            // Offsets are read only now, from the final metadata: a DECFLOAT(16) that grows from 8
            // bytes to a 64-byte text with its length prefix moves the fields behind it.
            column.offset = metadata_.get()->getOffset(status.get(), i);
            column.null_offset = metadata_.get()->getNullOffset(status.get(), i);
            status.check();
            columns_.push_back(column);
        }
    }

    // A BLOB, read whole: a text one (sub-type 1, in the session's character set) as text,
    // any other as bytes.
    void append_blob(data::ColumnBuilder& out, const Column& column) {
        // The row holds only the BLOB's eight-byte id; the contents take calls of their own for
        // each value.
        ISC_QUAD id = load<ISC_QUAD>(buffer_.data() + column.offset);
        Status status;
        Owned<Firebird::IBlob> blob(session_->attachment()->openBlob(
            status.get(), session_->transaction(), &id, 0, nullptr));
        status.check();
        std::string bytes;
        char segment[32768];
        while (true) {
            unsigned got = 0;
            const int result = blob.get()->getSegment(status.get(), sizeof segment, segment, &got);
            status.check();
            // RESULT_SEGMENT means that the segment is longer than the buffer and goes on, so its
            // bytes count as well. A segment of 40,000 bytes arrives as 32,768 with RESULT_SEGMENT
            // and then 7,232 with RESULT_OK. An empty segment appends nothing and does not end the
            // loop.
            if (result != Firebird::IStatus::RESULT_OK &&
                result != Firebird::IStatus::RESULT_SEGMENT) {
                break;
            }
            bytes.append(segment, got);
        }
        if (column.format.subtype == isc_blob_text) {
            append_text(out, bytes, column.format.charset);
        } else {
            out.bytes(std::as_bytes(std::span(bytes.data(), bytes.size())));
        }
    }

    std::shared_ptr<Session> session_;  // outlives what follows
    Owned<Firebird::IStatement> statement_;
    // The layout buffer_ is filled in, which is also what the server is asked to convert each row
    // to.
    Owned<Firebird::IMessageMetadata> metadata_;
    Owned<Firebird::IResultSet> cursor_;
    std::vector<Column> columns_;
    std::vector<std::byte> buffer_;
    std::optional<std::vector<database_reader::ColumnDescription>> description_;
    bool pending_row_ = false;
};

}  // namespace

std::unique_ptr<database_reader::Cursor> FirebirdConnection::cursor() {
    if (!session_) throw util::ValueError("the Firebird connection is closed");
    // The cursor takes its own share of the session, so it can go on reading after the connection
    // is closed.
    return std::make_unique<FbCursor>(session_);
}

void FirebirdConnection::commit() {
    if (!session_) throw util::ValueError("the Firebird connection is closed");
    session_->commit();
}

std::shared_ptr<FirebirdConnection> connect(const Login& login) {
    Status status;
    Firebird::IUtil* util = master()->getUtilInterface();
    Owned<Firebird::IXpbBuilder> dpb(
        util->getXpbBuilder(status.get(), Firebird::IXpbBuilder::DPB, nullptr, 0));
    status.check();
    // An absent user or password is left out of the block altogether, which is not the same as
    // sending an empty one.
    if (login.user) dpb.get()->insertString(status.get(), isc_dpb_user_name, login.user->c_str());
    if (login.password)
        dpb.get()->insertString(status.get(), isc_dpb_password, login.password->c_str());
    dpb.get()->insertString(status.get(), isc_dpb_lc_ctype, login.charset.c_str());
    dpb.get()->insertInt(status.get(), isc_dpb_connect_timeout,
                         static_cast<int>(login.connect_timeout));
    // The connection string is UTF-8, whatever the machine's own character set.
    dpb.get()->insertTag(status.get(), isc_dpb_utf8_filename);
    status.check();
    // The buffer belongs to the builder, so nothing may be inserted after this point, and dpb must
    // live until the attach call returns.
    const unsigned length = dpb.get()->getBufferLength(status.get());
    const unsigned char* buffer = dpb.get()->getBuffer(status.get());
    status.check();

    Owned<Firebird::IProvider> provider(master()->getDispatcher());
    Firebird::IAttachment* attached =
        provider.get()->attachDatabase(status.get(), login.dsn.c_str(), length, buffer);
    status.check();
    // The raw attachment gets its owner only after the check, so a failed attach leaves nothing to
    // detach.
    return std::make_shared<FirebirdConnection>(
        std::make_shared<Session>(Owned<Firebird::IAttachment>(attached)));
}

}  // namespace vexa::sqlengines::fb
