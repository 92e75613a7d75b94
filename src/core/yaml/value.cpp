/*
 * Builds, compares and converts YAML values, and decides what a scalar's text means. One class
 * stores every kind, with kind_ telling which fields count: tagged values keep the tag in s_ and
 * their single inner value in items_, aliases keep the anchor name in s_. resolve_scalar weighs
 * quoting and tag, and leaves the text to resolve_plain_scalar where its form decides; that one
 * tries null, booleans, integers and floats before settling on a string. to_json and from_json
 * walk whole trees recursively.
 */
#include "core/yaml/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kavex::yaml {

Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::Bool;
    v.b_ = b;
    return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
    Value v;
    v.kind_ = Kind::Int;
    v.u_ = u;
    return v;
}

// u_ holds the two's complement bits and neg_ the sign. -1 and 18446744073709551615 share the same
// bits, so only neg_ tells them apart.
Value Value::integer(std::int64_t i) {
    Value v;
    v.kind_ = Kind::Int;
    v.neg_ = i < 0;
    v.u_ = static_cast<std::uint64_t>(i);
    return v;
}

Value Value::floating(double d) {
    Value v;
    v.kind_ = Kind::Float;
    v.f_ = d;
    return v;
}

Value Value::string(std::string_view s) {
    Value v;
    v.kind_ = Kind::String;
    v.s_ = s;
    return v;
}

Value Value::sequence() {
    Value v;
    v.kind_ = Kind::Sequence;
    return v;
}

Value Value::mapping() {
    Value v;
    v.kind_ = Kind::Mapping;
    return v;
}

Value Value::tagged(std::string_view tag, Value inner) {
    Value v;
    v.kind_ = Kind::Tagged;
    v.s_ = tag;
    v.items_.push_back(std::move(inner));
    return v;
}

Value Value::alias(std::string_view anchor) {
    Value v;
    v.kind_ = Kind::Alias;
    v.s_ = anchor;
    return v;
}

// Looks through nested tags too. The reference points into this value and is valid only as long as
// it is.
const Value& Value::untagged() const noexcept {
    const Value* v = this;
    while (v->kind_ == Kind::Tagged) v = &v->items_.front();
    return *v;
}

// Linear search; the first match wins. An Int key 1 does not match "1", while a tagged string key
// can match. Tags on the mapping itself are not looked through, so call untagged() first.
const Value* Value::find(std::string_view key) const noexcept {
    for (const auto& e : entries_) {
        const Value& k = e.key.untagged();
        if (k.kind_ == Kind::String && k.s_ == key) return &e.value;
    }
    return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// Replaces in place, keeping the entry's position and its key node, or appends at the end. kind_
// is not touched, so call it on a mapping.
void Value::set(std::string_view key, Value v) {
    if (Value* at = find(key)) {
        *at = std::move(v);
        return;
    }
    entries_.push_back(Entry{Value::string(key), std::move(v)});
}

bool Value::remove(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Value& k = it->key.untagged();
        if (k.kind_ == Kind::String && k.s_ == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// Kinds are compared strictly: Int 1 differs from Float 1.0, and a tagged value from its bare
// inner one. Entry order in a mapping does not matter, item order in a sequence does.
bool operator==(const Value& a, const Value& b) noexcept {
    using Kind = Value::Kind;
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return a.b_ == b.b_;
        case Kind::Int: return a.neg_ == b.neg_ && a.u_ == b.u_;
        // NaN equals NaN here, unlike in C++, or a document holding .nan would never match its own
        // re-reading.
        case Kind::Float: return a.f_ == b.f_ || (std::isnan(a.f_) && std::isnan(b.f_));
        case Kind::String:
        case Kind::Alias: return a.s_ == b.s_;
        case Kind::Tagged:
        case Kind::Sequence: return a.s_ == b.s_ && a.items_ == b.items_;
        case Kind::Mapping: {
            if (a.entries_.size() != b.entries_.size()) return false;
            // Most comparisons are of a document with its own re-reading: same order.
            bool same_order = true;
            for (std::size_t i = 0; i < a.entries_.size() && same_order; ++i)
                same_order = a.entries_[i].key == b.entries_[i].key;
            if (same_order) {
                for (std::size_t i = 0; i < a.entries_.size(); ++i)
                    if (!(a.entries_[i].value == b.entries_[i].value)) return false;
                return true;
            }
            // Pairs entries by key at quadratic cost. With distinct keys in each mapping, equal
            // sizes and a partner for each entry of `a` make the match complete.
            for (const auto& e : a.entries_) {
                bool found = false;
                for (const auto& f : b.entries_) {
                    if (e.key == f.key) {
                        if (!(e.value == f.value)) return false;
                        found = true;
                        break;
                    }
                }
                if (!found) return false;
            }
            return true;
        }
    }
    return false;
}

std::string short_tag(std::string_view tag) {
    constexpr std::string_view core = "tag:yaml.org,2002:";
    if (tag.starts_with(core)) return "!!" + std::string(tag.substr(core.size()));
    if (tag.starts_with("!")) return std::string(tag);
    return "!<" + std::string(tag) + ">";
}

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
    // False on empty input, so "0x", "-" and "1e" are not taken for numbers.
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
    // Needs a digit on at least one side of the dot: ".5" and "5." pass, "." does not. "1.2.3"
    // stops at the second dot and fails because text is left over.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t frac = 0;
        while (i < s.size() && is_dec(s[i])) ++i, ++frac;
        if (digits == 0 && frac == 0) return false;
    } else if (digits == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (!all_of(s.substr(i), is_dec)) return false;
        return true;
    }
    return i == s.size();
}

