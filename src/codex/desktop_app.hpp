#pragma once
// The Codex desktop app: its detection through PowerShell's package query,
// the location of its executable, and its installation (winget, else the
// Store installer downloaded, checked and run, else the Store page handed to
// the user). The programs keep their Windows names (powershell.exe,
// winget.exe) and are found on the tool PATH.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "clients/detection.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/http/types.hpp"
#include "install/https_fetch.hpp"
#include "install/progress.hpp"
#include "install/results.hpp"
#include "install/tool_environment.hpp"

namespace kavex::codex {

using namespace std::chrono_literals;

inline constexpr std::string_view kDesktopFamily = "OpenAI.Codex_2p2nqsd0c76g0";
inline constexpr std::string_view kDesktopLaunchTarget = "shell:AppsFolder\\OpenAI.Codex_2p2nqsd0c76g0!App";
inline constexpr std::string_view kDesktopPublisher = "CN=50BDFD77-8903-4850-9FFE-6E8522F64D5B";
inline constexpr std::string_view kDesktopStorePage = "ms-windows-store://pdp/?ProductId=9PLM9XGG6VKS";
inline constexpr std::string_view kDefaultDesktopInstallerUrl =
    "https://get.microsoft.com/installer/download/9PLM9XGG6VKS?cid=codex_setup";
inline constexpr std::string_view kDesktopQueryFailed = "Codex App 安装信息读取失败，请在 Microsoft Store 中确认安装状态";

// Where the desktop-app steps run their commands and downloads; tests shorten the limits.
struct DesktopHost {
    install::ToolHost tools = install::ToolHost::system();
    boost::asio::thread_pool* pool = nullptr;  // the blocking pool of the commands
    http::Network network;                     // the installer download's network
    std::chrono::nanoseconds query_limit = 15s;
    std::chrono::nanoseconds winget_limit = 180s;
    std::chrono::nanoseconds installer_limit = 300s;
    install::FetchLimits download_limits;
    std::filesystem::path temp_folder;  // empty: the system's temporary folder
};

// "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
// "$ErrorActionPreference = 'Stop'; " + script.
std::vector<std::string> powershell_command_arguments(std::string_view script);
std::vector<std::string> codex_desktop_query_arguments();
std::vector<std::string> codex_desktop_shortcut_arguments();
std::vector<std::string> winget_install_arguments();
// The four arguments of the executable lookup (no execution policy, no prefix).
std::vector<std::string> codex_desktop_locate_arguments();

// Runs the program hidden with the tool PATH and no input; its trimmed
// standard output, or DOWNLOAD_FAILED "Desktop installer command exited with
// exit code: N", or the runner's failure.
async::Task<Result<std::string>> run_desktop_installer_command(const DesktopHost& host, std::string_view program,
                                                              std::vector<std::string> arguments,
                                                              std::chrono::nanoseconds limit);

// Whether the desktop app can exist on this system: the program its package
// query runs (powershell.exe) is found where that query would look. Where it
// is not, as on Linux without the Windows programs, there is no Codex App and
// Codex is its command-line client (blocking: it searches the tool PATH).
bool codex_desktop_available(const install::ToolHost& tools);

// The query's answer read as a Detection.
clients::Detection read_codex_desktop_package(std::string_view output);
async::Task<clients::Detection> detect_codex_desktop_app(const DesktopHost& host);
// CODEX_NOT_INSTALLED unless the detection found the package.
Result<std::string> codex_desktop_launch_target(const clients::Detection& detection);
// The app's executable as the package manifest names it (blocking).
Result<std::filesystem::path> locate_codex_desktop_executable(const DesktopHost& host);

// A PowerShell single-quoted literal. Besides "'" the typographic single quotes
// (U+2018 to U+201B), which PowerShell also reads as quotes, are doubled.
std::string powershell_single_quote(std::string_view text);
// The override trimmed when not blank, else the site's trimmed when not blank, else the default.
std::string choose_desktop_installer_url(const std::optional<std::string>& override_url,
                                         const std::optional<std::string>& site_url);
// The PowerShell arguments that verify and install the file, by its extension.
Result<std::vector<std::string>> desktop_installer_command(const std::filesystem::path& installer);

// A downloaded installer and the temporary folder that holds it (removed with the value).
class DownloadedInstaller {
public:
    DownloadedInstaller(std::filesystem::path folder, std::filesystem::path path)
        : folder_(std::move(folder)), path_(std::move(path)) {}
    DownloadedInstaller(DownloadedInstaller&& other) noexcept;
    DownloadedInstaller& operator=(DownloadedInstaller&&) = delete;
    ~DownloadedInstaller();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// "Codex Installer." and a supported extension, from the Content-Disposition,
// else the final or requested URL's last segment, else a default.
Result<std::string> desktop_installer_file_name(const std::optional<std::string>& content_disposition,
                                                std::string_view final_url, std::string_view requested_url);
async::Task<Result<DownloadedInstaller>> download_codex_desktop_installer(const DesktopHost& host, std::string url,
                                                                         install::ProgressSink progress);

// The whole installation; never fails.
async::Task<install::DesktopInstallResult> install_codex_desktop_app(const DesktopHost& host, std::string url,
                                                                     install::ProgressSink progress);

}  // namespace kavex::codex
