#include "agents/connection_modes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "account/await_try.hpp"
#include "agents/claude_code.hpp"
#include "agents/mode_writes.hpp"
#include "agents/tool_config.hpp"
#include "binding/baselines.hpp"
#include "binding/client_config_files.hpp"
#include "binding/config_preview.hpp"
#include "binding/tool_files.hpp"
#include "clients/manifest.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_plan.hpp"
#include "codex/config_writer.hpp"
#include "codex/way_back.hpp"
#include "core/async/runtime.hpp"
#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "providers/provider_address.hpp"
#include "proxy/state.hpp"
#include "settings/settings_file.hpp"

namespace kavex::agents {

namespace {

using binding::config_ambiguous_error;
namespace fs = std::filesystem;

constexpr std::string_view kProxyEntryPrefix = "Kavex 本地代理 /";
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";
// The vault entries of the keys a mode writes into the client's files.
constexpr std::string_view kModeHandlePrefix = "tool-credential-mode-";

// The vault entry of the mode's key the client's binding names in `settings`,
// when `next` no longer names it: it goes once `next` is committed.
std::optional<std::string> replaced_mode_handle(const settings::Settings& settings, const settings::Settings& next,
                                                std::string_view client) {
    auto handle_in = [&](const settings::Settings& s) -> std::optional<std::string> {
        auto it = s.agents.find(binding::tool_settings_key(client));
        if (it == s.agents.end() || !it->second.applied_binding) return std::nullopt;
        return it->second.applied_binding->vault_handle;
    };
    auto old = handle_in(settings);
    if (!old || !old->starts_with(kModeHandlePrefix) || old == handle_in(next)) return std::nullopt;
    return old;
}

void reach(const ModeEnv& env, std::string_view step) {
    if (env.step) env.step(step);
}

async::Task<settings::Settings> copy_settings(app::App& app) {
    auto held = co_await app.settings.read();
    co_return *held;
}

async::Task<bool> proxy_runs(proxy::Manager& manager) {
    auto held = co_await manager.running.lock();
    co_return *held && (*held)->runs();
}

std::optional<settings::AgentState> agent_state_of(const settings::Settings& settings, std::string_view client) {
    auto it = settings.agents.find(binding::tool_settings_key(client));
    if (it == settings.agents.end()) return std::nullopt;
    return it->second;
}

// The address of the proxy's entry for the client on a port: what route mode writes.
std::string route_base_url(std::string_view client, std::uint16_t port) {
    return std::string(kLoopbackPrefix) + std::to_string(port) + "/" + std::string(client) +
           (client == binding::kToolCodex ? "/v1" : "");
}

// The client's files point at the local proxy: a loopback address of the
// proxy's shape (any port), not merely any loopback address, since a
// provider of its own may well listen on 127.0.0.1.
bool is_proxy_bound(const std::optional<settings::AgentState>& state, std::string_view client) {
    if (!state || !state->connected || !state->applied_binding) return false;
    std::string_view url = state->applied_binding->relay_base_url;
    if (url.size() <= kLoopbackPrefix.size() || !url.starts_with(kLoopbackPrefix)) return false;
    url.remove_prefix(kLoopbackPrefix.size());
    const std::size_t digits = url.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return false;
    const std::string tail = route_base_url(client, 0).substr(kLoopbackPrefix.size() + 1);
    return url.substr(digits) == tail;
}

std::optional<settings::ConnectionMode> saved_mode(const settings::Settings& settings, std::string_view client) {
    auto it = settings.connection_modes.find(std::string(client));
    if (it == settings.connection_modes.end()) return std::nullopt;
    return it->second;
}

// The ids the official accounts take as providers; a route may name them
// beside the saved providers.
bool is_official_id(std::string_view id) { return id.starts_with("official-"); }

// The official accounts offered to the proxy, read only when a member is one
// (a mode of saved providers alone reads no account).
async::Task<Result<proxy::ProviderTable>> official_entries(const ModeEnv& env) {
    if (!env.official_providers) co_return proxy::ProviderTable{};
    co_return co_await env.official_providers();
}

// Whether every member still has the revision the mode was written with: a
// saved provider's, or an official account's (the time it was signed in).
async::Task<Result<bool>> members_current(const settings::Settings& settings, const settings::ConnectionMode& saved,
                                          const ModeEnv& env) {
    std::optional<proxy::ProviderTable> official;
    for (const auto& [id, revision] : saved.member_revisions) {
        if (auto it = settings.local_providers.find(id); it != settings.local_providers.end()) {
            if (it->second.revision != revision) co_return false;
            continue;
        }
        if (!is_official_id(id)) co_return false;
        if (!official) {
            KAVEX_AWAIT_TRY(loaded, official_entries(env));
            official = std::move(*loaded);
        }
        auto it = official->find(id);
        if (it == official->end() || it->second.revision != revision) co_return false;
    }
    co_return true;
}

std::string text_digest_or_null(const std::optional<std::string>& text) {
    return text ? json::compact_text(json::Value(sha256_hex(*text))) : std::string("null");
}

// A provider's API address: its stored base URL, or for a platform-bound
// provider without a recorded line address the URL its format takes.
Result<std::string> provider_api_base_url(const settings::LocalProvider& provider) {
    if (!provider.platform || provider.platform->line_base_url) return provider.base_url;
    return providers::normalize_provider_base_url(provider.base_url, provider.api_format, std::nullopt);
}

Result<std::string> pretty_config(const proxy::LocalProxyConfig& config) {
    auto text = json::to_pretty(config);
    if (!text) return fail(internal_error(text.error().display()));
    return std::move(*text);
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

// ---- the backups of a mode

struct BackupMessages {
    const char* untrusted;
    const char* missing;
    const char* mismatch;
    const char* encoding;
};
const BackupMessages kClientBackupMessages{"备份路径不可信。", "原始配置备份已丢失。", "原始配置备份校验失败。",
                                          "备份编码不支持。"};

// The backup folder a mode made when it was first applied, with its ledger.
struct ModeBackup {
    fs::path folder;
    binding::OperationBackup ledger;

    const BackupRecord* record_for(const fs::path& original) const {
        for (const auto& r : ledger.files)
            if (r.original == original) return &r;
        return nullptr;
    }
    // The copy's bytes once its place and digest are proven.
    Result<std::string> copy_of(const BackupRecord& r, const BackupMessages& m) const {
        if (!r.backup.has_parent_path() || r.backup.parent_path() != folder)
            return fail(refusal_error(m.untrusted, RefusalReason::record_damaged));
        auto bytes = TRY(read_restore_target_bytes(r.backup));
        if (!bytes) return fail(refusal_error(m.missing, RefusalReason::record_damaged));
        if (sha256_hex(*bytes) != r.sha256) return fail(refusal_error(m.mismatch, RefusalReason::record_damaged));
        return std::move(*bytes);
    }
};

Result<ModeBackup> read_mode_backup(const settings::ConnectionMode& mode) {
    if (mode.backup_id.empty() || !std::all_of(mode.backup_id.begin(), mode.backup_id.end(),
                                               [](char c) { return (c >= '0' && c <= '9') || c == '-'; }))
        return fail(refusal_error("模式备份标识无效。", RefusalReason::record_damaged));
    ModeBackup out;
    out.folder = binding::mode_backups_dir() / mode.backup_id;
    auto bytes = TRY(read_optional_file(out.folder / "ledger.json"));
    if (!bytes) return fail(KavexError(io_failure_from_code(std::make_error_code(std::errc::no_such_file_or_directory))));
    auto ledger = binding::parse_operation_backup_json(*bytes);
    if (!ledger) return fail(internal_error(ledger.error().display()));
    out.ledger = std::move(*ledger);
    return out;
}

// What the copy puts back: none when the file did not exist.
Result<std::optional<std::string>> backup_text(const BackupRecord& r, std::string bytes, const BackupMessages& m) {
    if (!r.original_exists) return std::optional<std::string>();
    if (!json::valid_utf8(bytes)) return fail(refusal_error(m.encoding, RefusalReason::content_unsupported));
    return std::optional<std::string>(std::move(bytes));
}

// ---- commit

// The transaction of the client files and the proxy configuration with
// settings.json as its store; a failed step is named in the error.
Status run_settings_transaction(const std::vector<ConfigChange>& changes, std::string_view settings_text) {
    return run_config_transaction(settings_path(), changes, settings_text);
}

std::string new_backup_id(const ModeEnv& env) { return binding::make_unique_suffix(*env.clock); }

Result<binding::OperationBackup> back_up(const ModeEnv& env, const std::string& id,
                                         const std::vector<fs::path>& files) {
    return binding::record_mode_backup(binding::mode_backups_dir() / id, id, files, *env.clock);
}

proxy::PrepareState prepare_or_refuse(const ModeEnv& env) {
    if (env.prepare) return env.prepare;
    return [](proxy::LocalProxyConfig) -> async::Task<Result<std::shared_ptr<proxy::ProxyState>>> {
        co_return fail(internal_error("the proxy cannot be prepared here"));
    };
}

proxy::CommitStep commit_step(const ModeEnv& env, const std::vector<ConfigChange>& changes,
                              const std::string& settings_text) {
    return [&env, &changes, &settings_text]() -> Status {
        reach(env, "commit");
        return run_settings_transaction(changes, settings_text);
    };
}

}  // namespace

// ---- fingerprints

std::string fingerprint_route_selection(const proxy::LocalProxyConfig& config, std::string_view client) {
    std::string text = "[" + std::to_string(config.port) + ",";
    auto route = config.routes.find(std::string(client));
    text += route != config.routes.end() ? json::to_compact(route->second).value_or("null") : "null";
    text += ",";
    auto stack = config.stacks.find(std::string(client));
    text += stack != config.stacks.end() ? json::to_compact(stack->second).value_or("null") : "null";
    text += "]";
    return sha256_hex(text);
}

Result<std::string> fingerprint_proxy_setup(const settings::Settings& settings,
                                            const proxy::LocalProxyConfig& config) {
    json::Array parts;
    parts.emplace_back(TRY(json::to_value(settings.local_providers)));
    parts.emplace_back(TRY(json::to_value(settings.connection_modes)));
    parts.emplace_back(TRY(json::to_value(config)));
    return sha256_hex(json::compact_text(json::Value(std::move(parts))));
}

// ---- view and guard

async::Task<Status> inspect_tool_connection_state(app::App& app, const ModeEnv& env, std::string tool) {
    settings::Settings settings = co_await copy_settings(app);
    auto saved = require_saved_connection(tool, agent_state_of(settings, tool));
    if (!saved) co_return fail(std::move(saved).error());
    auto paths = binding::connection_file_paths(tool);
    if (!paths) co_return fail(std::move(paths).error());
    const settings::AppliedBinding applied = *saved->applied_binding;
    auto vault = app.vault;
    co_return co_await async::run_blocking(env.blocking, [&]() -> Status {
        if (TRY(binding_matches_files(tool, applied, std::nullopt, paths->first, paths->second))) return {};
        if (is_current_connection_generation(applied.configuration_fingerprint)) return fail(binding::connection_mismatch_error());
        auto secret = TRY(vault_get(*vault, applied.vault_handle));
        std::optional<std::string> text;
        if (secret) text = std::string(secret->view());
        if (TRY(binding_matches_files(tool, applied, text, paths->first, paths->second))) return {};
        return fail(binding::connection_mismatch_error());
    });
}

async::Task<bool> detect_mode_conflict(app::App& app, const ModeEnv& env, std::string client,
                                       settings::ConnectionMode saved, std::string current_fingerprint) {
    if (saved.fingerprint == current_fingerprint) co_return false;
    if (saved.mode == "stack") co_return true;
    auto inspected = co_await inspect_tool_connection_state(app, env, client);
    co_return !inspected.has_value();
}

async::Task<Result<binding::ConnectionModeStatus>> build_connection_mode_view(app::App& app,
                                                                               proxy::Manager& manager,
                                                                               const ModeEnv& env,
                                                                               std::string client) {
    CO_TRY(binding::ensure_configurable_tool(client));
    settings::Settings settings = co_await copy_settings(app);
    auto loaded = co_await async::run_blocking(env.blocking, [&client]() -> Result<std::pair<proxy::LocalProxyConfig, std::string>> {
        auto config = TRY(proxy::load_local_proxy_config());
        auto fingerprint = TRY(binding::fingerprint_agent_connection(client));
        return std::pair{std::move(config), std::move(fingerprint)};
    });
    if (!loaded) co_return fail(std::move(loaded).error());
    const proxy::LocalProxyConfig& config = loaded->first;
    const std::string& config_fingerprint = loaded->second;

    const auto saved = saved_mode(settings, client);
    const auto state = agent_state_of(settings, client);
    const bool bound = is_proxy_bound(state, client);
    binding::ConnectionModeStatus view;
    view.client = client;
    view.mode = bound ? (saved ? saved->mode : std::string("route")) : std::string("direct");
    if (bound) {
        if (saved) view.default_provider = saved->default_provider;
    } else if (state && state->applied_binding) {
        view.default_provider = state->applied_binding->credential_ref.local_handle;
    }

    auto running_now = [&manager]() { return proxy_runs(manager); };
    if (saved && saved->mode == view.mode) {
        if (co_await detect_mode_conflict(app, env, client, *saved, config_fingerprint)) {
            view.status = "changed";
        } else if (saved->mode != "direct" && !saved->proxy_fingerprint.empty() &&
                   fingerprint_route_selection(config, client) != saved->proxy_fingerprint) {
            view.status = "changed";
        } else {
            KAVEX_AWAIT_TRY(current, members_current(settings, *saved, env));
            if (!*current) view.status = "pending";
            else if (!bound) view.status = "active";
            else view.status = co_await running_now() ? "active" : "stopped";
        }
    } else if (!state || !state->connected || !state->applied_binding) {
        view.status = "saved";
    } else if (!(co_await inspect_tool_connection_state(app, env, client))) {
        view.status = "changed";
    } else if (!bound) {
        view.status = "active";
    } else {
        view.status = co_await running_now() ? "active" : "stopped";
    }
    if (saved && (bound || saved->mode == "direct")) view.members = saved->members;
    view.config_fingerprint = config_fingerprint;
    KAVEX_AWAIT_TRY(state_fingerprint, async::run_blocking(env.blocking, [&] { return fingerprint_proxy_setup(settings, config); }));
    view.state_fingerprint = std::move(*state_fingerprint);
    view.running = co_await running_now();
    co_return view;
}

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

// ---- commit

async::Task<Result<binding::ConnectionModeStatus>> ensure_route_mode_proxy(app::App& app, proxy::Manager& manager,
                                                                           const ModeEnv& env,
                                                                           binding::ConnectionModeRequest request) {
    const std::string client = request.client;
    {
        auto operation = co_await app.operation_lock.lock();
        KAVEX_AWAIT_TRY(plan, apply_connection_mode_plan(app, env, std::move(request)));

        std::vector<fs::path> files;
        for (const auto& change : plan->changes) files.push_back(change.path);
        if (client == binding::kToolCodex) {
            const fs::path catalog = binding::connection_catalog_path(binding::kToolCodex);
            if (std::find(files.begin(), files.end(), catalog) == files.end()) files.push_back(catalog);
        }
        files.push_back(settings_path());
        const std::string backup_id = new_backup_id(env);
        reach(env, "backup");
        auto backed_up = co_await async::run_blocking(env.blocking, [&] { return back_up(env, backup_id, files); });
        if (!backed_up) co_return fail(std::move(backed_up).error());
        settings::ConnectionMode& mode = plan->settings.connection_modes.at(client);
        if (mode.backup_id.empty()) mode.backup_id = backup_id;
        // Only the mode's first backup is read again (by its restore); this
        // one, of files holding a key, goes once the commit is decided.
        const bool first = mode.backup_id == backup_id;

        auto vault = app.vault;
        reach(env, "vault");
        // The key, and what the mode sets in the client's files, recorded
        // with them for its way back (their parts in the vault).
        auto recorded = co_await async::run_blocking(env.blocking, [&]() -> Result<ModeRecordChange> {
            TRY(vault_put(*vault, plan->vault_handle, plan->key.view()));
            auto change = record_mode_writes(client, first, plan->changes, *vault);
            if (!change) return fail(binding::scrub_error_secret(change.error(), plan->key.view()));
            return change;
        });
        if (!recorded) {
            (void)co_await async::run_blocking(env.blocking, [&] {
                (void)codex::drop_mode_backup(backup_id);
                return vault_delete(*vault, plan->vault_handle);
            });
            co_return fail(std::move(recorded).error());
        }
        if (recorded->manifest) plan->changes.push_back(std::move(*recorded->manifest));

        const std::string settings_text = settings::settings_to_pretty_json(plan->settings);
        auto committed = co_await proxy::reconfigure_proxy(manager, env.proxy_runtime, prepare_or_refuse(env),
                                                           plan->proxy_config,
                                                           commit_step(env, plan->changes, settings_text));
        if (!committed) {
            (void)co_await async::run_blocking(env.blocking, [&] {
                (void)codex::drop_mode_backup(backup_id);
                drop_mode_record_entries(recorded->made, *vault);
                return vault_delete(*vault, plan->vault_handle);
            });
            co_return fail(binding::scrub_error_secret(committed.error(), plan->key.view()));
        }
        std::optional<std::string> replaced;
        {
            auto held = co_await app.settings.write();
            replaced = replaced_mode_handle(*held, plan->settings, client);
            *held = std::move(plan->settings);
        }
        (void)co_await async::run_blocking(env.blocking, [&]() -> Status {
            drop_mode_record_entries(recorded->released, *vault);
            if (replaced) TRY(vault_delete(*vault, *replaced));
            if (!first) TRY(codex::drop_mode_backup(backup_id));
            return {};
        });
    }
    co_return co_await build_connection_mode_view(app, manager, env, client);
}

// ---- restore

std::string_view mode_client_label(std::string_view client) {
    return client == binding::kToolCodex ? "Codex" : "Claude Code";
}

namespace {

// What the restore of a client's mode writes: its files from the mode's
// first backup, the proxy without the client's route, and the settings
// without the mode (the client's agent entry as the backup has it).
struct ModeRestore {
    proxy::LocalProxyConfig config;
    std::vector<ConfigChange> changes;
    settings::Settings settings;
    std::string client;
    std::string backup_id;  // the mode's
    std::vector<std::string> released;  // the vault entries of the mode's records
    std::vector<std::pair<fs::path, unsigned>> file_modes;  // the files' permissions from before the mode
};

// How the restore treats what the user changed in the mode's files.
enum class ModeBack {
    // The restore the user asked for, confirmed over any change: the copies whole.
    copies,
    // A way back: the copies where the files hold what the mode wrote, else
    // only what the mode set taken back.
    keeping_changes,
};

// Reads and proves what the restore would write; writes nothing.
Result<ModeRestore> plan_mode_restore(settings::Settings settings, const std::string& client,
                                      const settings::ConnectionMode& mode, proxy::LocalProxyConfig config,
                                      const Vault& vault, ModeBack how) {
    ModeRestore p;
    p.config = std::move(config);
    p.client = client;
    p.backup_id = mode.backup_id;
    const ModeBackup backup = TRY(read_mode_backup(mode));
    auto record_for = [&](const fs::path& original) { return backup.record_for(original); };
    auto copy_of = [&](const BackupRecord& r, const BackupMessages& m) { return backup.copy_of(r, m); };
    auto new_text = [&](const BackupRecord& r, std::string bytes, const BackupMessages& m) {
        return backup_text(r, std::move(bytes), m);
    };
    const BackupMessages& client_messages = kClientBackupMessages;
    const auto paths = binding::tool_config_paths(client);
    const auto labels = binding::tool_target_labels(client);
    clients::Manifest manifest = TRY(clients::load_manifest());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const BackupRecord* r = record_for(paths[i]);
        if (!r) return fail(refusal_error("原始配置备份不完整。", RefusalReason::record_damaged));
        std::string bytes = TRY(copy_of(*r, client_messages));
        auto current = TRY(binding::read_connection_file_text(paths[i]));
        const std::string& label = i == 0 ? labels.first : labels.second;
        std::optional<std::string> after = TRY(new_text(*r, std::move(bytes), client_messages));
        if (how == ModeBack::keeping_changes)
            after = TRY(mode_file_after_way_back(manifest, label, current, after, vault));
        p.changes.push_back({label, paths[i], std::move(current), std::move(after)});
    }
    if (client == binding::kToolCodex) {
        const BackupMessages catalog_messages{"备份路径不可信。", "模型目录备份丢失。", "模型目录备份校验失败。",
                                        "模型目录备份编码错误。"};
        const fs::path catalog = binding::connection_catalog_path(binding::kToolCodex);
        std::optional<std::string> after;
        if (const BackupRecord* r = record_for(catalog))
            after = TRY(new_text(*r, TRY(copy_of(*r, catalog_messages)), catalog_messages));
        p.changes.push_back({"codex_catalog", catalog, TRY(binding::read_connection_file_text(catalog)),
                             std::move(after)});
    }
    p.config.routes.erase(client);
    p.config.stacks.erase(client);
    const fs::path proxy_path = proxy::local_proxy_config_path();
    p.changes.push_back(
        {"proxy", proxy_path, TRY(binding::read_connection_file_text(proxy_path)), TRY(pretty_config(p.config))});
    // The mode's records go with it.
    const clients::Manifest found = manifest;
    ModeRecordsOut records = take_out_mode_records(manifest, client);
    p.released = std::move(records.released);
    p.file_modes = std::move(records.file_modes);
    if (manifest != found)
        p.changes.push_back(TRY(manifest_change_to(manifest)));

