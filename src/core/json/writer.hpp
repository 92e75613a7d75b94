#pragma once
// Writers of JSON text (compact and pretty) and of in-memory values. Both take
// the same calls, so a record's writer serves all three forms.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace kavex::json {

// Appends the string between quotes with the system's escapes: \" \\ \b \t \n \f \r,
// \u00xx for other controls; "/", U+007F and non-ASCII as they are.
void append_quoted(std::string& out, std::string_view s);

// Whether a writer's buffer may hold secrets: a wiped buffer is overwritten
// with zero bytes whenever it grows or goes, so no copy is left in freed memory.
enum class Buffers : std::uint8_t { Plain, Wiped };

class TextWriter {
public:
    explicit TextWriter(bool pretty = false, Buffers buffers = Buffers::Plain)
        : pretty_(pretty), wiped_(buffers == Buffers::Wiped) {
        out_.reserve(128);
    }
    ~TextWriter();
    TextWriter(const TextWriter&) = default;
    TextWriter(TextWriter&&) = default;
    TextWriter& operator=(const TextWriter&) = default;
    TextWriter& operator=(TextWriter&&) = default;

    void null() {
        room(4);
        before_value();
        out_ += "null";
    }
    void boolean(bool b) {
        room(5);
        before_value();
        out_ += b ? "true" : "false";
    }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);
    void string(std::string_view s);
    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();
    void value(const Value& v);

    // Hands the text written so far to `spill` whenever it holds `at` bytes or
    // more (looked at before each member and value), so that a document too
    // large to hold whole can be digested as it is written; take() and text()
    // then give only what came after the last spill.
    void spill_to(std::function<void(std::string_view)> spill, std::size_t at) {
        spill_ = std::move(spill);
        spill_at_ = at;
    }

    std::string take() { return std::move(out_); }
    [[nodiscard]] const std::string& text() const noexcept { return out_; }
    void reserve(std::size_t n);
    void fail(std::string message) {
        if (!failure_) failure_ = std::move(message);
    }
    [[nodiscard]] const std::optional<std::string>& failure() const noexcept { return failure_; }

private:
    void before_value();
    void newline_indent();
    void spill_if_full() {
        if (spill_ && out_.size() >= spill_at_) spill_now();
    }
    void spill_now();
    // With wiped buffers: makes room for what the next call writes (n bytes
    // and the separator and indent before them), so the string never grows
    // on its own and leaves its old buffer unwiped.
    void room(std::size_t n) {
        if (wiped_) grow_wiped(n + 2 + 2 * has_value_.size() + 2);
    }
    void grow_wiped(std::size_t n);
    std::string out_;
    bool pretty_;
    bool wiped_;
    bool after_key_ = false;
    std::optional<std::string> failure_;
    // One entry per open container: whether it has a member or element yet.
    std::vector<bool> has_value_;
    std::function<void(std::string_view)> spill_;
    std::size_t spill_at_ = 0;
};

class ValueBuilder {
public:
    void null() { put(Value()); }
    void boolean(bool b) { put(Value(b)); }
    void u64(std::uint64_t v) { put(Value::from_u64(v)); }
    void i64(std::int64_t v) { put(Value::from_i64(v)); }
    void f64(double v) { put(Value(v)); }
    void string(std::string_view s) { put(Value(s)); }
    void begin_object();
    void key(std::string_view k) { pending_key_.assign(k); }
    void end_object() { stack_.pop_back(); }
    void begin_array();
    void end_array() { stack_.pop_back(); }
    void value(const Value& v) { put(v); }

    Value take() { return std::move(root_); }
    void fail(std::string message) {
        if (!failure_) failure_ = std::move(message);
    }
    [[nodiscard]] const std::optional<std::string>& failure() const noexcept { return failure_; }

private:
    Value* put(Value v);
    Value root_;
    std::vector<Value*> stack_;
    std::string pending_key_;
    std::optional<std::string> failure_;
};

// Text of a parsed value; writing a value cannot fail.
std::string compact_text(const Value& v);
// Appends the compact text of the value to the end of out.
void append_compact_text(std::string& out, const Value& v);
std::string pretty_text(const Value& v);
// The compact text with the members of every object in ascending byte order of
// their keys: the same for documents that differ only in order and layout.
std::string canonical_text(const Value& v);

}  // namespace kavex::json
