/*
 * Turns a Retry-After value into seconds to wait, trying a plain number first and a date second.
 * parse_retry_after hands whatever is not a number to parse_rfc2822_date, which moves one Cursor
 * from left to right through day name, day, month, year, time and zone and gives up at the first
 * part that does not fit. Each step starts where the one before it stopped, so the order of the
 * calls is the grammar. The seconds come back without an upper bound.
 */
#include "api/retry_after.hpp"

#include <array>
#include <chrono>

#include "core/text.hpp"

namespace kavex::api {

namespace {

// Plain comparisons, independent of the locale and well defined for negative char values; is_digit
// and is_alpha also serve as predicates for Cursor::run.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


// A reader over the text that skips folding white space and comments between tokens.
class Cursor {
public:
    // Keeps a view, not a copy: the text must outlive the cursor.
    explicit Cursor(std::string_view s) : s_(s) {}

    // Skips blanks, line breaks and (nested) comments; false on an unclosed comment.
    bool skip_cfws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i_;
            } else if (c == '(') {
                // Starts at 0 because the loop reads the opening bracket itself: "(a(b)c)" takes
                // the depth through 1, 2, 1, 0. A backslash hides the character after it, so an
                // escaped bracket neither opens nor closes.
                int depth = 0;
                while (i_ < s_.size()) {
                    char d = s_[i_++];
                    if (d == '\\') {
                        if (i_ < s_.size()) ++i_;
                    } else if (d == '(') {
                        ++depth;
                    } else if (d == ')' && --depth == 0) {
                        break;
                    }
                }
                if (depth != 0) return false;
            } else {
                break;
            }
        }
        return true;
    }
    // Skips separators, requiring at least one.
    bool separator() {
        std::size_t before = i_;
        // A comment alone counts: "21(x)Oct" is separated, "21Oct" is not.
        return skip_cfws() && i_ > before;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    std::string_view run(bool (*pred)(char)) {
        std::size_t start = i_;
        while (i_ < s_.size() && pred(s_[i_])) ++i_;
        return s_.substr(start, i_ - start);
    }
    [[nodiscard]] bool at_end() const { return i_ == s_.size(); }
    [[nodiscard]] char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Checks nothing itself: callers pass digits only, nine at most, which an int holds.
int number(std::string_view digits) {
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// Sunday stands first so that the index equals the weekday's c_encoding, with which it is
// compared.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds east of UTC for a zone name; none when unknown.
std::optional<int> named_zone(std::string_view z) {
    struct Zone {
        std::string_view name;
        int hours;
    };
    static constexpr Zone zones[] = {{"UT", 0},   {"GMT", 0},  {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                     {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const auto& zone : zones) {
        if (ascii_iequals(z, zone.name)) return zone.hours * 3600;
    }
    // The military letters carry no trustworthy offset: -0000, as the standard advises.
    if (z.size() == 1 && lower(z[0]) != 'j') return 0;
    // Also the end for J, for a longer unknown name and for an empty one, so a date without a zone
    // is refused.
    return std::nullopt;
}

}  // namespace

std::optional<SystemTime> parse_rfc2822_date(std::string_view text) {
    using namespace std::chrono;
    Cursor c(text);
    if (!c.skip_cfws()) return std::nullopt;

    std::optional<unsigned> day_of_week;
    if (is_alpha(c.peek())) {
        std::string_view name = c.run(is_alpha);
        for (unsigned i = 0; i < kDays.size(); ++i) {
            // The whole run of letters must match, so "Wednesday" is refused where "Wed" passes.
            if (ascii_iequals(name, kDays[i])) day_of_week = i;
        }
        if (!day_of_week || !c.skip_cfws() || !c.eat(',') || !c.skip_cfws()) return std::nullopt;
    }

    std::string_view day = c.run(is_digit);
    if (day.empty() || day.size() > 2 || !c.separator()) return std::nullopt;
    std::string_view month_name = c.run(is_alpha);
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (ascii_iequals(month_name, kMonths[i])) month = i + 1;
    }
    if (month == 0 || !c.separator()) return std::nullopt;
    std::string_view year_digits = c.run(is_digit);
    if (year_digits.size() < 2 || year_digits.size() > 9 || !c.separator()) return std::nullopt;
    int year = number(year_digits);
    // Short years are widened: 49 gives 2049, 50 gives 1950, and the three digits 115 give 2015.
    if (year_digits.size() == 2) {
        year += year < 50 ? 2000 : 1900;
    } else if (year_digits.size() == 3) {
        year += 1900;
    }

    auto two_digits = [&c](int max) -> std::optional<int> {
        std::string_view d = c.run(is_digit);
        // Exactly two digits, so "7:28" fails and "07:28" passes.
        if (d.size() != 2) return std::nullopt;
        int v = number(d);
        if (v > max) return std::nullopt;
        return v;
    };
    auto colon = [&c] { return c.skip_cfws() && c.eat(':') && c.skip_cfws(); };
    auto hour = two_digits(23);
    if (!hour || !colon()) return std::nullopt;
    auto minute = two_digits(59);
    if (!minute) return std::nullopt;
    int second = 0;
    // Blanks here may lead to the colon of the seconds or to the zone, so the answer is kept until
    // the next character decides: "07:28 GMT" passes, "07:28GMT" does not.
    bool spaced = c.separator();
    if (c.eat(':')) {
        if (!c.skip_cfws()) return std::nullopt;
        auto s = two_digits(60);
        if (!s) return std::nullopt;
        second = *s;
        if (!c.separator()) return std::nullopt;
    } else if (!spaced) {
        return std::nullopt;
    }

    int offset = 0;
    if (c.peek() == '+' || c.peek() == '-') {
        bool negative = c.peek() == '-';
        c.eat(c.peek());
        std::string_view d = c.run(is_digit);
        if (d.size() != 4) return std::nullopt;
        int hh = number(d.substr(0, 2));
        int mm = number(d.substr(2, 2));
        if (mm > 59) return std::nullopt;
        // Subtracted from the written time further down: "+0530" is 19800 seconds, so 08:00
        // becomes 02:30 UTC.
        offset = (hh * 3600 + mm * 60) * (negative ? -1 : 1);
    } else {
        auto zone = named_zone(c.run(is_alpha));
        if (!zone) return std::nullopt;
        offset = *zone;
    }
    if (!c.skip_cfws() || !c.at_end()) return std::nullopt;

    year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                       std::chrono::day(static_cast<unsigned>(number(day)))};
    // Catches days the calendar lacks, such as 30 Feb or day 0.
    if (!ymd.ok()) return std::nullopt;
    sys_days days(ymd);
    // Compared before the offset is applied, since the day name belongs to the date as written in
    // its own zone.
    if (day_of_week && weekday(days).c_encoding() != *day_of_week) return std::nullopt;
    // A leap second 60 counts as the start of the next minute.
    auto t = days + hours(*hour) + minutes(*minute) + seconds(second) - seconds(offset);
    return SystemTime(duration_cast<nanoseconds>(t.time_since_epoch()));
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value, SystemTime now) {
    std::string_view trimmed = trim_unicode_space(value);
    std::string_view digits = trimmed;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty()) {
        std::uint64_t n = 0;
        bool ok = true;
        for (char ch : digits) {
            // A number past 64 bits stops here like a stray letter; the date parser then refuses
            // it too, as a day has at most two digits.
            if (!is_digit(ch) || __builtin_mul_overflow(n, 10u, &n) ||
                __builtin_add_overflow(n, static_cast<std::uint64_t>(ch - '0'), &n)) {
                ok = false;
                break;
            }
        }
        if (ok) return n;
    }

    auto when = parse_rfc2822_date(value);
    if (!when) return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*when - now).count();
    if (ms <= 0) return 0;
    // Rounding up keeps a caller from retrying early: 1 ms gives 1 s, 1500 ms give 2 s, 2000 ms
    // stay 2 s.
    return (static_cast<std::uint64_t>(ms) + 999) / 1000;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    return parse_retry_after(value, real_clock().now());
}

}  // namespace kavex::api
