#include "agents/agent_ops.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "account/await_try.hpp"
#include "agents/additional_clients.hpp"
#include "agents/agents_view.hpp"
#include "account/credential_checks.hpp"
#include "account/credentials.hpp"
#include "account/personal_key_cache.hpp"
#include "agents/claude_code.hpp"
#include "agents/connection_modes.hpp"
#include "auth/session.hpp"
#include "binding/client_config_files.hpp"
#include "binding/tool_files.hpp"
#include "clients/manifest.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_writer.hpp"
#include "codex/provider_settings.hpp"
#include "codex/way_back.hpp"
#include "core/async/runtime.hpp"
#include "core/atomic.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "core/paths.hpp"
#include "core/site_config.hpp"
#include "platform/file.hpp"
#include "settings/settings_file.hpp"

namespace kavex::agents {

namespace {

namespace fs = std::filesystem;
using binding::config_ambiguous_error;

std::string agent_key(std::string_view agent) { return agent == "codex" ? "codex" : "claude_code"; }

async::Task<Result<clients::Manifest>> manifest_after_guard(app::App& app, const BindingEnv& env,
                                                            std::string_view agent) {
    {
        auto settings = co_await app.settings.read();
        CO_TRY(binding::ensure_not_mode_managed(*settings, agent_key(agent)));
    }
    co_return co_await async::run_blocking(env.blocking, [&env] { return clients::load_manifest(*env.clock); });
}

// The binding's key entry: the key it wrote goes with the way back, from the
// vault too (forget_agent keeps one that something else still names).
async::Task<std::optional<std::string>> binding_handle(app::App& app, const std::string& key) {
    auto settings = co_await app.settings.read();
    auto it = settings->agents.find(key);
    if (it == settings->agents.end() || !it->second.applied_binding) co_return std::nullopt;
    co_return it->second.applied_binding->vault_handle;
}

// settings.json as it is to be once the agent is forgotten: the text the
// take-back of its files commits with them.
async::Task<std::string> settings_text_without(app::App& app, const std::string& key) {
    settings::Settings next;
    {
        auto settings = co_await app.settings.read();
        next = *settings;
    }
    next.agents.erase(key);
    co_return settings::settings_file_text(next);
}

async::Task<Status> forget_agent(app::App& app, const std::string& key, std::optional<std::string> handle) {
    {
        auto settings = co_await app.settings.write();
        settings->agents.erase(key);
        CO_TRY(settings::save_settings(*settings));
        if (handle && (handle->empty() || settings::settings_name_entry(*settings, *handle))) handle.reset();
    }
    if (handle) CO_TRY(vault_delete(*app.vault, *handle));
    co_return Status{};
}

// What installs added to the user's shell start-up: the recorded lines leave
// ~/.profile, the recorded links go; the lists are emptied.
Status remove_user_path_entries(clients::Manifest& manifest) {
    if (!manifest.shell_profile_lines.empty()) {
        const fs::path profile = home_dir() / ".profile";
        auto text = TRY(read_restore_target(profile));
        if (text) {
            std::istringstream in(*text);
            std::string line;
            std::string kept;
            while (std::getline(in, line)) {
                if (std::find(manifest.shell_profile_lines.begin(), manifest.shell_profile_lines.end(), line) !=
                    manifest.shell_profile_lines.end())
                    continue;
                kept += line;
                kept += '\n';
            }
            if (!text->empty() && text->back() != '\n' && !kept.empty()) kept.pop_back();
            if (kept != *text) TRY(atomic_write(profile, kept, false));
        }
    }
    for (const auto& link : manifest.symlinks) {
        if (!inside_installed_roots(link))
            return fail(
                refusal_error("卸载记录中的路径不在助手安装目录内，已拒绝删除：" + link, RefusalReason::unsafe_path));
        auto info = platform::stat_nofollow(link);
        if (info && info->kind == platform::FileKind::symlink) TRY(remove_file_if_exists(link));
    }
    manifest.path_entries.clear();
    manifest.shell_profile_lines.clear();
    manifest.symlinks.clear();
    return clients::save_manifest(manifest);
}

}  // namespace

std::vector<fs::path> installed_roots() {
    return {bin_dir(), runtime_dir(), home_dir() / ".local" / "bin"};
}

bool inside_installed_roots(const fs::path& path) {
    if (!path.is_absolute()) return false;
    for (const auto& part : path)
        if (part == "..") return false;
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) return false;
    for (const auto& root : installed_roots()) {
        const fs::path r = fs::weakly_canonical(root, ec);
        if (ec) continue;
        auto [root_end, _] = std::mismatch(r.begin(), r.end(), folder.begin(), folder.end());
        if (root_end == r.end()) return true;
    }
    return false;
}

