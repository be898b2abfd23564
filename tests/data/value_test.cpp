// The JSON and text forms of single values.

#include "data/value.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "util/json_writer.hpp"

namespace vexa::data {
namespace {

// Checks the text forms of single values: decimals, 128-bit integers, intervals, dates, date-times
// and nested JSON documents. Most cases box a plain value, write it through a JsonWriter with this
// helper and compare the exact text, quotes included. The rest call the parsing and conversion
// functions directly and compare their numeric results.
std::string json(const Value& value) {
    util::JsonWriter out;
    write_json(out, value);
    return std::string(out.view());
}

// C++ has no 128-bit integer literals, so the cases spell their numbers as text. The text must not
// be empty and may hold only digits after an optional minus. The magnitude is built up as a
// positive number and negated at the end, so it must stay within 2^127 - 1; the most negative
// Int128 cannot be made this way.
Int128 parse128(std::string_view digits) {
    const bool negative = digits.front() == '-';
    Int128 value = 0;
    for (char c : digits.substr(negative ? 1 : 0)) value = value * 10 + (c - '0');
    return negative ? -value : value;
}

TEST(Values, DecimalsAreTheirNearestFloat) {
    struct Case {
        const char* unscaled;
        std::uint8_t scale;
        const char* json;
    };
    // The value is the unscaled integer divided by ten to the power of the scale: 1 with scale 1
    // is 0.1. Digits beyond a double's precision are rounded away, so 9007199254740993 comes out
    // as `9007199254740992.0` and 38 nines as `1e38`.
    const Case cases[] = {
        {"1", 1, "0.1"},
        {"12345678901234567890123456789", 2, "1.2345678901234568e26"},
        {"-1", 36, "-1e-36"},
        {"99999999999999999999999999999999999999", 0, "1e38"},
        {"9007199254740993", 0, "9007199254740992.0"},
        {"0", 5, "0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unscaled);
        EXPECT_EQ(json(Value(Decimal{parse128(c.unscaled), c.scale})), c.json);
    }
}

// Two flags keep apart two ways of failing. 39 nines are a well-formed number that is too long, so
// `valid` holds and `fits` does not; `1e5` and `12a` are not accepted as decimals at all, so both
// are false. Leading zeros and a plus sign are dropped, but trailing zeros count: `-123.4500`
// keeps scale 4.
TEST(Values, DecimalTextsOfDriversAreReadExactly) {
    const struct {
        std::string text;
        bool valid;
        bool fits;
        std::string exact;  // decimal_text of the result when it fits
    } cases[] = {
        {"-123.4500", true, true, "-123.4500"},
        {"+7", true, true, "7"},
        {"0.05", true, true, "0.05"},
        {"00012.0", true, true, "12.0"},
        {std::string(38, '9'), true, true, std::string(38, '9')},
        {std::string(39, '9'), true, false, ""},
        {"0." + std::string(39, '1'), true, false, ""},
        {"1.2.3", false, false, ""},
        {"1e5", false, false, ""},
        {"12a", false, false, ""},
    };
    for (const auto& c : cases) {
        const DecimalText parsed = parse_decimal_text(c.text);
        EXPECT_EQ(parsed.valid, c.valid) << c.text;
        EXPECT_EQ(parsed.fits, c.fits) << c.text;
        // The unscaled number and scale are compared only for a text that fits; for the others
        // nothing is expected of them.
        if (c.fits) {
            EXPECT_EQ(decimal_text(parsed.unscaled, parsed.scale), c.exact) << c.text;
        }
    }
}

TEST(Values, IntegersOf128BitsAreExact) {
    // The bit is shifted as an unsigned number because 2^127 lies outside the signed range. Its
    // complement is the largest Int128, and the same bits read as unsigned are plus 2^127, which
    // the next lines check.
    const Int128 min = static_cast<Int128>(static_cast<unsigned __int128>(1) << 127);
    EXPECT_EQ(int128_text(min), "-170141183460469231731687303715884105728");
    EXPECT_EQ(int128_text(~min), "170141183460469231731687303715884105727");
    EXPECT_EQ(uint128_text(min), "170141183460469231731687303715884105728");
    EXPECT_EQ(json(Value(Int128{-5})), "-5");
}

TEST(Values, TimedeltasAsPythonShowsThem) {
    struct Case {
        Interval value;
        const char* text;
    };
    // An interval holds months, days and microseconds. A month counts as 30 days, and whole days
    // within the microseconds move over: 1 day and 25 hours give `2 days, 1:00:00`. Only the day
    // part may be negative, so one microsecond below zero is `-1 day, 23:59:59.999999`.
    const Case cases[] = {
        {{0, 0, 0}, "0:00:00"},
        {{0, -1, 0}, "-1 day, 0:00:00"},
        {{0, 2, 3'000'000}, "2 days, 0:00:03"},
        {{0, 0, -1}, "-1 day, 23:59:59.999999"},
        {{0, 1, 25LL * 3600 * 1'000'000}, "2 days, 1:00:00"},
        {{1, 0, 0}, "30 days, 0:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timedelta_text(c.value), c.text);
        EXPECT_EQ(json(Value(c.value)), "\"" + std::string(c.text) + "\"");
    }
}

TEST(Values, DateTimesInIsoForm) {
    const util::DateTime noon = util::DateTime::from_parts(util::Date::from_civil(2024, 1, 5),
                                                           util::Time::from_civil(12, 0, 0));
    struct Case {
        Timestamp value;
        const char* json;
    };
    const std::int64_t infinity = std::numeric_limits<std::int64_t>::max();
    // The microseconds are local clock time: with an offset of 19800 seconds the text still says
    // 12:00:00 and only gains `+05:30`. A fraction has six digits, or nine once the extra
    // nanoseconds are not zero. The last case lies one microsecond before year 1 and so falls in
    // year 0000.
    const Case cases[] = {
        {{noon, 0}, "\"2024-01-05T12:00:00\""},
        {{noon + std::chrono::microseconds(1), 0}, "\"2024-01-05T12:00:00.000001\""},
        {{noon, 5}, "\"2024-01-05T12:00:00.000000005\""},
        {{{noon.micros, 19800}, 0}, "\"2024-01-05T12:00:00+05:30\""},
        {{{noon.micros, -3600}, 1}, "\"2024-01-05T12:00:00.000000001-01:00\""},
        {{{infinity, std::nullopt}, 0}, "\"infinity\""},
        {{{-infinity, std::nullopt}, 0}, "\"-infinity\""},
        {{{-62135596800000001, std::nullopt}, 0}, "\"0000-12-31T23:59:59.999999\""},
    };
    for (const Case& c : cases) EXPECT_EQ(json(Value(c.value)), c.json);
    EXPECT_EQ(json(Value(util::Date{std::numeric_limits<std::int32_t>::max()})), "\"infinity\"");
    // Day -719163 is the last day of year 0. That is a leap year, so 366 days earlier is the last
    // day of year -1.
    EXPECT_EQ(json(Value(util::Date{-719163 - 366})), "\"-0001-12-31\"");
}

TEST(Values, JsonDocumentsBecomeListsAndDicts) {
    const auto document = nlohmann::ordered_json::parse(
        R"({"b": [1, -2, 18446744073709551615, 2.5, "x", null, true], "a": {}})");
    const Value value = from_json(document);
    const Dict* dict = value.get_if<Dict>();
    ASSERT_NE(dict, nullptr);
    // The keys must keep the document's order, `b` before `a`, which is why it is parsed as
    // ordered_json; the plain json type sorts them.
    EXPECT_EQ(dict->items[0].key, "b");
    EXPECT_EQ(json(value), R"({"b":[1,-2,18446744073709551615,2.5,"x",null,true],"a":{}})");
}

TEST(Values, StoredDateTimesInEveryUnit) {
    EXPECT_EQ(to_timestamp(1, TimeUnit::second, false, 0).value.micros, 1'000'000);
    // Division rounds down, so the nanosecond rest is never negative: -1 ns is -1 microsecond plus
    // 999 ns. In the zoned case below, the stored instant 0 is moved by the offset to 3600 seconds
    // of local time.
    EXPECT_EQ(to_timestamp(-1, TimeUnit::nano, false, 0),
              (Timestamp{util::DateTime{-1, std::nullopt}, 999}));
    EXPECT_EQ(to_timestamp(0, TimeUnit::micro, true, 3600),
              (Timestamp{util::DateTime{3'600'000'000, 3600}, 0}));
}

}  // namespace
}  // namespace vexa::data
