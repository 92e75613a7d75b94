#pragma once
// Administrator rights: whether this process has them, and starting a program
// with them. Here "elevated" means an effective user id of 0, and a program
// is started elevated through pkexec (sudo where pkexec is missing), which
// asks the user in a window of its own. The user's HOME travels along, so the
// elevated program still knows whose installation it serves.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace kavex::platform {

// Effective user id 0. Never fails here; the error channel stands for systems
// where the question goes to the operating system.
std::expected<bool, std::error_code> is_process_elevated();

// Why an elevated start did not happen.
struct LaunchFailure {
    enum class Kind : unsigned char {
        cancelled,  // the user dismissed the request
        no_handle,  // started, but nothing to follow it by
        other,      // `text` says what
    };
    Kind kind = Kind::other;
    std::string text;
};

// Starts `program` with `arguments` and gives the started process's id once
// the program runs (after the user approved). Blocks while the request is open.
using ElevatedLauncher =
    std::function<std::expected<int, LaunchFailure>(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments)>;

// pkexec when it is on PATH, else sudo: "<tool> /usr/bin/env HOME=<home> <program> <arguments>".
// The process counts as started once it runs the program itself; an exit
// before that with status 126 (pkexec's "dismissed") is a cancel.
ElevatedLauncher system_elevated_launcher(std::string home);
// The same through a given tool program (for tests of the request's outcomes).
ElevatedLauncher elevated_launcher_through(std::filesystem::path tool, std::string home);
// Starts the program as it is, without elevation: the stand-in of tests.
ElevatedLauncher unelevated_launcher();

// Ends a process started by a launcher (SIGKILL; a process that is gone or
// not ours to signal is left) and reaps it in the background.
void end_launched_process(int pid);

}  // namespace kavex::platform
