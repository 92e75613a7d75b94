#include "core/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/container/small_vector.hpp>

#include "core/json/number_text.hpp"
#include "core/try.hpp"
#include "platform/text_units.hpp"

namespace kavex::json {

std::string Error::display() const {
    if (!has_position()) return message;
    std::string out = message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash and controls.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();
// The same, and every byte of 0x80 and above, which starts or continues a UTF-8 sequence.
constexpr std::array<bool, 256> kStringStopOrHigh = [] {
    std::array<bool, 256> t = kStringStop;
    for (int i = 0x80; i < 0x100; ++i) t[i] = true;
    return t;
}();

// Where the run of string bytes from `i` that need no attention ends: at a
// quote, a backslash or a control, and with kStopAtHigh also at every byte of
// 0x80 and above (or at `n`).
template <bool kStopAtHigh>
inline std::size_t scan_run(const unsigned char* d, std::size_t i, std::size_t n) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (n - i >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        // Compared as signed bytes, the controls and every byte of 0x80 and
        // above are below 0x20; as unsigned, the controls alone are at most 0x1F.
        const __m128i low = kStopAtHigh ? _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))
                                        : _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), low);
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop)))
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    const auto& table = kStopAtHigh ? kStringStopOrHigh : kStringStop;
    while (i < n && !table[d[i]]) ++i;
    return i;
}

// The length of the well-formed UTF-8 sequence at d[i] (a byte of 0x80 or
// above), or 0 when there is none: no overlong forms, no surrogates, nothing
// past U+10FFFF.
inline std::size_t utf8_sequence(const unsigned char* d, std::size_t i, std::size_t n) noexcept {
    const unsigned c = d[i];
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return i + k < n && d[i + k] >= lo && d[i + k] <= hi; };
    if (c < 0xC2) return 0;
    if (c < 0xE0) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c < 0xF0) {
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c < 0xF5) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// A fingerprint of a key for finding repeats among a few members.
inline std::uint32_t key_tag(std::string_view k) noexcept {
    std::uint32_t h = static_cast<std::uint32_t>(k.size());
    if (!k.empty()) {
        h = h * 31 + static_cast<unsigned char>(k.front());
        h = h * 31 + static_cast<unsigned char>(k[k.size() / 2]);
        h = h * 31 + static_cast<unsigned char>(k.back());
    }
    return h;
}

constexpr std::uint32_t kNoSlot = 0xffffffffu;

void append_code_point(WipedString& out, std::uint32_t cp) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
    wipe_bytes(buf, sizeof buf);
}

int hex_val(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";

}  // namespace

bool valid_utf8(std::string_view s) noexcept { return platform::is_valid_utf8(s); }

Error Reader::error_at(std::size_t offset, std::string message) const {
    Error e;
    e.message = std::move(message);
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    const unsigned char* p = data_;
    std::size_t i = 0;
    while (i < offset) {
        const void* nl = std::memchr(p + i, '\n', offset - i);
        if (!nl) break;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - p) + 1;
        ++line;
        line_start = i;
    }
    e.line = line;
    e.column = offset - line_start;
    return e;
}

Expected<std::uint32_t> Reader::read_hex4() {
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        if (index_ >= size_) return std::unexpected(error(kEofString));
        int v = hex_val(data_[index_++]);
        if (v < 0) return std::unexpected(error("invalid escape"));
        n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return n;
}