bool is_binary_user_modified(const fs::path& path, const std::optional<std::string>& sha256) {
    if (!sha256) return true;
    auto digest = restore_target_sha256_hex(path);
    return !digest || !*digest || **digest != *sha256;
}

async::Task<Status> save_credential_selection(app::App& app, const BindingEnv& env, std::vector<std::string> tools,
                                              settings::CredentialRef credential) {
    auto operation = co_await app.operation_lock.lock();
    if (tools.empty() || tools.size() > 2)
        co_return fail(refusal_error("请选择目标工具", RefusalReason::input_invalid));
    for (const auto& tool : tools) CO_TRY(binding::ensure_configurable_tool(tool));
    KAVEX_AWAIT_TRY(policy, account::check_credential_ref(app, credential, "", env.token));
    if (credential.source == "external" || credential.source == "cli") {
        KAVEX_AWAIT_TRY(secret, account::obtain_user_key_secret(app, credential, env.token));
        auto stored = account::store_local_credential(*app.vault, credential, *secret);
        if (!stored) co_return fail(std::move(stored).error());
    }
    auto settings = co_await app.settings.write();
    for (const auto& tool : tools) settings->configuration_keys.insert_or_assign(binding::tool_settings_key(tool), credential);
    co_return settings::save_settings(*settings);
}

