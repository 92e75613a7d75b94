#include "providers/local_providers.hpp"

#include <algorithm>
#include <map>

#include "binding/baselines.hpp"
#include "binding/client_config_files.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "providers/provider_address.hpp"
#include "settings/settings_file.hpp"

namespace kavex::providers {

namespace {

constexpr std::string_view kCleanupPrefixes[] = {"local-provider-key-", "tool-credential-local-",
                                                 "tool-credential-claude_desktop-", "tool-credential-antigravity-",
                                                 "tool-credential-workbuddy-"};

bool referenced(const settings::Settings& s, const std::string& handle) {
    for (const auto& [id, p] : s.local_providers)
        if (p.vault_handle == handle) return true;
    for (const auto& [id, agent] : s.agents)
        if (agent.applied_binding && agent.applied_binding->vault_handle == handle) return true;
    return false;
}

// What a view reads of the settings, under one read lock.
struct ViewSettings {
    std::optional<settings::AgentState> bound;  // the client's state when bound to this provider
    std::optional<std::string> gateway_id;
    std::vector<std::string> notes;
};

async::Task<ViewSettings> read_view_settings(app::App& app, const settings::LocalProvider& provider) {
    auto s = co_await app.settings.read();
    co_return ViewSettings{find_agent_state_for_provider(*s, provider), gateway_using_provider(*s, provider.id),
                           pending_cleanup_notes(*s)};
}

}  // namespace

const ClientAdapters& ProviderEnv::clients() const {
    static const ClientAdapters none;
    return adapters ? *adapters : none;
}

async::Task<Result<ProviderImportView>> upsert_local_provider(app::App& app, const ProviderEnv& env, SaveProvider form,
                                                              std::optional<settings::PlatformBinding> platform) {
    const auto api_format_of = [&]() -> std::optional<std::string_view> {
        if (form.api_format) return std::string_view(*form.api_format);
        return std::nullopt;
    };
    auto base_url = validate_local_provider_fields(form.agent, api_format_of(), form.name, form.model, form.base_url);
    if (!base_url) co_return std::unexpected(std::move(base_url.error()));

    settings::Settings copy = *co_await app.settings.read();
    const settings::LocalProvider* existing = nullptr;
    if (form.id) {
        if (gateway_using_provider(copy, *form.id))
            co_return refuse("此服务商属于统一网关，请在统一网关入口编辑。", RefusalReason::unsupported);
        auto it = copy.local_providers.find(*form.id);
        if (it == copy.local_providers.end()) co_return refuse("服务商已删除，请刷新。", RefusalReason::not_found);
        existing = &it->second;
        if (!form.expected_revision || *form.expected_revision != existing->revision || form.agent != existing->agent)
            co_return refuse("服务商已变化，请刷新后编辑。", RefusalReason::changed_meanwhile);
    }

    SecretString key;
    const std::string_view given = form.api_key ? trim_unicode_space(form.api_key->view()) : std::string_view();
    if (!given.empty()) {
        if (given.size() > 8192 || binding::has_control_character(given))
            co_return refuse("密钥格式无效。", RefusalReason::input_invalid);
        key = SecretString(std::string(given));
    } else if (existing) {
        const std::string handle = existing->vault_handle;
        auto stored = co_await on_pool(env, [&] { return vault_get(*app.vault, handle); });
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        if (!*stored) co_return refuse("本地密钥已丢失，请重新输入。", RefusalReason::record_damaged);
        key = std::move(**stored);
    } else {
        co_return refuse("请输入 API 密钥。", RefusalReason::input_invalid);
    }

    const std::string suffix = binding::make_unique_suffix();
    auto api_format = normalize_client_api_format(form.agent, api_format_of());
    if (!api_format) co_return std::unexpected(std::move(api_format.error()));
    settings::LocalProvider p;
    p.platform = std::move(platform);
    p.api_format = std::move(*api_format);
    p.id = existing ? existing->id : "provider-" + suffix;
    p.revision = suffix;
    p.agent = form.agent;
    p.name = std::string(trim_unicode_space(form.name));
    p.base_url = std::move(*base_url);
    p.model = std::string(trim_unicode_space(form.model));
    p.masked_key = std::string(kMaskedKey);
    p.vault_handle = std::string(kProviderKeyPrefix) + suffix;

    // A client whose configuration cannot be read cannot receive a provider.
    // A family whose part is not there yet has nothing to read.
    if (env.clients().of(p.agent).fingerprint) {
        auto fingerprint = co_await on_pool(env, [&] { return fingerprint_client_config(env.clients(), p.agent); });
        if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
    }

    if (existing) copy.pending_local_credential_cleanup.push_back(existing->vault_handle);
    copy.local_providers.insert_or_assign(p.id, p);
    Status saved = co_await on_pool(env, [&]() -> Status {
        TRY(vault_put(*app.vault, p.vault_handle, key.view()));
        if (auto written = settings::save_settings(copy); !written) {
            (void)vault_delete(*app.vault, p.vault_handle);
            return written;
        }
        return {};
    });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    *co_await app.settings.write() = std::move(copy);
    (void)co_await cleanup_pending_local_credentials(app, *env.blocking);

    auto state = co_await on_pool(env, [&] { return client_config_state(env.clients(), p.agent); });
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return co_await build_local_provider_view(app, env, p, *state);
}

bool sends_key_in_clear(std::string_view base_url) {
    auto parsed = url::parse(base_url);
    return parsed && parsed->scheme() == "http" && !url::has_loopback_host(*parsed);
}

async::Task<std::vector<std::string>> cleanup_pending_local_credentials(app::App& app,
                                                                        async::asio::thread_pool& blocking) {
    settings::Settings copy = *co_await app.settings.read();
    if (!copy.pending_local_credential_cleanup.empty()) {
        std::vector<std::string> kept;
        co_await async::run_blocking(blocking, [&] {
            for (const auto& handle : copy.pending_local_credential_cleanup) {
                bool known = false;
                for (auto prefix : kCleanupPrefixes) known = known || handle.starts_with(prefix);
                if (known && !referenced(copy, handle) && vault_delete(*app.vault, handle)) continue;
                kept.push_back(handle);
            }
        });
        if (kept != copy.pending_local_credential_cleanup) {
            copy.pending_local_credential_cleanup = std::move(kept);
            Status saved = co_await async::run_blocking(blocking, [&] { return settings::save_settings(copy); });
            if (saved) *co_await app.settings.write() = std::move(copy);
        }
    }
    co_return pending_cleanup_notes(*co_await app.settings.read());
}

async::Task<Result<ProviderImportView>> build_local_provider_view(app::App& app, const ProviderEnv& env,
                                                                  const settings::LocalProvider& provider,
                                                                  const ClientConfigState& state) {
    const ClientFamily family = client_family(provider.agent);
    const ClientAdapter& adapter = env.clients().of(provider.agent);
    ViewSettings seen = co_await read_view_settings(app, provider);
    std::optional<settings::AppliedBinding> bound;
    if (seen.bound) bound = seen.bound->applied_binding;

    ProviderImportView view;
    view.gateway_id = seen.gateway_id;
    view.profile = local_provider_view(provider);
    for (const auto& path : state.config_paths) view.config_paths.push_back(path);
    view.env_conflicts = state.env_conflicts;

    // A family whose part is not there yet: shown as saved, and why it cannot be used.
    const bool unsupported = !adapter.fingerprint || (family != ClientFamily::Additional && !adapter.binding_state);
    std::optional<KavexError> failure;  // AF or LS as an error: shown, never raised
    if (unsupported) {
        view.status = "saved";
        view.warnings.emplace_back(kClientNotSupported);
    } else if (family == ClientFamily::Additional) {
        Result<std::string> af = state.fingerprint;
        if (seen.bound)
            af = co_await on_pool(env, [&] { return binding_fingerprint(env.clients(), provider.agent, *seen.bound); });
        if (!af) failure = af.error();
        else view.config_fingerprint = *af;
        if (!bound) view.status = "saved";
        else if (!af || *af != bound->configuration_fingerprint) view.status = "changed";
        else if (bound->credential_ref.subject != provider.revision) view.status = "pending";
        else view.status = "active";
    } else if (family == ClientFamily::LocalProviderClient) {
        Result<std::string> ls = state.fingerprint;
        if (state.fingerprint)
            ls = co_await on_pool(env, [&] { return adapter.binding_state(app, provider, bound, *state.fingerprint); });
        if (ls) {
            view.status = *ls;
            view.config_fingerprint = *state.fingerprint;
        } else {
            view.status = "changed";
            failure = ls.error();
        }
    } else {
        if (!state.fingerprint) co_return std::unexpected(state.fingerprint.error());
        auto status =
            co_await on_pool(env, [&] { return adapter.binding_state(app, provider, bound, *state.fingerprint); });
        if (!status) co_return std::unexpected(std::move(status).error());
        view.status = std::move(*status);
        view.config_fingerprint = *state.fingerprint;
    }

    if (failure) {
        view.warnings.push_back(failure->message());
    } else {
        const std::string handle = provider.vault_handle;
        auto key = co_await on_pool(env, [&] { return vault_get(*app.vault, handle); });
        if (!key) co_return std::unexpected(std::move(key).error());
        view.key_present = key->has_value();
        if (!unsupported) view.warnings = seen.notes;
    }
    if (sends_key_in_clear(provider.base_url)) view.warnings.emplace_back(kClearTextAddress);
    co_return view;
}

async::Task<Result<std::vector<ProviderImportView>>> list_agent_local_providers(app::App& app, const ProviderEnv& env,
                                                                                std::optional<std::string> client) {
    auto operation = co_await app.operation_lock.lock();
    (void)co_await cleanup_pending_local_credentials(app, *env.blocking);
    std::vector<settings::LocalProvider> chosen;
    {
        auto s = co_await app.settings.read();
        for (const auto& [id, p] : s->local_providers)
            if (!client || p.agent == *client) chosen.push_back(p);
    }
    std::map<std::string, ClientConfigState> states;
    std::vector<ProviderImportView> views;
    for (const auto& provider : chosen) {
        auto it = states.find(provider.agent);
        if (it == states.end()) {
            auto state = co_await on_pool(env, [&] { return client_config_state(env.clients(), provider.agent); });
            if (!state) co_return std::unexpected(std::move(state).error());
            it = states.emplace(provider.agent, std::move(*state)).first;
        }
        auto view = co_await build_local_provider_view(app, env, provider, it->second);
        if (!view) co_return std::unexpected(std::move(view).error());
        views.push_back(std::move(*view));
    }
    std::stable_sort(views.begin(), views.end(), [](const ProviderImportView& a, const ProviderImportView& b) {
        if (a.profile.agent != b.profile.agent) return a.profile.agent < b.profile.agent;
        return a.profile.name < b.profile.name;
    });
    co_return views;
}

async::Task<Result<std::vector<ProviderImportView>>> collect_tray_provider_states(app::App& app,
                                                                                  const ProviderEnv& env) {
    co_return co_await list_agent_local_providers(app, env, std::nullopt);
}

}  // namespace kavex::providers
