/*
 * Turns single values from PostgreSQL's text or binary wire format into the data frames' own
 * types. frame_type gives the column type for an oid, and binary_readable tells whether its binary
 * form can be decoded. Then decode writes a value into a column builder, while decode_value
 * returns it boxed. Both run decode_into, which switches on the oid and reports the result through
 * a sink. Array elements go back through decode_value, so they follow the same rules as plain
 * columns. Input that fails a check throws DataError.
 */
#include "sqlengines/pg_values.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace vexa::sqlengines::pg {

namespace {

using data::Int128;

// Type oids of the server's built-in types (pg_type.dat).
enum : Oid {
    // Built-in oids are the same on every server, so they can be constants. Types created by users
    // or extensions get theirs per database and take the default branches below.
    k_bool = 16,
    k_bytea = 17,
    k_char = 18,
    k_name = 19,
    k_int8 = 20,
    k_int2 = 21,
    k_int4 = 23,
    k_text = 25,
    k_oid = 26,
    k_json = 114,
    k_xml = 142,
    k_float4 = 700,
    k_float8 = 701,
    k_unknown = 705,
    k_bpchar = 1042,
    k_varchar = 1043,
    k_date = 1082,
    k_time = 1083,
    k_timestamp = 1114,
    k_timestamptz = 1184,
    k_interval = 1186,
    k_timetz = 1266,
    k_numeric = 1700,
    k_uuid = 2950,
    k_jsonb = 3802,
};

// Pairs an array type with its element type; the server numbers both independently, so neither oid
// can be computed from the other.
struct ArrayType {
    Oid array;
    Oid element;
};

// frame_type, binary_readable and decode_into all consult this table through array_element, so a
// new row changes all three at once. Its element type must be one that decode_into reads in both
// formats.
constexpr std::array k_arrays{
    ArrayType{1000, k_bool},    ArrayType{1001, k_bytea},       ArrayType{1002, k_char},
    ArrayType{1003, k_name},    ArrayType{1005, k_int2},        ArrayType{1007, k_int4},
    ArrayType{1009, k_text},    ArrayType{1014, k_bpchar},      ArrayType{1015, k_varchar},
    ArrayType{1016, k_int8},    ArrayType{1021, k_float4},      ArrayType{1022, k_float8},
    ArrayType{1028, k_oid},     ArrayType{1115, k_timestamp},   ArrayType{1182, k_date},
    ArrayType{1183, k_time},    ArrayType{1185, k_timestamptz}, ArrayType{1187, k_interval},
    ArrayType{1231, k_numeric}, ArrayType{1270, k_timetz},      ArrayType{199, k_json},
    ArrayType{2951, k_uuid},    ArrayType{3807, k_jsonb},       ArrayType{143, k_xml},
};

// Returns 0, which is no valid type oid, for anything not listed as an array: 1007 gives 23
// (int4), while 23 itself gives 0.
Oid array_element(Oid oid) {
    for (const ArrayType& a : k_arrays) {
        if (a.array == oid) return a.element;
    }
    return 0;
}

// Names the scalars whose binary form decode_into can read. Text, varchar, xml and the like have
// no case there but belong here, because their binary form is simply their text. An oid added here
// whose binary form is not text needs its own case in decode_into, or its raw bytes would come out
// as a string.
bool scalar_known(Oid oid) {
    switch (oid) {
        case k_bool:
        case k_bytea:
        case k_char:
        case k_name:
        case k_int8:
        case k_int2:
        case k_int4:
        case k_text:
        case k_oid:
        case k_json:
        case k_xml:
        case k_float4:
        case k_float8:
        case k_unknown:
        case k_bpchar:
        case k_varchar:
        case k_date:
        case k_time:
        case k_timestamp:
        case k_timestamptz:
        case k_interval:
        case k_timetz:
        case k_numeric:
        case k_uuid:
        case k_jsonb:
            return true;
        default:
            return false;
    }
}

// Days and seconds from 1970-01-01 to the server's epoch 2000-01-01.
constexpr std::int32_t k_epoch_days = 10'957;
constexpr std::int64_t k_epoch_micros = std::int64_t{k_epoch_days} * util::k_micros_per_day;
// The smallest and largest values the frames hold (0001-01-01, 9999-12-31 23:59:59.999999).
constexpr std::int32_t k_min_days = -719'162;
constexpr std::int32_t k_max_days = 2'932'896;
constexpr std::int64_t k_min_micros = std::int64_t{k_min_days} * util::k_micros_per_day;
// The midnight after the last day, less one microsecond. Multiplying k_max_days alone would cut
// off all of 9999-12-31 but its first instant.
constexpr std::int64_t k_max_micros = (std::int64_t{k_max_days} + 1) * util::k_micros_per_day - 1;

// The frames' builder and a boxed value take the same calls, so one decoder serves both.
struct ValueSink {
    // Stays a null value until decode_into makes its one call.
    data::Value out;
    void null() { out = data::Value(); }
    void boolean(bool v) { out = data::Value(v); }
    void int64(std::int64_t v) { out = data::Value(v); }
    void float64(double v) { out = data::Value(v); }
    void decimal(Int128 unscaled, std::uint8_t scale) {
        out = data::Value(data::Decimal{unscaled, scale});
    }
    void string(std::string_view v) { out = data::Value(v); }
    void date(util::Date v) { out = data::Value(v); }
    void time(util::Time v) { out = data::Value(v); }
    void datetime(util::DateTime v) { out = data::Value(v); }
    void timedelta(data::Interval v) { out = data::Value(v); }
    void bytes(std::span<const std::byte> v) {
        out = data::Value(
            data::Bytes{std::string(reinterpret_cast<const char*>(v.data()), v.size())});
    }
    // Takes results that are boxed already: JSON documents and arrays.
    void value(const data::Value& v) { out = v; }
};

// Gives the oid and length rather than the content, which may be binary. array_binary passes 0
// because it is not told the array's oid.
[[noreturn]] void bad(Oid oid, std::string_view bytes) {
    throw DataError("cannot read a value of type " + std::to_string(oid) + " from " +
                    std::to_string(bytes.size()) + " bytes");
}

// ---- binary reading ----

template <class T>
T be(std::string_view bytes, std::size_t at) {
    using U = std::make_unsigned_t<T>;
    // Big-endian bytes are gathered in the unsigned type, so no sign bit is shifted, and
    // reinterpreted at the end: FF FE read as int16 gives 0xFFFE, which is -2. Nothing here checks
    // bounds; callers must have verified the size first.
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v = static_cast<U>((v << 8) | static_cast<unsigned char>(bytes[at + i]));
    }
    return static_cast<T>(v);
}

