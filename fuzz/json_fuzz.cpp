// Feeds bytes to the JSON reader and the record machinery: nothing may crash,
// and whatever reads must write and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/json_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::json_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
