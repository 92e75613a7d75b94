// libFuzzer entry of the backup harness (see backup_harness.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/backup_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::backup_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