// The size must match exactly: a longer value is refused as well as a shorter one.
void need(Oid oid, std::string_view bytes, std::size_t size) {
    if (bytes.size() != size) bad(oid, bytes);
}

// ---- shared conversions ----

util::Date checked_date(std::int64_t unix_days) {
    // Takes 64 bits so that the caller's sum of a 32-bit day count and k_epoch_days cannot wrap
    // before this test. After it, the narrowing cast loses nothing.
    if (unix_days < k_min_days || unix_days > k_max_days) {
        throw DataError("date is out of range (years 1 to 9999)");
    }
    return util::Date{static_cast<std::int32_t>(unix_days)};
}

// Limits a finite timestamp to what the frames hold, since the server's own range is far wider.
// Infinite ones are mapped to the limits by the caller and do not pass through here.
std::int64_t checked_micros(std::int64_t unix_micros) {
    if (unix_micros < k_min_micros || unix_micros > k_max_micros) {
        throw DataError("timestamp is out of range (years 1 to 9999)");
    }
    return unix_micros;
}

// A month as 30 days and a year as 365, the spans a timedelta takes them for.
data::Interval as_timedelta(std::int64_t months, std::int64_t days, std::int64_t micros) {
    // Whole years are taken out first, so 12 months count as 365 days and not 360. 14 months and 3
    // days give 365 + 60 + 3 = 428 days.
    const std::int64_t total_days = months / 12 * 365 + months % 12 * 30 + days;
    // Division truncates towards zero, so a negative span leaves a negative remainder. Borrowing a
    // day keeps the microseconds between 0 and one day: -1 microsecond becomes day -1 with
    // 86,399,999,999 microseconds.
    std::int64_t d = total_days + micros / util::k_micros_per_day;
    std::int64_t us = micros % util::k_micros_per_day;
    if (us < 0) {
        us += util::k_micros_per_day;
        --d;
    }
    // The day range of Python's timedelta. It also lies within 32 bits, which the cast below
    // relies on.
    if (d < -999'999'999 || d > 999'999'999) throw DataError("interval is out of range");
    return {0, static_cast<std::int32_t>(d), us};
}

