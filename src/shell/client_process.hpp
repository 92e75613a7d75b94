#pragma once
// Which running executables belong to the Codex or the Claude client, so that
// stopping a client's processes never touches anything else.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_table.hpp"
#include "platform/user.hpp"

namespace kavex::shell {

// The form in which paths are compared: text (bytes that are not UTF-8 become
// U+FFFD), backslashes as slashes, ASCII letters in lower case.
std::string process_path_key(std::string_view path);

// True when the executable is one of the target client's ("codex" or
// "claude", exact text; any other target accepts nothing) by the install
// locations of this system, compared exactly and case-sensitively as Linux
// names files: the user's ~/.local/bin and this system's ~/.kavex/bin, the
// clients' own folders in the home folder, Claude Code's versions folder and
// the native programs inside npm's packages. `home` is the user's home folder.
bool is_client_process(std::string_view target, std::string_view executable, std::string_view home);

// The same question by the rule of Windows and macOS, whose file systems
// ignore case: path keys compared, store packages and app bundles included.
// Kept so that the rule those machines follow stays tested.
bool is_client_process_folded(std::string_view target, std::string_view executable, std::string_view home);

struct StopCounts {
    std::uint64_t stopped = 0;
    std::uint64_t failed = 0;
};

// Where the stop looks; the running system by default.
struct ProcessControl {
    std::function<std::vector<platform::ProcessEntry>()> list;
    std::function<platform::KillOutcome(const platform::ProcessEntry&)> kill;
    std::uint32_t self = platform::current_process_id();
    std::uint32_t user = platform::current_user_id();
    static ProcessControl system();
};

// Ends every process of this user whose executable (its real path, as the
// system reports it) is one of the target client's, never this program or
// one of its ancestors, and never by a name alone.
StopCounts stop_matching_client_processes(std::string_view target, const std::filesystem::path& home,
                                          const ProcessControl& control = ProcessControl::system());

}  // namespace kavex::shell
