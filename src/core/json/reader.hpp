#pragma once
// Strict JSON reading over bytes: one pass, one byte of look-ahead, exact
// failure texts with line and byte column, a nesting budget, and an iterative
// skip for values nobody asked for.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/arena.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/json/wipe.hpp"

namespace kavex::json {


// A number literal as read, by kind.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind;
    union {
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
};

class Reader {
public:
    static constexpr std::uint8_t kInitialBudget = 128;

    explicit Reader(std::string_view input) noexcept
        : data_(reinterpret_cast<const unsigned char*>(input.data())),
          size_(input.size()),
          arena_(input.size() >= Arena::kSmallestDocument ? &chunks_ : nullptr) {}
    // Decoded escapes and gathered elements may be secrets: their buffers are wiped.
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // --- position and errors -------------------------------------------------
    [[nodiscard]] std::size_t index() const noexcept { return index_; }
    // Failure positioned just behind the consumed bytes.
    [[nodiscard]] Error error(std::string message) const { return error_at(index_, std::move(message)); }
    // Failure positioned just behind the next (peeked) byte.
    [[nodiscard]] Error peek_error(std::string message) const {
        return error_at(index_ < size_ ? index_ + 1 : size_, std::move(message));
    }
    [[nodiscard]] Error error_at(std::size_t offset, std::string message) const;

    // --- bytes ----------------------------------------------------------------
    // Skips the four whitespace bytes; returns the next byte, or -1 at the end.
    // Each of them is at most ' ': most bytes are told apart by one test.
    int skip_ws() noexcept {
        while (index_ < size_) {
            unsigned char c = data_[index_];
            if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
            ++index_;
        }
        return -1;
    }
    [[nodiscard]] int peek() const noexcept { return index_ < size_ ? data_[index_] : -1; }
    void eat() noexcept { ++index_; }
    [[nodiscard]] bool at_end() const noexcept { return index_ >= size_; }

    // --- budget ---------------------------------------------------------------
    // Takes one unit before entering "[" or "{" (not yet consumed).
    Expected<void> enter() {
        if (--budget_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        return {};
    }
    void leave() noexcept { ++budget_; }

    // --- tokens ---------------------------------------------------------------
    // Reads a string whose opening quote is the next byte. The view stays valid
    // until the next string is read (it may point into the scratch buffer).
    Expected<std::string_view> read_str();
    // The same, for the many short texts (member names and ids mostly) that
    // are plain ASCII and end within sixty-four bytes: those are taken a block
    // of sixteen at a time, the rest read by read_str.
    Expected<std::string_view> read_short_str();
    // Reads the rest of a literal whose first byte was consumed.
    Expected<void> expect_ident(std::string_view rest);
    // Reads a number whose first byte ("-" or a digit) is next.
    Expected<Number> read_number();
    // Scans a value for well-formedness without building it or using budget.
    Expected<void> skip_value();
    // Passes over the value that is next, in one loop, where that value is
    // one the any-value reader takes (valid UTF-8 assumed), nesting budget
    // included; false, with nothing consumed, where it is not sure.
    bool skip_plain_value() noexcept;
    // Scans a string whose opening quote is next, without decoding it or
    // checking its UTF-8: true when it holds a \u escape (whose pairing
    // read_str would check).
    Expected<bool> skip_text();

    // Object and list walking, in the exact order the failures are defined in.
    // next_key: true with the key read, false at "}" (not consumed).
    Expected<bool> next_member(bool& first);
    Expected<void> expect_colon();
    Expected<bool> next_element(bool& first);
    // Consume the closing bracket (and report what stands instead).
    Expected<void> end_object();
    Expected<void> end_array();

    // Builds the failure for a value of the wrong kind: reads the value to
    // describe it (a container is not entered) and returns the invalid-type text.
    Error invalid_type(std::string_view wanted);

    // The "{found}" description of a value about to be read; consumes scalars.
    Expected<std::string> describe_found();

    // Reads any value with the budget (the any-value reader).
    Expected<Value> read_value();
    // The same, built straight into `out` (whatever it held is replaced).
    Expected<void> read_value_into(Value& out);

    // After the outermost value: nothing but whitespace may follow.
    Expected<void> finish();

private:
    // The reading of values, in reader.cpp.
    struct Build;

    // Bytes the reader keeps while it reads: wiped whenever they are given back.
    struct Gathered {
        unsigned char* data = nullptr;
        std::size_t used = 0;  // in elements of the kind kept
        std::size_t room = 0;  // likewise
    };

    Expected<void> skip_str(bool* unicode = nullptr);
    Expected<void> skip_number(bool& integer);
    Expected<std::uint32_t> read_hex4();

    const unsigned char* data_;
    std::size_t size_;
    std::size_t index_ = 0;
    std::uint8_t budget_ = kInitialBudget;
    // The blocks of a large document come from chunks filled in order.
    Arena chunks_;
    Arena* arena_;
    // Decoded text of a string with escapes (bytes).
    Gathered scratch_;
    // Elements (values) and members (key and value) of the arrays and objects
    // being read, innermost last; they move into their container's block when
    // it closes.
    Gathered elements_;
    Gathered members_;
};

// Shortest decimal form that reads back; whole values keep ".0" (8.0, -0.0).
std::string float_found_text(double v);
// "invalid type: {found}, expected {wanted}"
std::string invalid_type_text(std::string_view found, std::string_view wanted);
// The found text for a string: `string "..."` with quote, backslash and controls escaped.
std::string string_found_text(std::string_view s);
std::string number_found_text(const Number& n);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of_list(const std::string_view* names, std::size_t count);

bool valid_utf8(std::string_view s) noexcept;

// Whole-text entry points of the any-value reader.
Expected<Value> parse_json_value(std::string_view bytes);
inline Expected<Value> parse_json_value_from_text(std::string_view text) { return parse_json_value(text); }
// An object only; anything else is the invalid-type failure wanting "a map".
Expected<Object> parse_json_object_from_text(std::string_view text);

}  // namespace kavex::json
