/*
 * Checks the standard and URL-safe Base64 functions against tables of known texts and by round
 * trips. The encoders differ only in the characters for 62 and 63, and both pad to a multiple of
 * four. The decoders are lenient about characters outside their alphabet, which they skip, but
 * throw std::invalid_argument when the remaining data ends inside a group.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vexa::util {
namespace {

struct EncodeCase {
    std::string data;
    std::string standard;
    std::string urlsafe;
};

TEST(Base64, EncodesBothAlphabetsWithPadding) {
    // Bytes fb ff split into the six-bit values 62, 63 and 60, which gives +/8= or -_8=. The case
    // starting with a zero byte passes its length, as a C string would end there.
    const EncodeCase cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {"fooba", "Zm9vYmE=", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8="},
        {std::string("\x00\x10\x83\xfb\xef\xbe", 6), "ABCD++++", "ABCD----"},
        {"\xff\xff\xff", "////", "____"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b64encode(c.data), c.standard) << c.standard;
        EXPECT_EQ(urlsafe_b64encode(c.data), c.urlsafe) << c.urlsafe;
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 0 to 256 pass through each remainder modulo 3, so no padding and one or two signs
    // are met.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const std::string part = all.substr(0, n);
        EXPECT_EQ(b64decode(b64encode(part)), part);
        EXPECT_EQ(urlsafe_b64decode(urlsafe_b64encode(part)), part);
    }
}

struct DecodeCase {
    std::string text;
    std::string standard;  // what b64decode gives
    std::string urlsafe;   // what urlsafe_b64decode gives
};

TEST(Base64, DecodingSkipsForeignCharactersAndStopsAtPadding) {
    // In QQ=A= the lone = is dropped when A follows, leaving QQA=, the values 16, 16 and 0, so
    // bytes 41 00. In -_8-_8== the standard decoder sees just 88==, and 60, 60 gives the single
    // byte f3.
    const DecodeCase cases[] = {
        {"", "", ""},
        {"Zm9vYg==", "foob", "foob"},
        {" Zm9v\nYmFy\r\n", "foobar", "foobar"},  // white space and line ends are skipped
        {"%%Zg==", "f", "f"},
        {"\xc3\xbfZg==", "f", "f"},  // bytes above ASCII are skipped
        {"QQ==garbage", "A", "A"},   // a completed padding ends the input
        {"QQ==QQ==", "A", "A"},
        {"=QQ==", "A", "A"},   // "=" early in a group is skipped
        {"Zg=\n=", "f", "f"},  // padding may be split by skipped characters
        {"QQ=A=", std::string("A\0", 2), std::string("A\0", 2)},
        {"QR==", "A", "A"},  // unused low bits are not checked
        {"==", "", ""},
        {"+/8=", "\xfb\xff", "\xfb\xff"},          // the URL-safe decoder also reads "+" and "/"
        {"-_8-_8==", "\xf3", "\xfb\xff\x3e\xff"},  // the standard one skips "-" and "_"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b64decode(c.text), c.standard) << c.text;
        EXPECT_EQ(urlsafe_b64decode(c.text), c.urlsafe) << c.text;
    }
}

TEST(Base64, DecodingRefusesCutGroups) {
    // One leftover character holds six bits, less than a byte, so it has an error of its own; two
    // or three only lack padding. Skipped characters are not counted: -_8= has one here.
    const std::pair<std::string, std::string> cases[] = {
        {"Q",
         "Invalid base64-encoded string: number of data characters (1) cannot be 1 more "
         "than a multiple of 4"},
        {"Q===",
         "Invalid base64-encoded string: number of data characters (1) cannot be 1 more "
         "than a multiple of 4"},
        {"Zm9vY",
         "Invalid base64-encoded string: number of data characters (5) cannot be 1 more "
         "than a multiple of 4"},
        {"QQ", "Incorrect padding"},
        {"QQ=", "Incorrect padding"},
        {"Zm9vYg=", "Incorrect padding"},
        {"Q=Q=", "Incorrect padding"},
        {"-_8=",
         "Invalid base64-encoded string: number of data characters (1) cannot be 1 more "
         "than a multiple of 4"},
    };
    for (const auto& [text, message] : cases) {
        try {
            (void)b64decode(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message) << text;
        }
    }
    EXPECT_THROW((void)urlsafe_b64decode("QQ"), std::invalid_argument);
    EXPECT_EQ(urlsafe_b64decode("-_8="), "\xfb\xff");
}

}  // namespace
}  // namespace vexa::util
