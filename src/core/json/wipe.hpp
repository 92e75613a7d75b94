#pragma once
// Buffers that hold secrets while JSON is read or written: their memory is
// overwritten with zero bytes before it goes back to the heap, so a buffer
// that grows or is released leaves no copy of what it held.

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

namespace kavex::json {

// Zero bytes that the compiler may not leave out because nobody reads them after.
inline void wipe_bytes(void* p, std::size_t n) noexcept {
    if (n == 0) return;
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_bytes(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

// A string whose heap buffer is wiped whenever it is given back (on growth too).
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

class Value;
// Overwrites every text of a value (member names included) with zero bytes
// where it stands, so that a tree read from a reply holding a secret leaves
// no copy of it once released. The tree's shape stays.
void wipe_value(Value& value) noexcept;

// Wipes the whole of a wiped string's buffer, the in-object one included, and empties it.
inline void wipe(WipedString& s) noexcept {
    s.resize(s.capacity());
    wipe_bytes(s.data(), s.size());
    s.clear();
}

}  // namespace kavex::json
