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
    std::optional<std::uint32_t> parent;               // absent when unreadable
    std::optional<std::uint32_t> user;                 // the real user id; absent when unreadable
};

// Every process visible now; processes that end while being read are left out.
// Fails only when the process folder itself cannot be listed.
std::expected<std::vector<ProcessEntry>, std::error_code> list_processes(
    const std::filesystem::path& proc_root = "/proc");

std::uint32_t current_process_id();

enum class KillOutcome : unsigned char { killed, gone, refused };
// Ends the process at once (no graceful close), but only while it still runs
// `executable` as `user`: the check and the signal go through one handle of
// the process, so an id the system gave to another process meanwhile is never
// hit. `gone`: it ended, or no longer matches; `refused`: the signal failed.
KillOutcome kill_process_if(std::uint32_t pid, const std::filesystem::path& executable, std::uint32_t user,
                            const std::filesystem::path& proc_root = "/proc");

}  // namespace kavex::platform
