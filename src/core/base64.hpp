#pragma once
// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe
// alphabet without padding. Decoding is strict: only the text the encoder
// itself would write is accepted.

#include <optional>
#include <string>
#include <string_view>

namespace kavex {

std::string base64_encode(std::string_view bytes);
// Refuses anything but canonical standard base64: characters outside the
// alphabet (whitespace included), a length that is not a multiple of 4, padding
// other than the encoder's, and set bits left over in the last character.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Canonical URL-safe base64 without padding ("=" is refused).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kavex
