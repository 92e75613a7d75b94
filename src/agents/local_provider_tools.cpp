#include "agents/local_provider_tools.hpp"

#include "account/await_try.hpp"
#include "agents/claude_code.hpp"
#include "agents/tool_config.hpp"
#include "binding/baselines.hpp"
#include "binding/client_config_files.hpp"
#include "binding/config_preview.hpp"
#include "binding/restore_point.hpp"
#include "binding/shared_provider_lock.hpp"
#include "binding/tool_files.hpp"
#include "clients/manifest.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_plan.hpp"
#include "codex/config_writer.hpp"
#include "codex/connection_identity.hpp"
#include "core/async/runtime.hpp"
#include "core/client_files.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/transaction.hpp"
#include "platform/text_units.hpp"
#include "providers/record_ops.hpp"
#include "settings/settings_file.hpp"

namespace kavex::agents {

namespace {

using binding::config_ambiguous_error;

struct Planned {
    binding::ClientWriteInput input;
    std::vector<RenderedFile> files;
};

binding::ClientWriteInput provider_input(const settings::LocalProvider& p, std::string_view key) {
    binding::ClientWriteInput input;
    input.provider_id = std::string(kLocalProviderCodexId);
    input.provider_name = p.name;
    input.relay_base_url = p.base_url;
    input.api_key = std::string(key);
    input.model = p.model;
    input.claude_models = {p.model, p.model, p.model, p.model};
    return input;
}

// The tool's two files as the switch will write them; nothing is written.
Result<Planned> plan_files(std::string_view tool, const settings::LocalProvider& provider, std::string_view key) {
    Planned plan{provider_input(provider, key), {}};
    const auto paths = binding::tool_config_paths(tool);
    if (tool == binding::kToolCodex) {
        auto bytes = TRY(read_restore_target_bytes(paths[0]));
        if (bytes && !platform::is_valid_utf8(*bytes)) return fail(config_ambiguous_error("客户端配置不是有效 UTF-8。"));
        auto planned = codex::plan_codex_config(bytes, plan.input, provider.base_url);
        if (!planned) return fail(config_ambiguous_error("Codex 配置无法安全合并，请检查配置格式和认证覆盖项。"));
        // An auth.json that is no JSON object is refused here, before anything is written.
        auto auth = TRY(read_restore_target(paths[1]));
        std::string auth_after = TRY(binding::render_codex_auth_json(auth));
        plan.files = {{paths[0], std::move(planned->after)}, {paths[1], std::move(auth_after)}};
        return plan;
    }
    auto rendered = render_tool_config_files(tool, plan.input);
    if (!rendered) return fail(config_ambiguous_error("Claude 配置无法安全合并，请检查配置格式。"));
    plan.files = std::move(*rendered);
    return plan;
}

bool routes_to_provider(std::string_view tool, const Planned& plan, const settings::LocalProvider& provider,
                        std::string_view key) {
    const std::string& primary = plan.files[0].content;
    const std::string& aux = plan.files[1].content;
    if (tool == binding::kToolCodex)
        return codex::codex_config_routes_to(primary, std::string_view(aux), kLocalProviderCodexId, provider.base_url,
                                             key);
    return is_claude_settings_applied(primary, aux, provider.base_url, key);
}

Status verify_written(const std::vector<RenderedFile>& files) {
    for (const auto& file : files) {
        auto back = TRY(read_restore_target_bytes(file.path));
        if (!back) return fail(refusal_error("配置写入后缺失。", RefusalReason::changed_meanwhile));
        if (file.path.extension() == ".json") {
            auto written = json::parse_json_value(*back);
            if (!written) return fail(internal_error(written.error().display()));
            auto planned = json::parse_json_value(file.content);
            if (!planned) return fail(internal_error(planned.error().display()));
            if (json::canonical_text(*written) != json::canonical_text(*planned))
                return fail(refusal_error("配置写入验证失败。", RefusalReason::changed_meanwhile));
        } else if (*back != file.content) {
            return fail(refusal_error("配置写入验证失败。", RefusalReason::changed_meanwhile));
        }
    }
    return {};
}

Status reach(const ToolSwitchEnv& env, std::string_view step) { return env.step ? env.step(step) : Status{}; }

Result<std::string> binding_state(std::string_view tool, const settings::LocalProvider& provider,
                                  const std::optional<settings::AppliedBinding>& bound) {
    if (!bound) return std::string("saved");
    auto now = current_connection_fingerprint(tool);
    if (!now || *now != bound->configuration_fingerprint) return std::string("changed");
    if (!providers::client_uses_model(tool, bound->model)) return std::string("changed");
    if (bound->credential_ref.subject != provider.revision) return std::string("pending");
    return std::string("active");
}

// Everything from the first write to the settings: the files through the
// writers inside the journal of settings.json, read back, the key stored,
// the binding recorded.
async::Task<Status> write_switch(app::App& app, const ToolSwitchEnv& env, std::string_view tool,
                                 const providers::SwitchInput& in, const Planned& plan, const std::string& handle,
                                 bool replaces_local) {
    const auto labels = binding::tool_target_labels(tool);
    std::optional<OpenConfigTransaction> journal;
    Status written = co_await async::run_blocking(env.blocking, [&]() -> Status {
        std::vector<binding::SharedProviderLock> locks;
        for (const auto& file : plan.files) locks.push_back(TRY(binding::acquire_shared_provider_lock(file.path)));
        clients::Manifest manifest = TRY(clients::load_manifest(*env.clock));
        std::vector<ConfigChange> changes;
        for (std::size_t i = 0; i < plan.files.size(); ++i)
            changes.push_back({i == 0 ? labels.first : labels.second, plan.files[i].path,
                               TRY(binding::read_client_config_file(plan.files[i].path)), plan.files[i].content});
        changes.push_back(TRY(binding::manifest_change()));
        journal.emplace(TRY(OpenConfigTransaction::begin(settings_path(), changes)));
        if (tool == binding::kToolCodex) {
            TRY(codex::write_codex_config_toml(plan.input, manifest, *app.vault, true, in.provider.base_url));
            TRY(codex::write_codex_auth_json(plan.input.api_key, manifest, *app.vault, true));
        } else {
            TRY(write_claude_code_connection(plan.input, manifest, *app.vault, *env.clock));
        }
        TRY(reach(env, "written"));
        TRY(verify_written(plan.files));
        return reach(env, "verified");
    });
    if (!written) co_return written;

    KAVEX_AWAIT_TRY(stored, async::run_blocking(env.blocking, [&] { return vault_put(*app.vault, handle, in.key.view()); }));
    CO_TRY(reach(env, "key-stored"));
    auto fingerprint = co_await async::run_blocking(env.blocking, [&] { return current_connection_fingerprint(tool); });
    if (!fingerprint) co_return fail(std::move(fingerprint).error());

    settings::AppliedBinding applied;
    if (tool == binding::kToolCodex) applied.codex_provider_id = std::string(kLocalProviderCodexId);
    applied.credential_ref = {"local_provider", in.provider.base_url, in.provider.revision, std::nullopt,
                              in.provider.id};
    applied.vault_handle = handle;
    applied.model = in.provider.model;
    applied.relay_base_url = in.provider.base_url;
    applied.applied_at = env.clock->rfc3339_utc_now(UtcStyle::numeric);
    applied.verification = "configured";
    applied.configuration_fingerprint = std::move(*fingerprint);

    settings::Settings next = *co_await app.settings.read();
    const std::string key = providers::agent_key_of(tool);
    if (replaces_local) {
        const auto& old = in.snapshot.agents.at(key).applied_binding->vault_handle;
        next.pending_local_credential_cleanup.push_back(old);
    }
    settings::AgentState& state = next.agents[key];
    state.connected = true;
    state.unmanaged_after_migration = false;
    state.model = in.provider.model;
    state.applied_binding = std::move(applied);
    const std::string text = settings::settings_file_text(next);
    CO_TRY(reach(env, "settings-ready"));
    KAVEX_AWAIT_TRY(committed, async::run_blocking(env.blocking, [&] { return journal->commit(text); }));
    *co_await app.settings.write() = std::move(next);
    co_return Status{};
}

async::Task<Result<providers::ProviderSwitchResult>> switch_tool(app::App& app, const ToolSwitchEnv& env,
                                                                 providers::SwitchInput in) {
    const std::string tool = in.provider.agent;
    const std::string key(in.key.view());
    auto plan = co_await async::run_blocking(env.blocking, [&] { return plan_files(tool, in.provider, key); });
    if (!plan) co_return fail(binding::scrub_error_secret(plan.error(), key));
    if (!routes_to_provider(tool, *plan, in.provider, key))
        co_return refuse("客户端存在其他认证或服务商覆盖项，请先检查配置，再切换。");
    CO_TRY(reach(env, "planned"));

    const std::string suffix = binding::make_unique_suffix(*env.clock);
    auto point = co_await async::run_blocking(env.blocking, [&] {
        return binding::begin_tool_restore_point(suffix, tool, binding::tool_config_paths(tool), false, *env.clock);
    });
    if (!point) co_return fail(std::move(point).error());
    auto now = co_await async::run_blocking(env.blocking, [&] { return providers::tool_files_fingerprint(tool); });
    if (!now) co_return fail(std::move(now).error());
    if (*now != in.expected_config) co_return refuse("客户端配置已变化，请刷新。", RefusalReason::changed_meanwhile);
    CO_TRY(reach(env, "backed-up"));

    const std::string agent_key = providers::agent_key_of(tool);
    auto previous = in.snapshot.agents.find(agent_key);
    const bool replaces_local = previous != in.snapshot.agents.end() && previous->second.applied_binding &&
                                previous->second.applied_binding->credential_ref.source == "local_provider";
    const std::string handle = std::string(kLocalToolCredentialPrefix) + suffix;

    Status done = co_await write_switch(app, env, tool, in, *plan, handle, replaces_local);
    if (!done) {
        KavexError error = binding::scrub_error_secret(done.error(), key);
        auto restored = co_await async::run_blocking(env.blocking, [&] { return binding::restore_tool_restore_point(*point); });
        if (!restored) error.with_param("restore_error", json::Value(restored.error().message()));
        *co_await app.settings.write() = in.snapshot;
        (void)co_await async::run_blocking(env.blocking, [&] { return vault_delete(*app.vault, handle); });
        co_return fail(std::move(error));
    }
    co_return providers::ProviderSwitchResult{tool, in.provider.name, point->backup_id.value_or(""), {}};
}

}  // namespace

providers::ClientAdapter tool_provider_adapter(ToolSwitchEnv env) {
    providers::ClientAdapter adapter;
    adapter.fingerprint = [](std::string_view client) { return providers::tool_files_fingerprint(client); };
    adapter.config_files = [](std::string_view client) -> Result<std::vector<std::filesystem::path>> {
        return binding::tool_config_paths(client);
    };
    adapter.binding_state = [](app::App&, const settings::LocalProvider& provider,
                               const std::optional<settings::AppliedBinding>& bound, const std::string&) {
        return binding_state(provider.agent, provider, bound);
    };
    adapter.switch_to = [env](app::App& app, providers::SwitchInput in) { return switch_tool(app, env, std::move(in)); };
    return adapter;
}

}  // namespace kavex::agents
