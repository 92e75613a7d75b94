#pragma once
// The App: the root object shared by every command. It owns the site
// configuration copy, the settings, the vault, the platform API client, the
// sign-in state, the desktop-configuration cache and status, the announcement
// store, the locks that keep long operations apart, and the event channel.
//
// Lock order where two are held: operation_lock before desktop_config; the
// settings read lock is released before either is taken.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/build_version.hpp"
#include "api/api_client.hpp"
#include "app/events.hpp"
#include "app/neighbours.hpp"
#include "auth/session_service.hpp"
#include "core/async/sync.hpp"
#include "core/error.hpp"
#include "core/http/client_loop.hpp"
#include "core/site_config.hpp"
#include "core/transaction.hpp"
#include "core/vault.hpp"
#include "lines/probe_registry.hpp"
#include "settings/desktop_config_cache.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_records.hpp"

namespace kavex::app {

inline constexpr std::string_view kAppVersion = kBuildVersion;
inline constexpr std::size_t kEventCapacity = 64;

// The neighbours of the load. The defaults are the real ones; tests replace
// them to use temp folders and fakes. Nothing here touches the network.
struct LoadEnv {
    std::function<SiteConfig()> site = [] { return site_config(); };
    // The data folder is data_dir() (KAVEX_DATA_DIR moves it).
    std::function<Vault(const std::filesystem::path& data_dir)> open_vault;  // default: the desktop's store or vault.json
    // Finishes or rolls back an interrupted resource restore.
    std::function<Status(const std::filesystem::path& data_dir, const Vault&)> recover_resource_restore;
    // Finds the client files named by the labels of a settings transaction.
    TargetResolver settings_targets;
    // Clears what killed writes left in the clients' folders, which the
    // program knows above this library; none (as tests load) leaves them.
    std::function<void()> clear_client_leftovers;
    // Checks a stored sign-in route against the issuer's allowed origins and
    // gives the login line (the authorization endpoint); a refusal means the default line.
    std::function<Result<std::string>(std::string_view issuer, std::string_view default_line,
                                      std::string_view route)>
        check_login_line_origin;
    // The network of the platform client: the runtime's, so that the runtime's
    // shutdown also ends the client's transfers (and the tasks waiting on
    // them) while the App is there. Empty: a loop of the App's own, which no
    // runtime's shutdown reaches; it ends with the App.
    std::optional<http::Network> platform_network;
};

struct DesktopConfigRefreshEnv;  // app/desktop_config_refresh.hpp
class App;

// How the App finds the sign-in endpoints of the stored session's line.
struct SignInHooks {
    using LineCheck = std::function<Result<std::string>(std::string_view issuer, std::string_view default_line,
                                                        std::string_view route)>;
    // Gives the route's login line (its authorization endpoint); a refusal
    // means the main line. Taken from LoadEnv.
    LineCheck check_login_line_origin;
    // The discovery document for the issuer and route; default: the issuer's
    // own document through the App's discovery cache.
    std::function<boost::asio::awaitable<Result<Discovery>>(App& app, std::string issuer,
                                                            std::optional<std::string> route)>
        discover;
    // The document with its endpoints moved onto the route's line; default: unchanged.
    std::function<Result<Discovery>(Discovery document, const std::optional<std::string>& route)> resolve_line;
};

// Why a start stopped, for the window that tells the user: the error, the
// file or folder it concerns, what is wrong in a sentence of the user's
// language, and what the user can do about it.
struct LoadFailure {
    KavexError error;
    std::filesystem::path path;
    std::string summary;
    std::string advice;
};

class App {
public:
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Builds the App in the documented order; the first failing step's error
    // is returned unchanged.
    static Result<std::shared_ptr<App>> load(LoadEnv env = {});
    // The same, telling which file or folder stopped it.
    static std::expected<std::shared_ptr<App>, LoadFailure> load_for_start(LoadEnv env = {});

    // The kept copy of a settings.json that could not be read, when this load
    // set one aside and started from first-run settings; the window says so once.
    std::optional<std::filesystem::path> settings_kept_aside;

    async::AsyncRwLockOf<SiteConfig> site;
    async::AsyncRwLockOf<settings::Settings> settings;
    std::shared_ptr<const Vault> vault;
    async::AsyncRwLockOf<api::ApiClient> api_client;
    async::AsyncRwLockOf<std::optional<Discovery>> discovery;
    // The signed-in account: access tokens, identity, sign-in commit, sign-out.
    std::shared_ptr<auth::SessionService> sessions;
    // The sign-in line rules and discovery with its fallback, as the session
    // set-up uses them.
    SignInHooks sign_in_hooks;
    async::AsyncMutexOf<std::optional<PendingLogin>> pending_login;
    std::shared_ptr<std::atomic<std::uint64_t>> login_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<async::PoisonMutex<KeyCache>> key_cache = std::make_shared<async::PoisonMutex<KeyCache>>();
    async::Notify login_cancel;
    async::AsyncMutex operation_lock;
    // Serialises every reveal, cache fill, change and deletion of user keys;
    // taken after operation_lock.
    async::AsyncMutex user_key_lock;
    // Serialises automatic-key runs, so two of them never both create a key.
    async::AsyncMutex auto_key_lock;
    async::AsyncMutexOf<ConfigPreviews> config_previews;
    async::AsyncMutexOf<settings::DesktopConfigCache> desktop_config;
    async::AsyncMutexOf<AnnouncementStore> announcements;
    async::AsyncRwLockOf<settings::DesktopConfigStatus> desktop_config_status;
    async::Broadcast<AppEvent> events{kEventCapacity};
    // Every probe run of this process and the active one.
    std::shared_ptr<lines::LineProbeRegistry> line_probe_state = std::make_shared<lines::LineProbeRegistry>();
    // How the desktop-configuration refresh reaches the platform and tells
    // time; none: the task's executor, the system's trust roots, real clocks.
    std::shared_ptr<const DesktopConfigRefreshEnv> desktop_config_refresh_env;

    using KeyCacheGuard = async::PoisonMutex<KeyCache>::Guard;
    // The key cache's blocking mutex. A poisoned one is released again at
    // once, so every later caller meets the same poisoning, and reported with
    // CONFIG_AMBIGUOUS. Hold the guard only for short sections that do not wait.
    Result<KeyCacheGuard> lock_key_cache();

private:
    App(SiteConfig site, settings::Settings settings, Vault vault, api::ApiClient client,
        settings::DesktopConfigCache cache, settings::DesktopConfigStatus status, std::filesystem::path data_dir);

    // The platform client's loop when the load named no network. Last, so
    // that it ends first: its thread is joined before anything else of the
    // App goes (the clients made on it keep what they need of it).
    std::unique_ptr<http::ClientLoop> own_loop_;
};

// Sends one event to every current subscriber; without subscribers it is
// dropped. Never fails, never waits.
void emit_app_event(App& app, AppEvent event);

// The vault entry "cli-key": a vault error reads as none.
std::optional<SecretString> read_cli_key(const App& app);
Status store_cli_key(const App& app, std::string_view key);
Status delete_cli_key(const App& app);
// True when the vault holds "oidc-session"; an error reads as false.
bool has_stored_session(const App& app);

// A new sign-in attempt (or a cancel when `start` is false): the counter moves
// on, the key cache empties, waiters of login_cancel wake. Returns the new
// attempt's number.
std::uint64_t begin_login_attempt(App& app);
// SESSION_EXPIRED "login was cancelled or replaced" unless `attempt` is current.
Status ensure_current_login(const App& app, std::uint64_t attempt);

}  // namespace kavex::app
