#pragma once
// Opening installed clients for the user: a command-line tool in a new
// terminal in the home folder (its path travels only in the variable
// KAVEX_LAUNCH_EXECUTABLE, never on a command line), and the Codex desktop app
// after its package, its executable and its execution alias were checked.
// The launched programs are not waited for.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "clients/detection.hpp"
#include "codex/desktop_app.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "install/tool_environment.hpp"
#include "platform/process.hpp"

namespace kavex::agents {

// How launches read the machine and start processes; tests record instead.
struct LaunchHost {
    install::ToolHost tools = install::ToolHost::system();
    // Starts a prepared process without waiting for it.
    std::function<std::error_code(const platform::ChildCommand&)> start;  // none: started and reaped in the background
    // The terminal program of the command-line route on this system.
    std::string terminal = "x-terminal-emulator";
};

// Starts a prepared launch through the host, not waiting for it.
std::error_code start_with(const LaunchHost& host, const platform::ChildCommand& c);

// The launch file of a detected tool that reported a version.
Result<std::filesystem::path> find_runnable_tool(const clients::Detection& detection);

// The terminal command for the launch file, prepared and not started. Windows
// style: cmd.exe for bat, cmd, com, exe and PowerShell for ps1 (from
// %SystemRoot%\System32); the host's style: the terminal program running the
// file through sh, for a file without extension.
Result<platform::ChildCommand> launch_tool_in_terminal(const std::filesystem::path& launch_file,
                                                      const std::filesystem::path& working_folder,
                                                      const LaunchHost& host);

// Opens a detected command-line tool in a terminal in the home folder (blocking).
Status launch_detected_tool(const clients::Detection& detection, const LaunchHost& host);
// The same for the Codex CLI where it is the whole of Codex: with the user's
// CODEX_HOME and CA bundle, as the desktop app is opened, since this process's
// own environment may still hold what the user's sessions no longer do.
Status launch_codex_cli(const clients::Detection& detection, const LaunchHost& host);

// Sets the user's CA bundle and Codex home on a Codex process about to start.
Status apply_codex_environment(platform::ChildCommand& command);

// Opens the Codex desktop app with the user's CODEX_HOME and CA bundle.
async::Task<Status> launch_codex_desktop_app(const codex::DesktopHost& desktop, const LaunchHost& host);

}  // namespace kavex::agents
