#pragma once
// A piece of a document's text as read (a decoration, a key or a value as
// written). Most pieces are a blank or two, so up to 15 bytes are held in
// place; a longer one has a block of its own, from the reader's arena while a
// large text is read, else from the heap. The arena counts the blocks still
// alive in each of its chunks, so a piece moved out of its document (a removed
// item kept by the caller) stays valid after the document is gone. A copy is
// always a block of the heap: only the reader fills the arena.

#include <cstddef>
#include <cstdint>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/json/arena.hpp"

namespace kavex::toml::detail {

static_assert(std::endian::native == std::endian::little, "pieces keep their size in the low seven bytes");

class Text {
public:
    Text() noexcept { set_inline(0); }
    explicit Text(std::string_view s, json::Arena* arena = nullptr) { fill(s, arena); }
    Text(const Text& o) { fill(o.view(), nullptr); }
    Text(Text&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.set_inline(0);
    }
    Text& operator=(const Text& o) {
        if (this != &o) assign(o.view());
        return *this;
    }
    Text& operator=(Text&& o) noexcept {
        if (this != &o) {
            drop();
            std::memcpy(raw_, o.raw_, sizeof raw_);
            o.set_inline(0);
        }
        return *this;
    }
    Text& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    ~Text() { drop(); }

    [[nodiscard]] std::string_view view() const noexcept {
        const unsigned char t = tag();
        if (t <= kInline) return {raw_, t};
        return {long_data(), long_size()};
    }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: a piece reads as its text
    [[nodiscard]] std::size_t size() const noexcept { return tag() <= kInline ? tag() : long_size(); }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }

    // `s` may lie in this piece: the old block goes only after the copy.
    void assign(std::string_view s, json::Arena* arena = nullptr) {
        if (s.size() <= kInline && tag() <= kInline) {
            if (!s.empty()) std::memmove(raw_, s.data(), s.size());
            set_inline(static_cast<unsigned char>(s.size()));
            return;
        }
        Text fresh(s, arena);
        *this = std::move(fresh);
    }
    void insert_front(std::string_view s) {
        if (s.empty()) return;
        const std::string_view old = view();
        const std::size_t n = s.size() + old.size();
        if (n <= kInline) {
            if (!old.empty()) std::memmove(raw_ + s.size(), raw_, old.size());
            std::memcpy(raw_, s.data(), s.size());
            set_inline(static_cast<unsigned char>(n));
            return;
        }
        Text fresh;
        char* p = fresh.make_heap(n);
        std::memcpy(p, s.data(), s.size());
        std::memcpy(p + s.size(), old.data(), old.size());
        *this = std::move(fresh);
    }
    void clear() noexcept {
        drop();
        set_inline(0);
    }

    friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }

private:
    static constexpr unsigned char kInline = 15;
    static constexpr unsigned char kHeap = 0x80;
    static constexpr unsigned char kArena = 0x81;
    static constexpr std::size_t kLargest = (std::size_t{1} << 56) - 1;

    // Held in place: the bytes, their count in the last byte. A block: its
    // address, its size in the next seven bytes, then kHeap or kArena. A
    // document has a piece of every line, so the piece is kept to 16 bytes.
    alignas(8) char raw_[16];

    [[nodiscard]] unsigned char tag() const noexcept { return static_cast<unsigned char>(raw_[15]); }
    void set_inline(unsigned char n) noexcept { raw_[15] = static_cast<char>(n); }
    [[nodiscard]] const char* long_data() const noexcept {
        const char* p;
        std::memcpy(&p, raw_, sizeof p);
        return p;
    }
    [[nodiscard]] std::size_t long_size() const noexcept {
        std::uint64_t n = 0;
        std::memcpy(&n, raw_ + 8, 7);  // little-endian: the low seven bytes
        return static_cast<std::size_t>(n);
    }
    void set_long(char* p, std::size_t n, unsigned char kind) noexcept {
        const auto size = static_cast<std::uint64_t>(n);
        std::memcpy(raw_, &p, sizeof p);
        std::memcpy(raw_ + 8, &size, 7);
        raw_[15] = static_cast<char>(kind);
    }
    char* make_heap(std::size_t n) {
        if (n > kLargest) throw std::length_error("a piece of TOML text is too long");
        char* p = static_cast<char*>(::operator new(n));
        set_long(p, n, kHeap);
        return p;
    }
    void fill(std::string_view s, json::Arena* arena) {
        if (s.size() <= kInline) {
            if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
            set_inline(static_cast<unsigned char>(s.size()));
            return;
        }
        if (arena) {
            if (void* block = arena->take(s.size(), 1)) {
                std::memcpy(block, s.data(), s.size());
                set_long(static_cast<char*>(block), s.size(), kArena);
                return;
            }
        }
        std::memcpy(make_heap(s.size()), s.data(), s.size());
    }
    void drop() noexcept {
        const unsigned char t = tag();
        if (t == kHeap) ::operator delete(const_cast<char*>(long_data()));
        else if (t == kArena) json::Arena::release(long_data());
    }
};

}  // namespace kavex::toml::detail
