#include <gtest/gtest.h>

#include "core/constant_time.hpp"

using kavex::compare_bytes_constant_time;

TEST(ConstantTimeCompare, EqualOnlyForTheSameBytes) {
    struct Row {
        std::string_view a, b;
        bool equal;
    };
    const Row rows[] = {
        {"", "", true},
        {"", "x", false},
        {"state-0123456789", "state-0123456789", true},
        {"Xtate-0123456789", "state-0123456789", false},  // first byte differs
        {"state-012345678X", "state-0123456789", false},  // last byte differs
        {"state-0123456789-ab", "state-0123456789-aB", false},  // differs after the whole words
        {"STATE", "state", false},                         // no case folding
        {"abc", "abcd", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
        {std::string_view("\xff\x00", 2), std::string_view("\xff\x00", 2), true},
    };
    for (const auto& r : rows) EXPECT_EQ(compare_bytes_constant_time(r.a, r.b), r.equal) << r.a << " / " << r.b;
}
