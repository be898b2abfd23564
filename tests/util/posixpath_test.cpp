/*
 * Checks the POSIX counterpart of the ntpath functions, which shares their Split type but takes
 * only the forward slash as a separator.
 */
#include "util/posixpath.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace vexa::util::posixpath {
namespace {

TEST(PosixPath, SplitsAndJoinsAsPosixDoes) {
    struct Case {
        std::string_view path;
        ntpath::Split split;
    };
    // Slashes ending the head are dropped unless it is all slashes, so //x keeps // as its head.
    const Case cases[] = {
        {"/home/me/x.csv", {"/home/me", "x.csv"}},
        {"/home/me/", {"/home/me", ""}},
        {"/home//x", {"/home", "x"}},
        {"/x", {"/", "x"}},
        {"/", {"/", ""}},
        {"//x", {"//", "x"}},
        {"x.csv", {"", "x.csv"}},
        {R"(C:\d\x)", {"", R"(C:\d\x)"}},  // a backslash is a character of the name
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.path), c.split) << c.path;
    EXPECT_EQ(join("/home/me", "docs"), "/home/me/docs");
    EXPECT_EQ(join("/home/me/", "docs"), "/home/me/docs");
    // An absolute second part replaces the first.
    EXPECT_EQ(join("/home/me", "/etc"), "/etc");
    EXPECT_EQ(join("", "docs"), "docs");
    EXPECT_EQ(join("me", R"(\docs)"), R"(me/\docs)");
}

}  // namespace
}  // namespace vexa::util::posixpath
