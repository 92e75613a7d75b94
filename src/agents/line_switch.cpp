/*
 * Moves the connected tools that run on the platform's keys from one relay line to another,
 * keeping each tool's saved credential and model. A preview and the switch both build the same
 * scope: the refreshed published configuration, the line, and a fingerprint over the tools' states
 * and file digests. The switch takes the fingerprint the user was shown and goes on only if a
 * fresh one matches it. It then moves the tools one by one, collecting a result for each, and
 * records the new line in the settings and the lines store once all have succeeded. Both entry
 * points hold the App's operation lock throughout.
 */
#include "agents/line_switch.hpp"

#include <algorithm>

#include "account/await_try.hpp"
#include "agents/additional_clients.hpp"
#include "agents/binding_flow.hpp"
#include "api/relay.hpp"
#include "app/desktop_config_refresh.hpp"
#include "app/line_probe.hpp"
#include "app/snapshot.hpp"
#include "binding/baselines.hpp"
#include "binding/config_preview.hpp"
#include "binding/line_switch_scope.hpp"
#include "binding/tool_files.hpp"
#include "clients/additional_clients.hpp"
#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "diagnose/read_guards.hpp"
#include "lines/lines_store.hpp"
#include "settings/settings_file.hpp"

namespace kavex::agents {

namespace {

using binding::config_ambiguous_error;

// The credential source that keeps a tool out of line switches: its key belongs to one of the
// user's own providers, not to a relay line.
constexpr std::string_view kLocalProvider = "local_provider";
constexpr std::string_view kUnknownLine = "未知线路";

// A state without an applied binding counts as false here. Such a connected tool therefore stays
// in the switch, where switch_tools_to_line refuses it, instead of being passed over silently.
bool uses_local_provider(const settings::AgentState& state) {
    return state.applied_binding && state.applied_binding->credential_ref.source == kLocalProvider;
}

// The tool id a settings key stands for.
std::string tool_of_key(std::string_view key) { return key == "claude_code" ? "claude" : std::string(key); }

// Holds a copy of the agent's state, so that files can be read and relays called without keeping
// the settings locked. The key is the settings key ("claude_code"), not the tool id ("claude").
struct SwitchedTool {
    std::string key;
    settings::AgentState state;
};

// The tools a line switch moves: those connected and not on a local provider. The read guard goes
// when this returns, so a caller that needs the list to stay true must hold the operation lock.
async::Task<std::vector<SwitchedTool>> switched_tools(app::App& app) {
    auto held = co_await app.settings.read();
    std::vector<SwitchedTool> out;
    for (const auto& [key, state] : held->agents)
        if (state.connected && !uses_local_provider(state)) out.push_back({key, state});
    co_return out;
}

// Returns a copy of the line, as the site's read guard ends with this call. An id the site does
// not list is refused as not found.
async::Task<Result<LineConfig>> find_line(app::App& app, std::string_view line_id) {
    auto site = co_await app.site.read();
    for (const auto& line : site->lines)
        if (line.id == line_id) co_return line;
    co_return fail(refusal_error(kUnknownLine, RefusalReason::not_found));
}

lines::LineSwitchTarget target_of(const SwitchedTool& t) {
    lines::LineSwitchTarget target;
    target.agent = tool_of_key(t.key);
    target.model = t.state.model;
    // The relay address is the one the tool uses now, not the new line's. Without a binding, it
    // and the credential keep their default values.
    if (const auto& b = t.state.applied_binding) {
        target.credential_ref = b->credential_ref;
        target.relay_base_url = b->relay_base_url;
    }
    return target;
}

Result<std::string> further_fingerprint(const LineSwitchEnv& env, std::string_view key) {
    if (!env.further_client_fingerprint) return clients::fingerprint_additional_client(key);
    return env.further_client_fingerprint(key);
}

// The additional-client configuration on the line, with the binding's key and model.
async::Task<Status> configure_further(app::App& app, const LineSwitchEnv& env, FurtherClientSwitch request) {
    // A hook set in the environment replaces the real configuration entirely. Otherwise only the
    // outcome is passed on, and what the configuration returned on success is dropped.
    if (env.configure_further_client) co_return co_await env.configure_further_client(app, std::move(request));
    auto configured = co_await configure_additional_client(app, env.binding, std::move(request.credential_ref),
                                                           request.tool, std::move(request.model),
                                                           std::move(request.relay_line_id), std::nullopt, std::nullopt);
    if (!configured) co_return fail(std::move(configured).error());
    co_return Status{};
}

// The file digests of the tools, as the scope fingerprint takes them.
Result<binding::ScopeDigests> scope_digests(const LineSwitchEnv& env, const std::vector<SwitchedTool>& tools) {
    // One tool whose files cannot be read fails the whole set, so no fingerprint is ever made from
    // part of the tools. The prefix keeps a client's entry, such as "additional-client:gemini",
    // apart from the entries keyed by file path.
    binding::ScopeDigests digests;
    for (const auto& t : tools) {
        if (is_further_client(t.key)) {
            digests.insert_or_assign("additional-client:" + t.key, TRY(further_fingerprint(env, t.key)));
            continue;
        }
        const std::string tool = tool_of_key(t.key);
        TRY(binding::ensure_configurable_tool(tool));
        for (const auto& path : binding::tool_config_paths(tool))
            digests.insert_or_assign(path, TRY(diagnose::read_config_file_digest(path)));
    }
    return digests;
}

// Both relay calls in check_codex_line pass their errors through here, with the key they were made
// with, before returning them.
KavexError hide_key(const KavexError& e, const SecretString& key) { return binding::scrub_error_secret(e, key.view()); }

// A Codex that only has the command-line client is checked on the new line
// before its files change: the model must be listed there and answer.
async::Task<Status> check_codex_line(app::App& app, const std::string& base_url, const SecretString& key,
                                     const std::string& model) {
    api::ApiClient client = co_await relay_client(app, base_url);
    auto models = co_await api::fetch_relay_model_list(client, key);
    if (!models) co_return fail(hide_key(models.error(), key));
    // A view into the caller's string, which outlives this coroutine because the caller awaits it
    // directly. Only surrounding space is forgiven: " m1 " finds "m1", but "M1" does not. A model
    // that is not listed is refused before the test request is sent.
    const std::string_view wanted = trim_unicode_space(model);
    if (std::find(models->begin(), models->end(), wanted) == models->end())
        co_return fail(ErrorCode::GROUP_OR_MODEL_UNAVAILABLE,
                       "指定模型不可用于所选密钥。请选择可用模型，或使用自动选择模型。");
    auto verified = co_await api::verify_relay_responses(client, key, std::string(wanted));
    if (!verified) co_return fail(hide_key(verified.error(), key));
    co_return Status{};
}

// Configuring a further client yields only a status, so its success entry is filled in here. Its
// status must be "success", the word switch_line counts by.
binding::AgentApplyResult switched_further_client(std::string tool) {
    binding::AgentApplyResult r;
    r.agent = std::move(tool);
    r.status = "success";
    r.configuration_written = true;
    r.verified = true;
    r.rollback = "not_needed";
    return r;
}

// Turns one tool's error into an entry of the result, so that the switch goes on with the
// remaining tools.
binding::AgentApplyResult failed_switch(std::string settings_key, KavexError error) {
    binding::AgentApplyResult r;
    r.agent = std::move(settings_key);
    r.status = "failed";
    r.rollback = "not_needed";
    r.error = std::move(error);
    return r;
}

// The settings and the lines store name the new line, and the front end hears of it.
async::Task<Status> complete_switch(app::App& app, const LineSwitchEnv& env, const LineConfig& line) {
    {
        // The write guard is held from the copy to the replacement, so no other change to the
        // settings can slip in between and be lost. It ends with this block, before the lines
        // store is updated.
        auto held = co_await app.settings.write();
        settings::Settings next = *held;
        next.relay_base_url = line.base_url;
        next.pinned_line = line.id;
        auto saved = co_await async::run_blocking(env.binding.blocking, [&next] { return settings::save_settings(next); });
        // A save that failed leaves the settings in memory as they are on disk.
        if (!saved) co_return saved;
        *held = std::move(next);
    }
    // Filled inside the update, so the event names the line that was really replaced. It stays
    // empty when none was active.
    std::optional<std::string> from;
    auto stored = co_await async::run_blocking(env.binding.blocking, [&] {
        return lines::update_lines_state([&](lines::LinesState& state) {
            from = state.active;
            state.active = line.id;
        });
    });
    if (!stored) co_return fail(std::move(stored).error());
    app::emit_app_event(app, app::LineSwitched{std::move(from), line.id});
    co_return Status{};
}

}  // namespace

// For these clients the settings key and the tool id are the same word, so either may be passed
// here and used to look up the agent.
bool is_further_client(std::string_view settings_key) {
    return settings_key == "gemini" || settings_key == "workbuddy" || settings_key == "antigravity" ||
           settings_key == "claude_desktop";
}

async::Task<Result<LineSwitchScope>> line_switch_scope(app::App& app, const LineSwitchEnv& env, const LineConfig& line,
                                                       const settings::DesktopConfigVersion& version) {
    const std::vector<SwitchedTool> tools = co_await switched_tools(app);
    // Digests are read on the blocking pool. The lambda may refer to locals because it is awaited
    // before they go.
    auto digests = co_await async::run_blocking(env.binding.blocking, [&] { return scope_digests(env, tools); });
    if (!digests) co_return fail(std::move(digests).error());
    LineSwitchScope scope;
    std::map<std::string, settings::AgentState> agents;
    for (const auto& t : tools) {
        scope.targets.push_back(target_of(t));
        agents.emplace(t.key, t.state);
    }
    // Takes in more than the preview lists: the full agent states, the file digests and the
    // configuration version, besides the line's id and address.
    auto fingerprint = binding::line_switch_scope_fingerprint(line.id, line.base_url, agents, *digests, version);
    if (!fingerprint) co_return fail(std::move(fingerprint).error());
    scope.fingerprint = std::move(*fingerprint);
    co_return scope;
}

// Moves a single tool, named by its tool id, and leaves the settings' line alone. Further clients
// are configured through configure_further; the others get a request rebuilt from their saved
// binding and go through apply_binding_to_tool.
async::Task<Result<binding::AgentApplyResult>> switch_tools_to_line(app::App& app, const LineSwitchEnv& env,
                                                                    std::string tool, std::string line_id) {
    const std::string settings_key = binding::tool_settings_key(tool);
    std::optional<settings::AgentState> state;
    {
        auto held = co_await app.settings.read();
        if (auto it = held->agents.find(settings_key); it != held->agents.end()) state = it->second;
    }
    // switch_line already leaves these tools out; this check serves a caller that names one
    // directly.
    if (state && uses_local_provider(*state))
        co_return fail(
            refusal_error("本地服务商不参与平台线路切换，请在密钥页的本地服务商中切换。", RefusalReason::unsupported));

    if (is_further_client(tool)) {
        std::optional<settings::AppliedBinding> binding;
        {
            auto held = co_await app.settings.read();
            if (auto it = held->agents.find(tool); it != held->agents.end()) binding = it->second.applied_binding;
        }
        if (!binding) co_return fail(refusal_error("工具尚未连接", RefusalReason::connect_first));
        auto configured =
            co_await configure_further(app, env, FurtherClientSwitch{tool, binding->credential_ref, binding->model, line_id});
        if (!configured) co_return fail(std::move(configured).error());
        co_return switched_further_client(tool);
    }

    KAVEX_AWAIT_TRY(published, app::current_desktop_config_pair(app));
    CO_TRY(binding::ensure_configurable_tool(tool));
    if (!state) co_return fail(refusal_error("工具尚未连接", RefusalReason::connect_first));
    if (!state->applied_binding)
        co_return fail(refusal_error("旧版配置缺少独立凭据记录，请先确认工具配置", RefusalReason::connect_first));
    const settings::AppliedBinding binding = *state->applied_binding;
    auto saved = vault_get(*app.vault, binding.vault_handle);
    if (!saved) co_return fail(std::move(saved).error());
    // The vault answered but holds no such entry, which differs from a vault that could not be
    // read: here the user has to configure the tool again.
    if (!*saved) co_return fail(ErrorCode::API_KEY_INVALID, "此工具保存的凭据已丢失，请重新配置");
    const SecretString key = std::move(**saved);
    KAVEX_AWAIT_TRY(line, find_line(app, line_id));

    bool cli_only = false;
    // A binding verified as "configured" is never treated as command-line only. For another one
    // the desktop app decides, and without a hook to ask it counts as absent: !(false) gives true,
    // so the line is checked first.
    if (tool == binding::kToolCodex && binding.verification != "configured")
        cli_only = !(env.codex_desktop_installed && env.codex_desktop_installed());

    // Stands in for a preview the user confirmed. The credential, models and access come from the
    // saved record, so only the line and its relay address are new.
    PendingPreview held;
    held.request.target_tools = {tool};
    held.request.credential_ref = binding.credential_ref;
    held.request.model = binding.model;
    held.request.claude_models = binding.claude_models;
    held.request.relay_line_id = line_id;
    held.request.codex_cli_only = cli_only;
    held.request.full_access = state->full_access;
    held.request.make_default = false;
    held.backend_url = published->first;
    held.desktop_config = published->second;
    held.relay_base_url = line->base_url;

    if (tool == binding::kToolCodex && cli_only) {
        KAVEX_AWAIT_TRY(checked, check_codex_line(app, line->base_url, key, binding.model));
    }
    const std::string operation_id = binding::make_unique_suffix(*env.binding.clock);
    co_return co_await apply_binding_to_tool(app, env.binding, operation_id, tool, line->base_url, key, held, false);
}

namespace {

// What the preview shows and the switch checks again: the published
// configuration refreshed, the line and the scope of the tools it would move.
struct CurrentScope {
    settings::DesktopConfigVersion version;
    LineConfig line;
    LineSwitchScope scope;
};

async::Task<Result<CurrentScope>> current_scope(app::App& app, const LineSwitchEnv& env, const std::string& line_id) {
    // The refresh comes first, so that the version and the fingerprint made with it describe the
    // configuration as published now, not as last cached.
    KAVEX_AWAIT_TRY(refreshed, app::refresh_published_desktop_config(app, true, env.binding.blocking));
    KAVEX_AWAIT_TRY(published, app::current_desktop_config_pair(app));
    CurrentScope current;
    current.version = settings::published_config_version(*published);
    KAVEX_AWAIT_TRY(line, find_line(app, line_id));
    current.line = std::move(*line);
    KAVEX_AWAIT_TRY(scope, line_switch_scope(app, env, current.line, current.version));
    current.scope = std::move(*scope);
    co_return current;
}

}  // namespace

async::Task<Result<lines::LineSwitchPreview>> preview_line_switch(app::App& app, const LineSwitchEnv& env,
                                                                  std::string line_id) {
    auto operation = co_await app.operation_lock.lock();
    KAVEX_AWAIT_TRY(current, current_scope(app, env, line_id));
    lines::LineSwitchPreview preview;
    preview.desktop_config = current->version;
    preview.line_id = current->line.id;
    preview.relay_base_url = current->line.base_url;
    // The caller hands this back to switch_line as the expected scope.
    preview.scope_fingerprint = std::move(current->scope.fingerprint);
    preview.targets = std::move(current->scope.targets);
    co_return preview;
}

async::Task<Result<binding::ApplyResult>> switch_line(app::App& app, const LineSwitchEnv& env, std::string line_id,
                                                      std::string expected_scope) {
    // A probe run measuring the lines does not go on across a switch, whatever its outcome.
    app::cancel_active_probe_run(app);
    // Held to the end, so that other operations under this lock cannot change the tools between
    // the scope check and the last switch.
    auto operation = co_await app.operation_lock.lock();
    KAVEX_AWAIT_TRY(current, current_scope(app, env, line_id));
    // Refuses before any tool is touched. If a tool's configuration file was edited after the
    // preview, its digest differs, and so does the fingerprint.
    CO_TRY(binding::ensure_scope_matches(expected_scope, current->scope.fingerprint));
    const LineConfig& line = current->line;

    binding::ApplyResult result;
    const std::vector<SwitchedTool> tools = co_await switched_tools(app);
    for (const auto& t : tools) {
        // The tool goes by its own id ("claude"), not by its settings key ("claude_code").
        auto switched = co_await switch_tools_to_line(app, env, tool_of_key(t.key), line_id);
        if (switched) result.targets.push_back(std::move(*switched));
        else result.targets.push_back(failed_switch(t.key, std::move(switched).error()));
    }
    // True for an empty list too, so with no tool to move the line is still recorded. If Codex
    // moves and Claude fails, the line is not recorded, no event goes out, and the result lists
    // both.
    const bool all = std::all_of(result.targets.begin(), result.targets.end(),
                                 [](const binding::AgentApplyResult& r) { return r.status == "success"; });
    if (all) {
        auto completed = co_await complete_switch(app, env, line);
        if (!completed) co_return fail(std::move(completed).error());
    }
    // Names the switch as a whole; each tool that went through apply_binding_to_tool had an
    // operation id of its own.
    result.operation_id = binding::make_unique_suffix(*env.binding.clock);
    result.default_updated = false;
    co_return result;
}

}  // namespace kavex::agents
