#include "agents/connection_modes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "account/await_try.hpp"
#include "agents/connection_modes_internal.hpp"
#include "agents/mode_writes.hpp"
#include "agents/tool_config.hpp"
#include "binding/baselines.hpp"
#include "binding/config_preview.hpp"
#include "binding/tool_files.hpp"
#include "codex/way_back.hpp"
#include "core/async/runtime.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "proxy/state.hpp"

namespace kavex::agents {

namespace {

using binding::config_ambiguous_error;
namespace fs = std::filesystem;

constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

std::optional<settings::AgentState> agent_state_of(const settings::Settings& settings, std::string_view client) {
    auto it = settings.agents.find(binding::tool_settings_key(client));
    if (it == settings.agents.end()) return std::nullopt;
    return it->second;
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

}  // namespace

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

std::string route_base_url(std::string_view client, std::uint16_t port) {
    return std::string(kLoopbackPrefix) + std::to_string(port) + "/" + std::string(client) +
           (client == binding::kToolCodex ? "/v1" : "");
}

std::optional<settings::ConnectionMode> saved_mode(const settings::Settings& settings, std::string_view client) {
    auto it = settings.connection_modes.find(std::string(client));
    if (it == settings.connection_modes.end()) return std::nullopt;
    return it->second;
}

bool is_official_id(std::string_view id) { return id.starts_with("official-"); }

async::Task<Result<proxy::ProviderTable>> official_entries(const ModeEnv& env) {
    if (!env.official_providers) co_return proxy::ProviderTable{};
    co_return co_await env.official_providers();
}

Result<std::string> pretty_config(const proxy::LocalProxyConfig& config) {
    auto text = json::to_pretty(config);
    if (!text) return fail(internal_error(text.error().display()));
    return std::move(*text);
}

// ---- commit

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

}  // namespace kavex::agents
