/*
 * Holds JsonWriter and three free dump functions to exact output text. A writer appends values
 * through chained calls and puts in the commas itself; view shows the text so far, while take
 * hands it out and keeps the place in the document, so a long answer can leave in pieces. The dump
 * functions turn a finished Json value into text, each with its own spacing, escaping and number
 * style.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "util/error.hpp"

namespace vexa::util {
namespace {

using Json = nlohmann::ordered_json;

std::string string_text(std::string_view value) {
    JsonWriter w;
    w.string(value);
    return w.take();
}

// Control characters below 0x20 are escaped, while 0x7f and valid UTF-8 pass as they are. Invalid
// UTF-8 does not throw: the bad part becomes U+FFFD, the bytes EF BF BD. ED A0 80 gives three of
// them, one per byte; a lead byte cut off at the end gives one.
TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeeds) {
    const struct {
        // A view, not a C string, so that a case can hold a zero byte with its length given.
        std::string_view value;
        const char* text;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\nb", R"("a\nb")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\f\r\t", R"("\b\f\r\t")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"Привет\u00a0мир", "\"Привет\u00a0мир\""},  // Cyrillic and a no-break space as they are
        {"\U0001F600", "\"\U0001F600\""},
        {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xd0", "\"cut \xEF\xBF\xBD\""},
        {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(string_text(c.value), c.text) << c.text;
}

// The integers are ends of the 64-bit types, which a detour through double would round. A fraction
// of a second has six digits and is left out when zero: 120 microseconds give .000120. No offset
// writes nothing, which differs from an offset of 0, written +00:00.
TEST(JsonWriter, ScalarsAndDates) {
    JsonWriter w;
    const Date day = Date::from_civil(2024, 1, 5);
    w.begin_array()
        .null()
        .boolean(true)
        .boolean(false)
        .integer(std::numeric_limits<std::int64_t>::min())
        .uinteger(std::numeric_limits<std::uint64_t>::max())
        .date(day)
        .time(Time::from_civil(13, 45, 0))
        .time(Time::from_civil(13, 45, 0, 120))
        .datetime(DateTime::from_parts(day, Time::from_civil(10, 0, 0)))
        .datetime(DateTime::from_parts(day, Time::from_civil(10, 0, 0, 1)))
        .datetime(DateTime::from_parts(day, Time::from_civil(10, 0, 0), 3 * 3600))
        .datetime(DateTime::from_parts(day, Time::from_civil(10, 0, 0), 0))
        .end_array();
    EXPECT_EQ(w.view(),
              R"([null,true,false,-9223372036854775808,18446744073709551615,"2024-01-05",)"
              R"("13:45:00","13:45:00.000120","2024-01-05T10:00:00","2024-01-05T10:00:00.000001",)"
              R"("2024-01-05T10:00:00+03:00","2024-01-05T10:00:00+00:00"])");
}

// take empties the text but keeps the open brackets and whether a comma is due. So the second
// piece starts without a comma, right after the opened array, and the third starts with one.
// Joined in order, the pieces are one valid document.
TEST(JsonWriter, StreamedAnswerBuiltPieceByPiece) {
    // One document sent in pieces: the head, two batches of rows and the footer.
    JsonWriter w;
    std::vector<std::string> pieces;
    w.begin_object().key("elapsed").number(0.25).key("data").begin_array();
    pieces.push_back(w.take());
    w.begin_array().integer(1).string("a").end_array();
    w.begin_array().integer(2).string("b").end_array();
    pieces.push_back(w.take());
    w.begin_array().integer(3).string("c").end_array();
    pieces.push_back(w.take());
    w.end_array();
    w.key("error").string("").key("traceback").string("").key("rows").integer(3);
    w.key("meta").begin_array();
    w.begin_object().key("column_name").string("id").key("data_type").string("int").end_object();
    w.begin_object().key("column_name").string("name").key("data_type").string("str").end_object();
    w.end_array().end_object();
    pieces.push_back(w.take());

    EXPECT_EQ(pieces, (std::vector<std::string>{
                          R"({"elapsed":0.25,"data":[)",
                          R"([1,"a"],[2,"b"])",
                          R"(,[3,"c"])",
                          R"(],"error":"","traceback":"","rows":3,"meta":[{"column_name":"id",)"
                          R"("data_type":"int"},{"column_name":"name","data_type":"str"}]})",
                      }));
}

TEST(JsonWriter, WritesIntoABufferItIsHandedAndHandsItBack) {
    // A kept buffer, large enough that the text fits: it is written on, not copied or replaced.
    std::string buffer = "[1,2]";
    // The room also forces heap storage: so short a text might otherwise sit inside the string
    // object, and its address would change with a move.
    buffer.reserve(4096);
    const char* const room = buffer.data();
    auto w = JsonWriter::appending_to(std::move(buffer));
    // The text handed over does not count as a value, so no comma goes before the first one
    // written here.
    w.string("x").begin_array().integer(3).end_array();
    buffer = w.take();
    EXPECT_EQ(buffer, R"([1,2]"x",[3])");
    EXPECT_EQ(buffer.data(), room);
    // Growing past the room keeps the text, and an empty buffer starts a document.
    auto grown = JsonWriter::appending_to(std::move(buffer));
    grown.string(std::string(10000, 'y'));
    EXPECT_EQ(grown.take(), R"([1,2]"x",[3])" + ("\"" + std::string(10000, 'y') + "\""));
    auto fresh = JsonWriter::appending_to(std::string());
    fresh.integer(1).integer(2);
    EXPECT_EQ(fresh.take(), "1,2");
}

TEST(JsonWriter, TopLevelMemberAndFragment) {
    JsonWriter member;
    member.key("rows").integer(5);
    EXPECT_EQ(member.view(), R"("rows":5)");

    JsonWriter fragment;
    fragment.integer(1).integer(2).string("x");
    EXPECT_EQ(fragment.take(), R"(1,2,"x")");
    fragment.integer(3);
    EXPECT_EQ(fragment.view(), ",3");
    fragment.clear();
    EXPECT_EQ(fragment.view(), "");
    fragment.reset();
    // After reset no comma is due. raw adds its text without quoting it, yet it counts as a value,
    // so 4 follows a comma.
    fragment.raw(R"({"already":"encoded"})").integer(4);
    EXPECT_EQ(fragment.view(), R"({"already":"encoded"},4)");
}

TEST(JsonWriter, FreeValuesKeepOrderAndTypes) {
    const Json value = Json::parse(
        R"({"z": 1, "a": [true, null, 2.5, -3, "т"], "m": {}, "e": [], "u": 18446744073709551615})");
    JsonWriter w;
    w.value(value);
    EXPECT_EQ(w.view(),
              R"({"z":1,"a":[true,null,2.5,-3,"т"],"m":{},"e":[],"u":18446744073709551615})");

    // JSON has no NaN, so value writes null for it. A whole double keeps its fraction, 1.0, and so
    // still reads back as a float.
    JsonWriter special;
    special.value(Json::array({std::numeric_limits<double>::quiet_NaN(), 1e16, 1.0}));
    EXPECT_EQ(special.view(), "[null,1e16,1.0]");
}

// The output is pure ASCII, 0x7f included. A character past U+FFFF becomes a surrogate pair:
// 0x1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d and lower ten 0x200 give
// de00.
TEST(JsonWriter, DumpsPythonDefaults) {
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {Json::parse(R"({"a": 1, "b": [1, 2.5, null, true], "c": {}})"),
         R"({"a": 1, "b": [1, 2.5, null, true], "c": {}})"},
        {"Привет", R"("\u041f\u0440\u0438\u0432\u0435\u0442")"},
        {"\U0001F600", R"("\ud83d\ude00")"},
        {"\u00a0", R"("\u00a0")"},
        {std::string("\x7f\x1f\n\"\\", 5), R"("\u007f\u001f\n\"\\")"},
        {"bad \xff", R"("bad \ufffd")"},
        {Json::array(), "[]"},
        {nullptr, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(dumps_python(c.value), c.text) << c.text;
}

// Text stays UTF-8 here. 1e15 is written out in full, 1e16 as 1e+16, where JsonWriter::value
// writes 1e16.
TEST(JsonWriter, DumpsCompactAsTheFrameworkAnswersJson) {
    const struct {
        Json value;
        const char* text;
    } cases[] = {
        {Json::parse(R"({"a": 1, "b": [1, 2.5, null, true], "c": {}})"),
         R"({"a":1,"b":[1,2.5,null,true],"c":{}})"},
        {"Привет \u00a0", "\"Привет \u00a0\""},
        {Json::array({1e15, 1e16, 1e-5, 0.0001}), "[1000000000000000.0,1e+16,1e-05,0.0001]"},
        {"bad \xff", "\"bad \ufffd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(dumps_compact(c.value), c.text) << c.text;
    // Unlike value, which writes null, this throws for a number JSON cannot hold, inside an array
    // or an object alike.
    EXPECT_THROW(dumps_compact(Json::array({std::numeric_limits<double>::quiet_NaN()})),
                 vexa::util::ValueError);
    EXPECT_THROW(dumps_compact(Json{{"x", -std::numeric_limits<double>::infinity()}}),
                 vexa::util::ValueError);
}

TEST(JsonWriter, Indent2AsTheSettingsFileIsWritten) {
    const Json settings = Json::parse(
        R"({"query_max_rows": 1000000, "meta_query_size": 100, "preview_size": 1000,
            "log_level": "debug", "vaz_on_disk": false})");
    EXPECT_EQ(dump_indent2(settings),
              "{\n"
              "  \"query_max_rows\": 1000000,\n"
              "  \"meta_query_size\": 100,\n"
              "  \"preview_size\": 1000,\n"
              "  \"log_level\": \"debug\",\n"
              "  \"vaz_on_disk\": false\n"
              "}");
    // Each level adds two spaces, but an empty array or object stays on one line. The escaped
    // U+007F of the input comes out as the raw byte.
    const Json nested =
        Json::parse(R"({"a": [1, {"b": [], "c": {}}], "d": "Ёж\u00a0\u007f", "e": 0.5})");
    EXPECT_EQ(dump_indent2(nested),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": [],\n"
              "      \"c\": {}\n"
              "    }\n"
              "  ],\n"
              "  \"d\": \"Ёж\u00a0\x7f\",\n"
              "  \"e\": 0.5\n"
              "}");
    EXPECT_EQ(dump_indent2(Json::object()), "{}");
    EXPECT_EQ(dump_indent2("x\ny"), "\"x\\ny\"");
}

}  // namespace
}  // namespace vexa::util
