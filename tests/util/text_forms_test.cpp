/*
 * Compares the C++ text forms of strings, bytes, JSON values, scalars, dates and times with what
 * Python's repr, str, isoformat, title and lower give. Most tests are tables: an input and its
 * expected text, passed through one or two functions in a loop, with no state shared between
 * tests. JSON values go through the same py_repr as plain strings, so the quoting rules of the
 * first tests also hold inside arrays and objects.
 */
#include "util/text_forms.hpp"

#include <gtest/gtest.h>

namespace vexa::util {
namespace {

using Json = nlohmann::ordered_json;

TEST(TextForms, StringReprQuotesAndEscapesAsPython) {
    const struct {
        // A view carries its own length, which the row of the bytes 0 and 1 needs: as a C string
        // it would end at once and test the empty text.
        std::string_view text;
        const char* repr;
    } cases[] = {
        {"boom", "'boom'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\nb", "'a\\nb'"},
        {"tab\there", "'tab\\there'"},
        {"cr\r", "'cr\\r'"},
        {"back\\slash", "'back\\\\slash'"},
        {"Привет", "'Привет'"},
        {"é ü ß 中文", "'é ü ß 中文'"},
        {"a\u00a0b", "'a\\xa0b'"},  // no-break space: a separator
        {std::string_view("\x00\x01", 2), "'\\x00\\x01'"},
        {"\x7f", "'\\x7f'"},
        {"\u200b", "'\\u200b'"},          // zero width space: a format character
        {"\u2028", "'\\u2028'"},          // line separator
        {"\ue000", "'\\ue000'"},          // private use
        {"\U0001F600", "'\U0001F600'"},   // an emoji is printable
        {"\U000E0001", "'\\U000e0001'"},  // language tag: a format character
        {"\xff", "'\\xff'"},              // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(py_repr(c.text), c.repr) << c.repr;
}

// Quotes are chosen as for texts, but only printable ASCII stands for itself. The last byte row
// shows the edges: space and ~ are kept, while 0x1f, 0x7f and 0x80 are escaped.
TEST(TextForms, BytesReprAsPython) {
    const struct {
        std::string_view bytes;
        const char* repr;
    } cases[] = {
        {"text/xml", "b'text/xml'"},
        {"", "b''"},
        {"it's", "b\"it's\""},
        {"it's \"x\"", "b'it\\'s \"x\"'"},
        {"a\nb\r\t\\", "b'a\\nb\\r\\t\\\\'"},
        {std::string_view("\x00\x1f ~\x7f\x80\xff", 7), "b'\\x00\\x1f ~\\x7f\\x80\\xff'"},
        {"Я", "b'\\xd0\\xaf'"},  // bytes, not a text: never shown as characters
    };
    for (const auto& c : cases) EXPECT_EQ(py_bytes_repr(c.bytes), c.repr) << c.repr;
    // A binary JSON value takes the bytes form, not that of a list of numbers: 0 becomes \x00, 97
    // is the letter a, 255 becomes \xff. The next check has the same form nested in an array.
    EXPECT_EQ(py_repr(Json::binary({0, 'a', 255})), "b'\\x00a\\xff'");
    EXPECT_EQ(py_repr(Json::array({Json::binary({}), nullptr})), "[b'', None]");
}

// The two forms differ only for a text at the top level: gone against 'gone'. Inside an array or
// object a text keeps its quotes in both, as Python's str of a container uses the repr of its
// items.
TEST(TextForms, JsonValueReprAndStr) {
    const struct {
        Json value;
        const char* repr;
        const char* str;
    } cases[] = {
        {nullptr, "None", "None"},
        {true, "True", "True"},
        {false, "False", "False"},
        {42, "42", "42"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615", "18446744073709551615"},
        {-7, "-7", "-7"},
        {1.0, "1.0", "1.0"},
        {"gone", "'gone'", "gone"},
        {Json::array(), "[]", "[]"},
        {Json::object(), "{}", "{}"},
        {Json::parse(R"([1, "a", null, true, 1.5, {"k": [1e-05]}])"),
         "[1, 'a', None, True, 1.5, {'k': [1e-05]}]", "[1, 'a', None, True, 1.5, {'k': [1e-05]}]"},
        {Json::parse(R"({"display_name": "it's"})"), R"({'display_name': "it's"})",
         R"({'display_name': "it's"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_repr(c.value), c.repr);
        EXPECT_EQ(py_str(c.value), c.str);
    }
}

TEST(TextForms, ScalarsKeepTheirKind) {
    EXPECT_EQ(py_repr(std::int64_t{5}), "5");
    EXPECT_EQ(py_repr(5), "5");
    // A bool must not slip into the integer form, which would give "1".
    EXPECT_EQ(py_repr(true), "True");
    EXPECT_EQ(py_bool(false), "False");
    EXPECT_EQ(k_py_none, "None");
}

TEST(TextForms, DatesAndTimes) {
    const Date day = Date::from_civil(2024, 1, 5);
    // The fourth part counts microseconds, so 1 prints as .000001. When it is zero, as in the next
    // value, the fraction is left out altogether.
    const DateTime with_micros = DateTime::from_parts(day, Time::from_civil(10, 0, 0, 1));
    const DateTime whole = DateTime::from_parts(day, Time::from_civil(10, 0, 0));
    const struct {
        // Holds a finished text, because the rows call different functions on different types. The
        // second member of DateTime is an offset in seconds: -(5 * 3600 + 30 * 60) is -19800 and
        // prints as -05:30. An offset of 0 prints +00:00, while a value without one prints
        // nothing. The clock reads 10:00 under each offset, so micros holds local time.
        std::string actual;
        const char* expected;
    } cases[] = {
        {py_str(with_micros), "2024-01-05 10:00:00.000001"},
        {isoformat(with_micros), "2024-01-05T10:00:00.000001"},
        {py_str(whole), "2024-01-05 10:00:00"},
        {isoformat(whole), "2024-01-05T10:00:00"},
        {isoformat(DateTime{whole.micros, 3 * 3600}), "2024-01-05T10:00:00+03:00"},
        {isoformat(DateTime{whole.micros, -(5 * 3600 + 30 * 60)}), "2024-01-05T10:00:00-05:30"},
        {isoformat(DateTime{whole.micros, 0}), "2024-01-05T10:00:00+00:00"},
        {isoformat(DateTime{whole.micros, 5 * 3600 + 30 * 60 + 15}),
         "2024-01-05T10:00:00+05:30:15"},
        {py_str(DateTime::from_parts(Date::from_civil(1969, 12, 31),
                                     Time::from_civil(23, 59, 59, 500000))),
         "1969-12-31 23:59:59.500000"},
        {py_str(day), "2024-01-05"},
        {isoformat(Date::from_civil(1, 1, 1)), "0001-01-01"},
        {isoformat(Date::from_civil(9999, 12, 31)), "9999-12-31"},
        {py_str(Time::from_civil(7, 5, 3)), "07:05:03"},
        {isoformat(Time::from_civil(23, 59, 59, 999999)), "23:59:59.999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// A letter is raised when no letter stands before it, so the x after the digit 2 becomes X. The
// other letters are lowered, which turns URL into Url.
TEST(TextForms, Title) {
    EXPECT_EQ(py_title("display_name"), "Display_Name");
    EXPECT_EQ(py_title("db_schema2x"), "Db_Schema2X");
    EXPECT_EQ(py_title("URL"), "Url");
}

// Works on code points beyond ASCII, and the result may be longer than the input: the last row
// goes from two bytes to three.
TEST(TextForms, Lower) {
    const struct {
        const char* text;
        const char* lower;
    } cases[] = {
        {"BASIC", "basic"},
        {"KeyCloak_Basic2", "keycloak_basic2"},
        {"", ""},
        {"ПОСТГРЕС", "постгрес"},
        {"ÄÖÜ ß", "äöü ß"},
        {"\xc4\xb0", "i\xcc\x87"},  // İ lower-cases to i and a combining dot, as in Python
    };
    for (const auto& c : cases) EXPECT_EQ(py_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace vexa::util
