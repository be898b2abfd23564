/*
 * Turns stored values into text, JSON and doubles, and reads decimal texts and parsed JSON back
 * into values. The JSON writer for Value dispatches on the kind held and calls the text helpers
 * here, calling itself for nested items. Date-times take one of two paths: those that util's ISO
 * writer accepts go to it, while infinities, far years and nanoseconds are formatted here. The
 * char* helpers write at the pointer given and return the end, without a terminator or a bounds
 * check, so the caller provides the room.
 */
#include "data/value.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "util/json_writer.hpp"
#include "util/text_forms.hpp"

namespace vexa::data {

bool operator==(const List& a, const List& b) { return a.items == b.items; }
// Items are compared in sequence, so the same members in another order make unequal mappings.
bool operator==(const Dict& a, const Dict& b) { return a.items == b.items; }
bool operator==(const Map& a, const Map& b) { return a.items == b.items; }

namespace {

constexpr std::int64_t k_nanos_per_day = 86'400'000'000'000;
// Int128, so that products of days and microseconds are computed wide.
constexpr Int128 k_micros_per_day = 86'400'000'000;

// Rounds towards minus infinity, where C++ division truncates towards zero: -1 over a day's length
// gives -1, not 0. With a positive divisor the remainder left to the caller is then never
// negative, which the time-of-day splits below need.
Int128 floor_div(Int128 a, Int128 b) {
    Int128 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Writes `value` in at least `width` digits.
char* write_padded(char* out, std::uint64_t value, int width) {
    // The largest uint64 has 20 digits, so to_chars cannot run out of room.
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    // A longer number is not cut: 7 in width 2 gives 07, 12345 in width 4 stays 12345.
    for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) *out++ = '0';
    for (char* p = digits; p != end; ++p) *out++ = *p;
    return out;
}

// The civil date of a day count since 1970-01-01 (H. Hinnant's algorithm), for any count.
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
// Counts in 400-year eras of 146097 days and in years that start on 1 March, which puts the leap
// day last. For day 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month
// 1 and year 369 + 1600 + 1 = 1970.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    // The shift before dividing makes the era round down for negative counts, so doe stays within
    // 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February end a year counted from March, so they belong to the next civil year.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

char* write_civil_date(char* out, std::int64_t days) {
    const Civil c = civil_from_days(days);
    // The sign is written apart, so that the padding applies to the digits alone: year -5 gives
    // -0005.
    if (c.year < 0) *out++ = '-';
    out = write_padded(out, static_cast<std::uint64_t>(std::llabs(c.year)), 4);
    *out++ = '-';
    out = write_padded(out, c.month, 2);
    *out++ = '-';
    return write_padded(out, c.day, 2);
}

char* write_text(char* out, std::string_view text) {
    for (char c : text) *out++ = c;
    return out;
}

// Writes the offset as sign, hours and minutes: 19800 gives +05:30 and -18000 gives -05:00.
// Seconds follow only when there are some. Splitting the magnitude keeps the minutes from carrying
// a sign of their own.
char* write_offset(char* out, std::int32_t offset) {
    *out++ = offset < 0 ? '-' : '+';
    const auto magnitude = static_cast<std::uint64_t>(std::llabs(offset));
    out = write_padded(out, magnitude / 3600, 2);
    *out++ = ':';
    out = write_padded(out, magnitude / 60 % 60, 2);
    if (magnitude % 60 != 0) {
        *out++ = ':';
        out = write_padded(out, magnitude % 60, 2);
    }
    return out;
}

// This value and its negative stand for infinity and -infinity in a stored date-time;
// k_date_infinity does the same for dates.
constexpr std::int64_t k_infinity = std::numeric_limits<std::int64_t>::max();
constexpr std::int32_t k_date_infinity = std::numeric_limits<std::int32_t>::max();

// Days of 0001-01-01 and 9999-12-31: the dates util's ISO writer takes.
constexpr std::int64_t k_first_day = -719162;
constexpr std::int64_t k_last_day = 2932896;

// The ISO text of a date-time outside the years 1 to 9999, given as wall-clock nanoseconds.
char* write_wide_timestamp(char* out, Int128 nanos, char separator) {
    // Rounded down, so an instant before 1970 falls on the earlier day with a time of day from 0
    // up: -1 ns is 23:59:59.999999999 of day -1.
    const Int128 days = floor_div(nanos, k_nanos_per_day);
    auto of_day = static_cast<std::uint64_t>(nanos - days * k_nanos_per_day);
    out = write_civil_date(out, static_cast<std::int64_t>(days));
    *out++ = separator;
    const std::uint64_t fraction = of_day % 1'000'000'000;
    of_day /= 1'000'000'000;
    out = write_padded(out, of_day / 3600, 2);
    *out++ = ':';
    out = write_padded(out, of_day / 60 % 60, 2);
    *out++ = ':';
    out = write_padded(out, of_day % 60, 2);
    if (fraction != 0) {
        *out++ = '.';
        // Six digits when whole microseconds suffice, else nine: 1000 ns gives .000001 and 1500 ns
        // gives .000001500.
        out = fraction % 1000 == 0 ? write_padded(out, fraction / 1000, 6)
                                   : write_padded(out, fraction, 9);
    }
    return out;
}

void write_quoted(util::JsonWriter& out, const char* begin, const char* end) {
    out.string(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

}  // namespace

// Gives unscaled / 10^scale as a double: 12345 with scale 2 takes the short way, 12345 / 100 =
// 123.45. Larger operands go through text, so that the value is rounded once, by from_chars, and
// not first when the integer is converted.
double decimal_to_double(Int128 unscaled, int scale) {
    // Both operands exact makes the one IEEE division correctly rounded.
    constexpr double k_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Integers below 2^53 in magnitude are exact in a double, and 10^22 is the largest power of
    // ten that is.
    constexpr Int128 k_exact = Int128{1} << 53;
    if (unscaled > -k_exact && unscaled < k_exact && scale >= 0 && scale <= 22) {
        return static_cast<double>(static_cast<std::int64_t>(unscaled)) / k_pow10[scale];
    }
    std::string text = int128_text(unscaled);
    text += "e-";
    text += std::to_string(scale);
    double result = 0;
    std::from_chars(text.data(), text.data() + text.size(), result);
    return result;
}

// Values within int64 take the short way; as zero is among them, the digit loop below always has a
// digit to give.
std::string int128_text(Int128 value) {
    if (value >= std::numeric_limits<std::int64_t>::min() &&
        value <= std::numeric_limits<std::int64_t>::max()) {
        return std::to_string(static_cast<std::int64_t>(value));
    }
    const bool negative = value < 0;
    // The magnitude as unsigned, also for the most negative value.
    auto magnitude = negative ? ~static_cast<unsigned __int128>(value) + 1
                              : static_cast<unsigned __int128>(value);
    std::string digits;
    while (magnitude != 0) {
        digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    }
    if (negative) digits += '-';
    // The digits were gathered from the last to the first, with the sign at the end, so reading
    // backwards puts them right.
    return {digits.rbegin(), digits.rend()};
}

// Takes the bits of an unsigned value held in an Int128: -1 stands for 2^128 - 1. Zero is answered
// apart because the loop would leave an empty text.
std::string uint128_text(Int128 bits) {
    auto value = static_cast<unsigned __int128>(bits);
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits += static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    return {digits.rbegin(), digits.rend()};
}

// Counts a month as 30 days and carries the sign in the days alone, the time of day being never
// negative: -1 microsecond gives "-1 day, 23:59:59.999999". The day part is left out when zero,
// and hours are not padded: one second gives "0:00:01".
std::string timedelta_text(const Interval& value) {
    const Int128 total =
        (Int128{value.months} * 30 + value.days) * k_micros_per_day + Int128{value.micros};
    const Int128 days = floor_div(total, k_micros_per_day);
    const auto of_day = static_cast<std::int64_t>(total - days * k_micros_per_day);
    std::string out;
    if (days != 0) {
        out += int128_text(days);
        out += days == 1 || days == -1 ? " day, " : " days, ";
    }
    const std::int64_t seconds = of_day / 1'000'000;
    char buf[32];
    char* p = std::to_chars(buf, buf + sizeof buf, seconds / 3600).ptr;
    *p++ = ':';
    p = write_padded(p, static_cast<std::uint64_t>(seconds / 60 % 60), 2);
    *p++ = ':';
    p = write_padded(p, static_cast<std::uint64_t>(seconds % 60), 2);
    if (of_day % 1'000'000 != 0) {
        *p++ = '.';
        p = write_padded(p, static_cast<std::uint64_t>(of_day % 1'000'000), 6);
    }
    out.append(buf, p);
    return out;
}

// Brings a stored integer to microseconds, plus 0 to 999 nanoseconds for the nano unit. An aware
// value leaves as the wall-clock time at its offset: 12:00 UTC with offset 3600 becomes 13:00.
Timestamp to_timestamp(std::int64_t stored, TimeUnit unit, bool aware, std::int32_t utc_offset) {
    std::optional<std::int32_t> offset;
    if (aware) offset = utc_offset;
    // Tested before any scaling, since both infinities are the same integers in every unit and
    // must pass through unchanged.
    if (stored == k_infinity || stored == -k_infinity) return Timestamp{{stored, offset}, 0};
    std::int64_t micros = 0;
    std::uint16_t nanos = 0;
    if (unit == TimeUnit::nano) {
        // Rounding down keeps the rest in 0 to 999: -1 ns becomes -1 microsecond and 999 ns.
        micros = static_cast<std::int64_t>(floor_div(stored, 1000));
        nanos = static_cast<std::uint16_t>(stored - micros * 1000);
    } else {
        // Seconds and milliseconds beyond the microseconds' range are clamped to it.
        const std::int64_t factor = nanos_per_unit(unit) / 1000;
        const Int128 wide = Int128{stored} * factor;
        // The limits stop one short of the infinities, so that a finite value too large for the
        // range is not read as infinite.
        micros = wide > k_infinity - 1   ? k_infinity - 1
                 : wide < 1 - k_infinity ? 1 - k_infinity
                                         : static_cast<std::int64_t>(wide);
    }
    if (aware) micros += std::int64_t{utc_offset} * util::k_micros_per_second;
    return Timestamp{{micros, offset}, nanos};
}

namespace {

// Whether util's ISO writer takes the date-time as it is (no nanoseconds, years 1 to 9999).
bool plain_datetime(const Timestamp& value) {
    const std::int64_t micros = value.value.micros;
    // Floor division for negative values; adding 1 first keeps the negation from overflowing at
    // the lowest int64. -1 microsecond gives day -1.
    const std::int64_t day = micros >= 0 ? micros / util::k_micros_per_day
                                         : -((-(micros + 1)) / util::k_micros_per_day) - 1;
    return value.nanos == 0 && day >= k_first_day && day <= k_last_day;
}

}  // namespace

// The infinities lie far outside the plain range, so they fall through to their own tests, which
// must come before the wide writer or they would print as dates. The micros are already wall-clock
// time; the offset is appended, not applied.
char* write_iso(char* out, const Timestamp& value, char separator) {
    const std::int64_t micros = value.value.micros;
    if (plain_datetime(value)) return util::write_isoformat(out, value.value, separator);
    if (micros == k_infinity) return write_text(out, "infinity");
    if (micros == -k_infinity) return write_text(out, "-infinity");
    // Widened because microseconds times 1000 can exceed int64.
    out = write_wide_timestamp(out, Int128{micros} * 1000 + value.nanos, separator);
    if (value.value.utc_offset) out = write_offset(out, *value.value.utc_offset);
    return out;
}

char* write_iso(char* out, util::Date value) {
    if (value.days >= k_first_day && value.days <= k_last_day) {
        return util::write_isoformat(out, value);
    }
    if (value.days == k_date_infinity) return write_text(out, "infinity");
    if (value.days == -k_date_infinity) return write_text(out, "-infinity");
    return write_civil_date(out, value.days);
}

void write_json(util::JsonWriter& out, const Timestamp& value) {
    if (plain_datetime(value)) {
        out.datetime(value.value);
        return;
    }
    char buf[k_max_iso];
    write_quoted(out, buf, write_iso(buf, value));
}

void write_json(util::JsonWriter& out, util::Date value) {
    char buf[k_max_iso];
    write_quoted(out, buf, write_iso(buf, value));
}

// Reads an optional sign, digits and at most one point into an unscaled integer and a scale:
// "-12.50" gives -1250 with scale 2. A foreign character, such as an exponent's e, gives a default
// result; a number too long for 38 digits is valid but does not fit.
DecimalText parse_decimal_text(std::string_view text) {
    constexpr int k_max_digits = 38;
    DecimalText parsed{.valid = true, .fits = true};
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+')) ++i;
    int digits = 0;
    int scale = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return {};
        if (point) ++scale;
        // Leading zeros use up no digits, while zeros after the point still count in the scale:
        // "0.05" has one digit and scale 2.
        if (parsed.unscaled != 0 || c != '0') ++digits;
        if (digits > k_max_digits || scale > k_max_digits) parsed.fits = false;
        // 38 digits stay below 2^127. Past that the sum stops, as it could overflow, but the loop
        // goes on checking characters.
        if (parsed.fits) parsed.unscaled = parsed.unscaled * 10 + (c - '0');
    }
    if (!parsed.fits) return {.valid = true};
    if (negative) parsed.unscaled = -parsed.unscaled;
    parsed.scale = static_cast<std::uint8_t>(scale);
    return parsed;
}

std::string decimal_text(Int128 unscaled, std::uint8_t scale) {
    std::string digits = int128_text(unscaled);
    if (scale == 0) return digits;
    const bool negative = unscaled < 0;
    if (negative) digits.erase(0, 1);
    // Pads with zeros until one digit stands before the point: 5 with scale 2 becomes 005, then
    // 0.05. The sign was taken off first so that the zeros do not land before it.
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, 1, '.');
    if (negative) digits.insert(0, 1, '-');
    return digits;
}

// Builds the value recursively, keeping members in the document's order. Signed and unsigned
// integers stay distinct kinds, so a parsed 5 arrives as uint64.
Value from_json(const nlohmann::ordered_json& json) {
    using Kind = nlohmann::ordered_json::value_t;
    switch (json.type()) {
        case Kind::boolean:
            return Value(json.get<bool>());
        case Kind::number_integer:
            return Value(json.get<std::int64_t>());
        case Kind::number_unsigned:
            return Value(json.get<std::uint64_t>());
        case Kind::number_float:
            return Value(json.get<double>());
        case Kind::string:
            return Value(json.get_ref<const std::string&>());
        case Kind::array: {
            List list;
            list.items.reserve(json.size());
            for (const auto& item : json) list.items.push_back(from_json(item));
            return Value(std::move(list));
        }
        case Kind::object: {
            Dict dict;
            dict.items.reserve(json.size());
            for (const auto& [key, item] : json.items()) {
                dict.items.push_back(DictItem{key, from_json(item)});
            }
            return Value(std::move(dict));
        }
        // JSON null ends here, as do the library's kinds that JSON text cannot hold, and become
        // the empty value.
        default:
            return Value();
    }
}

// std::visit needs an overload for each kind a Value can hold, so a new kind must get its JSON
// form here.
void write_json(util::JsonWriter& out, const Value& value) {
    struct Visitor {
        util::JsonWriter& out;
        void operator()(std::monostate) { out.null(); }
        void operator()(bool v) { out.boolean(v); }
        void operator()(std::int64_t v) { out.integer(v); }
        void operator()(std::uint64_t v) { out.uinteger(v); }
        // Written as bare digits, so that no precision is lost through a double.
        void operator()(Int128 v) { out.raw(int128_text(v)); }
        void operator()(double v) { out.number(v); }
        // Becomes a JSON number, so trailing zeros go and long decimals are rounded: 1250 with
        // scale 2 is the double 12.5.
        void operator()(const Decimal& v) { out.number(decimal_to_double(v.unscaled, v.scale)); }
        void operator()(const std::string& v) { out.string(v); }
        void operator()(const Bytes&) { out.null(); }
        void operator()(util::Date v) { write_json(out, v); }
        void operator()(util::Time v) { out.time(v); }
        void operator()(const Timestamp& v) { write_json(out, v); }
        void operator()(const Interval& v) { out.string(timedelta_text(v)); }
        void operator()(const List& v) {
            out.begin_array();
            for (const Value& item : v.items) write_json(out, item);
            out.end_array();
        }
        void operator()(const Dict& v) {
            out.begin_object();
            for (const DictItem& item : v.items) {
                out.key(item.key);
                write_json(out, item.value);
            }
            out.end_object();
        }
        // Written as an array of [key, value] pairs, since a map's key can be any value and a JSON
        // object takes only texts; repeated keys are all kept.
        void operator()(const Map& v) {
            out.begin_array();
            for (const MapItem& item : v.items) {
                out.begin_array();
                write_json(out, item.key);
                write_json(out, item.value);
                out.end_array();
            }
            out.end_array();
        }
    };
    std::visit(Visitor{out}, value.storage());
}

}  // namespace vexa::data
