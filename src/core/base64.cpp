#include "core/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kavex {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    const std::size_t full = bytes.size() / 3, rest = bytes.size() % 3;
    std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    char* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t k = 0; k < full; ++k, in += 3, o += 4) {
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        o[0] = alphabet[v >> 18 & 63];
        o[1] = alphabet[v >> 12 & 63];
        o[2] = alphabet[v >> 6 & 63];
        o[3] = alphabet[v & 63];
    }
    if (rest != 0) {
        const std::uint32_t v = std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
        o[0] = alphabet[v >> 18 & 63];
        o[1] = alphabet[v >> 12 & 63];
        if (rest == 2) o[2] = alphabet[v >> 6 & 63];
        else if (pad) o[2] = '=';
        if (pad) o[3] = '=';
    }
    return out;
}

// Decodes unpadded symbols; `text` holds only the data characters.
std::optional<std::string> decode_symbols(std::string_view text, const std::array<std::int8_t, 256>& table) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
    char* o = out.data();
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<char>(acc >> bits & 0xff);
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = 1;
        if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
    }
    return decode_symbols(text.substr(0, text.size() - pad), kStandardTable);
}

std::string base64_encode_replaced(std::string_view encoded, std::string_view bytes, std::size_t at,
                                   std::string_view with) {
    std::string out(encoded);
    if (with.empty()) return out;
    for (std::size_t group = at / 3; group * 3 < at + with.size() && group * 3 < bytes.size(); ++group) {
        char changed[3];
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - group * 3);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = group * 3 + k;
            changed[k] = i >= at && i - at < with.size() ? with[i - at] : bytes[i];
        }
        out.replace(group * 4, 4, encode(std::string_view(changed, n), kStandard, true));
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode_symbols(text, kUrlTable); }

}  // namespace kavex
