#include "core/json/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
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

std::size_t write_float(char* out, double v) {
    char* p = out;
    auto put = [&p](const char* d, int n) {
        std::memcpy(p, d, static_cast<std::size_t>(n));
        p += n;
    };
    Shortest s = shortest(v);
    if (s.negative) *p++ = '-';
    if (s.length == 1 && s.digits[0] == '0') {
        put("0.0", 3);
        return static_cast<std::size_t>(p - out);
    }
    const int length = s.length;
    const int kk = s.point;
    if (kk > 0 && kk <= 16) {
        if (kk >= length) {
            put(s.digits, length);
            p = std::fill_n(p, kk - length, '0');
            put(".0", 2);
        } else {
            put(s.digits, kk);
            *p++ = '.';
            put(s.digits + kk, length - kk);
        }
    } else if (kk > -5 && kk <= 0) {
        put("0.", 2);
        p = std::fill_n(p, -kk, '0');
        put(s.digits, length);
    } else {
        *p++ = s.digits[0];
        if (length > 1) {
            *p++ = '.';
            put(s.digits + 1, length - 1);
        }
        *p++ = 'e';
        p = std::to_chars(p, p + 8, kk - 1).ptr;
    }
    return static_cast<std::size_t>(p - out);
}

void append_float(std::string& out, double v) {
    char buf[kMaxFloatText];
    out.append(buf, write_float(buf, v));
}

}  // namespace kavex::json
