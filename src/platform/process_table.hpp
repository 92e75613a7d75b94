#pragma once
// A snapshot of the processes of the system: id, name and executable path,
// read from /proc. The name is the file name of the executable when its path
// can be read (the kernel's own name is cut at 15 bytes), else the first
// command-line word's file name, else the kernel's name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kavex::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;                                // bytes as the system gives them
    std::optional<std::filesystem::path> executable;  // absent when the system does not reveal it
};

// Every process visible now; processes that end while being read are left out.
// Fails only when the process folder itself cannot be listed.
std::expected<std::vector<ProcessEntry>, std::error_code> list_processes(
    const std::filesystem::path& proc_root = "/proc");

}  // namespace kavex::platform
