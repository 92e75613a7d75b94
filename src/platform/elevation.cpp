#include "platform/elevation.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/process.hpp"

namespace kavex::platform {

namespace {

constexpr auto kStartPoll = std::chrono::milliseconds(100);
// pkexec's status when the user dismissed its request.
constexpr std::uint32_t kDismissed = 126;

// Whether process `pid` now runs `program` itself: its command line (which
// anyone may read) starts with the program's path. Until then the tool is
// still asking the user.
bool runs_program(int pid, const std::filesystem::path& program) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return in && first == program.string();
}

std::filesystem::path env_program() {
    std::error_code ec;
    if (std::filesystem::exists("/usr/bin/env", ec)) return "/usr/bin/env";
    return "/bin/env";
}

ChildCommand quiet_command(const std::filesystem::path& program, std::vector<std::string> arguments) {
    ChildCommand c;
    c.program = program;
    c.arguments = std::move(arguments);
    c.standard_input = Stdio{StdioKind::null_device};
    c.standard_output = Stdio{StdioKind::null_device};
    c.standard_error = Stdio{StdioKind::null_device};
    return c;
}

}  // namespace

std::expected<bool, std::error_code> is_process_elevated() { return ::geteuid() == 0; }

ElevatedLauncher elevated_launcher_through(std::filesystem::path tool, std::string home) {
    return [tool = std::move(tool), home = std::move(home)](
               const std::filesystem::path& program,
               const std::vector<std::string>& arguments) -> std::expected<int, LaunchFailure> {
        std::vector<std::string> args{env_program().string(), "HOME=" + home, program.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        auto started = start_process(quiet_command(tool, std::move(args)));
        if (!started) return std::unexpected(LaunchFailure{LaunchFailure::Kind::other, started.error().message()});
        const int pid = *started;
        // The request is open until the tool either runs the program (after
        // the user approved) or gives up.
        while (true) {
            if (auto status = try_reap(pid)) {
                if (*status == kDismissed) return std::unexpected(LaunchFailure{LaunchFailure::Kind::cancelled, {}});
                return std::unexpected(
                    LaunchFailure{LaunchFailure::Kind::other, "exit code: " + std::to_string(*status)});
            }
            if (runs_program(pid, program)) return pid;
            std::this_thread::sleep_for(kStartPoll);
        }
    };
}

ElevatedLauncher system_elevated_launcher(std::string home) {
    ChildCommand probe;
    probe.program = "pkexec";
    auto pkexec = resolve_program(probe);
    return elevated_launcher_through(pkexec ? *pkexec : std::filesystem::path("sudo"), std::move(home));
}

ElevatedLauncher unelevated_launcher() {
    return [](const std::filesystem::path& program,
              const std::vector<std::string>& arguments) -> std::expected<int, LaunchFailure> {
        ChildCommand c = quiet_command(program, arguments);
        c.standard_error = Stdio{};  // what a failing worker says stays visible in test logs
        auto started = start_process(c);
        if (!started) return std::unexpected(LaunchFailure{LaunchFailure::Kind::other, started.error().message()});
        return *started;
    };
}

void end_launched_process(int pid) {
    if (pid <= 0) return;
    (void)::kill(pid, SIGKILL);
    reap_in_background(pid);
}

}  // namespace kavex::platform
