// libFuzzer entry of the restore_journal harness (see restore_journal_harness.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/restore_journal_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::restore_journal_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
