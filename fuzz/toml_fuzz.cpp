// Feeds bytes to the TOML reader: nothing may crash, every text that reads
// renders back byte for byte, and toml++ reads the same meaning from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/toml_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::toml_parse_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
