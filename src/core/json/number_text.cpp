#include "core/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kavex::json {

namespace {

// The shortest digits d1..dn and exponent k such that the value is 0.d1..dn × 10^k,
// i.e. k is the position of the decimal point relative to the first digit.
struct Shortest {
    char digits[20];
    int length = 0;
    int point = 0;  // decimal point position: value = digits × 10^(point - length)
    bool negative = false;
};

Shortest shortest(double v) {
    Shortest s;
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    if (*p == '-') {
        s.negative = true;
        ++p;
    }
    // d[.ddd]e±XX
    while (p < end && *p != 'e') {
        if (*p != '.') s.digits[s.length++] = *p;
        ++p;
    }
    int exp = 0;
    if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
    s.point = exp + 1;
    // Drop trailing zeros of the mantissa (zero itself keeps one digit).
    while (s.length > 1 && s.digits[s.length - 1] == '0') --s.length;
    return s;
}

}  // namespace

std::string plain_float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    Shortest s = shortest(v);
    std::string out;
    if (s.negative) out.push_back('-');
    if (s.length == 1 && s.digits[0] == '0') {
        out += "0.0";
        return out;
    }
    if (s.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-s.point), '0');
        out.append(s.digits, static_cast<std::size_t>(s.length));
    } else if (s.point >= s.length) {
        out.append(s.digits, static_cast<std::size_t>(s.length));
        out.append(static_cast<std::size_t>(s.point - s.length), '0');
        out += ".0";
    } else {
        out.append(s.digits, static_cast<std::size_t>(s.point));
        out.push_back('.');
        out.append(s.digits + s.point, static_cast<std::size_t>(s.length - s.point));
    }
    return out;
}

void append_float(std::string& out, double v) {
    Shortest s = shortest(v);
    if (s.negative) out.push_back('-');
    if (s.length == 1 && s.digits[0] == '0') {
        out += "0.0";
        return;
    }
    const int length = s.length;
    const int kk = s.point;
    if (kk > 0 && kk <= 16) {
        if (kk >= length) {
            out.append(s.digits, static_cast<std::size_t>(length));
            out.append(static_cast<std::size_t>(kk - length), '0');
            out += ".0";
        } else {
            out.append(s.digits, static_cast<std::size_t>(kk));
            out.push_back('.');
            out.append(s.digits + kk, static_cast<std::size_t>(length - kk));
        }
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(s.digits, static_cast<std::size_t>(length));
    } else {
        out.push_back(s.digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(s.digits + 1, static_cast<std::size_t>(length - 1));
        }
        out.push_back('e');
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
        out.append(buf, r.ptr);
    }
}

}  // namespace kavex::json
