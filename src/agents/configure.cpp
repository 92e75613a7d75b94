#include "agents/configure.hpp"

#include <algorithm>

#include "account/auto_key.hpp"
#include "account/await_try.hpp"
#include "account/credential_checks.hpp"
#include "account/guard.hpp"
#include "account/key_checks.hpp"
#include "account/personal_key_cache.hpp"
#include "account/user_key_ops.hpp"
#include "agents/claude_verify.hpp"
#include "agents/model_rules.hpp"
#include "api/relay.hpp"
#include "app/desktop_config_refresh.hpp"
#include "app/snapshot.hpp"
#include "binding/config_preview.hpp"
#include "binding/model_choice.hpp"
#include "binding/tool_files.hpp"
#include "core/text.hpp"

namespace kavex::agents {

namespace {

using binding::config_ambiguous_error;

bool has_tool(const std::vector<std::string>& tools, std::string_view tool) {
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

void push_if(std::vector<std::string>& list, const std::optional<std::string>& value) {
    if (value && !value->empty()) list.push_back(*value);
}

struct Choice {
    std::string model;
    std::optional<settings::ClaudeModels> claude_models;
};

// Steps 14.1 to 14.6 for one line: catalog, model choice, live checks.
async::Task<Result<Choice>> try_candidate(const api::ApiClient& base_client, const LineConfig& line,
                                          const ConfigRunRequest& request, const SecretString& key,
                                          const std::optional<api::UserKey>& key_record,
                                          const std::vector<std::string>& preferences,
                                          const std::vector<std::string>& accepted,
                                          const std::vector<std::string>& claude_preferences,
                                          const std::vector<std::string>& claude_accepted, bool app_only) {
    const bool has_codex = has_tool(request.target_tools, binding::kToolCodex);
    const bool has_claude = has_tool(request.target_tools, binding::kToolClaude);
    api::ApiClient client = api::with_relay_base_url(base_client, line.base_url);
    std::vector<std::string> catalog;
    if (request.model && app_only) {
        catalog.push_back(*request.model);
    } else {
        KAVEX_AWAIT_TRY(listed, api::fetch_relay_model_list(client, key));
        catalog = std::move(*listed);
    }
    retain_key_limited_models(catalog, key_record);
    auto main = binding::choose_model_for_key(catalog, request.model, preferences,
                                              has_codex ? binding::ToolKind::Codex : binding::ToolKind::ClaudeCode,
                                              accepted);
    if (!main) co_return fail(std::move(main).error());
    Choice choice{*main, std::nullopt};
    if (has_claude) {
        if (request.claude_models) {
            choice.claude_models = request.claude_models;
        } else if (has_codex && !request.model) {
            auto claude = binding::choose_model_for_key(catalog, std::nullopt, claude_preferences,
                                                        binding::ToolKind::ClaudeCode, claude_accepted);
            if (!claude) co_return fail(std::move(claude).error());
            choice.claude_models = settings::ClaudeModels{*claude, *claude, *claude, *claude};
        } else {
            choice.claude_models = settings::ClaudeModels{*main, *main, *main, *main};
        }
    }
    if (has_codex && !app_only) {
        KAVEX_AWAIT_TRY(codex_ok, api::verify_relay_responses(client, key, choice.model));
    }
    if (has_claude) {
        KAVEX_AWAIT_TRY(claude_ok, verify_claude_messages(client, line.base_url, std::string(key.view()),
                                                          choice.claude_models->default_model));
    }
    co_return choice;
}

async::Task<Result<ConfigureResult>> configure_with_candidate_lines(app::App& app, const BindingEnv& env,
                                                                   const ConfigRunRequest& request) {
    CO_TRY(binding::check_multi_agent_target(request.target_tools, request.codex_multi_agent));
    {
        auto settings = co_await app.settings.read();
        for (const auto& tool : request.target_tools)
            CO_TRY(binding::ensure_not_mode_managed(*settings, binding::tool_settings_key(tool)));
    }
    const bool has_codex = has_tool(request.target_tools, binding::kToolCodex);
    const bool app_only = request.target_tools.size() == 1 && has_codex && !request.codex_cli_only;
    KAVEX_AWAIT_TRY(published, app::current_desktop_config(app));
    const std::string codex_default = published->config.codex.default_model;
    const std::string claude_default = published->config.claude.default_model;

    std::optional<settings::CredentialRef> credential = request.credential_ref;
    std::optional<api::UserKey> key_record;
    if (!credential) {
        KAVEX_AWAIT_TRY(shared, account::resolve_shared_tool_key(app, env.token, request.target_tools));
        credential = shared->credential;
        key_record = shared->key;
    }
    if (!credential) co_return fail(refusal_error("自动密钥尚未准备完成，请重新配置", RefusalReason::step_first));
    KAVEX_AWAIT_TRY(policy, account::check_credential_ref(app, *credential, "", env.token));
    if (credential->source == "user" && !key_record) {
        if (!credential->id) co_return fail(refusal_error("缺少密钥编号", RefusalReason::input_invalid));
        KAVEX_AWAIT_TRY(record, account::resolve_personal_user_key(app, env.token, *credential->id));
        key_record = std::move(*record);
    }

    SiteConfig site;
    {
        auto held = co_await app.site.read();
        site = *held;
    }
    settings::Settings settings_copy;
    {
        auto held = co_await app.settings.read();
        settings_copy = *held;
    }
    auto chosen = choose_relay_base_url(site, settings_copy, request.relay_line_id, false);
    if (!chosen) co_return fail(std::move(chosen).error());
    KAVEX_AWAIT_TRY(key, account::obtain_user_key_secret(app, *credential, env.token));
    api::ApiClient client = co_await account::copy_api_client(app);

    const std::string main_key = has_codex ? "codex" : "claude_code";
    std::vector<std::string> preferences;
    if (auto it = settings_copy.agents.find(main_key); it != settings_copy.agents.end())
        push_if(preferences, it->second.applied_binding ? std::optional(it->second.applied_binding->model)
                                                        : it->second.model);
    push_if(preferences, request.preferred_model);
    const std::string published_default = has_codex ? codex_default : claude_default;
    push_if(preferences, published_default);
    std::vector<std::string> accepted;
    push_if(accepted, published_default);
    push_if(accepted, verified_tool_model(settings_copy.agents, app_only,
                                          has_codex ? binding::kToolCodex : binding::kToolClaude));
    std::vector<std::string> claude_preferences;
    push_if(claude_preferences, applied_claude_code_model(settings_copy.agents));
    push_if(claude_preferences, claude_default);
    std::vector<std::string> claude_accepted;
    push_if(claude_accepted, claude_default);
    push_if(claude_accepted, verified_tool_model(settings_copy.agents, false, binding::kToolClaude));

    std::vector<const LineConfig*> candidates;
    for (const auto& line : site.lines)
        if (line.base_url == *chosen) {
            candidates.push_back(&line);
            break;
        }
    if (!request.relay_line_id)
        for (const auto& line : site.lines)
            if (line.base_url != *chosen) candidates.push_back(&line);

    std::optional<KavexError> last_failure;
    std::optional<std::pair<const LineConfig*, Choice>> picked;
    for (const LineConfig* line : candidates) {
        auto tried = co_await try_candidate(client, *line, request, *key, key_record, preferences, accepted,
                                            claude_preferences, claude_accepted, app_only);
        if (tried) {
            picked.emplace(line, std::move(*tried));
            break;
        }
        KavexError failure = binding::scrub_error_secret(tried.error(), key->view());
        if (is_fatal_candidate_code(failure.code())) co_return fail(std::move(failure));
        last_failure = std::move(failure);
    }
    if (!picked)
        co_return fail(last_failure ? std::move(*last_failure)
                                    : refusal_error("当前线路不在已发布配置中", RefusalReason::not_found));

    ConfigRequest preview_request;
    preview_request.codex_multi_agent = request.codex_multi_agent;
    preview_request.codex_cli_only = request.codex_cli_only;
    preview_request.target_tools = request.target_tools;
    preview_request.credential_ref = *credential;
    preview_request.model = picked->second.model;
    preview_request.claude_models = picked->second.claude_models;
    preview_request.relay_line_id = picked->first->id;
    preview_request.make_default = request.make_default;
    preview_request.full_access = request.full_access;
    KAVEX_AWAIT_TRY(preview, build_agent_config_preview(app, env, std::move(preview_request)));
    std::optional<PreVerified> verified;
    if (!app_only) verified = PreVerified{picked->first->base_url, picked->second.model, *key};
    KAVEX_AWAIT_TRY(applied, apply_previewed_agent_config(app, env, preview->preview_id, std::move(verified)));
    co_return ConfigureResult{std::move(*preview), std::move(*applied), std::move(key_record)};
}

}  // namespace

bool is_fatal_candidate_code(ErrorCode code) {
    switch (code) {
        case ErrorCode::SESSION_REVOKED:
        case ErrorCode::SESSION_EXPIRED:
        case ErrorCode::RATE_LIMITED:
        case ErrorCode::AUTH_FAILED:
        case ErrorCode::QUOTA_INSUFFICIENT:
        case ErrorCode::API_KEY_INVALID: return true;
        default: return false;
    }
}

async::Task<Result<ConfigureResult>> check_target_tool_bindings(app::App& app, const BindingEnv& env,
                                                               ConfigRunRequest request) {
    CO_TRY(binding::check_multi_agent_target(request.target_tools, request.codex_multi_agent));
    auto operation = co_await app.operation_lock.lock();
    if (request.target_tools.empty() || request.target_tools.size() > 2)
        co_return fail(refusal_error("请选择目标工具", RefusalReason::input_invalid));
    for (const auto& tool : request.target_tools) CO_TRY(binding::ensure_configurable_tool(tool));
    if (request.expected_binding) {
        bool same = false;
        if (request.target_tools.size() == 1) {
            auto settings = co_await app.settings.read();
            auto it = settings->agents.find(binding::tool_settings_key(request.target_tools[0]));
            same = it != settings->agents.end() && it->second.applied_binding &&
                   *it->second.applied_binding == *request.expected_binding;
        }
        if (!same)
            co_return fail(refusal_error("工具绑定已改变，请刷新工具信息后再切换。", RefusalReason::changed_meanwhile));
    }
    CO_TRY(account::require_account_for(app, request.credential_ref));
    KAVEX_AWAIT_TRY(refreshed, app::refresh_published_desktop_config(app, true, env.blocking));
    co_return co_await configure_with_candidate_lines(app, env, request);
}

async::Task<Result<ConnectResult>> connect_agent(app::App& app, const BindingEnv& env, ConnectRequest request) {
    KAVEX_AWAIT_TRY(credential, account::resolve_default_credential(app));
    settings::Settings copy;
    {
        auto held = co_await app.settings.read();
        copy = *held;
    }
    bool full_access = false;
    if (request.full_access) {
        full_access = *request.full_access;
    } else if (auto it = copy.agents.find(request.agent == "claude" ? "claude_code" : request.agent);
               it != copy.agents.end()) {
        full_access = it->second.full_access;
    }
    ConfigRunRequest run;
    run.credential_ref = std::move(*credential);
    run.target_tools = {request.agent};
    run.model = request.model;
    run.preferred_model = copy.selection_model;
    run.relay_line_id = copy.pinned_line;
    run.claude_models = request.claude_models;
    run.full_access = full_access;
    KAVEX_AWAIT_TRY(outcome, check_target_tool_bindings(app, env, std::move(run)));
    if (outcome->result.targets.empty()) co_return fail(ErrorCode::INTERNAL, "配置结果缺失");
    const binding::AgentApplyResult& target = outcome->result.targets.front();
    if (target.status != "success") {
        if (target.error) co_return fail(*target.error);
        co_return fail(ErrorCode::API_ERROR, "配置未完成");
    }
    ConnectResult result;
    bool first = true;
    for (const auto& t : outcome->preview.targets)
        for (const auto& f : t.files) {
            if (!first) {
                result.diff_before += "\n";
                result.diff_after += "\n";
            }
            first = false;
            result.diff_before += f.before;
            result.diff_after += f.after;
        }
    result.notes.push_back(target.backup_id ? "已保存本次操作备份；配置在新会话中生效"
                                            : "配置已保存，请重启 Codex App，使所选配置生效。");
    result.smoke_ok = target.verified;
    result.diagnostics_report = target.diagnostics_report;
    co_return result;
}

}  // namespace kavex::agents