// 10^n for n up to 38, the widest decimal the frames hold.
Int128 pow10(int n) {
    Int128 v = 1;
    for (int i = 0; i < n; ++i) v *= 10;
    return v;
}
// 10^38 itself fits in 128 bits (the maximum is about 1.7 * 10^38), so a strict less-than against
// it tests for at most 38 digits.
const Int128 k_decimal_limit = pow10(38);

// The server's spellings of the non-finite values are matched by hand. Everything else must be
// consumed to its last character, so "1.5x" is refused rather than read as 1.5.
template <class Sink>
void float_from_text(Sink& sink, std::string_view text) {
    double v = 0;
    if (text == "NaN") {
        v = std::numeric_limits<double>::quiet_NaN();
    } else if (text == "Infinity") {
        v = std::numeric_limits<double>::infinity();
    } else if (text == "-Infinity") {
        v = -std::numeric_limits<double>::infinity();
    } else {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size()) {
            throw DataError("not a number: " + std::string(text));
        }
    }
    sink.float64(v);
}

// Decimal digits with an optional sign and point: exact when they fit 38 digits, else the
// nearest float.
template <class Sink>
void numeric_from_text(Sink& sink, std::string_view text) {
    // An unscaled integer with a scale cannot express these, so they become null, just as
    // numeric_binary does. Float columns keep them.
    if (text == "NaN" || text == "Infinity" || text == "-Infinity") return sink.null();
    const data::DecimalText parsed = data::parse_decimal_text(text);
    if (!parsed.valid) throw DataError("not a number: " + std::string(text));
    if (!parsed.fits) return float_from_text(sink, text);
    sink.decimal(parsed.unscaled, parsed.scale);
}

