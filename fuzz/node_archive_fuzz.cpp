// libFuzzer entry of the node archive harness (see node_archive_harness.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/node_archive_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::node_archive_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