namespace {

// ---- what the steps taken so far did, for the answer of one that fails after them

struct Done {
    std::vector<std::string> said;  // each committed step, as the user reads it
    std::optional<migrate::RecoverReport> moved;
};

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// What the move back did, when it moved anything (a record it set aside is said by its report).
std::optional<std::string> moved_said(const migrate::RecoverReport& report) {
    if (report.threads_recovered == 0) return std::nullopt;
    std::string text = "已把 " + count_text(report.threads_recovered) + " 段对话移回接入前的服务商。";
    if (report.files_skipped > 0)
        text += "另有 " + count_text(report.files_skipped) + " 个会话文件未移回，仍在本站服务商下。";
    return text;
}

std::string_view further_client_label(std::string_view client) {
    if (client == "gemini") return "Gemini CLI";
    if (client == "claude_desktop") return "Claude Code 桌面版";
    if (client == "workbuddy") return "WorkBuddy";
    return "Antigravity Desktop";
}

// A step that fails after others committed: the answer says what was done
// (with the move's report beside it) and what is left, and is told as done
// in part, never as "nothing changed". Before any commit the refusal is the
// step's own; a move back that moved nothing still comes with its report.
KavexError refused_after(KavexError refused, const Done& done) {
    json::Value moved;
    if (done.moved) moved = json::to_value(*done.moved).value_or(json::Value());
    if (done.said.empty()) {
        if (!moved.is_null()) refused.with_param("moved", std::move(moved));
        return refused;
    }
    std::string text;
    for (const std::string& line : done.said) text += line;
    text += "之后的一步没有完成：" + refused.message() + "处理好这一步后，再执行一次同样的操作即可完成其余部分。";
    KavexError out = refusal_error(std::move(text), RefusalReason::partly_done);
    if (!moved.is_null()) out.with_param("moved", std::move(moved));
    return out;
}

// ---- the config's ways back; the caller holds the operation lock

async::Task<Status> disconnect_locked(app::App& app, const BindingEnv& env, std::string agent, bool keep_provider_id) {
    KAVEX_AWAIT_TRY(manifest, manifest_after_guard(app, env, agent));
    const std::string key = agent_key(agent);
    auto handle = co_await binding_handle(app, key);
    if (agent == "codex") {
        // Codex goes back to what it was before connecting, whatever
        // keepProviderId says: a provider entry kept without its key would fail
        // every request with 401.
        (void)keep_provider_id;
        KAVEX_AWAIT_TRY(provider, codex::load_codex_provider_settings(app));
        const std::string text = co_await settings_text_without(app, key);
        const std::vector<std::string> relays = co_await codex_site_relays(app);
        auto done = co_await async::run_blocking(env.blocking, [&] {
            return codex::disconnect_codex_config(*provider, *manifest, *app.vault, text, relays);
        });
        if (!done) co_return done;
    } else if (agent == "claude") {
        auto done = co_await async::run_blocking(env.blocking, [&]() -> Status {
            TRY(revert_claude_code_connection(*manifest, *app.vault, *env.clock));
            return {};
        });
        if (!done) co_return done;
    }
    co_return co_await forget_agent(app, key, handle);
}

async::Task<Status> restore_original_locked(app::App& app, const BindingEnv& env, std::string agent) {
    KAVEX_AWAIT_TRY(manifest, manifest_after_guard(app, env, agent));
    // Only Codex keeps copies from before connecting: answering success for
    // another client would say something was restored.
    if (agent != "codex") co_return fail(refusal_error("恢复原始配置仅适用于 Codex。", RefusalReason::unsupported));
    auto handle = co_await binding_handle(app, "codex");
    KAVEX_AWAIT_TRY(provider, codex::load_codex_provider_settings(app));
    const std::string text = co_await settings_text_without(app, "codex");
    auto restored = co_await async::run_blocking(env.blocking, [&] {
        return codex::restore_codex_originals(*provider, *manifest, *app.vault, text);
    });
    if (!restored) co_return restored;
    co_return co_await forget_agent(app, "codex", handle);
}

// The recorded binaries and links an uninstall deletes, every one inside the roots.
Status check_installed_paths(const clients::Manifest& manifest) {
    for (const auto* list : {&manifest.binaries, &manifest.symlinks})
        for (const auto& path : *list)
            if (!inside_installed_roots(path))
                return fail(refusal_error("卸载记录中的路径不在助手安装目录内，已拒绝删除：" + path,
                                          RefusalReason::unsafe_path));
    return {};
}

// The report lines of what the uninstall reverted; the committed steps in `done`.
async::Task<Result<std::vector<std::string>>> uninstall_revert_locked(app::App& app, const BindingEnv& env,
                                                                     const FurtherClientsRevert& further,
                                                                     std::vector<std::string> report, Done& done) {
    std::vector<std::string> reverted;
    auto further_done = co_await revert_additional_clients_for_uninstall(app, env, further, reverted);
    for (const std::string& client : reverted) {
        report.push_back(client + " config restored");
        done.said.push_back("已恢复 " + std::string(further_client_label(client)) + " 的原始配置。");
    }
    if (!further_done) co_return fail(std::move(further_done).error());
    // The Codex take-back commits settings.json as it is; step 10 clears it.
    KAVEX_AWAIT_TRY(provider, codex::load_codex_provider_settings(app));
    std::string settings_text;
    {
        auto settings = co_await app.settings.read();
        settings_text = settings::settings_file_text(*settings);
    }
    const std::vector<std::string> relays = co_await codex_site_relays(app);
    auto files = co_await async::run_blocking(env.blocking, [&]() -> Status {
        clients::Manifest manifest = TRY(clients::load_manifest(*env.clock));
        // Every recorded file is checked before any is deleted.
        TRY(check_installed_paths(manifest));
        if (auto codex = TRY(codex::revert_codex_for_uninstall(*provider, manifest, *app.vault, settings_text, relays))) {
            done.said.push_back(*codex == "codex site provider removed from config.toml"
                                    ? "已从 Codex 的 config.toml 移除本站的服务商和密钥。"
                                    : "已将 Codex 的配置和认证文件恢复到接入前的原始版本。");
            report.push_back(std::move(*codex));
        }
        if (manifest.files.contains(std::string(kClaudeSettingsScope))) {
            TRY(revert_claude_code_connection(manifest, *app.vault, *env.clock));
            report.emplace_back("claude settings env reverted");
            done.said.emplace_back("已撤销 Claude Code 的受管环境配置。");
        }
        TRY(remove_user_path_entries(manifest));
        auto binaries = std::exchange(manifest.binaries, {});
        auto digests = std::exchange(manifest.binary_sha256, {});
        for (const auto& binary : binaries) {
            auto it = digests.find(binary);
            std::optional<std::string> digest;
            if (it != digests.end()) digest = it->second;
            if (is_binary_user_modified(binary, digest)) {
                report.push_back("preserved user-modified binary " + binary);
                continue;
            }
            std::error_code ec;
            if (fs::remove(fs::path(binary), ec)) {
                report.push_back("removed " + binary);
            } else if (!ec) {
                report.push_back("already absent " + binary);
            } else {
                return fail(KavexError(io_failure_from_code(ec)));
            }
        }
        TRY(clients::save_manifest(manifest));
        return app::delete_cli_key(app);
    });
    if (!files) co_return fail(std::move(files).error());
    std::vector<std::string> handles;
    {
        auto settings = co_await app.settings.read();
        for (const auto& [_, state] : settings->agents)
            if (state.applied_binding) handles.push_back(state.applied_binding->vault_handle);
    }
    for (const auto& handle : handles) CO_TRY(vault_delete(*app.vault, handle));
    {
        auto settings = co_await app.settings.write();
        settings->cli_key_id.reset();
        settings->cli_key_masked.reset();
        settings->cli_key_source.reset();
        settings->cli_key_issuer.reset();
        settings->cli_key_subject.reset();
        settings->agents.clear();
        CO_TRY(settings::save_settings(*settings));
    }
    (void)vault_delete(*app.vault, auth::kSessionEntry);
    co_return report;
}

// The connection modes a way back takes back first: the agent's client's, or every one for the uninstall.
std::vector<std::string> mode_clients(const settings::Settings& settings, const WayBackRequest& request) {
    std::vector<std::string> out;
    for (std::string_view client : {binding::kToolCodex, binding::kToolClaude}) {
        const bool asked = request.action == kWayBackUninstall || request.agent == client;
        if (asked && settings.connection_modes.contains(std::string(client))) out.emplace_back(client);
    }
    return out;
}

bool moves_back(const WayBackRequest& request) {
    return request.move_back && (request.action == kWayBackUninstall || request.agent == "codex");
}

// ---- the plan: every step read, parsed and checked, with nothing changed

struct WayBackPlan {
    std::optional<PlannedMoveBack> move_back;
    std::vector<std::string> modes;  // the clients whose connection mode goes back
    FurtherClientsRevert further;    // the uninstall's further clients
    bool restore_rest = true;        // the restore of the originals has more to give back than a mode
};

// The config's way back of the action, checked on the files as the modes'
// way back leaves them (`ahead`); reads only.
async::Task<Status> check_config_way_back(app::App& app, const BindingEnv& env, const WayBackRequest& request,
                                          const binding::PlannedFiles& ahead, WayBackPlan& plan) {
    KAVEX_AWAIT_TRY(manifest, async::run_blocking(env.blocking, [&env] { return clients::load_manifest(*env.clock); }));
    const Vault& vault = *app.vault;
    const bool codex = request.agent == "codex";
    if (request.action == kWayBackUninstall) {
        KAVEX_AWAIT_TRY(further, plan_additional_clients_revert(app, env));
        plan.further = std::move(*further);
        KAVEX_AWAIT_TRY(provider, codex::load_codex_provider_settings(app));
        const std::vector<std::string> relays = co_await codex_site_relays(app);
        co_return co_await async::run_blocking(env.blocking, [&]() -> Status {
            TRY(check_installed_paths(*manifest));
            if (!manifest->shell_profile_lines.empty()) TRY(read_restore_target(home_dir() / ".profile"));
            TRY(codex::check_codex_uninstall_revert(*provider, *manifest, vault, relays, ahead));
            return check_claude_code_revert(*manifest, vault, ahead);
        });
    }
    const bool mode = std::find(plan.modes.begin(), plan.modes.end(), request.agent) != plan.modes.end();
    if (request.action == kWayBackRestore) {
        // The mode's way back is the whole restore when nothing from before it is recorded.
        plan.restore_rest = !mode || (codex && (manifest->files.contains(std::string(codex::kCodexConfigScope)) ||
                                                manifest->files.contains(std::string(codex::kCodexAuthScope))));
        if (!plan.restore_rest) co_return Status{};
        if (!codex) co_return fail(refusal_error("恢复原始配置仅适用于 Codex。", RefusalReason::unsupported));
        KAVEX_AWAIT_TRY(provider, codex::load_codex_provider_settings(app));
        co_return co_await async::run_blocking(
            env.blocking, [&] { return codex::check_codex_restore(*provider, *manifest, vault, ahead); });
    }
    if (codex) {
        KAVEX_AWAIT_TRY(provider, codex::load_codex_provider_settings(app));
        const std::vector<std::string> relays = co_await codex_site_relays(app);
        co_return co_await async::run_blocking(env.blocking, [&] {
            return codex::check_codex_disconnect(*provider, *manifest, vault, relays, ahead);
        });
    }
    co_return co_await async::run_blocking(env.blocking,
                                           [&] { return check_claude_code_revert(*manifest, vault, ahead); });
}

// Every step of the way back planned and checked, in the order it runs:
// the move back (Codex closed, its locks held until the plan goes, the
// indexes it writes free), each connection mode's (its first backup read
// and proven), then the config's on the files as the modes leave them.
async::Task<Result<WayBackPlan>> plan_way_back(app::App& app, const WayBackEnv& env, const WayBackRequest& request) {
    WayBackPlan plan;
    if (moves_back(request)) {
        if (!env.plan_move_back) co_return fail(internal_error("the conversations cannot be moved back here"));
        KAVEX_AWAIT_TRY(move, async::run_blocking(env.binding.blocking, [&env] { return env.plan_move_back(); }));
        plan.move_back = std::move(*move);
    }
    {
        auto settings = co_await app.settings.read();
        plan.modes = mode_clients(*settings, request);
    }
    binding::PlannedFiles ahead;
    if (!plan.modes.empty()) {
        if (!env.proxy) co_return fail(internal_error("the connection modes cannot be taken back here"));
        KAVEX_AWAIT_TRY(after, check_modes_way_back(app, env.modes, plan.modes));
        ahead = std::move(*after);
    }
    KAVEX_AWAIT_TRY(checked, check_config_way_back(app, env.binding, request, ahead, plan));
    co_return plan;
}

}  // namespace