// Reads four 16-bit header fields, then base-10000 digits, and builds the value times 10^dscale as
// an integer. 123.45 at scale 2 arrives as digits 123 and 4500 with weight 0: exp10 is 4 * (0 - 2
// + 1) + 2 = -2, so the last group gives 4500 / 100 = 45 and the sum is 123 * 100 + 45 = 12345. A
// value too wide for that goes to the sink as a float64.
template <class Sink>
void numeric_binary(Sink& sink, std::string_view bytes) {
    if (bytes.size() < 8) bad(k_numeric, bytes);
    const auto ndigits = be<std::int16_t>(bytes, 0);
    const auto weight = be<std::int16_t>(bytes, 2);
    const auto sign = be<std::uint16_t>(bytes, 4);
    const auto dscale = be<std::uint16_t>(bytes, 6);
    // The sign is tested before the cast, which would turn a negative count into a huge size. With
    // the exact length established, the digit reads below stay in bounds.
    if (ndigits < 0 || bytes.size() != 8 + 2 * static_cast<std::size_t>(ndigits)) {
        bad(k_numeric, bytes);
    }
    if (sign != 0x0000 && sign != 0x4000) return sink.null();  // NaN, +-Infinity
    // The digits are base 10000, the first one at 10000^weight.
    const int exp10 = 4 * (weight - ndigits + 1) + dscale;
    Int128 unscaled = 0;
    bool fits = dscale <= 38;
    // The last group may end in zeros below the scale (0.1234567 at scale 7 ends in the group
    // 4567 then 7000): they are dropped from it rather than from the sum, which could pass 128
    // bits first.
    const int surplus = exp10 < 0 ? -exp10 : 0;
    // With more than four places to drop, the cut would reach past the last group into the one
    // before it, which the loop does not handle.
    if (surplus > 4) fits = false;
    for (int i = 0; i < ndigits && fits; ++i) {
        Int128 digit = be<std::int16_t>(bytes, 8 + 2 * i);
        Int128 factor = 10'000;
        if (i == ndigits - 1 && surplus > 0) {
            digit /= pow10(surplus);
            factor = pow10(4 - surplus);
        }
        // The builtins return true on overflow, which clears fits and ends the loop. The partial
        // sum is then discarded: the float path starts again from the bytes.
        fits = !__builtin_mul_overflow(unscaled, factor, &unscaled) &&
               !__builtin_add_overflow(unscaled, digit, &unscaled);
    }
    // The server omits trailing groups of zeros, and they are put back here: 10000 at scale 0
    // arrives as the single digit 1 with weight 1, so exp10 is 4 and 1 becomes 10000. The room is
    // tested by division beforehand, because the multiplication itself could overflow.
    if (fits && exp10 > 0) {
        fits = exp10 <= 38 && unscaled < k_decimal_limit / pow10(exp10);
        if (fits) unscaled *= pow10(exp10);
    }
    // 128 bits reach a little past 38 digits, so a sum that did not overflow can still be too
    // wide.
    fits = fits && unscaled < k_decimal_limit;
    if (!fits) {
        double v = 0;
        for (int i = 0; i < ndigits; ++i) {
            v += be<std::int16_t>(bytes, 8 + 2 * i) * std::pow(10'000.0, weight - i);
        }
        return sink.float64(sign == 0x4000 ? -v : v);
    }
    sink.decimal(sign == 0x4000 ? -unscaled : unscaled, static_cast<std::uint8_t>(dscale));
}

// "P1Y2M3DT4H5M6.5S", the interval style iso_8601 that the connection asks for.
data::Interval interval_from_text(std::string_view text) {
    if (text.empty() || text[0] != 'P') throw DataError("not an interval: " + std::string(text));
    std::int64_t months = 0;
    std::int64_t days = 0;
    std::int64_t micros = 0;
    // Decides what M means: months before the T, minutes after it.
    bool in_time = false;
    for (std::size_t i = 1; i < text.size();) {
        if (text[i] == 'T') {
            in_time = true;
            ++i;
            continue;
        }
        std::size_t end = i;
        // The sign belongs to each part and not to the whole interval, so "P1M-3D" is 30 - 3 = 27
        // days.
        while (end < text.size() &&
               (text[end] == '-' || text[end] == '.' || (text[end] >= '0' && text[end] <= '9'))) {
            ++end;
        }
        // Refuses a unit without a number and a number without a unit; the second test also keeps
        // text[end] in range.
        if (end == i || end >= text.size())
            throw DataError("not an interval: " + std::string(text));
        const std::string_view number = text.substr(i, end - i);
        const char unit = text[end];
        i = end + 1;
        if (in_time && unit == 'S') {
            // The sign is kept apart because a whole part of 0 cannot carry it: "-0.5" gives 0 *
            // 1,000,000 + 500,000, negated afterwards to -500,000.
            const bool negative = number[0] == '-';
            const std::string_view digits = number.substr(negative ? 1 : 0);
            const std::size_t dot = digits.find('.');
            std::int64_t whole = 0;
            std::from_chars(digits.data(), digits.data() + std::min(dot, digits.size()), whole);
            std::int64_t fraction = 0;
            if (dot != std::string_view::npos) {
                // Padding to six digits makes the fraction a count of microseconds: "5" becomes
                // "500000", where unpadded it would read as 5. Digits past the sixth are cut off,
                // not rounded.
                std::string six(digits.substr(dot + 1, 6));
                six.resize(6, '0');
                std::from_chars(six.data(), six.data() + 6, fraction);
            }
            const std::int64_t us = whole * util::k_micros_per_second + fraction;
            micros += negative ? -us : us;
            continue;
        }
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (ec != std::errc() || ptr != number.data() + number.size()) {
            throw DataError("not an interval: " + std::string(text));
        }
        if (!in_time && unit == 'Y') {
            months += 12 * n;
        } else if (!in_time && unit == 'M') {
            months += n;
        } else if (!in_time && unit == 'W') {
            days += 7 * n;
        } else if (!in_time && unit == 'D') {
            days += n;
        } else if (in_time && unit == 'H') {
            micros += n * 3600 * util::k_micros_per_second;
        } else if (in_time && unit == 'M') {
            micros += n * 60 * util::k_micros_per_second;
        } else {
            throw DataError("not an interval: " + std::string(text));
        }
    }
    return as_timedelta(months, days, micros);
}

// The text of a date-time (with its zone for timestamptz) as the UTC or naive value.
util::DateTime datetime_from_text(std::string_view text, bool aware) {
    // Infinities become the frames' limits, as in the binary branch of decode_into, so a value
    // does not depend on the format it was sent in.
    if (text == "infinity")
        return {k_max_micros, aware ? std::optional<std::int32_t>(0) : std::nullopt};
    if (text == "-infinity")
        return {k_min_micros, aware ? std::optional<std::int32_t>(0) : std::nullopt};
    if (text.ends_with(" BC")) throw DataError("timestamp is out of range (years 1 to 9999)");
    // A zone of hours, minutes and seconds (+02:30:17) loses its seconds: the parser takes
    // hours and minutes, which every modern zone has.
    std::string copy(text);
    if (aware) {
        // Searches from the end for the sign of the zone. A position above 10 rules out the dashes
        // of the date itself. "+02:30:17" is 9 characters long, and keeping 6 leaves "+02:30".
        const std::size_t zone = copy.find_last_of("+-");
        if (zone != std::string::npos && zone > 10 && copy.size() - zone == 9)
            copy.resize(zone + 6);
    }
    const auto parsed = util::parse_datetime(copy);
    if (!parsed) throw DataError("not a timestamp: " + std::string(text));
    util::DateTime v = *parsed.value;
    if (aware) {
        // Local time less its offset is UTC: 12:00 at +02:00 becomes 10:00. The offset is then set
        // to 0 to agree with the column type from frame_type and with the binary branch.
        v.micros -= std::int64_t{v.utc_offset.value_or(0)} * util::k_micros_per_second;
        v.utc_offset = 0;
    }
    return v;
}

// Infinities map to the same limits as binary dates do. A BC date is caught before parsing so that
// it is reported as out of range and not as malformed.
util::Date date_from_text(std::string_view text) {
    if (text == "infinity") return util::Date{k_max_days};
    if (text == "-infinity") return util::Date{k_min_days};
    if (text.ends_with(" BC")) throw DataError("date is out of range (years 1 to 9999)");
    const auto parsed = util::parse_date(text);
    if (!parsed) throw DataError("not a date: " + std::string(text));
    return *parsed.value;
}

// The zone is cut off, not applied: "10:00:00+02" gives 10:00:00. The binary branch likewise
// leaves the zone of a timetz unread.
util::Time time_from_text(std::string_view text, bool with_zone) {
    if (with_zone) {
        const std::size_t zone = text.find_first_of("+-");
        if (zone != std::string_view::npos) text = text.substr(0, zone);
    }
    const auto parsed = util::parse_time(text);
    if (!parsed) {
        // The server accepts 24:00:00 as a time of day. It becomes the last microsecond of the
        // day, the same result as the std::min in the binary branch.
        if (text.starts_with("24:00:00")) return util::Time{util::k_micros_per_day - 1};
        throw DataError("not a time: " + std::string(text));
    }
    return *parsed.value;
}

// Returns -1 for anything but a hex digit, which the caller must test before combining two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects the server's hex output, a \x prefix and two digits per byte: \x4142 gives the two bytes
// "AB". The even length guarantees that text[i + 1] exists. The escape output format is refused.
std::string bytea_from_text(std::string_view text) {
    if (!text.starts_with("\\x") || text.size() % 2 != 0) {
        throw DataError("bytea is not in hex form");
    }
    std::string out;
    out.reserve(text.size() / 2 - 1);
    for (std::size_t i = 2; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) throw DataError("bytea is not in hex form");
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

// The ordered parser keeps object keys in document order. Library exceptions are turned into
// DataError, so callers have one error type to handle for bad values.
data::Value json_value(std::string_view text) {
    try {
        return data::from_json(nlohmann::ordered_json::parse(text));
    } catch (const nlohmann::json::exception& error) {
        throw DataError(std::string("not a JSON document: ") + error.what());
    }
}

// Writes the 8-4-4-4-12 form, with a dash before bytes 4, 6, 8 and 10. The caller must have
// checked that there are 16 bytes.
std::string uuid_text(std::string_view bytes) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        const auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(k_hex[b >> 4]);
        out.push_back(k_hex[b & 15]);
    }
    return out;
}

