#pragma once
// Small text utilities shared across subsystems. Texts are UTF-8; characters
// are Unicode scalar values and are never split.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavex {

// Decodes the character at `i` and moves `i` past it. A byte that does not
// start a well-formed sequence counts as one character U+FFFD.
char32_t utf8_next(std::string_view s, std::size_t& i) noexcept;
// Every invalid UTF-8 sequence (its longest valid prefix) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Number of characters.
std::size_t utf8_length(std::string_view s) noexcept;
// White space as Unicode defines it (White_Space property).
bool is_unicode_space(char32_t c) noexcept;

// The first n characters, or the whole text when it has n or fewer.
std::string take_chars(std::string_view text, std::size_t n);
// Whether an item of the separator-delimited list, trimmed of Unicode white
// space, equals the value byte for byte. Empty items count.
bool split_contains_trimmed(std::string_view list, char separator, std::string_view value);
// The texts in key order with no separator.
std::string concat_map_strings(const std::map<std::string, std::string>& texts);
// The full Unicode lower-case mapping (root locale; final sigma and other
// context rules included). None when the text is not UTF-8.
std::optional<std::string> unicode_lowercase(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text) noexcept;
// The text after every leading U+FEFF (editors sometimes write more than one).
std::string_view without_leading_boms(std::string_view text) noexcept;
// The text with A-Z (respectively a-z) changed case; other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when A-Z and a-z are taken as the same.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// Whether the text holds a control character: U+0000 to U+001F, U+007F to U+009F.
bool has_control_character(std::string_view text) noexcept;
// A system's or a peer's own words as the end of a message of ours, in the
// full-width brackets the window keeps for its technical details: "（text）",
// full-width brackets inside turned half-width (they would end it early), the
// text made valid UTF-8; empty for an empty text.
std::string raw_detail_tail(std::string_view text);
// Appends n in decimal digits.
void append_decimal(std::string& out, std::uint64_t n);
// Appends n as eight bytes, the least significant first (our own binary
// files and the frames our digests are taken over, the same on every machine).
void append_le64(std::string& out, std::uint64_t n);

}  // namespace kavex
