/*
 * Turns bare TOML tokens into typed values and writes strings, keys and floats back as TOML text.
 * Reading enters at read_bare_scalar, which picks one reader from the token's first characters and
 * leaves the strict checking to it. The readers return nullptr on success or a string literal with
 * the reason, and fill the caller's Scalar as they go, so it means nothing after a failure.
 * Numbers are first copied without their underscores and then converted; dates and times are only
 * checked and kept as text.
 */
#include "core/toml/scalar.hpp"

#include <charconv>
#include <cmath>

#include "core/json/number_text.hpp"
#include "core/json/writer.hpp"

namespace kavex::toml::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits with single underscores between them; appends the digits to out.
bool digits_with_underscores(std::string_view s, bool (*ok)(char), std::string& out) {
    // Requiring a digit at both ends also keeps s[i - 1] and s[i + 1] below inside the view.
    // "1_000" appends "1000", while "_1", "1_" and "1__0" fail. After a failure out may already
    // hold some digits.
    if (s.empty() || !ok(s.front()) || !ok(s.back())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (!ok(s[i + 1]) || !ok(s[i - 1])) return false;
            continue;
        }
        if (!ok(s[i])) return false;
        out.push_back(s[i]);
    }
    return true;
}

// Reads exactly n digits, with no sign or blank accepted; value is meaningful only when this
// returns true.
bool fixed_digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!is_digit(s[i])) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// month must be 1 to 12, since it indexes the table. 2000 and 2024 have a 29 February, 1900 does
// not.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

// "YYYY-MM-DD"
bool read_date(std::string_view s) {
    int y, m, d;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!fixed_digits(s, 0, 4, y) || !fixed_digits(s, 5, 2, m) || !fixed_digits(s, 8, 2, d)) return false;
    // The month is tested first, so days_in_month is never called with one outside its table.
    return m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// "HH:MM:SS" with an optional fraction; returns how much it read, 0 when invalid.
std::size_t read_time(std::string_view s) {
    int h, m, sec;
    if (s.size() < 8 || s[2] != ':' || s[5] != ':') return 0;
    if (!fixed_digits(s, 0, 2, h) || !fixed_digits(s, 3, 2, m) || !fixed_digits(s, 6, 2, sec)) return 0;
    // A leap second such as 23:59:60 is refused.
    if (h > 23 || m > 59 || sec > 59) return 0;
    std::size_t i = 8;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        // A dot needs at least one digit after it. A valid time is at least 8 long, so 0 cannot be
        // mistaken for a length.
        if (i == start) return 0;
    }
    return i;
}

// "Z" or "+HH:MM"
bool read_offset(std::string_view s) {
    if (s == "Z" || s == "z") return true;
    int h, m;
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
    if (!fixed_digits(s, 1, 2, h) || !fixed_digits(s, 4, 2, m)) return false;
    return h <= 23 && m <= 59;
}

const char* read_datetime(std::string_view s, Scalar& out) {
    constexpr const char* bad = "invalid date or time";
    if (s.size() >= 3 && s[2] == ':') {
        // read_time stops at the first character it does not know, so comparing lengths rejects a
        // tail: a time without a date takes no offset.
        if (read_time(s) != s.size()) return bad;
        out.type = ValueType::LocalTime;
        out.datetime.assign(s);
        return nullptr;
    }
    if (s.size() == 10) {
        if (!read_date(s)) return bad;
        out.type = ValueType::LocalDate;
        out.datetime.assign(s);
        return nullptr;
    }
    // 19 is the shortest date with time: 10 for the date, 1 for the separator, 8 for "HH:MM:SS".
    if (s.size() < 19 || !read_date(s.substr(0, 10))) return bad;
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return bad;
    std::size_t t = read_time(s.substr(11));
    if (t == 0) return bad;
    std::string_view offset = s.substr(11 + t);
    out.datetime.assign(s);
    // Only the separator and a final 'z' are normalised: "2024-05-01 07:30:00z" is stored as
    // "2024-05-01T07:30:00Z". Fraction digits stay as written.
    out.datetime[10] = 'T';
    if (offset.empty()) {
        out.type = ValueType::LocalDateTime;
        return nullptr;
    }
    if (!read_offset(offset)) return bad;
    if (out.datetime.back() == 'z') out.datetime.back() = 'Z';
    out.type = ValueType::OffsetDateTime;
    return nullptr;
}

