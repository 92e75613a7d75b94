// The mode's backups, and the restore of a client's files from the first
// (the user's restore, and the modes' part of a way back).
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "account/await_try.hpp"
#include "agents/connection_modes_internal.hpp"
#include "agents/mode_writes.hpp"
#include "binding/journals.hpp"
#include "binding/tool_files.hpp"
#include "clients/manifest.hpp"
#include "codex/way_back.hpp"
#include "core/async/runtime.hpp"
#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace kavex::agents {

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

Result<std::optional<std::string>> backup_text(const BackupRecord& r, std::string bytes, const BackupMessages& m) {
    if (!r.original_exists) return std::optional<std::string>();
    if (!json::valid_utf8(bytes)) return fail(refusal_error(m.encoding, RefusalReason::content_unsupported));
    return std::optional<std::string>(std::move(bytes));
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

}  // namespace kavex::agents
