#pragma once
// The bytes of HTTP heads, read a word at a time where that is safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kavex::http {

// What each byte may be in a head: in a field value (a visible byte, a blank
// or one above ASCII), in a request target (the same but blanks), in a token
// (a method or a field name). A byte of none of them is a control.
enum HeadByte : std::uint8_t { kHeadValueByte = 1, kHeadTargetByte = 2, kHeadTokenByte = 4 };
inline constexpr std::array<std::uint8_t, 256> kHeadByteKinds = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t k = 0;
        if (c == '\t' || (c >= 0x20 && c != 0x7F)) k |= kHeadValueByte;
        if (c > 0x20 && c != 0x7F) k |= kHeadTargetByte;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
            k |= kHeadTokenByte;
        kinds[static_cast<std::size_t>(c)] = k;
    }
    return kinds;
}();
inline bool is_head_byte(unsigned char c, HeadByte kind) noexcept { return (kHeadByteKinds[c] & kind) != 0; }

// Where, from `i`, the first eight bytes of `b[0..n)` begin that may hold a
// byte below 0x20 (a tab, CR and LF among them) or DEL: the bytes before are
// passed over eight at a time, and the caller reads on from there byte by
// byte (the last few bytes, short of a word, are left to it too). A head's
// lines mostly hold none until their CR.
inline std::size_t skip_words_without_controls(const unsigned char* b, std::size_t i, std::size_t n) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x80 * kOnes;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, b + i, sizeof w);
        const std::uint64_t del = w ^ (0x7F * kOnes);
        if ((((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) & kHighs) break;
    }
    return i;
}

}  // namespace kavex::http