    const std::string agent_key = binding::tool_settings_key(client);
    settings.connection_modes.erase(client);
    settings.agents.erase(agent_key);
    if (const BackupRecord* r = record_for(settings_path())) {
        std::string bytes = TRY(copy_of(
            *r, BackupMessages{"设置备份路径不可信。", "设置备份丢失。", "设置备份校验失败。", "设置备份校验失败。"}));
        if (r->original_exists) {
            auto older = settings::parse_settings_json(bytes);
            if (!older) return fail(internal_error(older.error().display()));
            if (auto agent = older->agents.find(agent_key); agent != older->agents.end())
                settings.agents.insert_or_assign(agent_key, agent->second);
        }
    }
    p.settings = std::move(settings);
    return p;
}

// Commits a planned restore: a safety copy of what it replaces first, then
// the files with the proxy; once done, neither that copy nor the mode's own
// backup is read again, and both go (what cannot go now, the start clears).
async::Task<Status> commit_mode_restore(app::App& app, proxy::Manager& manager, const ModeEnv& env, ModeRestore plan) {
    std::vector<fs::path> safety;
    for (const auto& change : plan.changes) safety.push_back(change.path);
    safety.push_back(settings_path());
    const std::string safety_id = new_backup_id(env);
    reach(env, "backup");
    KAVEX_AWAIT_TRY(backed_up, async::run_blocking(env.blocking, [&] { return back_up(env, safety_id, safety); }));
    const std::string settings_text = settings::settings_to_pretty_json(plan.settings);
    auto committed = co_await proxy::reconfigure_proxy(manager, env.proxy_runtime, prepare_or_refuse(env), plan.config,
                                                       commit_step(env, plan.changes, settings_text));
    if (!committed) {
        (void)co_await async::run_blocking(env.blocking, [&] { return codex::drop_mode_backup(safety_id); });
        co_return fail(std::move(committed).error());
    }
    std::optional<std::string> replaced;
    {
        auto held = co_await app.settings.write();
        replaced = replaced_mode_handle(*held, plan.settings, plan.client);
        *held = std::move(plan.settings);
    }
    // The mode's key leaves the vault with its binding.
    auto vault = app.vault;
    (void)co_await async::run_blocking(env.blocking, [&]() -> Status {
        for (const auto& [path, mode] : plan.file_modes) codex::give_back_file_mode(path, mode);
        drop_mode_record_entries(plan.released, *vault);
        if (replaced) TRY(vault_delete(*vault, *replaced));
        TRY(codex::drop_mode_backup(safety_id));
        return codex::drop_mode_backup(plan.backup_id);
    });
    co_return Status{};
}

// The restore's plan for a client a mode manages, from the settings and the
// proxy configuration as they are now; none when no mode manages it.
async::Task<Result<std::optional<ModeRestore>>> plan_current_mode_restore(app::App& app, const ModeEnv& env,
                                                                          std::string client) {
    settings::Settings settings = co_await copy_settings(app);
    auto found = saved_mode(settings, client);
    if (!found) co_return std::optional<ModeRestore>();
    const settings::ConnectionMode mode = *found;
    auto vault = app.vault;
    co_return co_await async::run_blocking(env.blocking, [&]() -> Result<std::optional<ModeRestore>> {
        auto plan = [&](ModeBack how) -> Result<ModeRestore> {
            return plan_mode_restore(settings, client, mode, TRY(proxy::load_local_proxy_config()), *vault, how);
        };
        auto planned = plan(ModeBack::keeping_changes);
        if (planned) return std::optional<ModeRestore>(std::move(*planned));
        const std::string label(mode_client_label(client));
        const std::string refused =
            label + " 的接入模式无法恢复到进入前的配置：" + planned.error().message() + "未做任何修改。";
        // The copies whole still go back: what stands in the way is in the
        // files as they are now, and the restore the access page offers puts
        // the copies back over it.
        if (plan(ModeBack::copies))
            return fail(refusal_error(refused + "也可以在「接入配置」中选择 " + label +
                                          "，点击“恢复接入前配置”，把进入接入模式前的文件原样放回（之后在这些文件中所做的修改不会保留），再重试。",
                                      RefusalReason::step_first));
        return fail(refusal_error(refused + "请检查接入模式的备份文件夹 " +
                                      utf8_lossy((binding::mode_backups_dir() / mode.backup_id).native()) +
                                      "：其中的文件被删除或改动时，把它们放回原处后重试。",
                                  RefusalReason::record_damaged));
    });
}

}  // namespace

async::Task<Result<binding::ConnectionModeStatus>> restore_from_mode_backup(app::App& app, proxy::Manager& manager,
                                                                            const ModeEnv& env,
                                                                            binding::ConnectionModeRequest request) {
    const std::string client = request.client;
    {
        auto operation = co_await app.operation_lock.lock();
        CO_TRY(binding::ensure_configurable_tool(client));
        settings::Settings settings = co_await copy_settings(app);
        auto vault = app.vault;
        auto prepared = co_await async::run_blocking(env.blocking, [&]() -> Result<ModeRestore> {
            proxy::LocalProxyConfig config = TRY(proxy::load_local_proxy_config());
            if (TRY(binding::fingerprint_agent_connection(client)) != request.expected_config ||
                TRY(fingerprint_proxy_setup(settings, config)) != request.expected_state)
                return fail(refusal_error("配置已变化，请刷新后重新恢复。", RefusalReason::changed_meanwhile));
            auto found = saved_mode(settings, client);
            if (!found) return fail(refusal_error("没有可恢复的模式备份。", RefusalReason::not_found));
            const settings::ConnectionMode mode = *found;
            if (mode.fingerprint != request.expected_config && !request.accept_conflicts)
                return fail(refusal_error("配置已在外部修改，请确认后恢复。", RefusalReason::changed_meanwhile));
            return plan_mode_restore(std::move(settings), client, mode, std::move(config), *vault, ModeBack::copies);
        });
        if (!prepared) co_return fail(std::move(prepared).error());
        KAVEX_AWAIT_TRY(committed, commit_mode_restore(app, manager, env, std::move(*prepared)));
    }
    co_return co_await build_connection_mode_view(app, manager, env, client);
}

async::Task<Result<binding::PlannedFiles>> check_modes_way_back(app::App& app, const ModeEnv& env,
                                                                std::vector<std::string> clients) {
    binding::PlannedFiles after;
    for (const std::string& client : clients) {
        KAVEX_AWAIT_TRY(planned, plan_current_mode_restore(app, env, client));
        if (!*planned) continue;
        // A file the mode's way back could not write (one made read-only) is met here, not after a move.
        auto writable = co_await async::run_blocking(env.blocking, [&]() -> Status {
            for (const ConfigChange& change : (*planned)->changes) TRY(after.check_write(change.path, change.after));
            return {};
        });
        if (!writable) co_return fail(std::move(writable).error());
        for (const ConfigChange& change : (*planned)->changes) after.texts.insert_or_assign(change.path, change.after);
        for (const auto& [path, mode] : (*planned)->file_modes) after.modes.insert_or_assign(path, mode);
    }
    co_return after;
}

async::Task<Result<bool>> take_mode_back(app::App& app, proxy::Manager& manager, const ModeEnv& env,
                                         std::string client) {
    KAVEX_AWAIT_TRY(planned, plan_current_mode_restore(app, env, client));
    if (!*planned) co_return false;
    KAVEX_AWAIT_TRY(committed, commit_mode_restore(app, manager, env, std::move(**planned)));
    co_return true;
}

// ---- Codex leaving its mode for the official login

async::Task<Status> prepare_codex_proxy_switch(app::App& app, proxy::Manager& manager, const ModeEnv& env,
                                               CodexProxySwitch request) {
    settings::Settings settings = co_await copy_settings(app);
    const auto mode = saved_mode(settings, binding::kToolCodex);
    const auto paths = binding::tool_config_paths(binding::kToolCodex);
    const fs::path proxy_path = proxy::local_proxy_config_path();

    std::optional<proxy::LocalProxyConfig> config;
    std::optional<std::string> proxy_before;
    if (mode) {
        auto loaded = co_await async::run_blocking(env.blocking, [&]() -> Result<std::pair<proxy::LocalProxyConfig, std::optional<std::string>>> {
            auto text = TRY(binding::read_connection_file_text(proxy_path));
            if (!text) return std::pair{proxy::default_local_proxy_config(), text};
            if (text->size() > 1'048'576) return fail(refusal_error("代理配置过大。", RefusalReason::too_large));
            auto parsed = proxy::parse_local_proxy_config_json(*text);
            if (!parsed) return fail(config_ambiguous_error("代理配置格式无效。"));
            return std::pair{std::move(*parsed), text};
        });
        if (!loaded) co_return fail(std::move(loaded).error());
        config = std::move(loaded->first);
        proxy_before = std::move(loaded->second);
        auto fingerprint = co_await async::run_blocking(env.blocking, [] { return binding::fingerprint_agent_connection(binding::kToolCodex); });
        if (!fingerprint) co_return fail(std::move(fingerprint).error());
        const KavexError changed_outside =
            refusal_error("Codex 连接或代理线路已在外部修改，请先检查接入配置。", RefusalReason::changed_meanwhile);
        if (co_await detect_mode_conflict(app, env, std::string(binding::kToolCodex), *mode, *fingerprint))
            co_return fail(changed_outside);
        if (mode->mode != "direct" && !mode->proxy_fingerprint.empty() &&
            fingerprint_route_selection(*config, binding::kToolCodex) != mode->proxy_fingerprint)
            co_return fail(changed_outside);
    }
    auto auth_unchanged = [&]() -> Status {
        auto now = TRY(binding::read_connection_file_text(paths[1]));
        if (now != request.auth_before)
            return fail(refusal_error("Codex 登录状态已变化，请重试。", RefusalReason::changed_meanwhile));
        return {};
    };
    KAVEX_AWAIT_TRY(auth_checked, async::run_blocking(env.blocking, auth_unchanged));

    auto document = toml::parse_document(request.config_text);
    if (!document) co_return fail(config_ambiguous_error("Codex 配置解析失败。"));
    if (mode && mode->mode == "stack") {
        toml::Table& root = document->root();
        if (!mode->catalog_before) root.remove("model_catalog_json");
        else
            root.insert("model_catalog_json", toml::Item(codex::set_string_keeping_decor(root.get("model_catalog_json"),
                                                                                           *mode->catalog_before)));
    }
    settings.connection_modes.erase(std::string(binding::kToolCodex));
    settings::AgentState& agent = settings.agents[std::string(binding::kToolCodex)];
    agent.connected = false;
    agent.unmanaged_after_migration = true;

    std::vector<ConfigChange> changes{{"codex_primary", paths[0], request.config_before, document->render()}};
    const std::string backup_id = new_backup_id(env);
    // A Codex the program never wrote gets a record of its file as it was
    // before (the mode's own copy when a mode wrote it), so that the restore
    // of the originals can give it back byte for byte.
    // The vault entries of the mode's records, which go once the switch is committed.
    std::vector<std::string> released;
    // The entries of Codex's own records before and after the switch records
    // them: until the switch is committed the new ones are the ones to drop,
    // after it those only the records from before named.
    struct RecordEntries {
        std::shared_ptr<const Vault> vault;
        json::Value before, after;
        bool committed = false;
        ~RecordEntries() {
            if (committed) codex::drop_prior_secrets(before, after, *vault);
            else codex::drop_prior_secrets(after, before, *vault);
        }
    } entries{app.vault};
    const auto codex_priors = [](const clients::Manifest& m) {
        json::Array out;
        for (std::string_view scope : {codex::kCodexConfigScope, codex::kCodexAuthScope}) {
            const auto it = m.files.find(std::string(scope));
            out.push_back(it == m.files.end() ? json::Value() : it->second.prior_values);
        }
        return json::Value(std::move(out));
    };
    auto recorded = co_await async::run_blocking(env.blocking, [&]() -> Result<std::optional<ConfigChange>> {
        clients::Manifest manifest = TRY(clients::load_manifest(*env.clock));
        entries.before = entries.after = codex_priors(manifest);
        // The file the switch replaces is the connection's own while a mode or a binding wrote it.
        const bool connected_file = mode || manifest.files.contains(std::string(codex::kCodexConfigScope));
        std::optional<std::string> original = request.config_before;
        bool changed = false;
        // What the mode set in config.toml stands for its writes in the
        // record the switch makes; the mode's own records go with the mode.
        std::optional<codex::ModeWrites> mode_writes;
        if (mode) {
            mode_writes = TRY(mode_config_writes(manifest, request.config_before, *app.vault));
            const std::size_t records = manifest.files.size();
            released = take_out_mode_records(manifest, binding::kToolCodex).released;
            changed = manifest.files.size() != records;
        }
        auto manifest_text_change = [&]() -> Result<std::optional<ConfigChange>> {
            if (!changed) return std::optional<ConfigChange>();
            return std::optional<ConfigChange>(TRY(manifest_change_to(manifest)));
        };
        if (mode) {
            // Without a copy it can prove, the mode's backup stays where it is and no record is made.
            const auto backup = read_mode_backup(*mode);
            if (!backup) return manifest_text_change();
            auto before_mode = [&](const fs::path& file) -> Result<std::optional<std::string>> {
                const BackupRecord* copy = backup->record_for(file);
                if (!copy) return fail(refusal_error("原始配置备份不完整。", RefusalReason::record_damaged));
                return backup_text(*copy, TRY(backup->copy_of(*copy, kClientBackupMessages)), kClientBackupMessages);
            };
            auto config_before_mode = before_mode(paths[0]);
            auto auth_before_mode = before_mode(paths[1]);
            if (!config_before_mode || !auth_before_mode) return manifest_text_change();
            original = std::move(*config_before_mode);
            // auth.json stays as the mode wrote it: its record keeps the copy from before the mode for the way back.
            changed = TRY(codex::record_codex_auth_original(manifest, *auth_before_mode, request.auth_before, *app.vault)) ||
                      changed;
        }
        changed = TRY(codex::record_codex_config_write(manifest, request.config_before, original,
                                                       *changes.front().after, *app.vault, mode_writes)) ||
                  changed;
        // The switch's copy of the connection's file holds the connection's
        // key: the record names it, for the way back to drop.
        if (connected_file) changed = codex::note_codex_mode_backup(manifest, backup_id) || changed;
        // The mode's own backup is read no more once the record keeps its
        // copy: it goes with the way back too.
        if (mode) changed = codex::note_codex_mode_backup(manifest, mode->backup_id) || changed;
        entries.after = codex_priors(manifest);
        return manifest_text_change();
    });
    if (!recorded) co_return fail(std::move(recorded).error());
    if (*recorded) changes.push_back(std::move(**recorded));
    std::vector<fs::path> backup{paths[0], settings_path()};
    if (config) {
        config->routes.erase(std::string(binding::kToolCodex));
        config->stacks.erase(std::string(binding::kToolCodex));
        auto text = pretty_config(*config);
        if (!text) co_return fail(std::move(text).error());
        changes.push_back({"proxy", proxy_path, proxy_before, std::move(*text)});
        backup.push_back(proxy_path);
    }
    KAVEX_AWAIT_TRY(backed_up, async::run_blocking(env.blocking, [&] { return back_up(env, backup_id, backup); }));
    const std::string settings_text = settings::settings_to_pretty_json(settings);

    auto commit = [&]() -> Status {
        TRY(auth_unchanged());
        if (request.codex_processes && !request.codex_processes().empty())
            return fail(refusal_error("Codex 已启动，请保存工作并完全退出后重试。", RefusalReason::busy));
        return run_settings_transaction(changes, settings_text);
    };
    if (!config) {
        KAVEX_AWAIT_TRY(committed, async::run_blocking(env.blocking, commit));
    } else {
        // The running proxy must serve what the file says, apart from Codex's entries.
        std::shared_ptr<proxy::ProxyState> fresh;
        if (!config->routes.empty()) {
            bool running = co_await proxy_runs(manager);
            if (running) {
                auto built = co_await prepare_or_refuse(env)(*config);
                if (!built) co_return fail(std::move(built).error());
                fresh = std::move(*built);
            }
        }
        auto held = co_await manager.running.lock();
        std::optional<proxy::RunningProxy>& running = *held;
        if (!running || !running->runs()) {
            KAVEX_AWAIT_TRY(committed, async::run_blocking(env.blocking, commit));
        } else {
            proxy::LocalProxyConfig in_force = running->state->in_force()->config;
            in_force.routes.erase(std::string(binding::kToolCodex));
            in_force.stacks.erase(std::string(binding::kToolCodex));
            if (!(in_force == *config))
                co_return fail(
                    refusal_error("其他客户端的代理配置已变化，请先检查后重试。", RefusalReason::changed_meanwhile));
            if (!config->routes.empty()) {
                if (!fresh) co_return fail(internal_error("the proxy was started while Codex left its mode"));
                KAVEX_AWAIT_TRY(committed, async::run_blocking(env.blocking, commit));
                running->state->install_replacement(fresh);
            } else {
                KAVEX_AWAIT_TRY(committed, async::run_blocking(env.blocking, commit));
                auto server = running->server;
                running.reset();
                server->stop();
                co_await server->wait_finished();
            }
        }
    }
    // Committed: the parts the mode's records kept leave the vault, as do
    // the entries Codex's records named before and name no more.
    entries.committed = true;
    {
        auto vault = app.vault;
        (void)co_await async::run_blocking(env.blocking, [&] {
            drop_mode_record_entries(released, *vault);
            codex::drop_prior_secrets(entries.before, entries.after, *vault);
            entries.before = entries.after;
            return Status{};
        });
    }
    auto live = co_await app.settings.write();
    *live = std::move(settings);
    co_return Status{};
}

}  // namespace kavex::agents
