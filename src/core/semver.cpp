#include "core/semver.hpp"

#include <algorithm>
#include <charconv>

namespace kavex {
namespace {

bool numeric_identifier(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool dot_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return false;
        }
        if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string_view next_identifier(std::string_view s, std::size_t& pos) {
    auto dot = s.find('.', pos);
    auto part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    pos = dot == std::string_view::npos ? s.size() + 1 : dot + 1;
    return part;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!dot_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!dot_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!numeric_identifier(text.substr(0, d1), v.major) ||
        !numeric_identifier(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !numeric_identifier(text.substr(d2 + 1), v.patch)) {
        return std::nullopt;
    }
    return v;
}

namespace {

// Dotted identifier lists compared one by one: numeric ones by value and
// below alphanumeric ones, which compare as text; a list that runs out first
// ranks lower.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    std::size_t pa = 0, pb = 0;
    while (pa <= a.size() && pb <= b.size()) {
        auto x = next_identifier(a, pa);
        auto y = next_identifier(b, pb);
        bool xn = is_digits(x), yn = is_digits(y);
        std::strong_ordering c = std::strong_ordering::equal;
        if (xn && yn) c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
        else if (xn) c = std::strong_ordering::less;
        else if (yn) c = std::strong_ordering::greater;
        else c = x.compare(y) <=> 0;
        if (c != 0) return c;
    }
    return (pa <= a.size()) <=> (pb <= b.size());
}

}  // namespace

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering semver_order_with_build(const SemVer& a, const SemVer& b) {
    if (auto c = semver_precedence(a, b); c != 0) return c;
    if (a.build.empty() || b.build.empty()) return !a.build.empty() <=> !b.build.empty();
    return compare_identifiers(a.build, b.build);
}

std::string semver_text(const SemVer& v) {
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) out += "-" + v.pre;
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

}  // namespace kavex
