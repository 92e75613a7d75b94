#pragma once
// The one runner of hidden child processes: every program the system starts
// and waits for (node, npm, installers, scripts, the clients' executables)
// goes through run_command_with_limits. Each child runs in a process group of
// its own, which stands in for a kill-on-close job: whatever the child leaves
// running is ended with it. Output goes to two capture files (0600, created
// exclusively) that exist only while the run lasts.
//
// The runner reports std::error_code, never a KavexError; callers pass the
// error on through the core's I/O conversion, which keeps the texts of the
// runner's own errors ("command timed out", ...).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kavex::platform {

// Windows process-creation flags, kept so that prepared commands carry them;
// the POSIX spawner ignores them.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
inline constexpr std::uint32_t kCreateNewConsole = 0x00000010;

// The cap of one captured stream: exactly this much is allowed.
inline constexpr std::uint64_t kCaptureCap = 8'388'608;

enum class StdioKind : std::uint8_t { inherit, null_device, pipe, file };

// One standard stream of a child. `fd` is the caller's open file for `file`;
// the caller keeps it open until the run ends.
struct Stdio {
    StdioKind kind = StdioKind::inherit;
    int fd = -1;
};

struct ChildCommand {
    std::filesystem::path program;  // a path, or a bare name looked up on PATH
    std::vector<std::string> arguments;
    // false: the running process's environment with `environment` laid over it
    // (a none value removes the name); true: exactly `environment`.
    bool clear_environment = false;
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::filesystem::path> working_folder;
    Stdio standard_input;
    Stdio standard_output;
    Stdio standard_error;
    std::uint32_t creation_flags = 0;

    ChildCommand& arg(std::string a) {
        arguments.push_back(std::move(a));
        return *this;
    }
    ChildCommand& set_env(const std::string& name, std::string value) {
        environment[name] = std::move(value);
        return *this;
    }
    ChildCommand& remove_env(const std::string& name) {
        environment[name] = std::nullopt;
        return *this;
    }
    // Replaces the whole environment by `values`.
    ChildCommand& replace_env(const std::map<std::string, std::string>& values);
};

struct CommandOutput {
    std::uint32_t status = 0;  // exit code; a child ended by signal N gives 128 + N
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// The runner's own failures.
enum class ProcessErrc {
    timed_out = 1,         // "command timed out"
    output_limit,          // "command output exceeded the safety limit"
    program_not_found,     // "program not found"
    invalid_argument_nul,  // "argument contains a NUL character"
    untrusted_program,     // "program lies where others can change it"
};
const std::error_category& process_category() noexcept;
std::error_code make_error_code(ProcessErrc e) noexcept;

// A command for `program` with no window: a ".ps1" script (extension compared
// without case) runs through powershell.exe with -NoProfile -NonInteractive
// -ExecutionPolicy Bypass -File and the script; anything else runs itself.
ChildCommand new_hidden_command(const std::filesystem::path& program);

// The extension rule above on its own: the text after the last "." of the last
// component; a name whose only dot leads it, and "..", have none.
std::optional<std::string> program_extension(const std::filesystem::path& program);

// Where a bare name is found: the PATH the child receives (when the command
// sets PATH or replaces the environment), the running executable's folder,
// then this process's PATH; empty entries skipped, the current folder never.
// A name with a folder part is returned as it is.
std::expected<std::filesystem::path, std::error_code> resolve_program(const ChildCommand& command);

// The capture paths of a run started at `wall_ns` (nanoseconds since 1970,
// 0 when earlier): kavex-codex-<our pid>-<wall_ns>.out and .err in `folder`.
std::filesystem::path capture_path(const std::filesystem::path& folder, int pid, std::int64_t wall_ns,
                                   bool standard_error);
// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_folder();
// Removes the capture files in `folder` that a killed process of this user
// left (named for a pid that no longer runs); another live process's, and
// anything not a plain file of ours, stay. Returns how many went.
std::size_t clear_orphan_captures(const std::filesystem::path& folder);

// Runs the command once with its output captured; the time limit counts from
// the start. Polls at once and then every 50 ms: a stream above 8 MiB ends the
// whole group ("command output exceeded the safety limit"), as does the limit
// ("command timed out"). After a normal end whatever the child left running
// in its group is killed too. The capture files are removed on every road.
std::expected<CommandOutput, std::error_code> run_command_with_limits(const ChildCommand& command,
                                                                      std::chrono::nanoseconds time_limit);

// Starts the command and returns at once with the child's id: its standard
// streams as the command says, a process group of its own, not waited for.
// The caller reaps it (try_reap, reap_in_background).
std::expected<int, std::error_code> start_process(const ChildCommand& command);
// The exit code of child `pid` once it has ended (it is reaped then); none
// while it runs. A process that is not our child counts as ended (255).
std::optional<std::uint32_t> try_reap(int pid);
// Reaps child `pid` on a thread of its own whenever it ends.
void reap_in_background(int pid);

// From now on this process starts only programs that nobody but `owner` and
// root can change (platform::changeable_only_by on the program's real path,
// links resolved), and starts each by that real path, so that what was
// checked is what runs; any other fails with untrusted_program. The elevated
// install worker sets it once, for the whole of its run.
void start_only_protected_programs(unsigned owner);

// Puts this process into a kill-on-close job, the stand-in for a Windows job
// object: a watchdog process of its own is told of every child group the
// runner starts and ends, and once this process is gone, however it ended
// (SIGKILL included), it kills the groups that were still running.
std::error_code assign_kill_on_close_job();

// Calls `on_end` on a thread of its own once process `pid` (any process, not
// only a child) has ended: a pidfd where the kernel has them, else a look
// every 250 ms. ESRCH when it has ended already.
std::error_code watch_process_end(int pid, std::function<void()> on_end);

}  // namespace kavex::platform

template <>
struct std::is_error_code_enum<kavex::platform::ProcessErrc> : std::true_type {};