async::Task<Result<WayBackResult>> run_way_back(app::App& app, const WayBackEnv& env, WayBackRequest request) {
    auto operation = co_await app.operation_lock.lock();
    const std::string& action = request.action;
    if (action != kWayBackDisconnect && action != kWayBackRestore && action != kWayBackUninstall)
        co_return fail(refusal_error("未知的恢复操作。", RefusalReason::input_invalid));
    const bool uninstall = action == kWayBackUninstall;
    if (!uninstall) CO_TRY(binding::ensure_configurable_tool(request.agent));
    KAVEX_AWAIT_TRY(plan, plan_way_back(app, env, request));

    // Applied step by step; each reads its files once more right before it
    // writes, so that a change made meanwhile from outside is met, not overwritten.
    WayBackResult result;
    Done done;
    if (plan->move_back) {
        auto moved = co_await async::run_blocking(env.binding.blocking, [&] { return (*plan->move_back)(); });
        plan->move_back.reset();  // its locks go with it
        if (!moved) co_return fail(refused_after(std::move(moved).error(), done));
        if (auto said = moved_said(*moved)) done.said.push_back(std::move(*said));
        done.moved = *moved;
        result.moved = std::move(*moved);
    }
    std::vector<std::string> lines;
    for (const std::string& client : plan->modes) {
        auto taken = co_await take_mode_back(app, *env.proxy, env.modes, client);
        if (!taken) co_return fail(refused_after(std::move(taken).error(), done));
        if (!*taken) continue;
        done.said.push_back("已把 " + std::string(mode_client_label(client)) + " 的接入模式恢复为进入前的配置。");
        lines.push_back(client + " connection mode restored");
    }

    Status config;
    if (uninstall) {
        auto reverted = co_await uninstall_revert_locked(app, env.binding, plan->further, std::move(lines), done);
        if (reverted) result.lines = std::move(*reverted);
        else config = fail(std::move(reverted).error());
    } else if (action == kWayBackDisconnect) {
        config = co_await disconnect_locked(app, env.binding, request.agent, request.keep_provider_id);
    } else if (plan->restore_rest) {
        config = co_await restore_original_locked(app, env.binding, request.agent);
    }
    if (!config) co_return fail(refused_after(std::move(config).error(), done));
    co_return result;
}

}  // namespace kavex::agents
