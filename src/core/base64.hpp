#pragma once
// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe
// alphabet without padding. Decoding is strict: only the text the encoder
// itself would write is accepted.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavex {

std::string base64_encode(std::string_view bytes);
// Refuses anything but canonical standard base64: characters outside the
// alphabet (whitespace included), a length that is not a multiple of 4, padding
// other than the encoder's, and set bits left over in the last character.
std::optional<std::string> base64_decode(std::string_view text);
// The same into `out` (room for the decoded bytes), which may be text.data()
// itself or lie before it: large texts are decoded where they stand. The
// decoded size, or none; on none `out` may hold part of the bytes.
std::optional<std::size_t> base64_decode_into(std::string_view text, char* out);
// The same in runs of at most `piece` characters (a multiple of 4): before a
// run's bytes are written, `next(done, end)` is told that those before `done`
// are decoded and those up to `end` are about to be. Lets a reader of the
// text stay ahead of the decoding, and a consumer of the bytes follow it.
std::optional<std::size_t> base64_decode_into(std::string_view text, char* out, std::size_t piece,
                                              const std::function<void(std::size_t done, std::size_t end)>& next);
// The size base64_decode would give, or none where it refuses: a check that writes nothing.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

// The standard base64 of `bytes` with `with` written over them from `at`,
// given `encoded`, the standard base64 of `bytes` as they are: only the groups
// of three bytes that the change reaches are encoded again.
std::string base64_encode_replaced(std::string_view encoded, std::string_view bytes, std::size_t at,
                                   std::string_view with);

std::string base64url_encode(std::string_view bytes);
// Canonical URL-safe base64 without padding ("=" is refused).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kavex
