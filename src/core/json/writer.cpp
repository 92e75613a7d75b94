#include "core/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "core/json/number_text.hpp"

namespace kavex::json {

namespace {
// 0: written as is; otherwise the escape letter ('u' for \u00xx).
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> t{};
    for (int i = 0; i < 0x20; ++i) t[i] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();
}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t start = 0;
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        char esc = kEscape[static_cast<unsigned char>(s[i])];
        if (!esc) continue;
        out.append(s.data() + start, i - start);
        if (esc == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            auto c = static_cast<unsigned char>(s[i]);
            char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(buf, 6);
        } else {
            out.push_back('\\');
            out.push_back(esc);
        }
        start = i + 1;
    }
    out.append(s.data() + start, n - start);
    out.push_back('"');
}

void TextWriter::newline_indent() {
    out_.push_back('\n');
    out_.append(has_value_.size() * 2, ' ');
}

void TextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_value_.empty()) return;
    // An array element.
    if (has_value_.back()) out_.push_back(',');
    if (pretty_) newline_indent();
    has_value_.back() = true;
}

void TextWriter::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void TextWriter::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void TextWriter::f64(double v) {
    before_value();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    append_float(out_, v);
}

void TextWriter::begin_object() {
    before_value();
    out_.push_back('{');
    has_value_.push_back(false);
}

void TextWriter::key(std::string_view k) {
    if (has_value_.back()) out_.push_back(',');
    if (pretty_) newline_indent();
    has_value_.back() = true;
    append_quoted(out_, k);
    if (pretty_) out_ += ": ";
    else out_.push_back(':');
    after_key_ = true;
}

void TextWriter::end_object() {
    bool had = has_value_.back();
    has_value_.pop_back();
    if (pretty_ && had) newline_indent();
    out_.push_back('}');
}

void TextWriter::begin_array() {
    before_value();
    out_.push_back('[');
    has_value_.push_back(false);
}

void TextWriter::end_array() {
    bool had = has_value_.back();
    has_value_.pop_back();
    if (pretty_ && had) newline_indent();
    out_.push_back(']');
}

void TextWriter::value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: null(); return;
        case Kind::Bool: boolean(*v.if_bool()); return;
        case Kind::U64: u64(*v.if_u64()); return;
        case Kind::I64: i64(*v.if_i64()); return;
        case Kind::F64: f64(*v.if_f64()); return;
        case Kind::String: string(*v.if_string()); return;
        case Kind::Array:
            begin_array();
            for (const auto& e : *v.if_array()) value(e);
            end_array();
            return;
        case Kind::Object:
            begin_object();
            for (const auto& [k, e] : *v.if_object()) {
                key(k);
                value(e);
            }
            end_object();
            return;
    }
}

Value* ValueBuilder::put(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return &root_;
    }
    Value* top = stack_.back();
    if (auto* a = top->if_array()) {
        a->push_back(std::move(v));
        return &a->back();
    }
    return &top->if_object()->insert_or_assign(std::move(pending_key_), std::move(v));
}

void ValueBuilder::begin_object() { stack_.push_back(put(Value(Object{}))); }
void ValueBuilder::begin_array() { stack_.push_back(put(Value(Array{}))); }

namespace {
// A close upper guess of the text size, so the output grows once instead of
// being copied at every doubling.
std::size_t estimate_size(const Value& v, std::size_t depth) {
    switch (v.kind()) {
        case Kind::Null: return 4;
        case Kind::Bool: return 5;
        case Kind::U64:
        case Kind::I64: return 20;
        case Kind::F64: return 24;
        case Kind::String: {
            const auto& s = *v.if_string();
            return s.size() + s.size() / 8 + 2;
        }
        case Kind::Array: {
            std::size_t n = 2;
            for (const auto& e : *v.if_array()) n += estimate_size(e, depth + 1) + 1 + depth * 2 + 1;
            return n;
        }
        case Kind::Object: {
            std::size_t n = 2;
            for (const auto& [k, e] : *v.if_object()) n += k.size() + 4 + estimate_size(e, depth + 1) + depth * 2 + 2;
            return n;
        }
    }
    return 0;
}
}  // namespace

std::string compact_text(const Value& v) {
    TextWriter w(false);
    w.reserve(estimate_size(v, 0));
    w.value(v);
    return w.take();
}

std::string pretty_text(const Value& v) {
    TextWriter w(true);
    w.reserve(estimate_size(v, 0));
    w.value(v);
    return w.take();
}

}  // namespace kavex::json
