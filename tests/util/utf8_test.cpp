/*
 * Feeds good and broken UTF-8 to two functions: utf8_decode_error, which words the first error as
 * Python does or returns nothing, and utf8_replace, which puts U+FFFD where decoding fails.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace vexa::util {
namespace {

// The position is that of the lead byte, even when a later byte is at fault. ED A0 80 would be a
// surrogate: after ED only 80 to 9F may follow, so it counts as a bad continuation.
TEST(Utf8, DecodeErrorsAsPythonsDecoderWordsThem) {
    const struct {
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {"", std::nullopt},
        {"plain ascii and кириллица", std::nullopt},
        {"ok\xff", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
        {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"ab\xd0", "'utf-8' codec can't decode byte 0xd0 in position 2: unexpected end of data"},
        {"\xd0\x41",
         "'utf-8' codec can't decode byte 0xd0 in position 0: invalid continuation byte"},
        {"\xed\xa0\x80",
         "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_decode_error(c.text), c.error) << c.text;
}

// A cut-off but so far valid beginning gives one mark: E2 82 becomes one. In ED A0 80 the second
// byte already cannot follow, so each byte gets its own, three in all.
TEST(Utf8, ReplacementAsPythonsDecoderReplaces) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"", ""},
        {"кириллица \xF0\x9F\x98\x80", "кириллица \xF0\x9F\x98\x80"},
        {"\xFF", r},
        {"a\xE2\x82", "a" + r},
        {"\xE2\x82x", r + "x"},
        {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
        {"\xED\xA0\x80", r + r + r},
        {"\xF0\x9F\x98", r},
        {"\xC0\xAF", r + r},
        {"\xE0\x80\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_replace(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace vexa::util
