#include "providers/local_providers.hpp"

#include "binding/baselines.hpp"
#include "binding/client_config_files.hpp"
#include "providers/provider_address.hpp"

namespace kavex::providers {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> gateway_of(const settings::Settings& s, const std::string& id) {
    for (const auto& [gid, g] : s.provider_gateways)
        for (const auto& [client, member] : g.profiles)
            if (member == id) return gid;
    return std::nullopt;
}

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

}  // namespace

async::Task<Result<settings::LocalProvider>> upsert_local_provider(app::App& app, SaveProvider form,
                                                                   std::optional<settings::PlatformBinding> platform,
                                                                   async::asio::thread_pool& blocking) {
    const auto api_format_of = [&]() -> std::optional<std::string_view> {
        if (form.api_format) return std::string_view(*form.api_format);
        return std::nullopt;
    };
    auto base_url = validate_local_provider_fields(form.agent, api_format_of(), form.name, form.model, form.base_url);
    if (!base_url) co_return std::unexpected(std::move(base_url.error()));
    const std::string name(trim(form.name));
    const std::string model(trim(form.model));

    settings::Settings copy = *co_await app.settings.read();
    const settings::LocalProvider* existing = nullptr;
    if (form.id) {
        if (gateway_of(copy, *form.id)) co_return refuse("此服务商属于统一网关，请在统一网关入口编辑。");
        auto it = copy.local_providers.find(*form.id);
        if (it == copy.local_providers.end()) co_return refuse("服务商已删除，请刷新。");
        existing = &it->second;
        if (!form.expected_revision || *form.expected_revision != existing->revision || form.agent != existing->agent)
            co_return refuse("服务商已变化，请刷新后编辑。");
    }

    SecretString key;
    const std::string_view given = form.api_key ? trim(form.api_key->view()) : std::string_view();
    if (!given.empty()) {
        if (given.size() > 8192 || binding::has_control_character(given)) co_return refuse("密钥格式无效。");
        key = SecretString(std::string(given));
    } else if (existing) {
        const std::string handle = existing->vault_handle;
        auto stored = co_await async::run_blocking(blocking, [&] { return vault_get(*app.vault, handle); });
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        if (!*stored) co_return refuse("本地密钥已丢失，请重新输入。");
        key = std::move(**stored);
    } else {
        co_return refuse("请输入 API 密钥。");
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
    p.name = name;
    p.base_url = std::move(*base_url);
    p.model = model;
    p.masked_key = std::string(kMaskedKey);
    p.vault_handle = std::string(kProviderKeyPrefix) + suffix;

    if (existing) copy.pending_local_credential_cleanup.push_back(existing->vault_handle);
    copy.local_providers.insert_or_assign(p.id, p);

    Status saved = co_await async::run_blocking(blocking, [&]() -> Status {
        TRY(vault_put(*app.vault, p.vault_handle, key.view()));
        if (auto written = settings::save_settings(copy); !written) {
            (void)vault_delete(*app.vault, p.vault_handle);
            return written;
        }
        return {};
    });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    {
        auto live = co_await app.settings.write();
        *live = std::move(copy);
    }
    (void)co_await cleanup_pending_local_credentials(app, blocking);
    co_return p;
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
    if ((co_await app.settings.read())->pending_local_credential_cleanup.empty()) co_return std::vector<std::string>{};
    co_return std::vector<std::string>{"配置已保存，部分旧凭据尚待清理；刷新列表时会重试。"};
}

}  // namespace kavex::providers
