#include "core/constant_time.hpp"

#include <cstdint>
#include <cstring>

namespace kavex {

namespace {

// Hides the value from the optimiser, so that the loops below cannot be
// turned into a comparison that stops at the first difference.
inline void opaque(std::uint64_t& v) noexcept { asm volatile("" : "+r"(v)); }

}  // namespace

bool compare_bytes_constant_time(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // The differing bits of every byte gathered, eight bytes at a time.
    std::uint64_t diff = 0;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        diff |= x ^ y;
        opaque(diff);
    }
    for (; i < a.size(); ++i) {
        diff |= static_cast<std::uint64_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
        opaque(diff);
    }
    return diff == 0;
}

}  // namespace kavex
