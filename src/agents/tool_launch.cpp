#include "agents/tool_launch.hpp"

#include "core/paths.hpp"
#include "diagnose/user_environment.hpp"
#include "platform/file.hpp"

namespace kavex::agents {

namespace fs = std::filesystem;
using install::PathStyle;

namespace {

enum class Route : unsigned char { cmd, cmd_with_node, powershell, terminal };

// The extension of the final component: three bytes, A-Z compared without case.
std::optional<Route> route_of(const fs::path& file, PathStyle style) {
    auto ext = platform::program_extension(file);
    if (style == PathStyle::posix) {
        if (!ext) return Route::terminal;
        return std::nullopt;
    }
    if (!ext || ext->size() != 3) return std::nullopt;
    std::string e = *ext;
    for (auto& c : e)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (e == "bat" || e == "cmd") return Route::cmd_with_node;
    if (e == "com" || e == "exe") return Route::cmd;
    if (e == "ps1") return Route::powershell;
    return std::nullopt;
}

std::string system32_path(const install::EnvMap& env, std::string_view name) {
    const std::string* root = install::env_find(env, "SystemRoot", PathStyle::windows);
    return (root ? *root : std::string("C:\\Windows")) + "\\System32\\" + std::string(name);
}

std::error_code start_detached(const platform::ChildCommand& c) {
    auto pid = platform::start_process(c);
    if (!pid) return pid.error();
    platform::reap_in_background(*pid);
    return {};
}

}  // namespace

std::error_code start_with(const LaunchHost& host, const platform::ChildCommand& c) {
    return host.start ? host.start(c) : start_detached(c);
}

Result<fs::path> find_runnable_tool(const clients::Detection& d) {
    if (!d.installed || !d.version || d.version->empty())
        return refuse("未找到可运行的工具，请先安装或重新连接", RefusalReason::step_first);
    if (!d.path) return refuse("工具安装路径缺失，请先重新检测安装", RefusalReason::step_first);
    const fs::path p = *d.path;
    auto info = platform::stat_follow(p);
    if (!p.is_absolute() || !info || info->kind != platform::FileKind::regular)
        return refuse("工具程序已移动或删除，请先重新检测安装", RefusalReason::step_first);
    return p;
}

Result<platform::ChildCommand> launch_tool_in_terminal(const fs::path& launch_file, const fs::path& working_folder,
                                                      const LaunchHost& host) {
    const PathStyle style = host.tools.style;
    auto route = route_of(launch_file, style);
    if (!route) return refuse("此安装的启动文件类型不受支持，请重新安装工具", RefusalReason::unsupported);
    const install::EnvMap env = install::environment_snapshot(host.tools);
    platform::ChildCommand c;
    switch (*route) {
        case Route::cmd:
        case Route::cmd_with_node:
            c.program = system32_path(env, "cmd.exe");
            c.arguments = {"/D", "/V:OFF", "/S", "/K", "\"\"%KAVEX_LAUNCH_EXECUTABLE%\"\""};
            break;
        case Route::powershell:
            c.program = system32_path(env, "WindowsPowerShell\\v1.0\\powershell.exe");
            c.arguments = {"-NoProfile", "-NoExit", "-ExecutionPolicy", "Bypass", "-Command",
                           "& $env:KAVEX_LAUNCH_EXECUTABLE"};
            break;
        case Route::terminal:
            // The shell stays open when the tool ends, as a console window would.
            c.program = host.terminal;
            c.arguments = {"-e", "sh", "-c", "\"$KAVEX_LAUNCH_EXECUTABLE\"; exec \"${SHELL:-sh}\""};
            break;
    }
    c.set_env("KAVEX_LAUNCH_EXECUTABLE", launch_file.string());
    c.working_folder = working_folder;

    std::vector<std::string> entries;
    const std::string folder = install::path_folder(launch_file.string(), style);
    if (!folder.empty()) entries.push_back(folder);
    if (*route != Route::cmd) {
        auto node = install::probe_node(host.tools);
        if (node.path) {
            std::string node_folder = install::path_folder(*node.path, style);
            if (!node_folder.empty()) entries.push_back(std::move(node_folder));
        }
    }
    const std::string* own = install::env_find(env, "PATH", style);
    for (auto& e : install::split_path_list(own ? *own : std::string(), style)) entries.push_back(std::move(e));
    if (auto joined = install::join_path_list(entries, style)) c.set_env("PATH", *joined);
    c.creation_flags = platform::kCreateNewConsole;
    return c;
}

Status apply_codex_environment(platform::ChildCommand& command) {
    TRY(diagnose::apply_ca_certificate_to_command(command));
    auto codex_home_value = TRY(diagnose::read_environment_value("CODEX_HOME"));
    if (codex_home_value || platform::stat_follow(home_dir() / ".codex")) {
        const fs::path resolved = TRY(diagnose::resolve_recovery_codex_home());
        command.set_env("CODEX_HOME", resolved.string());
    }
    return {};
}

namespace {

Status launch_in_terminal(const clients::Detection& detection, const LaunchHost& host, bool codex) {
    const fs::path file = TRY(find_runnable_tool(detection));
    const fs::path home = home_dir();
    auto info = platform::stat_follow(home);
    if (!home.is_absolute() || !info || info->kind != platform::FileKind::directory)
        return refuse("找不到用户主目录，无法确定工具的启动位置", RefusalReason::system_unavailable);
    platform::ChildCommand console = TRY(launch_tool_in_terminal(file, home, host));
    if (codex) TRY(apply_codex_environment(console));
    if (auto ec = start_with(host, console)) return fail(ErrorCode::IO, "无法打开工具终端：" + io_error(ec).message());
    return {};
}

}  // namespace

Status launch_detected_tool(const clients::Detection& detection, const LaunchHost& host) {
    return launch_in_terminal(detection, host, false);
}

Status launch_codex_cli(const clients::Detection& detection, const LaunchHost& host) {
    return launch_in_terminal(detection, host, true);
}

async::Task<Status> launch_codex_desktop_app(const codex::DesktopHost& desktop, const LaunchHost& host) {
    auto detection = co_await codex::detect_codex_desktop_app(desktop);
    if (auto target = codex::codex_desktop_launch_target(detection); !target) co_return fail(std::move(target.error()));
    auto locate = [&desktop] { return codex::locate_codex_desktop_executable(desktop); };
    Result<fs::path> executable = refuse("Codex App 启动准备未完成。", RefusalReason::system_unavailable);
    try {
        if (desktop.pool) executable = co_await async::run_blocking(*desktop.pool, locate);
        else executable = locate();
    } catch (...) {
        executable = refuse("Codex App 启动准备未完成。", RefusalReason::system_unavailable);
    }
    if (!executable) co_return fail(std::move(executable.error()));

    auto start = [&host, exe = *executable]() -> Status {
        // Kept open (and so pinned) until the start was tried.
        const auto alias = TRY(diagnose::verify_codex_app_alias(exe));
        platform::ChildCommand c;
        // The alias stands for the package's own executable, which it names.
        c.program = alias.target;
        c.working_folder = home_dir();
        c.standard_input.kind = platform::StdioKind::null_device;
        c.standard_output.kind = platform::StdioKind::null_device;
        c.standard_error.kind = platform::StdioKind::null_device;
        c.creation_flags = platform::kCreateNoWindow;
        TRY(apply_codex_environment(c));
        if (auto ec = start_with(host, c)) return fail(io_error(ec));
        return {};
    };
    if (desktop.pool) co_return co_await async::run_blocking(*desktop.pool, start);
    co_return start();
}

}  // namespace kavex::agents
