// libFuzzer entry of the skill archive harness (see skill_archive_harness.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/skill_archive_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::skill_archive_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
