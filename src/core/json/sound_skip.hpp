#pragma once
// The unchecked fast paths of Reader::skip_value and read_short_str, for
// walks over raw bytes that fall back to the reader for anything unusual.

#include <array>
#include <cstddef>

namespace kavex::json {

// The four white space bytes, looked up: one load and test a byte, where
// answers put a space after every colon and comma, or indent every line.
inline constexpr std::array<bool, 256> kJsonSpace = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {' ', '\n', '\t', '\r'}) t[c] = true;
    return t;
}();

// Moves `at` past the white space there.
inline void skip_json_space(const unsigned char* d, std::size_t n, std::size_t& at) noexcept {
    while (at < n && kJsonSpace[d[at]]) ++at;
}

// Past the well-formed value that starts at `at` (white space before it
// allowed), in one loop over the bytes: `at` is moved behind the value and
// true is returned. False, with `at` where it was, for anything it is not
// sure of (any fault, nesting deeper than 64). It never passes over bytes
// Reader::skip_value would refuse, and leaves `at` where that would.
bool skip_sound_value(const unsigned char* d, std::size_t n, std::size_t& at) noexcept;
// The same, and false as well for what the value reader checks beyond the
// grammar and this loop does not: a \u escape (its pairing) and a number with
// a fraction, an exponent or more than eighteen digits (its range). A value it
// passes over is one the value reader takes.
bool skip_plain_value(const unsigned char* d, std::size_t n, std::size_t& at) noexcept;

inline constexpr std::size_t kNoPlainTextEnd = static_cast<std::size_t>(-1);
// The index of the quote that ends the text from `start` (just past its
// opening quote) when the text is plain ASCII (no escape, control or longer
// sequence) and ends within 64 bytes, as names and ids mostly do; otherwise
// kNoPlainTextEnd, which tells nothing (a longer text, fewer than 16 bytes
// left, or anything else): the text is then to be read in full.
std::size_t short_plain_text_end(const unsigned char* d, std::size_t n, std::size_t start) noexcept;

}  // namespace kavex::json
