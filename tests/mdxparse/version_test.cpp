#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mdxparse/version.hpp"

TEST(MdxparseVersion, IsDotted) {
    const std::string v = mdxparse::version();
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2);
}
