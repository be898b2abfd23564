/*
 * Reads date and time texts, and converts between counts, calendar parts and Unix times. The
 * readers share a Cursor: read_date and read_time move it past what they accept and answer the
 * first rule broken, while the parse functions decide what may follow. Values are plain counts, so
 * a DateTime splits into day and time by floor division, and an offset is stored beside the
 * wall-clock count without changing it. Conversions that need the machine's time zone go through
 * localtime_r and mktime.
 */
#include "util/datetime.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

namespace vexa::util {

namespace {

namespace chr = std::chrono;

// Refusal texts, worded as the records' validation messages quote them.
constexpr std::string_view k_too_short = "input is too short";
constexpr std::string_view k_extra = "unexpected extra characters at the end of the input";

// Rounds down where "/" rounds toward zero: -1 over 86'400 gives -1, not 0. Moments before 1970
// need this to fall on the day before. The divisor must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A reader over a text, one position at a time.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    std::size_t left() const { return text_.size() - pos_; }
    // The '\0' at the end lets callers compare the next character without a test of their own. A
    // NUL within the text looks the same, so whether the text is used up is decided by at_end().
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // Does not check the end; callers skip after peek() has shown them a character.
    void skip() { ++pos_; }

    //! Reads `count` digits as a number; nullopt, and nothing consumed, when one is missing.
    std::optional<unsigned> digits(std::size_t count) {
        unsigned value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (pos_ + i >= text_.size()) return std::nullopt;
            char c = text_[pos_ + i];
            if (!is_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        // Moves on after the last digit has been checked, so a failed read leaves the position
        // where it was.
        pos_ += count;
        return value;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Reads the ten characters of a date; the caller checks what follows.
Parsed<Date> read_date(Cursor& in) {
    // Comes first so that a text like "2024-1-1", eight characters long, is called too short
    // instead of failing at some digit.
    if (in.left() < 10) return {std::nullopt, k_too_short};
    auto year = in.digits(4);
    if (!year) return {std::nullopt, "invalid character in year"};
    if (in.peek() != '-') return {std::nullopt, "invalid date separator, expected `-`"};
    in.skip();
    auto month = in.digits(2);
    if (!month) return {std::nullopt, "invalid character in month"};
    if (in.peek() != '-') return {std::nullopt, "invalid date separator, expected `-`"};
    in.skip();
    auto day = in.digits(2);
    if (!day) return {std::nullopt, "invalid character in day"};
    if (*month < 1 || *month > 12) {
        return {std::nullopt, "month value is outside expected range of 1-12"};
    }
    // Four digits cannot exceed 9999, so with month and year 0 dealt with, a refusal by
    // is_valid_date below can only be due to the day.
    if (*year == 0) return {std::nullopt, "year 0 is out of range"};
    if (!is_valid_date(static_cast<int>(*year), *month, *day)) {
        return {std::nullopt, "day value is outside expected range"};
    }
    return {Date::from_civil(static_cast<int>(*year), *month, *day), {}};
}

struct TimeAndZone {
    Time time;
    // None when the text has no zone, which is not the same as 0, the offset of "Z".
    std::optional<std::int32_t> offset;
};

// Reads a time of day and an optional zone suffix, up to the end of the text.
Parsed<TimeAndZone> read_time(Cursor& in) {
    if (in.left() < 5) return {std::nullopt, k_too_short};
    auto hour = in.digits(2);
    if (!hour) return {std::nullopt, "invalid character in hour"};
    if (*hour > 23) return {std::nullopt, "hour value is outside expected range of 0-23"};
    if (in.peek() != ':') return {std::nullopt, "invalid time separator, expected `:`"};
    in.skip();
    auto minute = in.digits(2);
    if (!minute) return {std::nullopt, "invalid character in minute"};
    if (*minute > 59) return {std::nullopt, "minute value is outside expected range of 0-59"};
    unsigned second = 0;
    unsigned micro = 0;
    if (in.peek() == ':') {
        in.skip();
        auto s = in.digits(2);
        if (!s) return {std::nullopt, "invalid character in second"};
        if (*s > 59) return {std::nullopt, "second value is outside expected range of 0-59"};
        second = *s;
        if (in.peek() == '.' || in.peek() == ',') {
            in.skip();
            unsigned count = 0;
            while (is_digit(in.peek())) {
                // A seventh digit is refused, not rounded away, which also keeps micro below
                // 1'000'000.
                if (++count > 6) {
                    return {std::nullopt, "second fraction value is more than 6 digits long"};
                }
                micro = micro * 10 + static_cast<unsigned>(in.peek() - '0');
                in.skip();
            }
            if (count == 0) return {std::nullopt, "second fraction digits missing after `.`"};
            // Scales the digits read to microseconds: ".25" leaves 25 with a count of 2, and four
            // more factors of ten make 250'000.
            for (; count < 6; ++count) micro *= 10;
        }
    }
    TimeAndZone out{Time::from_civil(*hour, *minute, second, micro), std::nullopt};
    char c = in.peek();
    if (c == 'Z' || c == 'z') {
        in.skip();
        out.offset = 0;
    } else if (c == '+' || c == '-') {
        in.skip();
        auto tz_hour = in.digits(2);
        if (!tz_hour) return {std::nullopt, "invalid timezone hour"};
        unsigned tz_minute = 0;
        // Minutes may be left out, or follow with or without a colon: "+05", "+0530" and "+05:30"
        // all read. A colon with nothing after it is refused, since two digits must then come.
        if (!in.at_end()) {
            if (in.peek() == ':') in.skip();
            auto m = in.digits(2);
            if (!m) return {std::nullopt, "invalid timezone minute"};
            tz_minute = *m;
        }
        int total = static_cast<int>(*tz_hour * 3600 + tz_minute * 60);
        if (total >= 86'400) return {std::nullopt, "timezone offset must be less than 24 hours"};
        // Seconds east of UTC, so "-05:30" becomes -(5 * 3600 + 30 * 60) = -19'800.
        out.offset = c == '-' ? -total : total;
    } else if (!in.at_end()) {
        return {std::nullopt, "invalid timezone sign"};
    }
    // Catches what follows a complete zone, as in "12:00Zx"; a stray character straight after the
    // time was already refused as a bad sign.
    if (!in.at_end()) return {std::nullopt, k_extra};
    return {out, {}};
}

// Whether the text is a plain decimal number (a Unix time written as text).
std::optional<double> number_text(std::string_view text) {
    // Checks the whole text before converting it, because from_chars would stop quietly at the
    // first character it cannot use and would also take exponents and "inf".
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (is_digit(text[i])) {
            ++digits;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // Refuses an empty text, a lone sign and a lone point; from here on the text has a first
    // character.
    if (digits == 0) return std::nullopt;
    // from_chars accepts a leading minus but no plus.
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

bool is_valid_date(int year, unsigned month, unsigned day) {
    // The calendar type itself allows years far outside this range, 0 and negative ones included.
    if (year < 1 || year > 9999) return false;
    return chr::year_month_day(chr::year(year), chr::month(month), chr::day(day)).ok();
}

Date Date::from_civil(int year, unsigned month, unsigned day) {
    chr::sys_days d{chr::year_month_day(chr::year(year), chr::month(month), chr::day(day))};
    return Date{static_cast<std::int32_t>(d.time_since_epoch().count())};
}

CivilDate Date::civil() const {
    chr::year_month_day ymd{chr::sys_days(chr::days(days))};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day())};
}

Time Time::from_civil(unsigned hour, unsigned minute, unsigned second, unsigned microsecond) {
    // The cast makes the whole sum 64 bits wide: the last microsecond of a day is 86'399'999'999,
    // too large for 32.
    return Time{((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) *
                    k_micros_per_second +
                microsecond};
}

CivilTime Time::civil() const {
    // Plain division is enough here because micros is never negative in a valid Time.
    std::int64_t seconds = micros / k_micros_per_second;
    return {static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
            static_cast<unsigned>(seconds % 60),
            static_cast<unsigned>(micros % k_micros_per_second)};
}

DateTime DateTime::from_parts(Date date, Time time, std::optional<std::int32_t> utc_offset) {
    // The offset is kept and not applied: 12:00 at +3600 has the same micros as a naive 12:00.
    return DateTime{date.days * k_micros_per_day + time.micros, utc_offset};
}

DateTime DateTime::now_local() {
    auto now = chr::system_clock::now();
    std::int64_t utc = chr::duration_cast<chr::microseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(floor_div(utc, k_micros_per_second));
    std::tm local{};
    localtime_r(&seconds, &local);
    // Takes just the zone's offset from the broken-down time and adds it to the full count, so the
    // microseconds that the whole seconds dropped are kept.
    return DateTime{utc + static_cast<std::int64_t>(local.tm_gmtoff) * k_micros_per_second,
                    std::nullopt};
}

std::optional<DateTime> DateTime::from_unix_local(std::int64_t seconds) {
    const auto when = static_cast<std::time_t>(seconds);
    std::tm local{};
    // The comparison catches a time_t too narrow for the value; localtime_r returns null when the
    // year does not fit its field.
    if (static_cast<std::int64_t>(when) != seconds || localtime_r(&when, &local) == nullptr)
        return std::nullopt;
    const std::int64_t year = std::int64_t{local.tm_year} + 1900;
    // Must come before the multiplication below: within these years the count of microseconds fits
    // 64 bits, which it would not for an arbitrary number of seconds.
    if (year < 1 || year > 9999) return std::nullopt;
    return DateTime{(seconds + local.tm_gmtoff) * k_micros_per_second, std::nullopt};
}

std::int64_t DateTime::unix_seconds() const {
    const std::int64_t whole = floor_div(micros, k_micros_per_second);
    // Remembered for the last step, since rounding down hides it: -1.5 s at offset 0 gives whole =
    // -2, and the fraction then brings the answer to -1.
    const bool fraction = whole * k_micros_per_second != micros;
    std::int64_t posix = 0;
    if (utc_offset) {
        // Local time runs ahead by the offset, so 01:00 on 1970-01-01 at +3600 is 3600 - 3600 = 0.
        posix = whole - *utc_offset;
    } else {
        // mktime finds the instant of a wall-clock time, deciding daylight saving itself.
        const CivilDate day = date().civil();
        const CivilTime clock = time().civil();
        std::tm local{};
        // A tm counts years from 1900 and months from 0.
        local.tm_year = day.year - 1900;
        local.tm_mon = static_cast<int>(day.month) - 1;
        local.tm_mday = static_cast<int>(day.day);
        local.tm_hour = static_cast<int>(clock.hour);
        local.tm_min = static_cast<int>(clock.minute);
        local.tm_sec = static_cast<int>(clock.second);
        // The negative value is what leaves the choice to mktime; the 0 of the cleared struct
        // would declare standard time and shift times in summer.
        local.tm_isdst = -1;
        posix = static_cast<std::int64_t>(std::mktime(&local));
    }
    // Toward zero: a time before the epoch with a fraction rounds up.
    return posix < 0 && fraction ? posix + 1 : posix;
}

Date DateTime::date() const {
    return Date{static_cast<std::int32_t>(floor_div(micros, k_micros_per_day))};
}

Time DateTime::time() const {
    // The remainder of a floor division, so never negative: micros of -1 is day -1 at
    // 86'399'999'999, the last microsecond of 1969.
    return Time{micros - floor_div(micros, k_micros_per_day) * k_micros_per_day};
}

Parsed<Date> parse_date(std::string_view text) {
    Cursor in(text);
    auto date = read_date(in);
    // A date that failed keeps its own reason; what follows is looked at after a good one.
    if (date && !in.at_end()) return {std::nullopt, k_extra};
    return date;
}

Parsed<Time> parse_time(std::string_view text) {
    Cursor in(text);
    auto time = read_time(in);
    if (!time) return {std::nullopt, time.error};
    if (time.value->offset) return {std::nullopt, "time zone offsets are not supported"};
    return {time.value->time, {}};
}

Parsed<DateTime> parse_datetime(std::string_view text) {
    Cursor in(text);
    auto date = read_date(in);
    // Holds the refusal of the written form while the text is tried as a number, so that this
    // reason is still there to answer if the number fails too.
    Parsed<DateTime> out;
    if (!date) {
        out.error = date.error;
    } else if (in.at_end()) {
        out.value = DateTime::from_parts(*date.value, Time{});
    } else if (char sep = in.peek(); sep != 'T' && sep != 't' && sep != ' ' && sep != '_') {
        out.error = "invalid datetime separator, expected `T`, `t`, `_` or space";
    } else {
        in.skip();
        auto time = read_time(in);
        if (time) {
            out.value = DateTime::from_parts(*date.value, time.value->time, time.value->offset);
        } else {
            out.error = time.error;
        }
    }
    if (!out) {
        // A number written as text is a Unix time.
        if (auto seconds = number_text(text)) {
            // "1700000000" fails as a date at its fifth character and is read here. A number out
            // of range falls through, and the date's reason is returned instead of the
            // timestamp's.
            if (auto unix = datetime_from_unix(*seconds)) return unix;
        }
    }
    return out;
}

Parsed<DateTime> datetime_from_unix(double seconds) {
    // Has to precede the range test: comparisons with NaN are false, so it would pass both limits
    // and reach llround.
    if (!std::isfinite(seconds)) return {std::nullopt, "invalid timestamp"};
    // 1'700'000'000'000 becomes 1'700'000'000, while exactly 2e10 still counts as seconds.
    if (std::fabs(seconds) > 2e10) seconds /= 1000.0;
    // Years 1 to 9999 in seconds relative to 1970.
    constexpr double k_min = -62'135'596'800.0;
    constexpr double k_max = 253'402'300'799.0;
    // Applies to the value after the division. Both limits lie beyond 2e10, so a value taken as
    // seconds is always within them.
    if (seconds < k_min || seconds > k_max) return {std::nullopt, "timestamp is out of range"};
    // Rounds to the nearest because a double seldom holds a decimal fraction exactly; cutting off
    // could lose a microsecond.
    auto micros = static_cast<std::int64_t>(std::llround(seconds * 1e6));
    // The offset of 0 makes the value an aware one in UTC, unlike the naive values of
    // from_unix_local.
    return {DateTime{micros, 0}, {}};
}

}  // namespace vexa::util
