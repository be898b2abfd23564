/*
 * Checks that the version string has two dots, that the linked library fits the headers it is
 * tested with, and which library versions those headers accept.
 */
#include "mdxparse/version.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

TEST(MdxparseVersion, IsDotted) {
    const std::string v = mdxparse::version();
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}

TEST(MdxparseVersion, TheLinkedLibraryServesTheseHeaders) {
    EXPECT_TRUE(mdxparse::compatible_version(mdxparse::version()));
}

TEST(MdxparseVersion, CompatibilityFollowsMajorAndWhileZeroMinor) {
    // The headers are of 0.1.x: a 0.x library changes its interface with the minor version.
    const struct {
        const char* library;
        bool compatible;
    } cases[] = {
        {"0.1.0", true},   {"0.1.7", true},  {"0.1", true}, {"0.2.0", false},
        {"0.10.0", false}, {"1.1.0", false}, {"", false},   {"garbage", false},
    };
    // The rows hold only for 0.1.x headers, so another header version stops the test here and asks
    // for new rows.
    ASSERT_STREQ(mdxparse::k_header_version, "0.1.1");
    for (const auto& c : cases)
        EXPECT_EQ(mdxparse::compatible_version(c.library), c.compatible) << c.library;
}
