/*
 * Carries a switch request down one of two paths: a change of connection mode for codex and
 * claude, or a direct write by the client's adapter. switch_client_provider chooses the path from
 * the listed providers and hands the request on unchanged when modes do not apply.
 * switch_to_local_provider then takes the operation lock and checks revision and fingerprint
 * itself, since what the listing showed may have changed by then. On both paths each check comes
 * before the call that writes, so a refusal leaves the client's files as they were.
 */
#include "providers/switch.hpp"

#include <algorithm>

namespace kavex::providers {

namespace {

constexpr std::string_view kProviderChanged = "服务商或客户端配置已变化，请刷新后重新切换。";

bool is_mode_client(std::string_view client) { return client == "codex" || client == "claude"; }

}  // namespace

// Both app and env are held by reference across every await, so they must live until the task has
// finished.
async::Task<Result<ProviderSwitchResult>> switch_client_provider(app::App& app, const SwitchEnv& env,
                                                                 SwitchProvider request) {
    auto views = co_await list_agent_local_providers(app, env.providers, std::nullopt);
    if (!views) co_return std::unexpected(std::move(views).error());
    auto view = std::find_if(views->begin(), views->end(),
                             [&](const ProviderImportView& v) { return v.profile.id == request.id; });
    if (view == views->end()) co_return refuse("配置已删除，请刷新。", RefusalReason::not_found);
    // The request is moved only in a statement that returns, so the lines below can still read it.
    if (!is_mode_client(view->profile.agent)) co_return co_await switch_to_local_provider(app, env, std::move(request));
    if (view->profile.revision != request.expected_revision || view->config_fingerprint != request.expected_config)
        co_return refuse("配置已变化，请在接入配置中确认。", RefusalReason::changed_meanwhile);
    // Viewing and applying are needed together; with either one missing the client is switched
    // directly.
    if (!env.modes.view || !env.modes.apply) co_return co_await switch_to_local_provider(app, env, std::move(request));

    auto viewing = env.modes.view(view->profile.agent);
    auto mode = co_await std::move(viewing);
    if (!mode) co_return std::unexpected(std::move(mode).error());
    if (mode->status == "changed")
        co_return refuse("外部配置有变更，请在接入配置中确认。", RefusalReason::changed_meanwhile);
    // The provider is the default and the sole member, so the resulting mode names no other
    // provider.
    binding::ConnectionModeRequest direct;
    direct.client = view->profile.agent;
    direct.mode = "direct";
    direct.default_provider = view->profile.id;
    direct.members = {view->profile.id};
    // Both fingerprints come from the view just taken, not from the request, whose expected_config
    // was already compared with the listing.
    direct.expected_config = mode->config_fingerprint;
    direct.expected_state = mode->state_fingerprint;
    direct.accept_conflicts = false;
    auto applying = env.modes.apply(std::move(direct));
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(std::move(applied).error());
    // The mode path has no backup id or warnings to report, so both are left empty.
    co_return ProviderSwitchResult{view->profile.agent, view->profile.name, "", {}};
}

async::Task<Result<ProviderSwitchResult>> switch_to_local_provider(app::App& app, const SwitchEnv& env,
                                                                   SwitchProvider request) {
    // Held in the coroutine's frame until it returns, so the checks, the adapter's write and the
    // cleanup run as one operation.
    auto operation = co_await app.operation_lock.lock();
    // A copy, so every check below sees the same settings.
    settings::Settings snapshot = *co_await app.settings.read();
    auto it = snapshot.local_providers.find(request.id);
    if (it == snapshot.local_providers.end()) co_return refuse("服务商已删除，请刷新。", RefusalReason::not_found);
    // Copied out because the snapshot is moved into the adapter's input further down; a reference
    // into it would then be left without its owner.
    const settings::LocalProvider provider = it->second;
    if (provider.revision != request.expected_revision)
        co_return refuse(kProviderChanged, RefusalReason::changed_meanwhile);
    const ClientAdapter& adapter = env.providers.clients().of(provider.agent);
    // Reading the client's files blocks, so it runs on the blocking pool. The lambda's references
    // stay valid because the coroutine waits here for the result.
    auto fingerprint = co_await async::run_blocking(
        *env.providers.blocking, [&] { return fingerprint_client_config(env.providers.clients(), provider.agent); });
    if (!fingerprint) co_return std::unexpected(std::move(fingerprint).error());
    if (*fingerprint != request.expected_config) co_return refuse(kProviderChanged, RefusalReason::changed_meanwhile);
    // A client with a saved connection mode is refused here, whatever the mode, since a direct
    // write would leave that mode's model catalogue behind.
    if (snapshot.connection_modes.contains(provider.agent))
        co_return refuse("请使用接入配置的模式切换，避免遗留模型目录。", RefusalReason::unsupported);
    if (provider.platform) {
        if (!env.check_binding) co_return fail(internal_error("no platform binding check"));
        auto checked = co_await env.check_binding(provider);
        if (!checked) co_return std::unexpected(std::move(checked).error());
    }
    auto key = co_await async::run_blocking(*env.providers.blocking,
                                            [&] { return vault_get(*app.vault, provider.vault_handle); });
    if (!key) co_return std::unexpected(std::move(key).error());
    // The outer result is a vault failure, the inner one an entry that is not there; only the
    // second asks the user to enter the key again.
    if (!*key) co_return refuse("本地密钥已丢失，请编辑服务商重新输入。", RefusalReason::record_damaged);
    if (!adapter.switch_to) co_return refuse(kClientNotSupported, RefusalReason::unsupported);

    // The task is made from a named input before it is awaited: g++ 12 destroys
    // a braced temporary inside an awaited call twice.
    SwitchInput input{provider, std::move(**key), std::move(request.expected_config), std::move(snapshot)};
    auto task = adapter.switch_to(app, std::move(input));
    auto switched = co_await std::move(task);
    if (!switched) co_return switched;
    // Cleanup follows a successful switch only, and its notes become the result's warnings.
    if (client_family(provider.agent) == ClientFamily::Tool)
        switched->warnings = co_await cleanup_pending_local_credentials(app, *env.providers.blocking);
    co_return switched;
}

}  // namespace kavex::providers
