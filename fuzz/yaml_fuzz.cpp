// Feeds bytes to the YAML reader, editor, emitter and section splice: nothing
// may crash, every document renders back byte for byte, and every edit reads
// back to what it meant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/yaml_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::yaml_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
