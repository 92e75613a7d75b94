#pragma once
// What the files of the connection modes share: the lookups of the settings
// and the proxy, the mode's backups, and the steps of a commit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/connection_modes.hpp"
#include "binding/command_records.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/transaction.hpp"

namespace kavex::agents {

namespace fs = std::filesystem;

// The vault entries of the keys a mode writes into the client's files.
inline constexpr std::string_view kModeHandlePrefix = "tool-credential-mode-";

// The vault entry of the mode's key the client's binding names in `settings`,
// when `next` no longer names it: it goes once `next` is committed.
std::optional<std::string> replaced_mode_handle(const settings::Settings& settings, const settings::Settings& next,
                                                std::string_view client);
void reach(const ModeEnv& env, std::string_view step);
async::Task<settings::Settings> copy_settings(app::App& app);
async::Task<bool> proxy_runs(proxy::Manager& manager);
// The address of the proxy's entry for the client on a port: what route mode writes.
std::string route_base_url(std::string_view client, std::uint16_t port);
std::optional<settings::ConnectionMode> saved_mode(const settings::Settings& settings, std::string_view client);
// The ids the official accounts take as providers; a route may name them
// beside the saved providers.
bool is_official_id(std::string_view id);
// The official accounts offered to the proxy, read only when a member is one
// (a mode of saved providers alone reads no account).
async::Task<Result<proxy::ProviderTable>> official_entries(const ModeEnv& env);
Result<std::string> pretty_config(const proxy::LocalProxyConfig& config);

// ---- the backups of a mode

struct BackupMessages {
    const char* untrusted;
    const char* missing;
    const char* mismatch;
    const char* encoding;
};
inline const BackupMessages kClientBackupMessages{"备份路径不可信。", "原始配置备份已丢失。", "原始配置备份校验失败。",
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

Result<ModeBackup> read_mode_backup(const settings::ConnectionMode& mode);
// What the copy puts back: none when the file did not exist.
Result<std::optional<std::string>> backup_text(const BackupRecord& r, std::string bytes, const BackupMessages& m);

// ---- commit

// The transaction of the client files and the proxy configuration with
// settings.json as its store; a failed step is named in the error.
Status run_settings_transaction(const std::vector<ConfigChange>& changes, std::string_view settings_text);
std::string new_backup_id(const ModeEnv& env);
Result<binding::OperationBackup> back_up(const ModeEnv& env, const std::string& id,
                                         const std::vector<fs::path>& files);
proxy::PrepareState prepare_or_refuse(const ModeEnv& env);
proxy::CommitStep commit_step(const ModeEnv& env, const std::vector<ConfigChange>& changes,
                              const std::string& settings_text);

}  // namespace kavex::agents
