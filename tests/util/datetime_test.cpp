/*
 * Checks how dates, times and date-times are split into civil parts, parsed, printed and converted
 * to and from POSIX seconds. A DateTime holds microseconds and an optional UTC offset in seconds;
 * without an offset it is a wall-clock reading, and its POSIX seconds depend on the process's time
 * zone. Tests that need a certain zone hold a ZoneScope, which changes TZ for the whole process
 * and puts it back. Parsers return a value or an error text instead of throwing.
 */
#include "util/datetime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "util/text_forms.hpp"

namespace vexa::util {
namespace {

// The process's time zone set to a POSIX rule (no zone database needed) while it lives.
class ZoneScope {
  public:
    explicit ZoneScope(const char* rule) {
        // Copied into a string, as the setenv below may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~ZoneScope() {
        // A TZ that was unset has to be unset again: an empty value would mean UTC, not the
        // system's zone.
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the old zone a second time, possibly in the middle of another scope.
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

  private:
    std::optional<std::string> old_;
};

TEST(DateTime, CivilPartsRoundTrip) {
    // Days count from 1970-01-01. For 2000-02-29: 30 years of 365 days and 7 leap days make 10957,
    // and 31 + 28 more give 11016.
    const struct {
        CivilDate date;
        std::int32_t days;
    } cases[] = {
        {{1970, 1, 1}, 0},     {{1969, 12, 31}, -1}, {{2000, 2, 29}, 11016},
        {{2024, 1, 5}, 19727}, {{1, 1, 1}, -719162}, {{9999, 12, 31}, 2932896},
    };
    for (const auto& c : cases) {
        const Date d = Date::from_civil(c.date.year, c.date.month, c.date.day);
        EXPECT_EQ(d.days, c.days);
        EXPECT_EQ(d.civil(), c.date);
    }
    EXPECT_TRUE(is_valid_date(2024, 2, 29));
    EXPECT_FALSE(is_valid_date(2023, 2, 29));
    // Divisible by 100 but not by 400, so not a leap year.
    EXPECT_FALSE(is_valid_date(1900, 2, 29));
    EXPECT_FALSE(is_valid_date(0, 1, 1));
    EXPECT_FALSE(is_valid_date(2024, 4, 31));
}

TEST(DateTime, SplitsBeforeTheEpoch) {
    // One microsecond before 1970 lies on the last day of 1969, not on 1970-01-01.
    const DateTime t{-1, std::nullopt};
    // The split rounds down: -1 becomes day -1 and 86399999999 microseconds into it; rounding
    // toward zero would give day 0 and a negative time.
    EXPECT_EQ(t.date().civil(), (CivilDate{1969, 12, 31}));
    EXPECT_EQ(t.time().civil(), (CivilTime{23, 59, 59, 999999}));
    const DateTime back = DateTime::from_parts(t.date(), t.time());
    EXPECT_EQ(back, t);
    EXPECT_EQ((t + std::chrono::microseconds(1)).micros, 0);
}

TEST(DateTime, ParsesIsoTexts) {
    // A text without an offset gives a value without one, while a bare number is a Unix time and
    // comes back with offset 0. 1704448800 is 19727 days and 36000 seconds, thus 10:00 UTC; the
    // same instant in milliseconds exceeds 2e10 and is scaled down.
    const struct {
        std::string_view text;
        const char* iso;  // isoformat of the value read
    } cases[] = {
        {"2024-01-05T10:00:00", "2024-01-05T10:00:00"},
        {"2024-01-05 10:00:00.000001", "2024-01-05T10:00:00.000001"},
        {"2024-01-05t10:00", "2024-01-05T10:00:00"},
        {"2024-01-05_10:00:00,5", "2024-01-05T10:00:00.500000"},
        {"2024-01-05T10:00:00.123", "2024-01-05T10:00:00.123000"},
        {"2024-01-05T10:00:00Z", "2024-01-05T10:00:00+00:00"},
        {"2024-01-05T10:00:00+03:00", "2024-01-05T10:00:00+03:00"},
        {"2024-01-05T10:00:00-0530", "2024-01-05T10:00:00-05:30"},
        {"2024-01-05T10:00:00+03", "2024-01-05T10:00:00+03:00"},
        {"2024-01-05", "2024-01-05T00:00:00"},
        {"0", "1970-01-01T00:00:00+00:00"},
        {"1704448800", "2024-01-05T10:00:00+00:00"},
        {"1704448800000", "2024-01-05T10:00:00+00:00"},  // milliseconds beyond 2e10
        {"1704448800.5", "2024-01-05T10:00:00.500000+00:00"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_datetime(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error;
        EXPECT_EQ(isoformat(*parsed.value), c.iso) << c.text;
    }
}

TEST(DateTime, RefusesWithReasons) {
    // What follows the seconds must start a fraction or an offset, so a space there is an invalid
    // sign, while text after a complete offset counts as extra characters. Second 60 is refused,
    // so leap seconds cannot be read.
    const struct {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"2024-01", "input is too short"},
        {"20x4-01-05", "invalid character in year"},
        {"2024/01/05", "invalid date separator, expected `-`"},
        {"2024-13-05", "month value is outside expected range of 1-12"},
        {"2023-02-29", "day value is outside expected range"},
        {"0000-01-01", "year 0 is out of range"},
        {"2024-01-05X10:00", "invalid datetime separator, expected `T`, `t`, `_` or space"},
        {"2024-01-05T25:00", "hour value is outside expected range of 0-23"},
        {"2024-01-05T10:61", "minute value is outside expected range of 0-59"},
        {"2024-01-05T10:00:60", "second value is outside expected range of 0-59"},
        {"2024-01-05T10-00", "invalid time separator, expected `:`"},
        {"2024-01-05T10:0", "input is too short"},
        {"2024-01-05T10:00:00.", "second fraction digits missing after `.`"},
        {"2024-01-05T10:00:00.1234567", "second fraction value is more than 6 digits long"},
        {"2024-01-05T10:00:00+24:00", "timezone offset must be less than 24 hours"},
        {"2024-01-05T10:00:00 x", "invalid timezone sign"},
        {"2024-01-05T10:00:00+03:00x", "unexpected extra characters at the end of the input"},
        {"soon", "input is too short"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_datetime(c.text);
        EXPECT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error, c.error) << c.text;
    }
}

TEST(DateTime, DatesAndTimesAlone) {
    EXPECT_EQ(parse_date("2024-02-29").value, Date::from_civil(2024, 2, 29));
    EXPECT_EQ(parse_date("2024-02-29T00:00").error,
              "unexpected extra characters at the end of the input");
    EXPECT_EQ(parse_time("13:45").value, Time::from_civil(13, 45, 0));
    EXPECT_EQ(parse_time("13:45:01.000002").value, Time::from_civil(13, 45, 1, 2));
    EXPECT_EQ(parse_time("13:45:00+03:00").error, "time zone offsets are not supported");
    // Five characters pass the length check, then the colon stands where the hour's second digit
    // belongs; four characters fail on length first.
    EXPECT_EQ(parse_time("1:450").error, "invalid character in hour");
    EXPECT_EQ(parse_time("1:45").error, "input is too short");
}

TEST(DateTime, UnixTimes) {
    EXPECT_EQ(datetime_from_unix(-1.5).value, (DateTime{-1'500'000, 0}));
    EXPECT_FALSE(datetime_from_unix(std::numeric_limits<double>::infinity()));
    // 1e15 is above 2e10, so it counts as milliseconds: 1e12 seconds, while the year 9999 ends
    // near 2.5e11.
    EXPECT_FALSE(datetime_from_unix(1e15));  // milliseconds beyond the year 9999
}

TEST(DateTime, LocalPosixSecondsBothWays) {
    {
        // POSIX writes offsets west-positive, so CET-1 is UTC+1; summer time runs from the last
        // Sunday in March to the last in October.
        const ZoneScope berlin("CET-1CEST,M3.5.0,M10.5.0/3");
        struct Case {
            std::int64_t seconds;
            const char* local;
        };
        const Case cases[] = {
            {1704448800, "2024-01-05T11:00:00"},  // winter: UTC+1
            {1719835200, "2024-07-01T14:00:00"},  // summer: UTC+2
            {0, "1970-01-01T01:00:00"},
            {-86400, "1969-12-31T01:00:00"},
        };
        for (const Case& c : cases) {
            const std::optional<DateTime> local = DateTime::from_unix_local(c.seconds);
            ASSERT_TRUE(local) << c.seconds;
            EXPECT_FALSE(local->utc_offset);
            EXPECT_EQ(isoformat(*local), c.local);
            EXPECT_EQ(local->unix_seconds(), c.seconds) << c.local;
            // The fraction is dropped toward zero: before the epoch that is the later second.
            EXPECT_EQ((*local + std::chrono::microseconds(999'999)).unix_seconds(),
                      c.seconds < 0 ? c.seconds + 1 : c.seconds)
                << c.local;
        }
    }
    // The Berlin scope has ended by now, so the two never overlap.
    const ZoneScope utc("UTC0");
    // Toward zero, also before the epoch.
    EXPECT_EQ((DateTime{-1'500'000, std::nullopt}).unix_seconds(), -1);
    EXPECT_EQ((DateTime{1'500'000, std::nullopt}).unix_seconds(), 1);
    EXPECT_EQ((DateTime{-2'000'000, std::nullopt}).unix_seconds(), -2);
    // An aware value counts by its own offset.
    EXPECT_EQ((DateTime{3'600 * k_micros_per_second, 3'600}).unix_seconds(), 0);
    EXPECT_FALSE(DateTime::from_unix_local(400'000'000'000));  // beyond the year 9999
}

TEST(DateTime, NowIsRecent) {
    const DateTime now = DateTime::now_local();
    EXPECT_FALSE(now.utc_offset.has_value());
    EXPECT_GE(now.date().civil().year, 2024);
}

}  // namespace
}  // namespace vexa::util
