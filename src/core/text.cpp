/*
 * Decodes UTF-8 and builds measuring, cutting, trimming and repair on it, next to helpers that
 * work on ASCII bytes alone. Walks over characters share utf8_next, which moves the caller's index
 * by at least one byte, so that their loops end on malformed input too. Repair has a stepper of
 * its own, utf8_step, because it groups broken bytes differently. Full lower-casing goes through
 * ICU and UTF-16, while the ASCII comparison folds eight bytes at a time. The functions share no
 * mutable state.
 */
#include "core/text.hpp"

#include <unicode/ustring.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace kavex {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// At `i`: the length of the valid UTF-8 sequence that starts there (`valid`),
// else the length of the longest prefix of one (`prefix`, at least 1), which
// counts as one replacement.
struct Utf8Step {
    std::size_t valid = 0;
    std::size_t prefix = 1;
};

// i must lie inside s, as the first byte is read unchecked. A result with valid 0 marks a
// malformed place, and prefix then says how many bytes to skip.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {1, 1};
    std::size_t len = 0;
    // These bounds hold for the second byte only; later bytes may be anything from 80 to BF. The
    // narrowed cases keep out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {0, 1};
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) return {0, k};
        unsigned char want_lo = k == 1 ? lo : 0x80, want_hi = k == 1 ? hi : 0xBF;
        // The byte that does not fit is not counted, since it may start a character itself: in E2
        // 82 41 the prefix is 2 and the letter A survives.
        if (b(i + k) < want_lo || b(i + k) > want_hi) return {0, k};
    }
    return {len, len};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto step = utf8_step(bytes, i);
        if (step.valid == 0) {
            out.append(kReplacementCharacter);
            i += step.prefix;
            continue;
        }
        out.append(bytes.substr(i, step.valid));
        i += step.valid;
    }
    return out;
}

// i must be below s.size(). On any malformed sequence i moves by one byte only, so E2 82 41 counts
// as three characters here, while utf8_lossy makes two of it.
char32_t utf8_next(std::string_view s, std::size_t& i) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest value that needs this many bytes. Anything lower is an overlong form: C0 80
    // decodes to 0, which is below 0x80, and is refused.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

std::size_t utf8_length(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) utf8_next(s, i);
    return n;
}

// U+200B and U+FEFF are not in the set, so trimming leaves them in place.
bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The bytes are copied as they stand: malformed ones count as one character each and are not
// replaced.
std::string take_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) utf8_next(text, i);
    return std::string(text.substr(0, i));
}

std::string_view without_leading_boms(std::string_view text) noexcept {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return text;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_unicode_space(utf8_next(text, next))) break;
        start = next;
    }
    // UTF-8 is decoded forwards, so the end is found by noting the position after each character
    // that is not a space. For " a b " start is 1 and this ends at 4, which gives "a b". A text of
    // spaces alone gives an empty view.
    std::size_t last_non_space = start;
    for (std::size_t i = start; i < text.size();) {
        if (!is_unicode_space(utf8_next(text, i))) last_non_space = i;
    }
    return text.substr(start, last_non_space - start);
}

// Only the items are trimmed, so a value with white space at an end never matches. An empty list
// still has one empty item and matches an empty value.
bool split_contains_trimmed(std::string_view list, char separator, std::string_view value) {
    std::size_t start = 0;
    while (true) {
        std::size_t cut = list.find(separator, start);
        std::string_view item = list.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (trim_unicode_space(item) == value) return true;
        if (cut == std::string_view::npos) return false;
        // After a trailing separator start equals the size, which find and substr both accept, and
        // the last item is empty.
        start = cut + 1;
    }
}

std::string concat_map_strings(const std::map<std::string, std::string>& texts) {
    std::size_t total = 0;
    for (const auto& [name, text] : texts) total += text.size();
    std::string out;
    out.reserve(total);
    for (const auto& [name, text] : texts) out += text;
    return out;
}