// ---- arrays ----

data::Value array_binary(std::string_view bytes);

// "{1,2,NULL}", "{{1,2},{3,4}}", "{\"a b\",\"c\\\"d\"}", "[0:1]={1,2}".
class ArrayTextParser {
  public:
    // Holds only a view, so the text must outlive the parser. An instance reads one array, since
    // pos_ only moves forward.
    ArrayTextParser(Oid element, std::string_view text) : element_(element), text_(text) {}

    data::Value parse() {
        // Explicit bounds are skipped up to the equals sign, so "[0:1]={1,2}" gives the same list
        // as "{1,2}". array_binary ignores lower bounds too.
        if (!text_.empty() && text_[0] == '[') {
            const std::size_t eq = text_.find('=');
            if (eq == std::string_view::npos) fail();
            pos_ = eq + 1;
        }
        data::Value v = list();
        if (pos_ != text_.size()) fail();
        return v;
    }

  private:
    [[noreturn]] void fail() const { throw DataError("not an array: " + std::string(text_)); }

    // Starts at an opening brace and leaves pos_ just past the matching closing one, which lets
    // nested lists recurse: "{{1,2},{3,4}}" gives a list of two lists. The empty list is handled
    // first because the loop expects at least one item.
    data::Value list() {
        if (pos_ >= text_.size() || text_[pos_] != '{') fail();
        ++pos_;
        data::List out;
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return data::Value(std::move(out));
        }
        while (true) {
            if (pos_ >= text_.size()) fail();
            if (text_[pos_] == '{') {
                out.items.push_back(list());
            } else {
                out.items.push_back(element());
            }
            if (pos_ >= text_.size()) fail();
            if (text_[pos_] == ',') {
                ++pos_;
            } else if (text_[pos_] == '}') {
                ++pos_;
                return data::Value(std::move(out));
            } else {
                fail();
            }
        }
    }

    // Only a bare NULL is null; a quoted "NULL" is a four-letter string. The caller has already
    // checked that pos_ is inside the text.
    data::Value element() {
        std::string item;
        if (text_[pos_] == '"') {
            ++pos_;
            while (pos_ < text_.size() && text_[pos_] != '"') {
                // The character after a backslash is taken literally, so an escaped quote does not
                // end the item.
                if (text_[pos_] == '\\') ++pos_;
                if (pos_ >= text_.size()) fail();
                item.push_back(text_[pos_++]);
            }
            if (pos_ >= text_.size()) fail();
            ++pos_;
            return decode_value(element_, Format::text, item);
        }
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}') ++pos_;
        const std::string_view bare = text_.substr(start, pos_ - start);
        if (bare == "NULL") return data::Value();
        return decode_value(element_, Format::text, bare);
    }

    Oid element_;
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Sink is a column builder or ValueSink. Each path makes exactly one sink call or throws, and that
// call must suit the column type frame_type gives for the oid. Numeric is the exception: it can
// also report null or a float64.
template <class Sink>
void decode_into(Sink& sink, Oid oid, Format format, std::string_view bytes) {
    const bool binary = format == Format::binary;
    switch (oid) {
        case k_bool:
            if (binary) {
                need(oid, bytes, 1);
                return sink.boolean(bytes[0] != 0);
            }
            return sink.boolean(bytes == "t");
        case k_int2:
        case k_int4:
        case k_int8:
        case k_oid: {
            if (binary) {
                // The comma operator runs the size check before the bytes are read.
                if (oid == k_int2)
                    return need(oid, bytes, 2), sink.int64(be<std::int16_t>(bytes, 0));
                if (oid == k_int4)
                    return need(oid, bytes, 4), sink.int64(be<std::int32_t>(bytes, 0));
                // An oid is unsigned: FF FF FF FF must give 4294967295, not -1.
                if (oid == k_oid)
                    return need(oid, bytes, 4), sink.int64(be<std::uint32_t>(bytes, 0));
                return need(oid, bytes, 8), sink.int64(be<std::int64_t>(bytes, 0));
            }
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), v);
            if (ec != std::errc() || end != bytes.data() + bytes.size()) bad(oid, bytes);
            return sink.int64(v);
        }
        case k_float4:
            if (binary) {
                need(oid, bytes, 4);
                // The float's shortest digits, as the server's text shows it and a driver
                // reading that text gets it: 1.1, not 1.100000023841858.
                const float f = std::bit_cast<float>(be<std::uint32_t>(bytes, 0));
                // Infinities and NaN have no digits to shorten, so they skip the round trip
                // through text.
                if (!std::isfinite(f)) return sink.float64(f);
                char buffer[32];
                auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
                double v = 0;
                std::from_chars(buffer, end, v);
                return sink.float64(v);
            }
            return float_from_text(sink, bytes);
        case k_float8:
            if (binary) {
                need(oid, bytes, 8);
                return sink.float64(std::bit_cast<double>(be<std::uint64_t>(bytes, 0)));
            }
            return float_from_text(sink, bytes);
        case k_numeric:
            return binary ? numeric_binary(sink, bytes) : numeric_from_text(sink, bytes);
        case k_bytea:
            if (binary) return sink.bytes(std::as_bytes(std::span(bytes.data(), bytes.size())));
            {
                const std::string raw = bytea_from_text(bytes);
                return sink.bytes(std::as_bytes(std::span(raw.data(), raw.size())));
            }
        case k_date:
            if (binary) {
                need(oid, bytes, 4);
                const auto days = be<std::int32_t>(bytes, 0);
                // The extreme day counts stand for infinity and -infinity. They must be matched
                // before the epoch is added, or checked_date would reject them.
                if (days == std::numeric_limits<std::int32_t>::max())
                    return sink.date({k_max_days});
                if (days == std::numeric_limits<std::int32_t>::min())
                    return sink.date({k_min_days});
                return sink.date(checked_date(std::int64_t{days} + k_epoch_days));
            }
            return sink.date(date_from_text(bytes));
        case k_time:
        case k_timetz:
            if (binary) {
                // A timetz has four more bytes for its zone; they are counted here but not used.
                need(oid, bytes, oid == k_time ? 8 : 12);
                const auto micros = be<std::int64_t>(bytes, 0);
                return sink.time({std::min(micros, util::k_micros_per_day - 1)});
            }
            return sink.time(time_from_text(bytes, oid == k_timetz));
        case k_timestamp:
        case k_timestamptz: {
            const bool aware = oid == k_timestamptz;
            if (!binary) return sink.datetime(datetime_from_text(bytes, aware));
            need(oid, bytes, 8);
            const auto micros = be<std::int64_t>(bytes, 0);
            std::int64_t unix_micros = 0;
            // As with dates, the two extreme values mean infinity and -infinity and are matched
            // before the shift to the Unix epoch.
            if (micros == std::numeric_limits<std::int64_t>::max()) {
                unix_micros = k_max_micros;
            } else if (micros == std::numeric_limits<std::int64_t>::min()) {
                unix_micros = k_min_micros;
            } else {
                unix_micros = checked_micros(micros + k_epoch_micros);
            }
            return sink.datetime(
                {unix_micros, aware ? std::optional<std::int32_t>(0) : std::nullopt});
        }
        case k_interval:
            if (binary) {
                need(oid, bytes, 16);
                // On the wire the order is microseconds (8 bytes), days (4) and months (4), the
                // reverse of the parameters.
                return sink.timedelta(as_timedelta(be<std::int32_t>(bytes, 12),
                                                   be<std::int32_t>(bytes, 8),
                                                   be<std::int64_t>(bytes, 0)));
            }
            return sink.timedelta(interval_from_text(bytes));
        case k_json:
            return sink.value(json_value(bytes));
        case k_jsonb:
            if (binary) {
                // Binary jsonb starts with a version byte. Only version 1 is accepted, and the
                // byte is removed because the rest is plain JSON text.
                if (bytes.empty() || bytes[0] != 1) bad(oid, bytes);
                return sink.value(json_value(bytes.substr(1)));
            }
            return sink.value(json_value(bytes));
        case k_uuid:
            if (binary) return need(oid, bytes, 16), sink.string(uuid_text(bytes));
            return sink.string(bytes);
        default:
            break;
    }
    // Only the text parser needs the element type from the table; a binary array carries it in its
    // own header.
    if (const Oid element = array_element(oid)) {
        return sink.value(binary ? array_binary(bytes) : ArrayTextParser(element, bytes).parse());
    }
    // Any type can be passed on as a string in text format, but the binary bytes of an unlisted
    // type would be unreadable as one.
    if (binary && !scalar_known(oid)) bad(oid, bytes);
    return sink.string(bytes);  // text, names, xml, and the text of every other type
}

