/*
 * Cuts UTF-8 text into JSON5 tokens and turns the text of single tokens into strings, names and
 * numbers. Lexer::next looks at the first character, hands over to one method per token family,
 * and that method moves pos_ past the token once it has accepted it. Tokens hold byte offsets, not
 * text, so the caller's text must outlive both the lexer and any use of those offsets. Scanning
 * checks the shape of escapes and numbers; the decode functions and json5_number_value work out
 * the meaning later, from the token's own text. Each refusal is the same jsonc_invalid error.
 */
#include "core/jsonc/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/json/reader.hpp"
#include "core/jsonc/error.hpp"
#include "platform/text_units.hpp"

namespace kavex::jsonc {

namespace {

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The code point at pos of valid UTF-8 text.
CodePoint code_point_at(std::string_view s, std::size_t pos) noexcept {
    // Does no checking of its own: pos must be inside the text and on the first byte of a
    // character. The Lexer constructor's UTF-8 check provides for that, and the scanners step by
    // whole characters.
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return {b, 1};
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E2 80 A8 the lead gives 2, the next byte makes it 0x80 and the last one
    // 0x2028.
    char32_t cp = b & (0x3F >> (len - 1));
    for (std::size_t i = 1; i < len && pos + i < s.size(); ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    return {cp, len};
}

bool is_line_terminator(char32_t cp) noexcept { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }

// JSON5 white space: the ASCII spaces, the Unicode space separators, the
// byte-order mark, and the line terminators.
bool is_space(char32_t cp) noexcept {
    // U+FEFF counts as white space wherever it stands, so a byte-order mark at the start of a file
    // becomes part of a Whitespace token and is kept like any other gap.
    switch (cp) {
        case '\t': case 0x0B: case 0x0C: case ' ': case 0xA0: case 0xFEFF:
        case 0x1680: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return (cp >= 0x2000 && cp <= 0x200A) || is_line_terminator(cp);
    }
}

bool is_ascii_letter(char32_t cp) noexcept { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }
bool is_digit(char32_t cp) noexcept { return cp >= '0' && cp <= '9'; }

// Identifier characters. Beyond ASCII every character that is not white space
// counts: telling letters from other symbols needs the Unicode tables, and a
// name we accept too generously is kept as written anyway.
bool is_identifier_start(char32_t cp) noexcept {
    if (cp < 0x80) return is_ascii_letter(cp) || cp == '$' || cp == '_';
    return !is_space(cp) && !(cp >= 0xD800 && cp <= 0xDFFF);
}
bool is_identifier_part(char32_t cp) noexcept { return is_identifier_start(cp) || is_digit(cp); }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// n hexadecimal digits at pos, or -1.
long hex_run(std::string_view s, std::size_t pos, std::size_t n) noexcept {
    // Callers pass a position just after the 'x' or 'u' without checking what is left, so a
    // cut-off escape at the end of the text must end here with -1.
    if (pos + n > s.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int h = hex_value(s[pos + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Bytes that stop the plain run inside a string (the quote is checked apart).
constexpr std::array<bool, 256> kStringStop = [] {
    // All stop bytes are ASCII. The bytes of a longer UTF-8 character are 0x80 or above, so the
    // plain run passes over them without decoding. This also lets a raw U+2028 or U+2029 stand
    // inside a string.
    std::array<bool, 256> t{};
    t['\\'] = true;
    t['\n'] = true;
    t['\r'] = true;
    t['"'] = true;
    t['\''] = true;
    return t;
}();

}  // namespace

// The UTF-8 check runs once over the whole text. The constructor cannot return an error, so the
// result is stored and next() reports it.
Lexer::Lexer(std::string_view text) noexcept : text_(text), valid_utf8_(json::valid_utf8(text)) {}

Result<Token> Lexer::next() {
    if (!valid_utf8_) return jsonc_invalid();
    // pos_ changes only when a token is accepted. After a refusal it still points at the start of
    // the bad token, so calling again gives the same refusal, and at the end of the text each call
    // gives End again.
    const std::size_t start = pos_;
    if (start >= text_.size()) return Token{TokenKind::End, start, start};
    auto single = [&](TokenKind k) {
        pos_ = start + 1;
        return Token{k, start, pos_};
    };
    const char c = text_[start];
    switch (c) {
        case '{': return single(TokenKind::LeftBrace);
        case '}': return single(TokenKind::RightBrace);
        case '[': return single(TokenKind::LeftBracket);
        case ']': return single(TokenKind::RightBracket);
        case ',': return single(TokenKind::Comma);
        case ':': return single(TokenKind::Colon);
        case '+': return single(TokenKind::Plus);
        case '-': return single(TokenKind::Minus);
        case '"':
        case '\'': return string_token(start);
        case '/': return comment_token(start);
        case '\\': return identifier_token(start);
        default: break;
    }
    // The cast matters where char is signed: a byte above 0x7F would otherwise widen to a huge
    // char32_t. A leading '.' goes to number_token, which refuses a point without digits.
    if (is_digit(static_cast<unsigned char>(c)) || c == '.') return number_token(start);
    CodePoint cp = code_point_at(text_, start);
    if (is_space(cp.value)) return whitespace_token(start);
    if (is_identifier_start(cp.value)) return identifier_token(start);
    return jsonc_invalid();
}

Token Lexer::whitespace_token(std::size_t start) {
    std::size_t p = start;
    const std::size_t n = text_.size();
    while (p < n) {
        char c = text_[p];
        // The four common characters are tested as bytes so that ordinary indentation skips the
        // decoding below. next() has already seen one space at start, so the token is not empty.
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            ++p;
            continue;
        }
        CodePoint cp = code_point_at(text_, p);
        if (!is_space(cp.value)) break;
        p += cp.length;
    }
    pos_ = p;
    return Token{TokenKind::Whitespace, start, p};
}

Result<Token> Lexer::comment_token(std::size_t start) {
    const std::size_t n = text_.size();
    if (start + 1 >= n) return jsonc_invalid();
    if (text_[start + 1] == '*') {
        auto close = text_.find("*/", start + 2);
        if (close == std::string_view::npos) return jsonc_invalid();
        pos_ = close + 2;
        return Token{TokenKind::BlockComment, start, pos_};
    }
    if (text_[start + 1] != '/') return jsonc_invalid();
    // Up to (not into) the line terminator; U+2028 and U+2029 start with E2 80.
    std::size_t p = start + 2;
    while (p < n) {
        auto b = static_cast<unsigned char>(text_[p]);
        if (b == '\n' || b == '\r') break;
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; masking the lowest bit of the third byte
        // matches both. The terminator stays outside the comment and starts the next Whitespace
        // token.
        if (b == 0xE2 && p + 2 < n && static_cast<unsigned char>(text_[p + 1]) == 0x80 &&
            (static_cast<unsigned char>(text_[p + 2]) & 0xFE) == 0xA8)
            break;
        ++p;
    }
    pos_ = p;
    return Token{TokenKind::LineComment, start, p};
}

Result<Token> Lexer::string_token(std::size_t start) {
    const char quote = text_[start];
    const std::size_t n = text_.size();
    std::size_t p = start + 1;
    while (true) {
        while (p < n && !kStringStop[static_cast<unsigned char>(text_[p])]) ++p;
        if (p >= n) return jsonc_invalid();
        char c = text_[p];
        if (c == quote) {
            pos_ = p + 1;
            return Token{quote == '"' ? TokenKind::DoubleString : TokenKind::SingleString, start, pos_};
        }
        // Both quotes are in the stop table because it does not know which one opened the string.
        // The one that did not is ordinary text, as in "it's".
        if (c == '"' || c == '\'') {  // the other quote
            ++p;
            continue;
        }
        if (c != '\\') return jsonc_invalid();  // a raw line break
        if (++p >= n) return jsonc_invalid();
        char e = text_[p];
        switch (e) {
            case '\'': case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': case 'v':
            case '\n':
                ++p;
                break;
            case '\r':
                ++p;
                // A backslash before CR LF continues the line over both bytes. Without this step
                // the LF would be met as a raw line break and the string refused.
                if (p < n && text_[p] == '\n') ++p;
                break;
            case '0':
                ++p;
                // \0 stands for the null character only when no digit follows, so "\01" is refused
                // and not read as an octal escape.
                if (p < n && is_digit(static_cast<unsigned char>(text_[p]))) return jsonc_invalid();
                break;
            case 'x':
                if (hex_run(text_, p + 1, 2) < 0) return jsonc_invalid();
                // p is on the 'x', so 3 passes the letter and its two digits; for 'u' the step is
                // 5, the letter and four digits.
                p += 3;
                break;
            case 'u':
                if (hex_run(text_, p + 1, 4) < 0) return jsonc_invalid();
                p += 5;
                break;
            default:
                // '0' has its own case above, so this refuses \1 to \9.
                if (is_digit(static_cast<unsigned char>(e))) return jsonc_invalid();
                // Any other character stands for itself (U+2028 and U+2029 continue the line).
                p += code_point_at(text_, p).length;
                break;
        }
    }
}

Result<Token> Lexer::number_token(std::size_t start) {
    const std::size_t n = text_.size();
    // Reading past the end yields '\0', which is neither a digit, a point nor an exponent letter.
    // The scans below therefore stop at the end of the text without bounds checks of their own.
    auto at = [&](std::size_t i) -> char { return i < n ? text_[i] : '\0'; };
    std::size_t p = start;
    TokenKind kind = TokenKind::Integer;
    // Hex is tried first because its digits include 'e': 0x1e3 is the whole number 483, not a
    // number with an exponent.
    if (at(p) == '0' && (at(p + 1) == 'x' || at(p + 1) == 'X')) {
        p += 2;
        std::size_t digits = p;
        while (hex_value(at(p)) >= 0) ++p;
        if (p == digits) return jsonc_invalid();
        kind = TokenKind::Hex;
    } else {
        // The two digit counts let either side of the point be empty but not both: ".5" has 0 and
        // 1, "5." has 1 and 0, and "." alone has 0 and 0 and is refused.
        std::size_t int_digits = 0;
        if (at(p) == '0') {
            ++p;
            int_digits = 1;
            if (is_digit(static_cast<unsigned char>(at(p)))) return jsonc_invalid();  // no leading zeros
        } else {
            while (is_digit(static_cast<unsigned char>(at(p)))) {
                ++p;
                ++int_digits;
            }
        }
        std::size_t frac_digits = 0;
        if (at(p) == '.') {
            ++p;
            kind = TokenKind::Float;
            while (is_digit(static_cast<unsigned char>(at(p)))) {
                ++p;
                ++frac_digits;
            }
        }
        if (int_digits == 0 && frac_digits == 0) return jsonc_invalid();
        if (at(p) == 'e' || at(p) == 'E') {
            ++p;
            if (at(p) == '+' || at(p) == '-') ++p;
            std::size_t exp_digits = p;
            while (is_digit(static_cast<unsigned char>(at(p)))) ++p;
            if (p == exp_digits) return jsonc_invalid();
            // Replaces Float when there was a point as well, so 1.5E-3 is Exponent. An exponent
            // without digits, such as "1e" or "1e+", has already been refused.
            kind = TokenKind::Exponent;
        }
    }
    // A number may not run straight into a name or another digit ("1a", "0x1g").
    if (p < n) {
        char c = text_[p];
        if (c == '\\' || is_digit(static_cast<unsigned char>(c))) return jsonc_invalid();
        if (is_identifier_start(code_point_at(text_, p).value)) return jsonc_invalid();
    }
    pos_ = p;
    return Token{kind, start, p};
}

Result<Token> Lexer::identifier_token(std::size_t start) {
    const std::size_t n = text_.size();
    std::size_t p = start;
    bool escaped = false;
    while (p < n) {
        char32_t cp;
        std::size_t len;
        if (text_[p] == '\\') {
            if (p + 1 >= n || text_[p + 1] != 'u') return jsonc_invalid();
            long v = hex_run(text_, p + 2, 4);
            if (v < 0) return jsonc_invalid();
            cp = static_cast<char32_t>(v);
            len = 6;
            // An escape must stand for a character that would be allowed at this place if written
            // plainly. A plain character that does not fit ends the name; an escape that does not
            // fit refuses the text, since a backslash could not begin anything else here.
            bool ok = p == start ? is_identifier_start(cp) : is_identifier_part(cp);
            if (!ok) return jsonc_invalid();
            escaped = true;
        } else {
            CodePoint c = code_point_at(text_, p);
            cp = c.value;
            len = c.length;
            bool ok = p == start ? is_identifier_start(cp) : is_identifier_part(cp);
            if (!ok) break;
        }
        p += len;
    }
    if (p == start) return jsonc_invalid();
    pos_ = p;
    TokenKind kind = TokenKind::Identifier;
    if (!escaped) {
        std::string_view word = text_.substr(start, p - start);
        if (word == "true") kind = TokenKind::True;
        else if (word == "false") kind = TokenKind::False;
        else if (word == "null") kind = TokenKind::Null;
        else if (word == "Infinity") kind = TokenKind::Infinity;
        else if (word == "NaN") kind = TokenKind::NaN;
    }
    return Token{kind, start, p};
}

Result<std::vector<Token>> tokenize_json5(std::string_view text) {
    Lexer lexer(text);
    std::vector<Token> tokens;
    // Each token before End covers at least one byte, so the loop ends at End or at the first
    // refusal, and a refusal drops the tokens gathered so far.
    while (true) {
        Token t = TRY(lexer.next());
        tokens.push_back(t);
        if (t.kind == TokenKind::End) return tokens;
    }
}

Result<std::string> decode_json5_string(std::string_view token) {
    // Expects a token as string_token cut it. The quotes and the escapes are checked again, but a
    // raw line break or an unescaped quote in the body is not looked for.
    if (token.size() < 2 || (token.front() != '"' && token.front() != '\'') || token.back() != token.front())
        return jsonc_invalid();
    std::string_view body = token.substr(1, token.size() - 2);
    std::string out;
    out.reserve(body.size());
    std::size_t i = 0;
    const std::size_t n = body.size();
    while (i < n) {
        // Copies the run up to the next backslash in one piece, then handles one escape, so text
        // without escapes takes a single append.
        auto slash = body.find('\\', i);
        if (slash == std::string_view::npos) slash = n;
        out.append(body.data() + i, slash - i);
        i = slash;
        if (i >= n) break;
        if (++i >= n) return jsonc_invalid();
        char e = body[i++];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case '0':
                if (i < n && is_digit(static_cast<unsigned char>(body[i]))) return jsonc_invalid();
                out.push_back('\0');
                break;
            case '\n': break;
            case '\r':
                if (i < n && body[i] == '\n') ++i;
                break;
            case 'x': {
                long v = hex_run(body, i, 2);
                if (v < 0) return jsonc_invalid();
                // The two digits are a code point, not a byte: \xE9 becomes U+00E9, which takes
                // two bytes in UTF-8.
                platform::append_utf8(out, static_cast<char32_t>(v));
                i += 2;
                break;
            }
            case 'u': {
                long v = hex_run(body, i, 4);
                if (v < 0) return jsonc_invalid();
                i += 4;
                auto cp = static_cast<char32_t>(v);
                if (cp >= 0xDC00 && cp <= 0xDFFF) return jsonc_invalid();  // a lone trailing surrogate
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // UTF-8 has no form for half a pair: the trailing half must follow at once.
                    if (i + 1 >= n || body[i] != '\\' || body[i + 1] != 'u') return jsonc_invalid();
                    long low = hex_run(body, i + 2, 4);
                    // hex_run's -1 for bad digits is also below 0xDC00, so this one test covers a
                    // malformed second half as well as a wrong one.
                    if (low < 0xDC00 || low > 0xDFFF) return jsonc_invalid();
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                }
                platform::append_utf8(out, cp);
                break;
            }
            default: {
                if (is_digit(static_cast<unsigned char>(e))) return jsonc_invalid();
                // The character itself; U+2028 and U+2029 after a backslash continue the line.
                std::size_t at = i - 1;
                // i has already moved past the first byte, so the character is read again from i -
                // 1 to copy all its bytes. Escaped quotes and the escaped backslash are handled
                // here too.
                CodePoint cp = code_point_at(body, at);
                if (cp.value != 0x2028 && cp.value != 0x2029) out.append(body.substr(at, cp.length));
                i = at + cp.length;
                break;
            }
        }
    }
    return out;
}

Result<std::string> decode_json5_identifier(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    std::size_t i = 0;
    while (i < token.size()) {
        auto slash = token.find('\\', i);
        if (slash == std::string_view::npos) slash = token.size();
        out.append(token.data() + i, slash - i);
        i = slash;
        if (i >= token.size()) break;
        if (i + 1 >= token.size() || token[i + 1] != 'u') return jsonc_invalid();
        long v = hex_run(token, i + 2, 4);
        // identifier_token refuses surrogates already; the test here covers text that did not come
        // through the lexer. Names have no surrogate pairs, so each escape must be a full
        // character by itself.
        if (v < 0 || (v >= 0xD800 && v <= 0xDFFF)) return jsonc_invalid();
        platform::append_utf8(out, static_cast<char32_t>(v));
        i += 6;
    }
    return out;
}

namespace {

// Whole numbers keep the JSON reader's kinds; beyond 64 bits they become floats.
std::optional<json::Value> fitting_whole_number(bool negative, std::uint64_t magnitude) {
    if (!negative) return json::Value::from_u64(magnitude);
    // An integer has no negative zero, so -0 becomes the float -0.0 to keep its sign.
    if (magnitude == 0) return json::Value(-0.0);
    // Negating in unsigned arithmetic avoids overflow at the lowest value: 2^63 stays 2^63 and
    // converts to the smallest int64. Anything larger returns nothing, and the caller falls back
    // to a double.
    if (magnitude <= (std::uint64_t{1} << 63)) return json::Value::raw_i64(static_cast<std::int64_t>(0 - magnitude));
    return std::nullopt;
}

}  // namespace

Result<json::Value> json5_number_value(char sign, TokenKind kind, std::string_view text) {
    const bool negative = sign == '-';
    switch (kind) {
        case TokenKind::Infinity:
        case TokenKind::NaN:
            // The sign is dropped here, so -Infinity is null too.
            return json::Value();
        case TokenKind::Integer:
        case TokenKind::Hex: {
            const bool hex = kind == TokenKind::Hex;
            std::string_view digits = hex ? text.substr(2) : text;
            const unsigned base = hex ? 16 : 10;
            std::uint64_t v = 0;
            bool overflow = false;
            double approx = 0;
            for (char c : digits) {
                int d = hex_value(c);
                // hex_value also accepts letters, so the comparison with base is what refuses an
                // 'a' in a decimal number.
                if (d < 0 || d >= static_cast<int>(base)) return jsonc_invalid();
                approx = approx * base + d;
                if (!overflow) {
                    // Tests before multiplying, so v cannot wrap. With base 10 and v =
                    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes,
                    // while 6 lowers the limit to 1844674407370955160 and sets overflow. The loop
                    // still runs on, to check the remaining digits and to finish approx.
                    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base) overflow = true;
                    else v = v * base + static_cast<unsigned>(d);
                }
            }
            if (digits.empty()) return jsonc_invalid();
            // A negative number can fit in v and still not in int64: -9223372036854775809 does not
            // overflow but finds no fit, and so goes on to the double below.
            if (!overflow)
                if (auto fits = fitting_whole_number(negative, v)) return *std::move(fits);
            if (!hex) {
                // The correctly rounded double of the decimal digits.
                std::string copy(digits);
                // Summing digit by digit in a double can round at many steps, so decimal digits
                // are converted again in one go. strtod needs a terminated string, hence the copy;
                // hex keeps approx.
                approx = std::strtod(copy.c_str(), nullptr);
            }
            return json::Value(negative ? -approx : approx);
        }
        case TokenKind::Float:
        case TokenKind::Exponent: {
            // from_chars wants digits on both sides of the point: ".5" and "5." get a 0.
            std::string buf;
            buf.reserve(text.size() + 2);
            for (std::size_t i = 0; i < text.size(); ++i) {
                char c = text[i];
                // ".5" becomes "0.5", "5." becomes "5.0" and "5.e3" becomes "5.0e3". The reserve
                // above leaves room for both added zeros.
                if (c == '.' && (i == 0)) buf.push_back('0');
                buf.push_back(c);
                if (c == '.' && (i + 1 == text.size() || !is_digit(static_cast<unsigned char>(text[i + 1]))))
                    buf.push_back('0');
            }
            double d = 0;
            auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), d);
            if (ec == std::errc::result_out_of_range) {
                // Too large reads as Infinity (which has no JSON form), too small as zero.
                d = std::strtod(buf.c_str(), nullptr);
            } else if (ec != std::errc() || ptr != buf.data() + buf.size()) {
                return jsonc_invalid();
            }
            return json::Value(negative ? -d : d);
        }
        default:
            return jsonc_invalid();
    }
}

}  // namespace kavex::jsonc
