#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace vexa::util {
namespace {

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

}  // namespace
}  // namespace vexa::util
