#pragma once
// The random values of one sign-in attempt (PKCE verifier, state, nonce) and
// the S256 code challenge.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kavex::auth {

// n bytes of the secure random source as base64url without padding
// (32 bytes give 43 characters).
Result<std::string> random_url_token(std::size_t n);
// A fresh 43-character PKCE verifier.
Result<std::string> new_code_verifier();
// base64url (no padding) of the verifier's SHA-256: 43 characters.
std::string code_challenge_s256(std::string_view verifier);

}  // namespace kavex::auth
