#pragma once
// YAML values as the program reads and writes them: plain scalars resolved by
// the core schema (so "yes" and "on" stay strings and "0777" is decimal),
// mappings whose keys are values themselves, tags kept as tagged values, and
// aliases kept visible unless the reader was asked to expand them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::yaml {

// Collections nested deeper than this are refused, so that no file can exhaust
// the stack of the recursive walks over a document.
inline constexpr int kMaxYamlDepth = 256;

struct Entry;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged, Alias };

    // Defined once Entry is complete: the vector of entries needs it then.
    Value();
    static Value null();
    static Value boolean(bool b);
    static Value unsigned_integer(std::uint64_t v);
    // Negative values stay signed; 0 and above are kept as unsigned.
    static Value integer(std::int64_t v);
    static Value floating(double v);
    static Value string(std::string_view s);
    static Value sequence();
    static Value mapping();
    static Value tagged(std::string_view tag, Value inner);
    static Value alias(std::string_view anchor);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_null() const noexcept { return kind_ == Kind::Null; }
    [[nodiscard]] bool is_string() const noexcept { return kind_ == Kind::String; }
    [[nodiscard]] bool is_mapping() const noexcept { return kind_ == Kind::Mapping; }
    [[nodiscard]] bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }
    [[nodiscard]] bool is_collection() const noexcept { return is_mapping() || is_sequence(); }

    [[nodiscard]] bool as_bool() const noexcept { return b_; }
    [[nodiscard]] bool negative() const noexcept { return neg_; }
    [[nodiscard]] std::uint64_t as_u64() const noexcept { return u_; }
    [[nodiscard]] std::int64_t as_i64() const noexcept { return static_cast<std::int64_t>(u_); }
    [[nodiscard]] double as_double() const noexcept { return f_; }
    // Strings: the text; tagged values: the tag ("!!str", "!local", "!<uri>"); aliases: the anchor.
    [[nodiscard]] const std::string& text() const noexcept { return s_; }

    [[nodiscard]] const std::vector<Value>& items() const noexcept { return items_; }
    std::vector<Value>& items() noexcept { return items_; }
    [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::vector<Entry>& entries() noexcept { return entries_; }
    // Tagged values: the value under the tag.
    [[nodiscard]] const Value& inner() const noexcept { return items_.front(); }

    // The value under any number of tags.
    [[nodiscard]] const Value& untagged() const noexcept;
    // Mappings: the value whose key, tags removed, is the string `key`.
    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;
    // Mappings: replaces the value under the string `key`, or appends the entry.
    void set(std::string_view key, Value v);
    // Mappings: removes the entry under the string `key`; false when there is none.
    bool remove(std::string_view key);

    // Same kind and content; mappings in any order; NaN equals NaN; an integer
    // never equals a float; tags and alias names compare as text.
    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    bool neg_ = false;
    std::uint64_t u_ = 0;
    double f_ = 0;
    std::string s_;
    std::vector<Value> items_;  // sequence items; the inner value of a tagged value
    std::vector<Entry> entries_;
};

struct Entry {
    Value key;
    Value value;
};

inline Value::Value() = default;
inline Value Value::null() { return {}; }

// Long tag forms as the parser reports them, in the short form written in files:
// "tag:yaml.org,2002:str" is "!!str", "!x" stays, anything else is "!<uri>".
std::string short_tag(std::string_view tag);

// A plain scalar by the core schema: null, boolean, integer (decimal, 0o, 0x;
// one that does not fit 64 bits reads as a float), float (with .inf and .nan),
// else a string.
Value resolve_plain_scalar(std::string_view text);
// A scalar under one of the core tags (!!str, !!int, ...); other tags resolve
// like a plain scalar, non-plain styles as strings.
Value resolve_scalar(std::string_view text, bool plain, std::string_view short_tag_text);

// JSON conversions. A tagged value or alias anywhere, or a mapping key that is
// not a string, makes the conversion fail; NaN and the infinities become null.
Result<json::Value> to_json(const Value& v);
Value from_json(const json::Value& v);

}  // namespace kavex::yaml