// ndim, has-null flag, element oid, (size, lower bound) per dimension, then the elements, each
// a length (-1: null) and its bytes.
data::Value array_binary(std::string_view bytes) {
    if (bytes.size() < 12) bad(0, bytes);
    const auto ndim = be<std::int32_t>(bytes, 0);
    const auto element = be<std::uint32_t>(bytes, 8);
    // The server allows at most six dimensions; the limit also bounds how deep build recurses.
    if (ndim < 0 || ndim > 6 || bytes.size() < 12 + 8 * static_cast<std::size_t>(ndim)) {
        bad(0, bytes);
    }
    // An empty array is sent with no dimensions at all, and build would otherwise read a dims[0]
    // that does not exist.
    if (ndim == 0) return data::Value(data::List{});
    std::vector<std::int32_t> dims;
    for (int i = 0; i < ndim; ++i) {
        const auto size = be<std::int32_t>(bytes, 12 + 8 * i);
        if (size < 0) bad(0, bytes);
        dims.push_back(size);
    }
    // All levels of build share this position, because the elements lie one after another in row
    // order. For a 2 by 2 array they start at 12 + 16 = 28.
    std::size_t at = 12 + 8 * static_cast<std::size_t>(ndim);
    // Builds the nested lists dimension by dimension, the last one holding the elements.
    auto build = [&](auto& self, int dim) -> data::Value {
        data::List out;
        out.items.reserve(static_cast<std::size_t>(dims[dim]));
        for (std::int32_t i = 0; i < dims[dim]; ++i) {
            if (dim + 1 < ndim) {
                out.items.push_back(self(self, dim + 1));
                continue;
            }
            if (at + 4 > bytes.size()) bad(0, bytes);
            const auto length = be<std::int32_t>(bytes, at);
            at += 4;
            // A null has no bytes after its length, so the position is already at the next
            // element.
            if (length < 0) {
                out.items.emplace_back();
                continue;
            }
            if (at + static_cast<std::size_t>(length) > bytes.size()) bad(0, bytes);
            out.items.push_back(decode_value(element, Format::binary,
                                             bytes.substr(at, static_cast<std::size_t>(length))));
            at += static_cast<std::size_t>(length);
        }
        return data::Value(std::move(out));
    };
    return build(build, 0);
}

}  // namespace

