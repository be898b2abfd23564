/*
 * Checks how Windows paths are cut and joined as plain text, so the cases give the same result on
 * any platform. The drive is measured first, and split then looks for the last separator behind
 * it; join and the extension functions work on the same kind of text.
 */
#include "util/ntpath.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace vexa::util::ntpath {
namespace {

TEST(NtPath, SplitsAtTheLastSeparatorAfterTheDrive) {
    struct Case {
        std::string_view path;
        std::size_t drive;
        Split split;
    };
    // The drive is a length in characters: a share counts whole, so \\srv\share is 11. Separators
    // at the end of the head are dropped, C:\d\\x giving C:\d, unless nothing but the root would
    // be left, as in C:\x.
    const Case cases[] = {
        {R"(C:\d\x.csv)", 2, {R"(C:\d)", "x.csv"}},
        {"C:/d/x.csv", 2, {"C:/d", "x.csv"}},
        {R"(C:\d/x.csv)", 2, {R"(C:\d)", "x.csv"}},
        {R"(C:\d\\x)", 2, {R"(C:\d)", "x"}},
        {R"(C:\d\)", 2, {R"(C:\d)", ""}},
        {R"(C:\x)", 2, {R"(C:\)", "x"}},
        {"C:x.csv", 2, {"C:", "x.csv"}},
        {"C:", 2, {"C:", ""}},
        {R"(\\srv\share\d\x)", 11, {R"(\\srv\share\d)", "x"}},
        {R"(\\srv\share\x)", 11, {R"(\\srv\share\)", "x"}},
        {R"(\\srv)", 5, {R"(\\srv)", ""}},
        {"/tmp/out/x.csv", 0, {"/tmp/out", "x.csv"}},
        {"/x", 0, {"/", "x"}},
        {"x.csv", 0, {"", "x.csv"}},
        {"", 0, {"", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drive_length(c.path), c.drive) << c.path;
        EXPECT_EQ(split(c.path), c.split) << c.path;
    }
}

TEST(NtPath, JoinsWithABackslashUnlessOneIsThere) {
    EXPECT_EQ(join(R"(C:\d)", "x"), R"(C:\d\x)");
    EXPECT_EQ(join(R"(C:\d\)", "x"), R"(C:\d\x)");
    EXPECT_EQ(join("C:/d/", "x"), "C:/d/x");
    // A bare drive gets no separator: C:x is relative to that drive's current folder, C:\x is not.
    EXPECT_EQ(join("C:", "x"), "C:x");
    EXPECT_EQ(join("/tmp/out", "x"), R"(/tmp/out\x)");
    EXPECT_EQ(join("", "x"), "x");
}

TEST(NtPath, KnownExtensionsWithTheirDotAndLetterCase) {
    // Listed without the dot, which the functions require in the path: xcsv does not match.
    constexpr std::array<std::string_view, 2> extensions = {"csv", "xlsx"};
    EXPECT_EQ(without_extension(R"(C:\d\x.csv)", extensions), R"(C:\d\x)");
    EXPECT_EQ(without_extension("x.xlsx", extensions), "x");
    EXPECT_EQ(without_extension("x.CSV", extensions), "x.CSV");
    EXPECT_EQ(without_extension("xcsv", extensions), "xcsv");
    EXPECT_EQ(without_extension("x.csv.txt", extensions), "x.csv.txt");
    EXPECT_TRUE(has_extension("C:/d/x.csv", extensions));
    EXPECT_FALSE(has_extension(R"(C:\d.csv\)", extensions));
    EXPECT_FALSE(has_extension("x.Xlsx", extensions));
    EXPECT_FALSE(has_extension("csv", extensions));
}

}  // namespace
}  // namespace vexa::util::ntpath
