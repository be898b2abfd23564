/*
 * Runs tables of inputs through the URL decoder, the query parser and the loopback host check, and
 * drives one Request through two targets. The layers build on one another: percent-decoding is
 * tested alone first, then as applied to query names and values, then through the path and query
 * lookups of a whole request. The tables loop with EXPECT, so one bad row does not hide the rows
 * after it.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include "http/host_check.hpp"
#include "http/request.hpp"

namespace vexa::http {
namespace {

TEST(UrlDecode, EscapesPlusSignsAndBrokenText) {
    struct Case {
        std::string_view in;
        bool plus_is_space;
        std::string_view out;
    };
    // The replacement count depends on where a sequence stops being possible UTF-8. E2 82 is a
    // good start of a three-byte form, so both bytes share one U+FFFD and the A survives; ED can't
    // be followed by A0, so ED, A0 and 80 each get their own.
    const Case cases[] = {
        {"plain", false, "plain"},
        {"a%20b%2Fc", false, "a b/c"},
        {"%d0%9f%D1%80", false, "Пр"},
        {"a+b", false, "a+b"},
        {"a+b%2B", true, "a b+"},
        // Escapes that are not two hex digits stay as written.
        {"100%", false, "100%"},
        {"%4", false, "%4"},
        {"%zz%4g", false, "%zz%4g"},
        // Bytes that are not UTF-8 become U+FFFD, one per maximal invalid run.
        {"%FF", false, "\xEF\xBF\xBD"},
        {"%E2%82A", false,
         "\xEF\xBF\xBD"
         "A"},
        {"%ED%A0%80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"%C0%AF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // an overlong form
        {"%F0%9F%98%80", false, "\xF0\x9F\x98\x80"},
        {"%F4%90%80%80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%E2%82", false, "\xEF\xBF\xBD"},  // cut at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_decode(c.in, c.plus_is_space), c.out) << c.in;
    }
}

TEST(ParseQuery, KeepsOrderRepeatsAndBlankValues) {
    struct Case {
        std::string_view in;
        QueryParams out;
    };
    // Splitting comes before decoding: in "q=a+b%26c&k%3D=v=w" the escaped & stays inside the
    // first value, the escaped = stays in the name "k=", and only the first bare = divides name
    // from value. Empty pieces, as from && or a trailing &, yield no entry.
    const Case cases[] = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1&b=&a=2", {{"a", "1"}, {"b", ""}, {"a", "2"}}},
        {"flag&&x=1&", {{"flag", ""}, {"x", "1"}}},
        {"q=a+b%26c&k%3D=v=w", {{"q", "a b&c"}, {"k=", "v=w"}}},
        {"name=%D0%B8%D0%BC%D1%8F", {{"name", "имя"}}},
        // ';' is no separator.
        {"a=1;b=2", {{"a", "1;b=2"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_query(c.in), c.out) << c.in;
    }
}

TEST(RequestTarget, SplitsPathAndQueryAndTheLastRepeatWins) {
    Request request;
    request.set_target("/files/a%20b/?x=1&y=%2F&x=2#frag");
    EXPECT_EQ(request.target, "/files/a%20b/?x=1&y=%2F&x=2#frag");
    EXPECT_EQ(request.path, "/files/a b/");
    // The fragment must be cut before the query is split, or this value would be "2#frag".
    EXPECT_EQ(request.query_value("x"), "2");
    EXPECT_EQ(request.query_value("y"), "/");
    EXPECT_EQ(request.query_value("z"), std::nullopt);
    EXPECT_EQ(request.query_values("x"), (std::vector<std::string_view>{"1", "2"}));

    // Reuses the same request, so parameters left over from the first target would show up here.
    request.set_target("/plain");
    EXPECT_EQ(request.path, "/plain");
    EXPECT_TRUE(request.query.empty());
}

TEST(HostCheck, OnlyLoopbackNamesPass) {
    struct Case {
        std::string_view host;
        bool ok;
    };
    // The whole host must match, so a loopback name as a mere prefix or suffix fails. A port is
    // optional, but a colon needs digits after it, and 123456 is above 65535.
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:55080", true},
        {"localhost", true},
        {"localhost:1", true},
        {"LocalHost:8080", true},
        {"[::1]", true},
        {"[::1]:55080", true},
        {"", false},
        {"example.com", false},
        {"127.0.0.1.example.com", false},
        {"localhost.example.com", false},
        {"evil-localhost", false},
        {"127.0.0.2", false},
        {"127.1", false},
        {"0.0.0.0", false},
        {"::1", false},
        {"[::1", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:80a", false},
        {"127.0.0.1:123456", false},
        {"localhost:80@evil.com", false},
        {"localhost ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_host(c.host), c.ok) << '"' << c.host << '"';
    }
}

}  // namespace
}  // namespace vexa::http
