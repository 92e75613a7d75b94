#include <gtest/gtest.h>

#include <algorithm>

#include "core/secret.hpp"

using namespace kavex;

TEST(SecretString, TakingAPlainTextLeavesNoCopyInIt) {
    // A short text lives inside the string object and a move only copies it.
    for (std::size_t length : {1u, 10u, 15u, 16u, 200u}) {
        SCOPED_TRACE(length);
        std::string plain(length, 's');
        SecretString secret(std::move(plain));
        EXPECT_EQ(secret, std::string(length, 's'));
        std::string_view left(plain.data(), plain.capacity());
        EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](char c) { return c == '\0'; })) << left;
    }
}
