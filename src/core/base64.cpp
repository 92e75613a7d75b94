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

// Decodes unpadded symbols (`text` holds only the data characters) into
// `out`, which may be text's own first byte or lie before it: each group of
// four is read whole before its three bytes are written. With Write false it
// only judges. The decoded size, or none for text the encoder would not write.
template <bool Write>
std::optional<std::size_t> decode_symbols(std::string_view text, const std::array<std::int8_t, 256>& table, char* out) {
    if (text.size() % 4 == 1) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    char* o = out;
    auto symbol = [&](std::size_t i) { return static_cast<std::int32_t>(table[in[i]]); };
    for (std::size_t k = 0; k < groups; ++k, in += 4, o += 3) {
        const std::int32_t a = symbol(0), b = symbol(1), c = symbol(2), d = symbol(3);
        if ((a | b | c | d) < 0) return std::nullopt;
        if constexpr (Write) {
            const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
            o[0] = static_cast<char>(v >> 16);
            o[1] = static_cast<char>(v >> 8 & 0xff);
            o[2] = static_cast<char>(v & 0xff);
        }
    }
    const std::size_t rest = text.size() % 4;
    if (rest == 0) return groups * 3;
    const std::int32_t a = symbol(0), b = symbol(1), c = rest == 3 ? symbol(2) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (rest == 2 ? (b & 0x0f) != 0 : (c & 0x03) != 0) return std::nullopt;
    if constexpr (Write) {
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
        o[0] = static_cast<char>(v >> 16);
        if (rest == 3) o[1] = static_cast<char>(v >> 8 & 0xff);
    }
    return groups * 3 + rest - 1;
}

// Whether every character is one of the standard alphabet's. A check of
// the characters themselves, a block at a time without a branch for each,
// which the compiler turns into vector code: many times faster than the
// decoder's table over the large texts (a restore's) that are checked whole
// before they are decoded.
bool standard_symbols_only(std::string_view text) {
    // 1 for a character outside the alphabet; bitwise, so that nothing branches.
    auto other = [](unsigned char c) -> unsigned char {
        return static_cast<unsigned char>((static_cast<unsigned char>((c | 0x20) - 'a') >= 26) &
                                          (static_cast<unsigned char>(c - '0') >= 10) & (c != '+') & (c != '/'));
    };
    constexpr std::size_t kBlock = 64;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    for (; i + kBlock <= text.size(); i += kBlock) {
        unsigned char any = 0;
        for (std::size_t k = 0; k < kBlock; ++k) any |= other(in[i + k]);
        if (any != 0) return false;
    }
    for (; i < text.size(); ++i)
        if (other(in[i]) != 0) return false;
    return true;
}

std::size_t decoded_size(std::size_t symbols) { return symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1); }

// The data characters of standard padded text, or none when its length is no multiple of four.
std::optional<std::string_view> padded_symbols(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = 1;
        if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
    }
    return text.substr(0, text.size() - pad);
}

std::optional<std::string> decode_all(std::string_view symbols, const std::array<std::int8_t, 256>& table) {
    if (symbols.size() % 4 == 1) return std::nullopt;
    std::string out(decoded_size(symbols.size()), '\0');
    if (!decode_symbols<true>(symbols, table, out.data())) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::optional<std::string> base64_decode(std::string_view text) {
    const auto symbols = padded_symbols(text);
    if (!symbols) return std::nullopt;
    return decode_all(*symbols, kStandardTable);
}

std::optional<std::size_t> base64_decode_into(std::string_view text, char* out) {
    const auto symbols = padded_symbols(text);
    if (!symbols) return std::nullopt;
    return decode_symbols<true>(*symbols, kStandardTable, out);
}

std::optional<std::size_t> base64_decode_into(std::string_view text, char* out, std::size_t piece,
                                              const std::function<void(std::size_t done, std::size_t end)>& next) {
    const auto symbols = padded_symbols(text);
    if (!symbols || symbols->size() % 4 == 1) return std::nullopt;
    piece = std::max<std::size_t>(4, piece / 4 * 4);
    // Every run but the last is whole groups of four; the last holds the rest.
    std::size_t done = 0;
    for (std::size_t at = 0; at < symbols->size(); at += piece) {
        const std::string_view run = symbols->substr(at, piece);
        next(done, done + decoded_size(run.size()));
        const auto written = decode_symbols<true>(run, kStandardTable, out + done);
        if (!written) return std::nullopt;
        done += *written;
    }
    return done;
}

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
    const auto symbols = padded_symbols(text);
    if (!symbols) return std::nullopt;
    // The whole groups are judged by their characters alone, the rest as the decoder judges it.
    const std::size_t whole = symbols->size() / 4 * 4;
    if (!standard_symbols_only(symbols->substr(0, whole))) return std::nullopt;
    const auto rest = decode_symbols<false>(symbols->substr(whole), kStandardTable, nullptr);
    if (!rest) return std::nullopt;
    return whole / 4 * 3 + *rest;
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

std::optional<std::string> base64url_decode(std::string_view text) { return decode_all(text, kUrlTable); }

}  // namespace kavex
