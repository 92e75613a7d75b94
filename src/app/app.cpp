#include "app/app.hpp"

#include <spdlog/spdlog.h>

#include "api/platform_client.hpp"
#include "app/ops.hpp"
#include "app/session_setup.hpp"
#include "app/sign_in.hpp"
#include "auth/line_trust.hpp"
#include "binding/tool_files.hpp"
#include "auth/session.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"

namespace kavex::app {

namespace {

// The program loads with the resource backup's recovery (the backup sits
// above this library); a load that names none, as tests do, leaves a
// journal it finds in place.
Status leave_resource_restore(const std::filesystem::path& data_dir, const Vault&) {
    std::error_code ec;
    if (std::filesystem::exists(data_dir / "resource-restore.json", ec))
        spdlog::warn("an interrupted resource restore is waiting; it is left in place");
    return {};
}

Result<std::string> check_stored_route(std::string_view issuer, std::string_view default_line, std::string_view route) {
    return auth::check_login_line_origin(issuer, default_line, route);
}

void fill_defaults(LoadEnv& env) {
    if (!env.site) env.site = [] { return site_config(); };
    if (!env.open_vault) env.open_vault = [](const std::filesystem::path&) { return kavex::open_vault(); };
    if (!env.recover_resource_restore) env.recover_resource_restore = leave_resource_restore;
    if (!env.settings_targets) env.settings_targets = binding::resolve_connection_target;
    if (!env.check_login_line_origin) env.check_login_line_origin = check_stored_route;
}

}  // namespace

App::App(SiteConfig site_copy, settings::Settings loaded, Vault opened, api::ApiClient client,
         settings::DesktopConfigCache cache, settings::DesktopConfigStatus status, std::filesystem::path data_dir)
    : site(std::move(site_copy)),
      settings(std::move(loaded)),
      vault(std::make_shared<const Vault>(std::move(opened))),
      api_client(std::move(client)),
      desktop_config(std::move(cache)),
      announcements(AnnouncementStore{data_dir / "announcements"}),
      desktop_config_status(std::move(status)) {}

namespace {

// Why a start stopped, as the window tells it: what is wrong, then what to do.
struct StopReason {
    std::string_view summary;
    std::string_view advice;
};

constexpr StopReason kDataFolder{
    "无法使用数据文件夹。",
    "请确认该文件夹存在且当前用户可以读写（或用 KAVEX_DATA_DIR 指定另一个数据文件夹），然后重新启动。"};
constexpr StopReason kJournal{
    "上次中断的设置保存无法完成。",
    "恢复记录已保留在该位置。请检查其中列出的客户端文件，处理后重新启动；确认不再需要这次恢复时，可将该文件移走。"};
constexpr std::string_view kPlainFileAdvice =
    "请确认该位置是一个当前用户可以读写的普通文件（不是文件夹、链接或管道），或将它移走后重新启动。";
constexpr StopReason kSettingsFile{"无法读取设置文件。", kPlainFileAdvice};
constexpr StopReason kSettingsSave{"无法写入设置文件。", kPlainFileAdvice};
constexpr StopReason kSettingsAddress{
    "设置文件中的服务器地址无法使用。",
    "请更正设置文件中的登录服务器或中转地址，或将该文件移走（将以初始设置启动），然后重新启动。"};
constexpr StopReason kRestore{"上次中断的资源恢复无法完成。", "资源恢复记录已保留在该位置。请检查后重新启动。"};
constexpr StopReason kReinstall{"程序的内置配置无效。", "请重新安装程序。"};

}  // namespace

Result<std::shared_ptr<App>> App::load(LoadEnv env) {
    auto loaded = load_for_start(std::move(env));
    if (!loaded) return fail(std::move(loaded.error().error));
    return std::move(*loaded);
}

std::expected<std::shared_ptr<App>, LoadFailure> App::load_for_start(LoadEnv env) {
    fill_defaults(env);
    auto stop = [](KavexError error, std::filesystem::path path, const StopReason& reason) {
        return std::unexpected(LoadFailure{std::move(error), std::move(path), std::string(reason.summary),
                                           std::string(reason.advice)});
    };
#define KAVEX_LOAD_STEP(expr, path, reason)                                          \
    ({                                                                               \
        auto step_result = (expr);                                                   \
        if (!step_result) return stop(std::move(step_result.error()), path, reason); \
        std::move(step_result).value();                                              \
    })

    // 1. The compiled site configuration must be usable.
    SiteConfig site = env.site();
    if (auto valid = validate_site_config(site); !valid) return stop(std::move(valid.error()), {}, kReinstall);

    // 2. Data folder (no one else's to enter; what crashed writes left of our
    // state files and of the copies under backups/ goes); an interrupted
    // resource restore is settled with a first vault.
    const std::filesystem::path data = kavex::data_dir();
    if (auto made = ensure_private_dir(data); !made) return stop(std::move(made.error()), data, kDataFolder);
    if (auto ec = platform::restrict_to_owner(data))
        return stop(KavexError(io_failure_from_code(ec)), data, kDataFolder);
    remove_stale_temporaries(data);
    remove_stale_temporaries_below(backups_dir());
    {
        Vault first = env.open_vault(data);
        if (auto settled = env.recover_resource_restore(data, first); !settled)
            return stop(std::move(settled.error()), data / "resource-restore.json", kRestore);
    }

    // 3. An interrupted transaction of settings.json is completed or rolled
    // back; then what killed writes left in the clients' folders goes.
    if (auto recovered = recover_settings_transaction(settings_path(), env.settings_targets); !recovered)
        return stop(std::move(recovered.error()), transaction_journal_path(settings_path()), kJournal);
    if (env.clear_client_leftovers) env.clear_client_leftovers();

    // 4-5. Settings; a placeholder client id under the site's own issuer took
    // the site's id while loading, and is saved at once.
    bool repaired = false;
    std::filesystem::path kept_aside;
    settings::Settings loaded =
        KAVEX_LOAD_STEP(settings::load_settings(real_clock(), &repaired, &kept_aside), settings_path(), kSettingsFile);
    if (repaired) {
        if (auto saved = settings::save_settings(loaded); !saved)
            return stop(std::move(saved.error()), settings_path(), kSettingsSave);
    }

    // 6. The vault the App keeps.
    Vault vault = env.open_vault(data);

    // 7. The stored route; none of its failures is reported.
    std::optional<std::string> route = auth::move_session_fields(auth::read_stored_oidc_session(vault));

    // 8-9. The login line: the checked route's, else the issuer's own.
    std::string default_line = auth::default_authorize_url(loaded.issuer);
    std::string login_line = default_line;
    if (route) {
        if (auto checked = env.check_login_line_origin(loaded.issuer, default_line, *route)) login_line = *checked;
    }

    // 10-11. The platform client, bound to the login line's origin.
    std::string account_origin = KAVEX_LOAD_STEP(auth::line_base_of(login_line), settings_path(), kSettingsAddress);
    std::unique_ptr<http::ClientLoop> own_loop;
    if (!env.platform_network) own_loop = std::make_unique<http::ClientLoop>();
    const http::Network network = env.platform_network ? *env.platform_network : own_loop->network();
    api::ApiClient client = KAVEX_LOAD_STEP(api::new_api_client(network, loaded.issuer, loaded.relay_base_url),
                                            settings_path(), kSettingsAddress);
    client = KAVEX_LOAD_STEP(api::with_account_origin(client, account_origin), settings_path(), kSettingsAddress);

    // 12. The desktop-configuration cache of the settings' backend.
    std::string backend = KAVEX_LOAD_STEP(api::desktop_config_url(loaded.issuer), settings_path(), kSettingsAddress);
#undef KAVEX_LOAD_STEP
    auto site_backend = api::desktop_config_url(site.issuer);
    settings::DesktopConfigCache cache = settings::open_desktop_config_cache(
        backend, data / "desktop-config", site,
        site_backend ? std::optional<std::string_view>(*site_backend) : std::nullopt);

    // 13. Cached relay lines apply to the site copy at once.
    if (auto first = settings::desktop_config_status(cache); first.current)
        settings::apply_published_relay_lines(site, *first.current);

    // 14. The initial status.
    settings::DesktopConfigStatus status = settings::desktop_config_status(cache);

    // 15-16. Everything under its lock; the channel starts without subscribers.
    std::shared_ptr<App> app(new App(std::move(site), std::move(loaded), std::move(vault), std::move(client),
                                     std::move(cache), std::move(status), data));
    app->own_loop_ = std::move(own_loop);
    if (!kept_aside.empty()) app->settings_kept_aside = kept_aside;
    app->sign_in_hooks.check_login_line_origin = env.check_login_line_origin;
    app->sign_in_hooks.discover = discover_with_fallback;
    app->sign_in_hooks.resolve_line = resolve_line_of;
    app->sessions = make_session_service(*app);
    return app;
}

void emit_app_event(App& app, AppEvent event) { app.events.send(std::move(event)); }

std::optional<SecretString> read_cli_key(const App& app) {
    auto v = vault_get(*app.vault, "cli-key");
    if (!v) return std::nullopt;
    return std::move(*v);
}

Status store_cli_key(const App& app, std::string_view key) { return vault_put(*app.vault, "cli-key", key); }

Status delete_cli_key(const App& app) { return vault_delete(*app.vault, "cli-key"); }

bool has_stored_session(const App& app) {
    auto v = vault_get(*app.vault, "oidc-session");
    return v && v->has_value();
}

Result<App::KeyCacheGuard> App::lock_key_cache() {
    auto guard = key_cache->lock();
    if (!guard) return fail(refusal_error(msg::key_cache_unavailable, RefusalReason::system_unavailable));
    return std::move(*guard);
}

std::uint64_t begin_login_attempt(App& app) {
    app.login_generation->fetch_add(1);
    // A poisoned cache is left as it is; the next reveal reports it.
    if (auto cache = app.lock_key_cache()) {
        (*cache)->keys.clear();
    }
    app.login_cancel.notify_waiters();
    return app.login_generation->load();
}

Status ensure_current_login(const App& app, std::uint64_t attempt) {
    if (app.login_generation->load() != attempt)
        return fail(ErrorCode::SESSION_EXPIRED, "login was cancelled or replaced");
    return {};
}

}  // namespace kavex::app
