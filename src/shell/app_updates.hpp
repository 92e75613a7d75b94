#pragma once
// The program's own updates: check the maker's release document, download the
// signed package for this platform into memory with progress, verify its
// digest and minisign signature with the compiled-in public key, and install
// it by replacing the program file atomically and starting the new program.
// One flow per process; the front end follows it through AppUpdateStatus.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/http/types.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex::shell {

enum class AppUpdatePhase : std::uint8_t { Idle, Checking, Current, Available, Downloading, Ready, Installing, Error, Unavailable };

}  // namespace kavex::shell

template <>
struct kavex::json::EnumNames<kavex::shell::AppUpdatePhase> {
    static constexpr std::array<std::string_view, 9> names{"idle",        "checking",   "current", "available",  "downloading",
                                                           "ready",       "installing", "error",   "unavailable"};
};

namespace kavex::shell {

struct AppUpdateStatus {
    AppUpdatePhase phase = AppUpdatePhase::Idle;
    std::string current_version;
    std::optional<std::string> available_version;
    std::optional<std::string> notes;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;
    std::optional<std::string> last_checked_at;

    static auto json_record() {
        using R = AppUpdateStatus;
        return json::record<R>("AppUpdateStatus", json::lenient, json::field("phase", &R::phase),
                               json::field("current_version", &R::current_version),
                               json::field("available_version", &R::available_version), json::field("notes", &R::notes),
                               json::field("downloaded", &R::downloaded), json::field("total", &R::total),
                               json::field("error", &R::error), json::field("last_checked_at", &R::last_checked_at));
    }
    friend bool operator==(const AppUpdateStatus&, const AppUpdateStatus&) = default;
};

inline constexpr std::string_view kAppUpdateEvent = "app-update";

namespace update_limits {
inline constexpr std::chrono::seconds kCheckInterval{21600};
inline constexpr std::chrono::seconds kForcedCheckInterval{3};
inline constexpr std::chrono::seconds kMaxAge{86399};
inline constexpr std::uint64_t kMaxPackageBytes = 536870912;
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr std::chrono::seconds kStartupCheckDelay{5};
inline constexpr std::size_t kNotesMaxChars = 6000;
}  // namespace update_limits

// The "updater" section of the application configuration.
struct UpdaterSettings {
    std::string pubkey;
    std::vector<std::string> endpoints;
    bool insecure_transport = false;
    bool invalid_certificates = false;
    bool invalid_host_names = false;
};
// None when the facilities carry no "updater" section that reads as one.
std::optional<UpdaterSettings> read_updater_settings(const json::Value& facilities);
// A key that is not a placeholder, at least one endpoint, no relaxation, every endpoint a plain https URL.
bool updater_config_usable(const std::optional<UpdaterSettings>& settings);
// Each endpoint with the query pair check=<ms since 1970> (one value for all).
std::vector<std::string> with_check_parameter(const std::vector<std::string>& endpoints, SystemTime now);
// The first 6000 characters (not bytes) of the notes.
std::string take_release_notes(std::string_view notes);

// Where the installed build says it lives: an install record
// {"InstallLocation": folder, "MainBinaryName": file name} per user, then
// system-wide; the running program is the installed build when it is that
// file, and an "uninstall" file lies beside it.
std::optional<std::filesystem::path> installed_build_program(const std::vector<std::filesystem::path>& records,
                                                             const std::filesystem::path& running_program);
// The install records looked at, in order: the data folder's, then /etc/kavex-desktop's.
std::vector<std::filesystem::path> default_install_records();

// What the update flow needs of the world; tests replace every part.
struct UpdaterEnv {
    http::Network network;
    std::optional<UpdaterSettings> settings;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::vector<std::filesystem::path> install_records = default_install_records();
    // The program that runs; empty: this process's executable.
    std::filesystem::path running_program;
    // Starts the new program in place of this one (after the process's own teardown).
    std::function<void(const std::filesystem::path& program)> restart;
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
    std::function<SystemTime()> system_now = [] { return SystemTime(std::chrono::system_clock::now()); };
    std::chrono::milliseconds progress_interval = update_limits::kProgressInterval;
    // Largest package accepted (tests lower it).
    std::uint64_t max_package_bytes = update_limits::kMaxPackageBytes;
};

class AppUpdates {
public:
    using Publish = std::function<void(const AppUpdateStatus&)>;

    explicit AppUpdates(std::string current_version);
    ~AppUpdates();

    // Before the first command; the flow reads it from then on.
    void set_env(UpdaterEnv env);

    [[nodiscard]] AppUpdateStatus snapshot() const;
    // check_app_update: starts a check unless one runs or the last one is too recent.
    AppUpdateStatus start_check(bool force, async::Runtime& runtime, const Publish& publish);
    // download_app_update: starts the download of the accepted update.
    AppUpdateStatus start_download(async::Runtime& runtime, const Publish& publish);
    // install_app_update: replaces the program with the verified package and restarts it.
    async::Task<AppUpdateStatus> install(async::AsyncMutex& operation_lock, async::asio::thread_pool& blocking,
                                         const Publish& publish);

    struct Flow;

private:
    std::shared_ptr<Flow> flow_;
};

}  // namespace kavex::shell
