/*
 * Pins the three outcomes of parse_json_body(): a document, a syntax error with message and
 * position, or a body that cannot be read at all. The result is a variant, and each test asks for
 * the alternative it expects before looking inside. Numbers that JSON lacks, such as NaN, are
 * still accepted at this level, and the route layer refuses them later.
 */
#include "http/json_body.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vexa::http {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonBody, RefusesTextsThatAreNotJsonWithTheDecodersMessageAndPosition) {
    struct Case {
        std::string text;
        std::string message;
        // Counts from zero. In {"я": "ё", "b": x} the x is character 16, although the two Cyrillic
        // letters take two bytes each. An unterminated string is reported at its opening quote,
        // and extra data at the first character after a complete value: "01" is a 0 followed by
        // extra data at 1.
        std::size_t position;
    };
    // Positions count characters, not bytes.
    const Case cases[] = {
        {"", "Expecting value", 0},
        {" ", "Expecting value", 1},
        {"{", "Expecting property name enclosed in double quotes", 1},
        {"[", "Expecting value", 1},
        {R"({"a": })", "Expecting value", 6},
        {R"({"a" 1})", "Expecting ':' delimiter", 5},
        {R"({"a": 1,})", "Expecting property name enclosed in double quotes", 8},
        {"[1,]", "Expecting value", 3},
        {"[1 2]", "Expecting ',' delimiter", 3},
        {"{1: 2}", "Expecting property name enclosed in double quotes", 1},
        {R"("abc)", "Unterminated string starting at", 0},
        {R"("a\x")", "Invalid \\escape", 2},
        {R"("\u12")", "Invalid \\uXXXX escape", 2},
        {R"("\u12G4")", "Invalid \\uXXXX escape", 2},
        {"\"a\nb\"", "Invalid control character at", 2},
        {"1 2", "Extra data", 2},
        {"tru", "Expecting value", 0},
        {"-", "Expecting value", 0},
        {"-a", "Expecting value", 0},
        {"01", "Extra data", 1},
        {"1.", "Extra data", 1},
        {"1e+", "Extra data", 1},
        // More digits than Python reads in an integer, for any number.
        {"[" + std::string(4301, '9') + "]", "Number too long", 1},
        {"[1." + std::string(4299, '9') + "]", "Number too long", 1},
        {".5", "Expecting value", 0},
        {R"({"a": [1, {"b": }]})", "Expecting value", 16},
        {R"({"я": "ё", "b": x})", "Expecting value", 16},
        {"[1, 2", "Expecting ',' delimiter", 5},
        {R"({"a": 1)", "Expecting ',' delimiter", 7},
        {"\"\\", "Unterminated string starting at", 0},
        {"\xEF\xBB\xBF[x]", "Expecting value", 1},  // the byte order mark is not counted
    };
    for (const auto& c : cases) {
        const JsonBody parsed = parse_json_body(c.text);
        const auto* error = std::get_if<JsonSyntaxError>(&parsed);
        // get_if gives null for another alternative, and the ASSERT stops the test before the
        // pointer is used.
        ASSERT_NE(error, nullptr) << c.text;
        EXPECT_EQ(error->message, c.message) << c.text;
        EXPECT_EQ(error->position, c.position) << c.text;
    }
}

TEST(JsonBody, ReadsDocumentsAsTheApiAlwaysHas) {
    struct Case {
        std::string text;
        Json expected;
    };
    // A repeated key keeps its first place and takes its last value. An integer that fits 64 bits
    // stays exact, and a longer one becomes a double.
    const Case cases[] = {
        {R"( {"b": [1, -2, 3.5, true, null], "a": "x"} )",
         Json::parse(R"({"b": [1, -2, 3.5, true, null], "a": "x"})")},
        {R"({"a": 1, "b": 2, "a": 3})", Json::parse(R"({"a": 3, "b": 2})")},  // first place
        {R"("\ud83d\ude00 \u00e9 \/ \" \\ \b\f\n\r\t")", Json("😀 é / \" \\ \b\f\n\r\t")},
        {R"("\ud83d")", Json("\xEF\xBF\xBD")},  // a lone surrogate has no UTF-8 form
        {"\xEF\xBB\xBF{}", Json::object()},
        {"1.5e400", Json(INFINITY)},
        {"-1e-400", Json(-0.0)},
        {"18446744073709551615", Json(18446744073709551615ull)},
        {"12345678901234567890123", Json(1.2345678901234568e22)},
        {"-0", Json(0)},
        {"1E2", Json(100.0)},
        {"[]", Json::array()},
    };
    for (const auto& c : cases) {
        const JsonBody parsed = parse_json_body(c.text);
        const auto* value = std::get_if<Json>(&parsed);
        ASSERT_NE(value, nullptr) << c.text;
        EXPECT_EQ(*value, c.expected) << c.text;
        // Equality treats 100 and 100.0, or 0 and -0.0, as the same, so the texts are compared
        // too. Infinity is written as null, so there the check above is the one that counts.
        EXPECT_EQ(value->dump(), c.expected.dump()) << c.text;  // key order and number kinds
    }
    // NaN is unequal to itself and would fail the table's comparison, hence the separate check.
    for (const auto* text : {"NaN", "Infinity", "-Infinity"}) {
        const JsonBody parsed = parse_json_body(text);
        ASSERT_TRUE(std::holds_alternative<Json>(parsed)) << text;
        const double value = std::get<Json>(parsed).get<double>();
        EXPECT_TRUE(std::isnan(value) || std::isinf(value)) << text;
    }
}

TEST(JsonBody, BytesThatAreNoTextAndEndlessNestingAreUnreadable) {
    EXPECT_TRUE(std::holds_alternative<UnreadableBody>(parse_json_body("{\"a\": \"\xFF\"}")));
    // Deep nesting gives up before the missing brackets are noticed, so there is no syntax error
    // here. The 500 levels below are still accepted.
    EXPECT_TRUE(std::holds_alternative<UnreadableBody>(parse_json_body(std::string(5000, '['))));
    EXPECT_TRUE(std::holds_alternative<Json>(
        parse_json_body(std::string(500, '[') + std::string(500, ']'))));
}

}  // namespace
}  // namespace vexa::http