const char* read_integer(std::string_view s, Scalar& out) {
    constexpr const char* bad = "invalid number";
    std::string digits;
    int base = 10;
    bool negative = false;
    // The prefix is looked for before any sign is removed, so "+0x10" takes the decimal branch and
    // fails at the 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
        base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
        // The unary plus turns each lambda into a plain function pointer, giving the branches of
        // the conditional one common type.
        auto ok = base == 16 ? +[](char c) { return is_hex(c); }
                  : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                              : +[](char c) { return c == '0' || c == '1'; };
        if (!digits_with_underscores(s.substr(2), ok, digits)) return bad;
    } else {
        std::string_view body = s;
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
            negative = body[0] == '-';
            body.remove_prefix(1);
        }
        if (!digits_with_underscores(body, is_digit, digits)) return bad;
        // Tested after the underscores are gone, so "0_1" is refused like "01". Prefixed numbers
        // may have leading zeros.
        if (digits.size() > 1 && digits[0] == '0') return "leading zeros are not allowed";
    }
    // Accumulate negatively so that the smallest integer fits.
    std::int64_t v = 0;
    const std::int64_t limit = INT64_MIN;
    for (char c : digits) {
        // Setting bit 0x20 lowers a letter, so 'F' and 'f' both give 15.
        int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        // Checked before the multiplication, which could overflow. Division rounds toward zero,
        // making the bound exact: in base 10 with v at -922337203685477580, a digit 8 reaches
        // INT64_MIN and is accepted, while a 9 moves the bound to -922337203685477579 and is
        // refused.
        if (v < (limit + d) / base) return "integer out of range";
        v = v * base - d;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 is refused without a minus
        // sign and accepted with one.
        if (v == INT64_MIN) return "integer out of range";
        v = -v;
    }
    out.type = ValueType::Integer;
    out.integer = v;
    return nullptr;
}

const char* read_float(std::string_view s, Scalar& out) {
    constexpr const char* bad = "invalid number";
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    out.type = ValueType::Float;
    if (body == "inf" || body == "nan") {
        double v = body == "inf" ? INFINITY : NAN;
        // The sign is kept on nan too, and float_repr writes it back.
        out.floating = negative ? -v : v;
        return nullptr;
    }
    std::size_t exp = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, exp);
    std::size_t dot = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, dot);
    // A leading plus is dropped because from_chars does not accept one; a plus in the exponent is
    // fine.
    std::string text = negative ? "-" : "";
    if (!digits_with_underscores(whole, is_digit, text)) return bad;
    if (whole.size() > 1 && whole[0] == '0') return "leading zeros are not allowed";
    if (dot != std::string_view::npos) {
        text.push_back('.');
        // An empty fraction fails here, so "1." and "1.e5" are both refused.
        if (!digits_with_underscores(mantissa.substr(dot + 1), is_digit, text)) return bad;
    }
    if (exp != std::string_view::npos) {
        std::string_view e = body.substr(exp + 1);
        text.push_back('e');
        if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
            text.push_back(e[0]);
            e.remove_prefix(1);
        }
        if (!digits_with_underscores(e, is_digit, text)) return bad;
    }
    if (dot == std::string_view::npos && exp == std::string_view::npos) return bad;
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ptr != text.data() + text.size()) return bad;
    // from_chars reports overflow and underflow with the same code and leaves v unchanged; strtod
    // tells them apart, 1e400 giving infinity and 1e-400 zero.
    if (ec == std::errc::result_out_of_range) {
        // Too small reads as zero (or the nearest subnormal); too large is no number at all.
        v = std::strtod(text.c_str(), nullptr);
        if (std::isinf(v)) return "float out of range";
    }
    out.floating = v;
    return nullptr;
}

}  // namespace

const char* read_bare_scalar(std::string_view s, Scalar& out) {
    if (s.empty()) return "expected a value";
    if (s == "true" || s == "false") {
        out.type = ValueType::Boolean;
        out.boolean = s == "true";
        return nullptr;
    }
    // Dates and times go first, since "2024-05-01" also starts like an integer.
    if (s.size() >= 3 && is_digit(s[0]) && is_digit(s[1]) && s[2] == ':') return read_datetime(s, out);
    if (s.size() >= 5 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-')
        return read_datetime(s, out);
    std::string_view body = s[0] == '+' || s[0] == '-' ? s.substr(1) : s;
    bool is_float = body == "inf" || body == "nan";
    // A prefixed integer must skip the search for 'e', or 0xe5 would be taken for a float.
    if (!is_float && !(body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b'))) {
        is_float = body.find_first_of(".eE") != std::string_view::npos;
    }
    if (!body.empty() && !is_digit(body[0]) && !is_float) return "expected a value";
    return is_float ? read_float(s, out) : read_integer(s, out);
}

// Looks at the shape only; read_datetime checks the ranges later. A space before anything else,
// such as a comment, does not match.
bool space_starts_time(std::string_view rest) noexcept {
    return rest.size() >= 4 && rest[0] == ' ' && is_digit(rest[1]) && is_digit(rest[2]) && rest[3] == ':';
}

std::string basic_string_repr(std::string_view text) {
    // JSON's escapes are TOML's, but for DEL, which TOML wants escaped too.
    std::string out;
    json::append_quoted(out, text);
    if (out.find('\x7f') == std::string::npos) return out;
    std::string escaped;
    for (char c : out) {
        // Replacing single bytes is sound in UTF-8, where 0x7F never occurs inside a longer
        // sequence.
        if (c == '\x7f') escaped += "\\u007F";
        else escaped += c;
    }
    return escaped;
}

std::string float_repr(double v) {
    // Every comparison with nan is false, so its sign has to come from signbit.
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    json::append_float(out, v);
    return out;
}

}  // namespace kavex::toml::detail

namespace kavex::toml {

std::string key_repr(std::string_view name) {
    // An empty name has no bare form and is quoted. So is "a.b", which written bare would read as
    // two keys joined by a dot.
    bool bare = !name.empty();
    for (char c : name) bare = bare && detail::is_bare_key_char(c);
    return bare ? std::string(name) : detail::basic_string_repr(name);
}

}  // namespace kavex::toml
