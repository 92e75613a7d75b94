// The plan of a connection mode: what the client's files, the proxy
// configuration and the settings become, and the preview the user is shown
// of it.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "account/await_try.hpp"
#include "agents/claude_code.hpp"
#include "agents/connection_modes_internal.hpp"
#include "agents/tool_config.hpp"
#include "binding/baselines.hpp"
#include "binding/client_config_files.hpp"
#include "binding/config_preview.hpp"
#include "binding/tool_files.hpp"
#include "codex/config_plan.hpp"
#include "core/async/runtime.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/toml/document.hpp"
#include "providers/provider_address.hpp"
#include "proxy/state.hpp"

namespace kavex::agents {

namespace {

using binding::config_ambiguous_error;
namespace fs = std::filesystem;

constexpr std::string_view kProxyEntryPrefix = "Kavex 本地代理 /";

std::string text_digest_or_null(const std::optional<std::string>& text) {
    return text ? json::compact_text(json::Value(sha256_hex(*text))) : std::string("null");
}

// A provider's API address: its stored base URL, or for a platform-bound
// provider without a recorded line address the URL its format takes.
Result<std::string> provider_api_base_url(const settings::LocalProvider& provider) {
    if (!provider.platform || provider.platform->line_base_url) return provider.base_url;
    return providers::normalize_provider_base_url(provider.base_url, provider.api_format, std::nullopt);
}

// ---- the client's files for a mode

struct ModeBinding {
    std::string provider_name;
    std::string base_url;
    std::string key;
    std::string model;
};

struct ModeFiles {
    std::vector<ConfigChange> changes;  // primary, auxiliary, then the catalog when it goes
    std::string primary_after;
    std::string aux_after;
};

binding::ClientWriteInput write_input(const ModeBinding& b) {
    binding::ClientWriteInput input;
    input.provider_id = std::string(kModeProviderId);
    input.provider_name = b.provider_name;
    input.relay_base_url = b.base_url;
    input.api_key = b.key;
    input.model = b.model;
    input.claude_models = {b.model, b.model, b.model, b.model};
    return input;
}

Status require_utf8(const std::string& text) {
    if (!json::valid_utf8(text)) return fail(config_ambiguous_error("配置编码错误。"));
    return {};
}

Result<ModeFiles> render_claude_mode_files(const ModeBinding& b, const settings::LocalProvider& provider,
                                           settings::ConnectionMode& record) {
    const auto paths = binding::tool_config_paths(binding::kToolClaude);
    auto primary_before = TRY(binding::read_connection_file_text(paths[0]));
    auto aux_before = TRY(binding::read_connection_file_text(paths[1]));
    auto rendered = TRY(render_tool_config_files(binding::kToolClaude, write_input(b)));
    auto parsed = json::parse_json_value(rendered[0].content);
    if (!parsed || !parsed->if_object()) return fail(internal_error(parsed ? "settings.json is not an object" : parsed.error().display()));
    json::Object& root = *parsed->if_object();
    if (record.mode != "stack") {
        const json::Value* picker = root.find("modelPicker");
        record.claude_picker_before = picker && !picker->is_null() ? std::optional<json::Value>(*picker) : std::nullopt;
    } else if (record.claude_picker_before) {
        root.insert_or_assign("modelPicker", *record.claude_picker_before);
    } else {
        root.shift_remove("modelPicker");
    }
    if (provider.platform) TRY(apply_claude_model_env(root, provider.platform->advanced));
    ModeFiles files;
    files.primary_after = json::pretty_text(*parsed) + "\n";
    files.aux_after = std::move(rendered[1].content);
    TRY(require_utf8(files.primary_after));
    TRY(require_utf8(files.aux_after));
    files.changes.push_back({"claude_primary", paths[0], std::move(primary_before), files.primary_after});
    files.changes.push_back({"claude_aux", paths[1], std::move(aux_before), files.aux_after});
    return files;
}

Result<ModeFiles> render_codex_mode_files(const ModeBinding& b, const settings::LocalProvider& provider,
                                          settings::ConnectionMode& record) {
    const auto paths = binding::tool_config_paths(binding::kToolCodex);
    auto primary_before = TRY(binding::read_connection_file_text(paths[0]));
    auto aux_before = TRY(binding::read_connection_file_text(paths[1]));
    auto planned = codex::plan_codex_config(primary_before, write_input(b), b.base_url);
    if (!planned) return fail(config_ambiguous_error("Codex 配置存在覆盖项或格式错误，请检查后重试。"));
    auto document = toml::parse_document(planned->after);
    if (!document) return fail(config_ambiguous_error("Codex 配置解析失败。"));
    toml::Table& root = document->root();
    const bool leaving_stack = record.mode == "stack";
    if (!leaving_stack) {
        const toml::Value* catalog = root.get_value("model_catalog_json");
        const std::string* text = catalog ? catalog->as_string() : nullptr;
        record.catalog_before = text ? std::optional<std::string>(*text) : std::nullopt;
    } else if (record.catalog_before) {
        root.insert("model_catalog_json",
                    toml::Item(codex::set_string_keeping_decor(root.get("model_catalog_json"), *record.catalog_before)));
    } else {
        root.remove("model_catalog_json");
    }
    // A platform provider's own choices (reasoning effort, approval, sandbox,
    // context window, compaction): the route and the direct mode write the
    // model ids unchanged, so its review model goes in as it is.
    if (provider.platform)
        TRY(providers::apply_codex_advanced_options(*document, provider.platform->advanced,
                                                    provider.platform->advanced.review_model));
    ModeFiles files;
    files.primary_after = document->render();
    files.aux_after = TRY(binding::render_codex_auth_json(aux_before));
    TRY(require_utf8(files.primary_after));
    TRY(require_utf8(files.aux_after));
    files.changes.push_back({"codex_primary", paths[0], std::move(primary_before), files.primary_after});
    files.changes.push_back({"codex_aux", paths[1], std::move(aux_before), files.aux_after});
    if (leaving_stack) {
        const fs::path catalog = binding::connection_catalog_path(binding::kToolCodex);
        files.changes.push_back({"codex_catalog", catalog, TRY(binding::read_connection_file_text(catalog)), std::nullopt});
    }
    return files;
}

}  // namespace

// ---- plan

async::Task<Result<ConnectionModePlan>> apply_connection_mode_plan(app::App& app, const ModeEnv& env,
                                                                  binding::ConnectionModeRequest request) {
    const std::string& client = request.client;
    CO_TRY(binding::ensure_configurable_tool(client));
    if (request.mode == "stack")
        co_return fail(refusal_error("聚合模式已移除，请选择直连或路由。", RefusalReason::unsupported));
    if (request.mode != "direct" && request.mode != "route")
        co_return fail(refusal_error("未知接入模式。", RefusalReason::unsupported));
    const bool route = request.mode == "route";

    settings::Settings settings = co_await copy_settings(app);
    struct Seen {
        proxy::LocalProxyConfig config;
        std::string config_fingerprint;
        std::string state_fingerprint;
    };
    auto seen = co_await async::run_blocking(env.blocking, [&]() -> Result<Seen> {
        Seen s;
        s.config = TRY(proxy::load_local_proxy_config());
        s.config_fingerprint = TRY(binding::fingerprint_agent_connection(client));
        s.state_fingerprint = TRY(fingerprint_proxy_setup(settings, s.config));
        return s;
    });
    if (!seen) co_return fail(std::move(seen).error());
    if (seen->config_fingerprint != request.expected_config || seen->state_fingerprint != request.expected_state)
        co_return fail(refusal_error("配置或服务商已变化，请刷新后重新预览。", RefusalReason::changed_meanwhile));

    if (!request.accept_conflicts) {
        if (!binding::read_machine_environment_value(client, env.environment).empty())
            co_return fail(refusal_error("环境变量可能覆盖接入配置，请确认后应用。", RefusalReason::step_first));
        if (auto saved = saved_mode(settings, client)) {
            bool conflict = co_await detect_mode_conflict(app, env, client, *saved, seen->config_fingerprint);
            if (!conflict && saved->mode != "direct" && !saved->proxy_fingerprint.empty())
                conflict = fingerprint_route_selection(seen->config, client) != saved->proxy_fingerprint;
            if (conflict)
                co_return fail(
                    refusal_error("外部配置或代理线路有变更，请确认后应用。", RefusalReason::changed_meanwhile));
        }
    }

    auto found = settings.local_providers.find(request.default_provider);
    if (found == settings.local_providers.end())
        co_return fail(refusal_error("默认服务商已删除。", RefusalReason::not_found));
    const settings::LocalProvider provider = found->second;
    if (provider.agent != client || provider.name.starts_with(kProxyEntryPrefix))
        co_return fail(refusal_error("请选择对应客户端的真实服务商。", RefusalReason::input_invalid));

    std::vector<std::string> members = route ? request.members : std::vector<std::string>{request.default_provider};
    {
        std::set<std::string> distinct(members.begin(), members.end());
        if (members.empty() || members.size() > 6 || distinct.size() != members.size() ||
            !distinct.contains(request.default_provider))
            co_return fail(refusal_error("请选择 1 至 6 个成员，默认配置必须在其中。", RefusalReason::input_invalid));
    }
    // Each member's revision as the mode is written with it.
    std::map<std::string, std::string> revisions;
    std::optional<proxy::ProviderTable> official;
    for (const auto& id : members) {
        auto member = settings.local_providers.find(id);
        if (member == settings.local_providers.end() && is_official_id(id)) {
            // An official account serves the client through the proxy, as
            // the proxy's own configuration allows; it is no client's saved
            // provider, so only the proxy's rule of which client it may serve holds.
            if (!proxy::route_may_name(client, id))
                co_return fail(refusal_error(proxy::kChatGptRouteRefusal, RefusalReason::unsupported));
            if (!official) {
                KAVEX_AWAIT_TRY(loaded, official_entries(env));
                official = std::move(*loaded);
            }
            auto entry = official->find(id);
            if (entry == official->end()) co_return fail(refusal_error("成员已删除。", RefusalReason::not_found));
            revisions.insert_or_assign(id, entry->second.revision);
            continue;
        }
        if (member == settings.local_providers.end())
            co_return fail(refusal_error("成员已删除。", RefusalReason::not_found));
        if (member->second.agent != client)
            co_return fail(refusal_error("成员客户端不匹配。", RefusalReason::input_invalid));
        revisions.insert_or_assign(id, member->second.revision);
        if (member->second.platform) {
            if (!env.validate_binding) co_return fail(internal_error("platform bindings cannot be checked here"));
            auto checked = co_await env.validate_binding(member->second);
            if (!checked) co_return fail(std::move(checked).error());
        }
    }

    ConnectionModePlan plan;
    plan.proxy_config = seen->config;
    plan.proxy_config.stacks.erase(client);
    if (route) {
        std::vector<std::string> order{request.default_provider};
        for (const auto& id : members)
            if (id != request.default_provider) order.push_back(id);
        plan.proxy_config.routes.insert_or_assign(client, std::move(order));
    } else {
        plan.proxy_config.routes.erase(client);
    }

    settings::ConnectionMode record = saved_mode(settings, client).value_or(settings::ConnectionMode{});
    record.mode = request.mode;
    record.default_provider = provider.id;
    record.members = members;

    auto vault = app.vault;
    auto key = co_await async::run_blocking(env.blocking, [&]() -> Result<SecretString> {
        if (route) return proxy::ensure_local_proxy_token(*vault);
        auto stored = TRY(vault_get(*vault, provider.vault_handle));
        if (!stored || stored->empty()) return fail(refusal_error("服务商凭据缺失。", RefusalReason::record_damaged));
        return std::move(*stored);
    });
    if (!key) co_return fail(std::move(key).error());
    plan.key = std::move(*key);

    ModeBinding mode_binding;
    mode_binding.provider_name = provider.name;
    mode_binding.key = std::string(plan.key.view());
    mode_binding.model = provider.model;
    if (route) {
        mode_binding.base_url = route_base_url(client, plan.proxy_config.port);
    } else {
        auto base = provider_api_base_url(provider);
        if (!base) co_return fail(std::move(base).error());
        mode_binding.base_url = std::move(*base);
    }

    auto files = co_await async::run_blocking(env.blocking, [&]() -> Result<ModeFiles> {
        auto rendered = client == binding::kToolCodex ? render_codex_mode_files(mode_binding, provider, record)
                                                      : render_claude_mode_files(mode_binding, provider, record);
        if (!rendered) return fail(binding::scrub_error_secret(rendered.error(), mode_binding.key));
        return rendered;
    });
    std::fill(mode_binding.key.begin(), mode_binding.key.end(), '\0');
    if (!files) co_return fail(std::move(files).error());

    auto proxy_change = co_await async::run_blocking(env.blocking, [&]() -> Result<ConfigChange> {
        const fs::path path = proxy::local_proxy_config_path();
        return ConfigChange{"proxy", path, TRY(binding::read_connection_file_text(path)),
                            TRY(pretty_config(plan.proxy_config))};
    });
    if (!proxy_change) co_return fail(std::move(proxy_change).error());

    // The fingerprint the client's files will have once written.
    std::string fingerprint_text = "[" + text_digest_or_null(files->primary_after) + "," +
                                   text_digest_or_null(files->aux_after);
    if (client == binding::kToolCodex) {
        std::optional<std::string> catalog;
        if (files->changes.size() > 2) {
            catalog = files->changes[2].after;
        } else {
            auto current = co_await async::run_blocking(env.blocking, [] {
                return binding::read_client_config_bytes(binding::connection_catalog_path(binding::kToolCodex));
            });
            if (!current) co_return fail(std::move(current).error());
            catalog = std::move(*current);
        }
        fingerprint_text += "," + text_digest_or_null(catalog);
    }
    fingerprint_text += "]";
    record.fingerprint = sha256_hex(fingerprint_text);
    record.proxy_fingerprint = fingerprint_route_selection(plan.proxy_config, client);
    record.member_revisions = std::move(revisions);

    auto semantic = tool_connection_fingerprint(client, files->primary_after, files->aux_after);
    if (!semantic) co_return fail(config_ambiguous_error("配置语义校验失败。"));

    plan.vault_handle = std::string(kModeHandlePrefix) + binding::make_unique_suffix(*env.clock);
    settings::AgentState& agent = settings.agents[binding::tool_settings_key(client)];
    agent.connected = true;
    agent.unmanaged_after_migration = false;
    agent.model = provider.model;
    settings::AppliedBinding applied;
    if (client == binding::kToolCodex) applied.codex_provider_id = std::string(kModeProviderId);
    applied.credential_ref = settings::CredentialRef{"local_provider", mode_binding.base_url, provider.revision,
                                                     std::nullopt, provider.id};
    applied.vault_handle = plan.vault_handle;
    applied.model = provider.model;
    applied.relay_base_url = mode_binding.base_url;
    applied.applied_at = env.clock->rfc3339_utc_now();
    applied.verification = "configured";
    applied.configuration_fingerprint = std::move(*semantic);
    agent.applied_binding = std::move(applied);
    settings.connection_modes.insert_or_assign(client, std::move(record));

    plan.settings = std::move(settings);
    plan.changes = std::move(files->changes);
    plan.changes.push_back(std::move(*proxy_change));
    co_return plan;
}

async::Task<Result<binding::ConnectionModePreview>> preview_connection_mode(app::App& app, const ModeEnv& env,
                                                                           binding::ConnectionModeRequest request) {
    auto operation = co_await app.operation_lock.lock();
    KAVEX_AWAIT_TRY(plan, apply_connection_mode_plan(app, env, std::move(request)));
    binding::ConnectionModePreview preview;
    preview.files = binding::build_preview_files(plan->changes, plan->key.view());
    preview.models = plan->models;
    preview.warnings = {std::string(kModePreviewWarning)};
    co_return preview;
}

}  // namespace kavex::agents
