#pragma once
// Date and time values of the whole system: plain structs, cheap to copy, comparable.
// A Date counts days since 1970-01-01, a Time microseconds since midnight, and a DateTime
// microseconds since 1970-01-01 00:00 of its own wall clock (naive), with an optional UTC
// offset in seconds for aware values. Years run from 1 to 9999, as Python's datetime allows.
// Texts are read here with the ISO 8601 rules the records' validation uses (see parse_*);
// they are written by util/text_forms. Everything here is stateless and thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vexa::util {

inline constexpr std::int64_t k_micros_per_second = 1'000'000;
inline constexpr std::int64_t k_micros_per_day = 86'400 * k_micros_per_second;

//! A calendar date split into its parts.
struct CivilDate {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

//! A time of day split into its parts.
struct CivilTime {
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned microsecond = 0;
    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

struct Date {
    std::int32_t days = 0;  //!< days since 1970-01-01

    //! The date of a valid calendar day (see is_valid_date); other parts give an unspecified date.
    static Date from_civil(int year, unsigned month, unsigned day);
    CivilDate civil() const;
    friend auto operator<=>(const Date&, const Date&) = default;
};

struct Time {
    std::int64_t micros = 0;  //!< microseconds since midnight, 0 to k_micros_per_day - 1

    //! The time of valid parts (hour < 24, minute < 60, second < 60, microsecond < 1e6).
    static Time from_civil(unsigned hour, unsigned minute, unsigned second,
                           unsigned microsecond = 0);
    CivilTime civil() const;
    friend auto operator<=>(const Time&, const Time&) = default;
};

struct DateTime {
    std::int64_t micros = 0;                 //!< wall-clock microseconds since 1970-01-01 00:00
    std::optional<std::int32_t> utc_offset;  //!< seconds east of UTC; none for a naive value

    static DateTime from_parts(Date date, Time time,
                               std::optional<std::int32_t> utc_offset = std::nullopt);
    //! The current wall-clock time of the machine's time zone, naive, to the microsecond.
    static DateTime now_local();
    //! The wall-clock time of the machine's time zone at the POSIX time `seconds`, naive; none
    //! outside years 1 to 9999.
    static std::optional<DateTime> from_unix_local(std::int64_t seconds);
    //! The POSIX time of this value truncated toward zero to whole seconds: a naive value is
    //! taken as a wall-clock time of the machine's time zone, an aware one by its offset.
    std::int64_t unix_seconds() const;
    Date date() const;
    Time time() const;
    //! The same wall-clock value moved by `delta` (the offset is kept).
    DateTime operator+(std::chrono::microseconds delta) const {
        return {micros + delta.count(), utc_offset};
    }
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

//! Whether the parts name a day of the proleptic Gregorian calendar with a year from 1 to 9999.
bool is_valid_date(int year, unsigned month, unsigned day);

//! The outcome of reading a text: the value, or the reason it was refused (a fixed text such as
//! "input is too short", as the validation messages quote it).
template <class T>
struct Parsed {
    std::optional<T> value;
    std::string_view error;
    explicit operator bool() const { return value.has_value(); }
};

//! Reads "YYYY-MM-DD".
Parsed<Date> parse_date(std::string_view text);
//! Reads "HH:MM[:SS[.ffffff]]"; a fraction may also follow a ','. A zone suffix is refused,
//! since a Time carries none.
Parsed<Time> parse_time(std::string_view text);
//! Reads "YYYY-MM-DD", or that date, a separator (T, t, space or _) and a time as above followed
//! by an optional zone: Z, z, or +HH[:MM] / -HH[:MM] (also +HHMM). A date alone is midnight.
Parsed<DateTime> parse_datetime(std::string_view text);
//! The aware UTC instant of a Unix time in seconds; values beyond 2e10 in magnitude are taken as
//! milliseconds, as the records' validation does. Refused outside years 1 to 9999 or when not
//! finite.
Parsed<DateTime> datetime_from_unix(double seconds);

}  // namespace vexa::util
