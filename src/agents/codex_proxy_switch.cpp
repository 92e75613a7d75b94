// Codex leaving its connection mode and the proxy's routes for the official
// login, committed with the switch's config.toml.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "account/await_try.hpp"
#include "agents/connection_modes_internal.hpp"
#include "agents/mode_writes.hpp"
#include "binding/tool_files.hpp"
#include "clients/manifest.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_plan.hpp"
#include "codex/config_writer.hpp"
#include "core/async/runtime.hpp"
#include "core/backup.hpp"
#include "core/paths.hpp"
#include "core/toml/document.hpp"
#include "proxy/state.hpp"

namespace kavex::agents {

namespace {

using binding::config_ambiguous_error;
namespace fs = std::filesystem;

}  // namespace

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