Value float_of(std::string_view s) {
    // strtod needs a terminating zero, which a string_view does not promise.
    std::string copy(s);
    return Value::floating(std::strtod(copy.c_str(), nullptr));
}

// Returns nothing when the text is no integer. A sign is accepted only before decimals, so "-0x10"
// is none; "0o17" gives 15 while "017" gives 17.
std::optional<Value> resolve_int(std::string_view s) {
    bool neg = false;
    std::string_view body = s;
    int base = 10;
    if (s.starts_with("0o") && all_of(s.substr(2), is_oct)) {
        body = s.substr(2), base = 8;
    } else if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) {
        body = s.substr(2), base = 16;
    } else {
        if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
            neg = body[0] == '-';
            body.remove_prefix(1);
        }
        if (!all_of(body, is_dec)) return std::nullopt;
    }
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u, base);
    if (ec != std::errc() || p != body.data() + body.size()) return float_of(s);  // past 64 bits
    if (!neg || u == 0) return Value::unsigned_integer(u);
    // The lowest int64 lies one further from zero than the highest: -9223372036854775808 stays an
    // Int, -9223372036854775809 becomes a float.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return float_of(s);
    // Unsigned subtraction wraps, so for "-5" it gives the bits of -5; negating a signed number
    // instead would overflow at the lowest value.
    return Value::integer(static_cast<std::int64_t>(0 - u));
}

}  // namespace

Value resolve_plain_scalar(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null();
    if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
    const char c = s[0];
    if (!(is_dec(c) || c == '-' || c == '+' || c == '.')) return Value::string(s);
    // Integers are tried first because "12" also fits the float pattern.
    if (auto i = resolve_int(s)) return *i;
    // Infinity may carry a sign, NaN may not: "-.nan" stays a string.
    std::string_view unsigned_part = (c == '-' || c == '+') ? s.substr(1) : s;
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF")
        return Value::floating(c == '-' ? -HUGE_VAL : HUGE_VAL);
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::floating(std::numeric_limits<double>::quiet_NaN());
    if (is_core_float(s)) return float_of(s);
    return Value::string(s);
}

// A tag can override quoting: !!str 12 gives the string "12", and !!int "12" the Int 12. With
// other tags, or none, quoted text stays a string. Tags must come in the short form that short_tag
// returns.
Value resolve_scalar(std::string_view text, bool plain, std::string_view tag) {
    if (tag == "!!str" || tag == "!") return Value::string(text);
    if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float") return resolve_plain_scalar(text);
    return plain ? resolve_plain_scalar(text) : Value::string(text);
}

Result<json::Value> to_json(const Value& v) {
    using Kind = Value::Kind;
    auto fail = [](std::string why) { return std::unexpected(new_error(ErrorCode::CONFIG_AMBIGUOUS, std::move(why))); };
    switch (v.kind()) {
        case Kind::Null: return json::Value();
        case Kind::Bool: return json::Value(v.as_bool());
        case Kind::Int:
            return v.negative() ? json::Value::from_i64(v.as_i64()) : json::Value::from_u64(v.as_u64());
        // JSON has no infinity or NaN, so both turn into null.
        case Kind::Float: return std::isfinite(v.as_double()) ? json::Value(v.as_double()) : json::Value();
        case Kind::String: return json::Value(v.text());
        case Kind::Sequence: {
            json::Array a;
            a.reserve(v.items().size());
            for (const auto& item : v.items()) {
                auto j = to_json(item);
                if (!j) return j;
                a.push_back(std::move(*j));
            }
            return json::Value(std::move(a));
        }
        case Kind::Mapping: {
            json::Object o;
            for (const auto& e : v.entries()) {
                // A tag on a key is ignored, while a tag on a value makes the whole conversion
                // fail.
                const Value& k = e.key.untagged();
                if (!k.is_string()) return fail("a mapping key is not a string");
                auto j = to_json(e.value);
                if (!j) return j;
                o.insert_or_assign(k.text(), std::move(*j));
            }
            return json::Value(std::move(o));
        }
        case Kind::Tagged: return fail("a tagged value has no JSON form");
        case Kind::Alias: return fail("an alias has no JSON form");
    }
    return fail("unknown value");
}

Value from_json(const json::Value& v) {
    if (v.is_bool()) return Value::boolean(v.as_bool());
    // Integer forms are asked for before the float form, so a number that either of them accepts
    // becomes an Int.
    if (auto u = v.if_u64()) return Value::unsigned_integer(*u);
    if (auto i = v.if_i64()) return Value::integer(*i);
    if (auto f = v.if_f64()) return Value::floating(*f);
    if (v.is_string()) return Value::string(v.as_str());
    if (auto a = v.if_array()) {
        Value out = Value::sequence();
        out.items().reserve(a->size());
        for (const auto& item : *a) out.items().push_back(from_json(item));
        return out;
    }
    if (auto o = v.if_object()) {
        Value out = Value::mapping();
        out.entries().reserve(o->size());
        // Entries are appended without the search in set, which would make large objects
        // quadratic; this counts on the object's keys being distinct.
        for (const auto& [k, val] : *o) out.entries().push_back(Entry{Value::string(k), from_json(val)});
        return out;
    }
    return Value::null();
}

}  // namespace kavex::yaml
