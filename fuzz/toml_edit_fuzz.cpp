// Applies random edits to TOML documents: nothing may crash, every rendered
// text reads again, and toml++ reads from it what the edits meant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/toml_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!kavex::fuzz::toml_edit_one_input(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