Expected<void> Reader::parse_escape(WipedString& out) {
    if (index_ >= size_) return std::unexpected(error(kEofString));
    unsigned char ch = data_[index_++];
    switch (ch) {
        case '"': out.push_back('"'); return {};
        case '\\': out.push_back('\\'); return {};
        case '/': out.push_back('/'); return {};
        case 'b': out.push_back('\b'); return {};
        case 'f': out.push_back('\f'); return {};
        case 'n': out.push_back('\n'); return {};
        case 'r': out.push_back('\r'); return {};
        case 't': out.push_back('\t'); return {};
        case 'u': break;
        default: return std::unexpected(error("invalid escape"));
    }
    std::uint32_t n = TRY(read_hex4());
    if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    if (n < 0xD800 || n > 0xDBFF) {
        append_code_point(out, n);
        return {};
    }
    // A leading surrogate must be completed by a trailing one at once.
    if (index_ >= size_) return std::unexpected(error(kEofString));
    if (data_[index_++] != '\\') return std::unexpected(error("unexpected end of hex escape"));
    if (index_ >= size_) return std::unexpected(error(kEofString));
    if (data_[index_++] != 'u') return std::unexpected(error("unexpected end of hex escape"));
    std::uint32_t n2 = TRY(read_hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    append_code_point(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

// One pass: the bytes are scanned sixteen at a time, and each UTF-8 sequence
// is checked where it stands. A broken sequence is only noted: the string is
// read to its end first, so that a control, a bad escape or the end of the
// input is reported before it, as a check of the finished string would.
Expected<std::string_view> Reader::read_str() {
    ++index_;  // the opening quote
    std::size_t start = index_;
    bool escaped = false;
    bool broken = false;
    while (true) {
        index_ = scan_run<true>(data_, index_, size_);
        if (index_ >= size_) return std::unexpected(error(kEofString));
        unsigned char c = data_[index_];
        if (c >= 0x80) {
            do {
                std::size_t len = utf8_sequence(data_, index_, size_);
                if (len == 0) {
                    broken = true;
                    len = 1;
                }
                index_ += len;
            } while (index_ < size_ && data_[index_] >= 0x80);
            continue;
        }
        if (c == '"') {
            std::string_view result;
            if (!escaped) {
                result = std::string_view(reinterpret_cast<const char*>(data_ + start), index_ - start);
            } else {
                scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
                result = std::string_view(scratch_.data(), scratch_.size());
            }
            ++index_;
            if (broken) return std::unexpected(error("invalid unicode code point"));
            return result;
        }
        if (c == '\\') {
            if (!escaped) {
                scratch_.clear();
                escaped = true;
            }
            scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
            ++index_;
            TRY(parse_escape(scratch_));
            start = index_;
            continue;
        }
        ++index_;
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
}

Expected<void> Reader::skip_str() {
    ++index_;
    while (true) {
        index_ = scan_run<false>(data_, index_, size_);
        if (index_ >= size_) return std::unexpected(error(kEofString));
        unsigned char c = data_[index_++];
        if (c == '"') return {};
        if (c == '\\') {
            if (index_ >= size_) return std::unexpected(error(kEofString));
            unsigned char e = data_[index_++];
            switch (e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': TRY(read_hex4()); break;
                default: return std::unexpected(error("invalid escape"));
            }
            continue;
        }
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
}

Expected<void> Reader::expect_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= size_) return std::unexpected(error(kEofValue));
        if (data_[index_++] != static_cast<unsigned char>(expected)) return std::unexpected(error("expected ident"));
    }
    return {};
}

namespace {
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// The powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of a well-formed literal when its digits, read as a whole number,
// and its power of ten are both exact doubles: then one multiplication or
// division rounds once, to the nearest double, as a full conversion would.
// False for every other literal, which the full conversion reads.
bool exact_decimal(const char* p, const char* last, double& out) noexcept {
    const bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    int count = 0;
    int exponent = 0;
    for (; p < last && is_digit(*p); ++p) {
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
        if (digits) ++count;
    }
    if (p < last && *p == '.') {
        for (++p; p < last && is_digit(*p); ++p) {
            digits = digits * 10 + static_cast<unsigned>(*p - '0');
            if (digits) ++count;
            --exponent;
        }
    }
    if (count > 15) return false;
    if (p < last) {  // the exponent part
        ++p;
        bool minus = false;
        if (*p == '+' || *p == '-') minus = *p++ == '-';
        int e = 0;
        for (; p < last; ++p) {
            if (e > 1000) return false;
            e = e * 10 + (*p - '0');
        }
        exponent += minus ? -e : e;
    }
    if (digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
    double v = static_cast<double>(digits);
    v = exponent < 0 ? v / kExactPowers[-exponent] : v * kExactPowers[exponent];
    out = negative ? -v : v;
    return true;
}
}  // namespace

// Scans the grammar of a number literal; on success [start, index) is the literal.
Expected<void> Reader::skip_number(bool& integer) {
    integer = true;
    if (peek() == '-') eat();
    if (index_ >= size_) return std::unexpected(error(kEofValue));
    unsigned char c = data_[index_++];
    if (c == '0') {
        if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return std::unexpected(error("invalid number"));
    }
    if (peek() == '.') {
        integer = false;
        eat();
        if (!is_digit(peek())) {
            if (at_end()) return std::unexpected(peek_error(kEofValue));
            return std::unexpected(peek_error("invalid number"));
        }
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        integer = false;
        eat();
        if (peek() == '+' || peek() == '-') eat();
        if (index_ >= size_) return std::unexpected(error(kEofValue));
        if (!is_digit(data_[index_++])) return std::unexpected(error("invalid number"));
        while (is_digit(peek())) eat();
    }
    return {};
}

Expected<Number> Reader::read_number() {
    std::size_t start = index_;
    bool integer;
    TRY(skip_number(integer));
    const char* first = reinterpret_cast<const char*>(data_ + start);
    const char* last = reinterpret_cast<const char*>(data_ + index_);
    bool negative = *first == '-';
    Number n{};
    if (integer) {
        const char* digits = negative ? first + 1 : first;
        std::uint64_t v = 0;
        bool overflow = false;
        for (const char* p = digits; p < last; ++p) {
            auto d = static_cast<std::uint64_t>(*p - '0');
            if (v > (UINT64_MAX - d) / 10) {
                overflow = true;
                break;
            }
            v = v * 10 + d;
        }
        if (!overflow) {
            if (!negative) {
                n.kind = Number::Kind::U64;
                n.u = v;
                return n;
            }
            if (v != 0 && v <= (static_cast<std::uint64_t>(1) << 63)) {
                n.kind = Number::Kind::I64;
                n.i = static_cast<std::int64_t>(0 - v);
                return n;
            }
            if (v == 0) {
                n.kind = Number::Kind::F64;
                n.f = -0.0;
                return n;
            }
        }
    }
    double d = 0;
    if (exact_decimal(first, last, d)) {
        n.kind = Number::Kind::F64;
        n.f = d;
        return n;
    }
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
        // from_chars refuses both ends of the range; only overflow is a failure.
        std::string copy(first, last);
        d = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(d)) return std::unexpected(error("number out of range"));
    } else if (ec != std::errc() || ptr != last || std::isinf(d)) {
        return std::unexpected(error("number out of range"));
    }
    n.kind = Number::Kind::F64;
    n.f = d;
    return n;
}

Expected<bool> Reader::next_member(bool& first) {
    int b = skip_ws();
    if (b == '}') return false;
    if (b == ',' && !first) {
        eat();
        b = skip_ws();
    } else if (b >= 0) {
        if (!first) return std::unexpected(peek_error("expected `,` or `}`"));
        first = false;
    } else {
        return std::unexpected(peek_error(kEofObject));
    }
    if (b == '"') return true;
    if (b == '}') return std::unexpected(peek_error("trailing comma"));
    if (b >= 0) return std::unexpected(peek_error("key must be a string"));
    return std::unexpected(peek_error(kEofValue));
}

Expected<void> Reader::expect_colon() {
    int b = skip_ws();
    if (b == ':') {
        eat();
        return {};
    }
    if (b >= 0) return std::unexpected(peek_error("expected `:`"));
    return std::unexpected(peek_error(kEofObject));
}

Expected<bool> Reader::next_element(bool& first) {
    int b = skip_ws();
    if (b == ']') return false;
    if (b == ',' && !first) {
        eat();
        b = skip_ws();
    } else if (b >= 0) {
        if (!first) return std::unexpected(peek_error("expected `,` or `]`"));
        first = false;
    } else {
        return std::unexpected(peek_error(kEofList));
    }
    if (b == ']') return std::unexpected(peek_error("trailing comma"));
    if (b >= 0) return true;
    return std::unexpected(peek_error(kEofValue));
}

Expected<void> Reader::end_object() {
    int b = skip_ws();
    if (b == '}') {
        eat();
        return {};
    }
    if (b == ',') return std::unexpected(peek_error("trailing comma"));
    if (b >= 0) return std::unexpected(peek_error("trailing characters"));
    return std::unexpected(peek_error(kEofObject));
}

Expected<void> Reader::end_array() {
    int b = skip_ws();
    if (b == ']') {
        eat();
        return {};
    }
    if (b == ',') {
        eat();
        if (skip_ws() == ']') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }
    if (b >= 0) return std::unexpected(peek_error("trailing characters"));
    return std::unexpected(peek_error(kEofList));
}

Expected<std::string> Reader::describe_found() {
    int b = peek();
    switch (b) {
        case 'n': eat(); TRY(expect_ident("ull")); return std::string("null");
        case 't': eat(); TRY(expect_ident("rue")); return std::string("boolean `true`");
        case 'f': eat(); TRY(expect_ident("alse")); return std::string("boolean `false`");
        case '"': {
            auto s = TRY(read_str());
            return string_found_text(s);
        }
        case '[': return std::string("sequence");
        case '{': return std::string("map");
        default:
            if (b == '-' || is_digit(b)) {
                auto n = TRY(read_number());
                return number_found_text(n);
            }
            return std::unexpected(peek_error("expected value"));
    }
}

Error Reader::invalid_type(std::string_view wanted) {
    auto found = describe_found();
    if (!found) return std::move(found).error();
    return error(invalid_type_text(*found, wanted));
}

Expected<void> Reader::skip_value() {
    // Iterative: a stack of open brackets instead of recursion, so depth is
    // free; usual nesting fits in the stack's own room and allocates nothing.
    boost::container::small_vector<unsigned char, 32> stack;
    while (true) {
        int b = skip_ws();
        if (b < 0) return std::unexpected(peek_error(kEofValue));
        bool opened = false;
        switch (b) {
            case 'n': eat(); TRY(expect_ident("ull")); break;
            case 't': eat(); TRY(expect_ident("rue")); break;
            case 'f': eat(); TRY(expect_ident("alse")); break;
            case '"': TRY(skip_str()); break;
            case '[':
            case '{':
                eat();
                stack.push_back(static_cast<unsigned char>(b));
                opened = true;
                break;
            default:
                if (b == '-' || is_digit(b)) {
                    bool integer;
                    TRY(skip_number(integer));
                    break;
                }
                return std::unexpected(peek_error("expected value"));
        }
        // After a value (or an opening bracket): close what ends here, then find
        // where the next value starts.
        bool accept_comma = !opened;
        while (true) {
            if (stack.empty()) return {};
            unsigned char frame = stack.back();
            int c = skip_ws();
            unsigned char close = frame == '[' ? ']' : '}';
            if (c == close) {
                eat();
                stack.pop_back();
                accept_comma = true;
                continue;
            }
            if (c < 0) return std::unexpected(peek_error(frame == '[' ? kEofList : kEofObject));
            if (accept_comma) {
                if (c != ',')
                    return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
                eat();
                int d = skip_ws();
                if (d == close) return std::unexpected(peek_error("trailing comma"));
                if (d < 0) return std::unexpected(peek_error(kEofValue));
            }
            if (frame == '{') {
                int k = skip_ws();
                if (k != '"') return std::unexpected(peek_error("key must be a string"));
                TRY(skip_str());
                TRY(expect_colon());
            }
            break;
        }
    }
}

Expected<Value> Reader::read_value() {
    Value v;
    TRY(read_value_into(v));
    return v;
}

Expected<void> Reader::read_value_into(Value& out) {
    int b = skip_ws();
    if (b < 0) return std::unexpected(peek_error(kEofValue));
    return read_into(out);
}

Expected<void> Reader::read_into(Value& out) {
    int b = peek();
    switch (b) {
        case '"': {
            auto s = TRY(read_str());
            out.destroy();
            new (&out.s_) String(String::in_arena(s, arena_));
            out.set_kind(Kind::String);
            return {};
        }
        case '{': return read_object_into(out);
        case '[': return read_array_into(out);
        case 'n': eat(); TRY(expect_ident("ull")); out.destroy(); out.set_kind(Kind::Null); return {};
        case 't': eat(); TRY(expect_ident("rue")); out.destroy(); out.b_ = true; out.set_kind(Kind::Bool); return {};
        case 'f': eat(); TRY(expect_ident("alse")); out.destroy(); out.b_ = false; out.set_kind(Kind::Bool); return {};
        default:
            if (b == '-' || is_digit(b)) {
                auto n = TRY(read_number());
                out.destroy();
                switch (n.kind) {
                    case Number::Kind::U64: out.u_ = n.u; out.set_kind(Kind::U64); return {};
                    case Number::Kind::I64: out.i_ = n.i; out.set_kind(Kind::I64); return {};
                    // A number read is always finite.
                    case Number::Kind::F64: out.f_ = n.f; out.set_kind(Kind::F64); return {};
                }
            }
            if (b < 0) return std::unexpected(peek_error(kEofValue));
            return std::unexpected(peek_error("expected value"));
    }
}

Expected<void> Reader::read_array_into(Value& out) {
    TRY(enter());
    eat();
    // The elements gather on the reader's stack, above those of the arrays
    // around this one, and move into the array's own block when it closes.
    const std::size_t base = elements_.size();
    bool first = true;
    Expected<void> status;
    while (true) {
        auto more = next_element(first);
        if (!more) {
            status = std::unexpected(std::move(more).error());
            break;
        }
        if (!*more) break;
        // A nested array grows the stack, so a container is read aside first.
        const int b = peek();
        if (b == '[' || b == '{') {
            Value v;
            status = read_into(v);
            if (!status) break;
            elements_.push_back(std::move(v));
        } else {
            status = read_into(elements_.emplace_back());
            if (!status) break;
        }
    }
    leave();
    if (status) status = end_array();
    if (!status) {
        elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end());
        return status;
    }
    const std::size_t n = elements_.size() - base;
    out.destroy();
    out.a_ = nullptr;
    out.set_kind(Kind::Array);
    if (n == 0) return {};
    Array* arr = Array::make_with_room(n, arena_);
    std::memcpy(static_cast<void*>(arr->data_), static_cast<const void*>(&elements_[base]), n * sizeof(Value));
    arr->size_ = static_cast<std::uint32_t>(n);
    out.a_ = arr;
    // The elements were moved bytewise: what stays on the stack is forgotten.
    for (std::size_t m = base; m < elements_.size(); ++m) new (&elements_[m]) Value();
    elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end());
    return {};
}

