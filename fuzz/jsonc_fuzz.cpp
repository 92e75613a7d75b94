// Feeds bytes to the JSONC tokenizer, tree and editor: nothing may crash, every
// tree renders back byte for byte, and every edit renders to text that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/jsonc_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::jsonc_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
