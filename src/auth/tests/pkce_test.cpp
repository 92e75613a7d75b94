/*
 * Checks the PKCE helpers: the S256 challenge against a published example, then random tokens for
 * length, alphabet and uniqueness.
 */
#include <gtest/gtest.h>

#include <set>

#include "auth/pkce.hpp"

using namespace kavex::auth;

TEST(Pkce, ChallengeOfTheKnownVerifier) {
    // The worked example of RFC 7636, appendix B.
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, TokensAreFreshUrlSafeTexts) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string token = random_url_token(32).value();
        // 32 random bytes are 256 bits; at 6 bits a character, unpadded, that makes 43. The
        // SHA-256 challenge is as long, hence the same 43 below.
        ASSERT_EQ(token.size(), 43u);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(new_code_verifier().value().size(), 43u);
    EXPECT_EQ(code_challenge_s256(new_code_verifier().value()).size(), 43u);
    EXPECT_EQ(random_url_token(0).value(), "");
}