Expected<void> Reader::read_object_into(Value& out) {
    TRY(enter());
    eat();
    // The members gather on the reader's stack, above those of the objects
    // around this one, and move into the object's own block when it closes.
    const std::size_t base = members_.size();
    const std::size_t tags = key_tags_.size();
    auto member = [&](std::size_t m) -> Object::Member& { return members_[base + m]; };
    auto count = [&] { return members_.size() - base; };
    // Repeated keys are found by fingerprint among a few members, by a hash
    // table over the object's members once it has many; either way the cost
    // per member does not grow with the object.
    std::vector<std::uint32_t> table;
    auto table_put = [&](std::size_t m) {
        const std::size_t mask = table.size() - 1;
        std::size_t pos = std::hash<std::string_view>{}(member(m).first) & mask;
        while (table[pos] != kNoSlot) pos = (pos + 1) & mask;
        table[pos] = static_cast<std::uint32_t>(m);
    };
    auto rebuild_table = [&] {
        std::size_t cap = 64;
        while (cap < count() * 2) cap <<= 1;
        table.assign(cap, kNoSlot);
        for (std::size_t m = 0; m < count(); ++m) table_put(m);
    };
    bool first = true;
    Expected<void> status;
    while (true) {
        auto more = next_member(first);
        if (!more) {
            status = std::unexpected(std::move(more).error());
            break;
        }
        if (!*more) break;
        auto key = read_str();
        if (!key) {
            status = std::unexpected(std::move(key).error());
            break;
        }
        // A repeated key keeps its first place and takes the last value.
        std::size_t slot = kNoSlot;
        if (table.empty()) {
            const std::uint32_t tag = key_tag(*key);
            const std::size_t n = count();
            for (std::size_t m = 0; m < n; ++m)
                if (key_tags_[tags + m] == tag && member(m).first == *key) {
                    slot = m;
                    break;
                }
            if (slot == kNoSlot) {
                slot = n;
                members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(String::in_arena(*key, arena_)),
                                      std::forward_as_tuple());
                key_tags_.push_back(tag);
                if (count() > Object::kIndexThreshold) rebuild_table();
            }
        } else {
            const std::size_t mask = table.size() - 1;
            std::size_t pos = std::hash<std::string_view>{}(*key) & mask;
            while (table[pos] != kNoSlot) {
                if (member(table[pos]).first == *key) {
                    slot = table[pos];
                    break;
                }
                pos = (pos + 1) & mask;
            }
            if (slot == kNoSlot) {
                slot = count();
                members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(String::in_arena(*key, arena_)),
                                      std::forward_as_tuple());
                if (count() * 2 > table.size()) rebuild_table();
                else table_put(slot);
            }
        }
        status = expect_colon();
        if (!status) break;
        if (skip_ws() < 0) {
            status = std::unexpected(peek_error(kEofValue));
            break;
        }
        // A nested object grows the stack, so a container is read aside first.
        const int b = peek();
        if (b == '{' || b == '[') {
            Value v;
            status = read_into(v);
            if (!status) break;
            member(slot).second = std::move(v);
        } else {
            status = read_into(member(slot).second);
            if (!status) break;
        }
    }
    leave();
    key_tags_.resize(tags);
    if (status) status = end_object();
    if (!status) {
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
        return status;
    }
    const std::size_t n = count();
    out.destroy();
    out.o_ = nullptr;
    out.set_kind(Kind::Object);
    if (n == 0) return {};
    Object* obj = Object::make_with_room(n, arena_);
    std::memcpy(static_cast<void*>(obj->data_), static_cast<const void*>(&member(0)), n * sizeof(Object::Member));
    obj->size_ = static_cast<std::uint32_t>(n);
    out.o_ = obj;
    // The members were moved bytewise: what stays on the stack is forgotten.
    for (std::size_t m = 0; m < n; ++m) new (&member(m)) Object::Member();
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
    if (n > Object::kIndexThreshold) obj->rebuild_index();
    return {};
}

