#include "core/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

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

Expected<void> Reader::parse_escape(std::string& out) {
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
        platform::append_utf8(out, n);
        return {};
    }
    // A leading surrogate must be completed by a trailing one at once.
    if (index_ >= size_) return std::unexpected(error(kEofString));
    if (data_[index_++] != '\\') return std::unexpected(error("unexpected end of hex escape"));
    if (index_ >= size_) return std::unexpected(error(kEofString));
    if (data_[index_++] != 'u') return std::unexpected(error("unexpected end of hex escape"));
    std::uint32_t n2 = TRY(read_hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    platform::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

Expected<std::string_view> Reader::read_str() {
    ++index_;  // the opening quote
    std::size_t start = index_;
    bool escaped = false;
    while (true) {
        while (index_ < size_ && !kStringStop[data_[index_]]) ++index_;
        if (index_ >= size_) return std::unexpected(error(kEofString));
        unsigned char c = data_[index_];
        if (c == '"') {
            std::string_view result;
            if (!escaped) {
                result = std::string_view(reinterpret_cast<const char*>(data_ + start), index_ - start);
            } else {
                scratch_.append(reinterpret_cast<const char*>(data_ + start), index_ - start);
                result = scratch_;
            }
            ++index_;
            if (!valid_utf8(result)) return std::unexpected(error("invalid unicode code point"));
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
        while (index_ < size_ && !kStringStop[data_[index_]]) ++index_;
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
}  // namespace

// Scans the grammar of a number literal; on success [start, index) is the literal.
Expected<void> Reader::skip_number() {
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
        eat();
        if (!is_digit(peek())) {
            if (at_end()) return std::unexpected(peek_error(kEofValue));
            return std::unexpected(peek_error("invalid number"));
        }
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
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
    TRY(skip_number());
    const char* first = reinterpret_cast<const char*>(data_ + start);
    const char* last = reinterpret_cast<const char*>(data_ + index_);
    bool negative = *first == '-';
    bool integer = true;
    for (const char* p = first; p < last; ++p)
        if (*p == '.' || *p == 'e' || *p == 'E') {
            integer = false;
            break;
        }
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
    // Iterative: a stack of open brackets instead of recursion, so depth is free.
    std::vector<unsigned char> stack;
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
                    TRY(skip_number());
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
    int b = skip_ws();
    if (b < 0) return std::unexpected(peek_error(kEofValue));
    return read_value_inner();
}

Expected<Value> Reader::read_value_inner() {
    int b = peek();
    switch (b) {
        case 'n': eat(); TRY(expect_ident("ull")); return Value();
        case 't': eat(); TRY(expect_ident("rue")); return Value(true);
        case 'f': eat(); TRY(expect_ident("alse")); return Value(false);
        case '"': {
            auto s = TRY(read_str());
            return Value(std::string(s));
        }
        case '[': {
            TRY(enter());
            eat();
            const std::size_t base = element_stack_.size();
            bool first = true;
            Expected<void> status;
            while (true) {
                auto more = next_element(first);
                if (!more) {
                    status = std::unexpected(std::move(more).error());
                    break;
                }
                if (!*more) break;
                auto v = read_value_inner();
                if (!v) {
                    status = std::unexpected(std::move(v).error());
                    break;
                }
                element_stack_.push_back(std::move(*v));
            }
            leave();
            if (status) status = end_array();
            if (!status) {
                element_stack_.resize(base);
                return std::unexpected(std::move(status).error());
            }
            Array arr;
            arr.reserve(element_stack_.size() - base);
            for (std::size_t i = base; i < element_stack_.size(); ++i) arr.push_back(std::move(element_stack_[i]));
            element_stack_.resize(base);
            return Value(std::move(arr));
        }
        case '{': {
            TRY(enter());
            eat();
            const std::size_t base = member_stack_.size();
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
                std::string k(*key);
                if (auto c = expect_colon(); !c) {
                    status = std::unexpected(std::move(c).error());
                    break;
                }
                if (skip_ws() < 0) {
                    status = std::unexpected(peek_error(kEofValue));
                    break;
                }
                auto v = read_value_inner();
                if (!v) {
                    status = std::unexpected(std::move(v).error());
                    break;
                }
                member_stack_.emplace_back(std::move(k), std::move(*v));
            }
            leave();
            if (status) status = end_object();
            if (!status) {
                member_stack_.resize(base);
                return std::unexpected(std::move(status).error());
            }
            Object obj;
            obj.reserve(member_stack_.size() - base);
            for (std::size_t i = base; i < member_stack_.size(); ++i)
                obj.insert_or_assign(std::move(member_stack_[i].first), std::move(member_stack_[i].second));
            member_stack_.resize(base);
            return Value(std::move(obj));
        }
        default:
            if (b == '-' || is_digit(b)) {
                auto n = TRY(read_number());
                switch (n.kind) {
                    case Number::Kind::U64: return Value::from_u64(n.u);
                    case Number::Kind::I64: return Value::raw_i64(n.i);
                    case Number::Kind::F64: return Value(n.f);
                }
            }
            if (b < 0) return std::unexpected(peek_error(kEofValue));
            return std::unexpected(peek_error("expected value"));
    }
}

Expected<void> Reader::finish() {
    if (skip_ws() >= 0) return std::unexpected(peek_error("trailing characters"));
    return {};
}

std::string float_found_text(double v) { return plain_float_text(v); }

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