// Must be kept in step with decode_into: a case changed in one needs the matching change in the
// other, or the builder gets values that do not suit its column.
data::DataType frame_type(Oid oid, int typmod) {
    using data::TypeId;
    switch (oid) {
        case k_bool:
            return data::make_type(TypeId::boolean);
        case k_int2:
        case k_int4:
        case k_int8:
        case k_oid:
            return data::make_type(TypeId::int64);
        case k_float4:
        case k_float8:
            return data::make_type(TypeId::float64);
        case k_numeric: {
            // The modifier of numeric(p, s) is ((p << 16) | s) + 4; without one, values keep
            // the scale they come with.
            constexpr int k_header = 4;
            // For numeric(10, 2) the modifier is (10 << 16 | 2) + 4 = 655366; taking off 4 and
            // keeping the low 16 bits gives 2.
            const int scale = typmod >= k_header ? (typmod - k_header) & 0xffff : 0;
            return data::make_decimal(38, static_cast<std::uint8_t>(std::min(scale, 38)));
        }
        case k_bytea:
            return data::make_type(TypeId::bytes);
        case k_date:
            return data::make_type(TypeId::date);
        case k_time:
        case k_timetz:
            return data::make_type(TypeId::time);
        case k_timestamp:
            return data::make_datetime();
        case k_timestamptz:
            return data::make_datetime(data::TimeUnit::micro, true, 0);
        case k_interval:
            return data::make_type(TypeId::interval);
        case k_json:
        case k_jsonb:
            return data::make_type(TypeId::object);
        default:
            break;
    }
    if (array_element(oid) != 0) return data::make_type(TypeId::list);
    return data::make_type(TypeId::string);  // text, names, uuid, xml and every other type
}

// For an oid where this is false, decode throws on binary input, so its column has to be fetched
// as text.
bool binary_readable(Oid oid) {
    if (scalar_known(oid)) return true;
    return array_element(oid) != 0;
}

// An SQL null has to be handled before this call: the bytes cannot mark one, and an empty view is
// decoded as a value, such as the empty string for a text column.
void decode(data::ColumnBuilder& column, Oid oid, Format format, std::string_view bytes) {
    decode_into(column, oid, format, bytes);
}

// Also serves the array readers, so it and decode_into call each other once per element.
data::Value decode_value(Oid oid, Format format, std::string_view bytes) {
    ValueSink sink;
    decode_into(sink, oid, format, bytes);
    return std::move(sink.out);
}

}  // namespace vexa::sqlengines::pg
