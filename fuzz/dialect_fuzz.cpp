// Feeds JSON values to every dialect conversion: nothing may crash, and every
// refusal is the one clear conversion refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/dialect_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::dialect_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