std::optional<std::string> unicode_lowercase(std::string_view text) {
    // ICU takes lengths as int32_t; the quarter leaves room for results longer than the input.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_len = 0;
    // With no buffer ICU only reports the length needed and sets the overflow status, which is
    // therefore expected here. Malformed UTF-8 gives another error and ends the function.
    u_strFromUTF8(nullptr, 0, &wide_len, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::vector<UChar> wide(static_cast<std::size_t>(wide_len) + 1);
    // The status must be reset before each call, because ICU functions return at once when it
    // already holds a failure.
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;

    // Lower-casing can lengthen a text (U+0130 becomes two units): ask for the size first.
    status = U_ZERO_ERROR;
    // The empty locale name is ICU's root locale; a null pointer would take the machine's default,
    // and with a Turkish one "I" would not become "i".
    int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), wide_len, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::vector<UChar> lower(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "", &status);
    if (U_FAILURE(status)) return std::nullopt;

    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    // No spare unit is needed for a terminator: ICU reports its absence as a warning, which
    // U_FAILURE does not count.
    std::string out(static_cast<std::size_t>(out_len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_len, &out_len, lower.data(), lower_len, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

namespace {

// Each byte of the word with A-Z turned to a-z, every other byte (non-ASCII
// included) as it is. Per byte of its low seven bits h, h + 0x25 reaches the
// high bit when h > 'Z', and h + 0x3F when h >= 'A'; neither carries into
// the next byte.
std::uint64_t ascii_lower_word(std::uint64_t x) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    const std::uint64_t low = x & (0x7F * kOnes);
    const std::uint64_t above_z = low + (0x7F - 'Z') * kOnes;
    const std::uint64_t from_a = low + (0x80 - 'A') * kOnes;
    // The high bit is left set just for bytes from A to Z: 'A' (0x41) gives 0x66 and 0x80, which
    // differ in it, while '[' (0x5B) gives 0x80 and 0x9A, which do not. ~x drops the bytes that
    // are not ASCII. Shifted right by two, 0x80 becomes 0x20, the distance to the small letter.
    const std::uint64_t upper = ~x & (from_a ^ above_z) & (0x80 * kOnes);
    return x | (upper >> 2);
}

// memcpy allows any alignment. Byte order does not matter, as the words are only compared for
// equality.
std::uint64_t load_word(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Four to seven bytes as one word: the first four and the last four, which overlap.
std::uint64_t load_short_word(const char* p, std::size_t n) noexcept {
    std::uint32_t head, tail;
    std::memcpy(&head, p, sizeof head);
    // With n = 5 this reads bytes 1 to 4; with n below 4 it would start before p.
    std::memcpy(&tail, p + n - sizeof tail, sizeof tail);
    return head | (std::uint64_t{tail} << 32);
}

bool words_iequal(std::uint64_t x, std::uint64_t y) noexcept {
    return x == y || ascii_lower_word(x) == ascii_lower_word(y);
}

}  // namespace

// Eight bytes at a time: header names and other keys compared here are
// mostly longer than a few bytes, and differ from their match only in case.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* pa = a.data();
    const char* pb = b.data();
    if (n >= 8) {
        // For 13 bytes the loop compares 0 to 7 and the final step 5 to 12. Reading back over
        // compared bytes is harmless and avoids reading past the end.
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            if (!words_iequal(load_word(pa + i), load_word(pb + i))) return false;
        // The rest, as the last eight bytes (which overlap the words before).
        return i == n || words_iequal(load_word(pa + n - 8), load_word(pb + n - 8));
    }
    // Shorter texts go byte by byte; two empty ones skip the loop and are equal.
    if (n >= 4) return words_iequal(load_short_word(pa, n), load_short_word(pb, n));
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < n; ++i)
        if (lower(pa[i]) != lower(pb[i])) return false;
    return true;
}

void append_decimal(std::string& out, std::uint64_t n) {
    char digits[20];  // the most a 64-bit number takes
    // Given as a pointer and a count: two pointers pick the iterator-range
    // overload, which goes through the general replace.
    const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_le64(std::string& out, std::uint64_t n) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    out.append(bytes, sizeof bytes);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool has_control_character(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7f) return true;
        // U+0080..U+009F are encoded C2 80..C2 9F.
        if (b == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

std::string raw_detail_tail(std::string_view text) {
    if (text.empty()) return {};
    std::string out = utf8_lossy(text);
    // The search resumes at the same position and still ends, because the replacement never
    // contains the bracket sought.
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"（", "("}, {"）", ")"}})
        for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at)) out.replace(at, from.size(), to);
    return "（" + out + "）";
}

}  // namespace kavex
