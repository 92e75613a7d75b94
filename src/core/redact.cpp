#include "core/redact.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "core/text.hpp"

// The secret pattern, matched by hand (linear, no backtracking), with the
// semantics of a case-insensitive Unicode regular expression:
//   sk-KEY{8,} | sk_KEY{8,} | hf_KEY{8,} | eyJKEY{10,}\.KEY{10,}\.KEY{10,}
//   | (Bearer|Authorization:)\s+[KEY.]{8,}
// KEY is [A-Za-z0-9_-]; ignoring case adds the two letters whose simple case
// folding is ASCII: U+017F (long s) and U+212A (Kelvin sign).
namespace kavex {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
// Key prefixes in the order they are tried: the OpenAI-style secret key, then
// the two further two-letter prefixes.
constexpr std::array<std::string_view, 3> kKeyPrefixes = {"sk-", "sk_", "hf_"};

// The character at i, folded to lower-case ASCII where it folds; 0 when it is
// something else. `len` is its length in bytes.
char fold_at(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
    }
    std::size_t j = i;
    char32_t c = utf8_next(s, j);
    len = j - i;
    if (c == 0x017F) return 's';
    if (c == 0x212A) return 'k';
    return 0;
}

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Matches the literal (lower-case) at i; returns the end or none.
std::optional<std::size_t> literal(std::string_view s, std::size_t i, std::string_view lit) {
    for (char want : lit) {
        if (i >= s.size()) return std::nullopt;
        std::size_t len = 0;
        if (fold_at(s, i, len) != want) return std::nullopt;
        i += len;
    }
    return i;
}

// The longest run of key characters (and dots when asked) from i; counts characters.
std::size_t run(std::string_view s, std::size_t i, bool dots, std::size_t& count) {
    count = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        char c = fold_at(s, i, len);
        if (!(key_char(c) || (dots && c == '.'))) break;
        i += len;
        ++count;
    }
    return i;
}

std::optional<std::size_t> match_key(std::string_view s, std::size_t i, std::string_view prefix) {
    auto after = literal(s, i, prefix);
    if (!after) return std::nullopt;
    std::size_t n = 0;
    std::size_t end = run(s, *after, false, n);
    if (n < 8) return std::nullopt;
    return end;
}

// `first_run_end` is where the first segment's run ends; the caller remembers it
// so that later starts inside the same run are not tried again.
std::optional<std::size_t> match_jwt(std::string_view s, std::size_t i, std::size_t& first_run_end) {
    auto after = literal(s, i, "eyj");
    if (!after) return std::nullopt;
    std::size_t n = 0;
    std::size_t end = run(s, *after, false, n);
    first_run_end = end;
    if (n < 10) return std::nullopt;
    for (int segment = 0; segment < 2; ++segment) {
        if (end >= s.size() || s[end] != '.') return std::nullopt;
        end = run(s, end + 1, false, n);
        if (n < 10) return std::nullopt;
    }
    return end;
}

std::optional<std::size_t> match_credential(std::string_view s, std::size_t i) {
    auto after = literal(s, i, "bearer");
    if (!after) after = literal(s, i, "authorization:");
    if (!after) return std::nullopt;
    std::size_t j = *after;
    std::size_t spaces = 0;
    while (j < s.size()) {
        std::size_t k = j;
        if (!is_unicode_space(utf8_next(s, k))) break;
        j = k;
        ++spaces;
    }
    if (spaces == 0) return std::nullopt;
    std::size_t n = 0;
    std::size_t end = run(s, j, true, n);
    if (n < 8) return std::nullopt;
    return end;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t jwt_dead_until = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::optional<std::size_t> end;
        for (std::string_view prefix : kKeyPrefixes) {
            if ((end = match_key(text, i, prefix))) break;
        }
        if (!end && i >= jwt_dead_until) {
            std::size_t run_end = 0;
            end = match_jwt(text, i, run_end);
            if (!end) jwt_dead_until = run_end;
        }
        if (!end) end = match_credential(text, i);
        if (end) {
            out.append(text.substr(copied, i - copied));
            out.append(kRedacted);
            i = copied = *end;
            continue;
        }
        utf8_next(text, i);
    }
    out.append(text.substr(copied));
    return out;
}

std::string mask_secret(std::string_view secret) {
    std::size_t n = utf8_length(secret);
    if (n > 10) {
        std::size_t head = 0;
        for (int k = 0; k < 6; ++k) utf8_next(secret, head);
        std::size_t tail = 0;
        for (std::size_t k = 0; k < n - 4; ++k) utf8_next(secret, tail);
        std::string out(secret.substr(0, head));
        out += "\u2026";
        out += secret.substr(tail);
        return out;
    }
    return std::string(n, '*');
}

}  // namespace kavex
