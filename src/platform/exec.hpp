#pragma once
// Starting another program in place of this process (the restart after an update).

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kavex::platform {

// Runs `program` with `args` (args[0] becomes its argv[0]) in this process,
// with this process's environment. Returns only when that failed.
std::error_code replace_process_image(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kavex::platform
