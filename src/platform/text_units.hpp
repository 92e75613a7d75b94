#pragma once
// UTF-8 and UTF-16 conversions: the credential stores need them at their
// edges, the JSON readers for their escapes.

#include <optional>
#include <string>
#include <string_view>

namespace kavex::platform {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;
// Appends the UTF-8 form of a code point at most U+10FFFF.
void append_utf8(std::string& out, char32_t cp);
// None when the input is not well-formed.
std::optional<std::u16string> utf8_to_utf16(std::string_view bytes);
// None for an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

}  // namespace kavex::platform
