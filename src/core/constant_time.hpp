#pragma once
// Equality of secrets received from outside (a sign-in state, an access token,
// cached key material) whose time does not tell how many leading bytes matched.

#include <string_view>

namespace kavex {

// True when both have the same length and the same bytes. Unequal lengths
// answer at once (the length is not secret); otherwise every byte is visited.
bool compare_bytes_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace kavex
