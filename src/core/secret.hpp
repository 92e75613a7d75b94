#pragma once
// A text that holds a secret (a token, a key, a vault entry's body). Its
// memory is overwritten with zero bytes whenever the text is released,
// replaced or moved away from, so secrets do not linger in freed memory.
// Best effort: copies made by code that takes a std::string are not covered.

#include <string>
#include <string_view>

#include "core/json/codec.hpp"

namespace kavex {

// Overwrites the whole buffer of a string (its capacity, not only its size)
// with zero bytes and leaves it empty.
void wipe_string(std::string& s) noexcept;
// Appends to a string that holds a secret: when it must grow, its bytes move
// to a new buffer (of twice the room) and the old buffer is wiped.
void append_wiped(std::string& s, std::string_view more);

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view s) : s_(s) {}
    // A short text is copied, not taken, by a move: the source is wiped as well.
    explicit SecretString(std::string&& s) noexcept : s_(std::move(s)) { wipe_string(s); }
    explicit SecretString(const char* s) : s_(s) {}
    SecretString(const SecretString& o) : s_(o.s_) {}
    SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { wipe_string(o.s_); }
    SecretString& operator=(const SecretString& o) {
        if (this != &o) {
            wipe_string(s_);
            s_ = o.s_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) {
            wipe_string(s_);
            s_ = std::move(o.s_);
            wipe_string(o.s_);
        }
        return *this;
    }
    ~SecretString() { wipe_string(s_); }

    [[nodiscard]] std::string_view view() const noexcept { return s_; }
    [[nodiscard]] const std::string& str() const noexcept { return s_; }
    [[nodiscard]] const char* data() const noexcept { return s_.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return s_.size(); }
    [[nodiscard]] bool empty() const noexcept { return s_.empty(); }
    void clear() noexcept { wipe_string(s_); }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.s_ == b.s_; }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.s_ == b; }

private:
    std::string s_;
};

}  // namespace kavex

namespace kavex::json {

template <>
struct Codec<SecretString> {
    static constexpr std::string_view wanted() { return "a string"; }
    static Expected<SecretString> read(Reader& r) {
        int b = r.skip_ws();
        if (b < 0) return std::unexpected(eof_value(r));
        if (b != '"') return std::unexpected(r.invalid_type(wanted()));
        return SecretString(TRY(r.read_str()));
    }
    static Expected<SecretString> from_value(const Value& v) {
        if (auto* s = v.if_string()) return SecretString(s->view());
        return std::unexpected(value_invalid_type(v, wanted()));
    }
    template <class W>
    static void write(W& w, const SecretString& s) {
        w.string(s.view());
    }
};

// Writes a record's compact text straight into a secret, for bodies that hold secrets.
template <class T>
Expected<SecretString> to_compact_secret(const T& v) {
    TextWriter w(false, Buffers::Wiped);
    Codec<T>::write(w, v);
    std::string text = w.take();
    if (auto f = w.failure()) {
        wipe_string(text);
        return std::unexpected(Error{*f});
    }
    return SecretString(std::move(text));
}

}  // namespace kavex::json
