/*
 * Parses version texts and compares them in both directions, then checks that build metadata does
 * not affect precedence and that malformed texts are refused.
 */
#include "core/semver.hpp"

#include <gtest/gtest.h>

using namespace kavex;

TEST(SemVer, PrecedenceFollowsTheRules) {
    // Each is lower than the next.
    const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.1",            "1.2.0",         "2.0.0",            "10.0.0"};
    // Comparing neighbours is enough as long as the table stays sorted; beta.2 before beta.11
    // shows numeric identifiers compared as numbers, not text.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_EQ(semver_precedence(*a, *b), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_EQ(semver_precedence(*b, *a), std::strong_ordering::greater) << ordered[i + 1];
    }
    EXPECT_EQ(semver_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
    // Covers a missing part, leading zeros, empty suffixes, a prefix and a trailing space.
    for (const char* bad : {"1.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "v1.0.0", "1.0.0 ", "1..0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}