Expected<void> Reader::finish() {
    if (skip_ws() >= 0) return std::unexpected(peek_error("trailing characters"));
    return {};
}

// The writers' form (8.0, -0.0, 1e16, 1.5e-7): an error names the value as the
// front end would see it written.
std::string float_found_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    append_float(out, v);
    return out;
}

std::string invalid_type_text(std::string_view found, std::string_view wanted) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += wanted;
    return out;
}

std::string string_found_text(std::string_view s) {
    std::string out = "string \"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string number_found_text(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::F64: return "floating point `" + float_found_text(n.f) + "`";
    }
    return {};
}

std::string one_of_list(const std::string_view* names, std::size_t count) {
    std::string out;
    auto tick = [&](std::string_view n) {
        out += '`';
        out += n;
        out += '`';
    };
    if (count == 1) {
        tick(names[0]);
    } else if (count == 2) {
        tick(names[0]);
        out += " or ";
        tick(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            tick(names[i]);
        }
    }
    return out;
}

Expected<Value> parse_json_value(std::string_view bytes) {
    Reader r(bytes);
    auto v = TRY(r.read_value());
    TRY(r.finish());
    return v;
}

Expected<Object> parse_json_object_from_text(std::string_view text) {
    Reader r(text);
    int b = r.skip_ws();
    if (b < 0) return std::unexpected(r.peek_error(kEofValue));
    if (b != '{') return std::unexpected(r.invalid_type("a map"));
    auto v = TRY(r.read_value());
    TRY(r.finish());
    return std::move(*v.if_object());
}

}  // namespace kavex::json
