#include "core/constant_time.hpp"

namespace kavex {

namespace {

// Hides the value from the optimiser so that the loop below cannot be turned
// into a comparison that stops at the first difference.
[[gnu::noinline]] unsigned char opaque_byte(unsigned char b) noexcept {
    volatile unsigned char slot = b;
    return slot;
}

}  // namespace

bool compare_bytes_constant_time(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char acc = 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // 1 when equal, 0 otherwise, without a branch on the bytes.
        unsigned diff = static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
        auto same = static_cast<unsigned char>(((diff | (0u - diff)) >> 31) ^ 1u);
        acc &= opaque_byte(same);
    }
    return opaque_byte(acc) == 1;
}

}  // namespace kavex
