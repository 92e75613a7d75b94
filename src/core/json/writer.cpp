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

namespace {

// A whole value walks the tree directly: the streaming writer's per-value
// state is needless when the shape is known.
template <bool Pretty>
void put_value(std::string& out, const Value& v, std::size_t depth) {
    auto indent = [&](std::size_t d) {
        if constexpr (Pretty) {
            out.push_back('\n');
            out.append(d * 2, ' ');
        }
    };
    switch (v.kind()) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += *v.if_bool() ? "true" : "false"; return;
        case Kind::U64:
        case Kind::I64: {
            char buf[24];
            auto r = v.kind() == Kind::U64 ? std::to_chars(buf, buf + sizeof buf, *v.if_u64())
                                           : std::to_chars(buf, buf + sizeof buf, *v.if_i64());
            out.append(buf, r.ptr);
            return;
        }
        case Kind::F64: {
            double d = *v.if_f64();
            if (std::isfinite(d)) append_float(out, d);
            else out += "null";
            return;
        }
        case Kind::String: append_quoted(out, *v.if_string()); return;
        case Kind::Array: {
            const Array& a = *v.if_array();
            out.push_back('[');
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (i) out.push_back(',');
                indent(depth + 1);
                put_value<Pretty>(out, a[i], depth + 1);
            }
            if (!a.empty()) indent(depth);
            out.push_back(']');
            return;
        }
        case Kind::Object: {
            const Object& o = *v.if_object();
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : o) {
                if (!first) out.push_back(',');
                first = false;
                indent(depth + 1);
                append_quoted(out, k);
                if constexpr (Pretty) out += ": ";
                else out.push_back(':');
                put_value<Pretty>(out, e, depth + 1);
            }
            if (!o.empty()) indent(depth);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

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
    before_value();
    if (pretty_) put_value<true>(out_, v, has_value_.size());
    else put_value<false>(out_, v, has_value_.size());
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

std::string compact_text(const Value& v) {
    std::string out;
    put_value<false>(out, v, 0);
    return out;
}

std::string pretty_text(const Value& v) {
    std::string out;
    put_value<true>(out, v, 0);
    return out;
}

}  // namespace kavex::json
