#pragma once
// The restore of a previewed backup as one transaction over many files and
// vault entries: its journal, resource-restore.json in the data folder, holds
// every file's bytes before and after and the vault handles it creates, and
// is written before the first change. A failed commit is rolled back at once;
// a restore interrupted by the end of the process is rolled back (or, when it
// had committed, only its journal removed) the next time the program starts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "backup/restore_journal.hpp"
#include "backup/restore_plan.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/vault.hpp"
#include "settings/settings_records.hpp"

namespace kavex::backup {

inline constexpr std::uint64_t kRestoreFileCap = 67'108'864;

struct RestoreOutcome {
    settings::Settings settings;  // the merged settings, which the command installs
    std::uint64_t added = 0;
    std::uint64_t skipped = 0;
};

// What the front end receives of an outcome.
struct BackupRestoreResult {
    std::uint64_t added = 0;
    std::uint64_t skipped = 0;

    static auto json_record() {
        using R = BackupRestoreResult;
        return json::record<R>("BackupRestoreResult", json::strict, json::field("added", &R::added),
                               json::field("skipped", &R::skipped));
    }
    friend bool operator==(const BackupRestoreResult&, const BackupRestoreResult&) = default;
};

// The journal's path; refused when a folder or link stands there.
Result<std::filesystem::path> resource_restore_journal_path(const std::filesystem::path& data_dir);

// The whole restore, under the four library locks: refused unless the plan's
// token equals the one the user confirmed. From `previewed` when it serves
// this file and password, else from the file read and opened anew.
Result<RestoreOutcome> run_resource_restore(const std::filesystem::path& data_dir, const settings::Settings& current,
                                            const Vault& vault, const std::filesystem::path& backup,
                                            std::string_view password, std::string_view expected_token,
                                            const std::optional<PreviewedBackup>& previewed = std::nullopt);
// The same for a backup already opened.
Result<RestoreOutcome> restore_opened_backup(const std::filesystem::path& data_dir, const settings::Settings& current,
                                             const Vault& vault, const OpenedBackup& opened,
                                             std::string_view expected_token);

// Puts the secrets into the vault, then every file whose current bytes are
// still its `before`, then rewrites the journal marked committed (its
// files' paths, without their bytes). `touched`
// receives how many of the journal's files it came to write.
Status commit_resource_restore(const std::map<std::string, SecretString>& secrets, const Vault& vault,
                               StateCommitJournal& journal, const std::filesystem::path& data_dir,
                               const std::filesystem::path& journal_path, std::size_t* touched = nullptr);

// Puts every file back to its `before` (deleting what the restore created,
// with the skill folders that became empty) and deletes the journal's vault
// handles; refused before anything changes when a file is in neither state.
// With `touched`, only the journal's first files are looked at (those a
// failed commit came to).
Status rollback_resource_restore(const std::filesystem::path& data_dir, const Vault& vault,
                                 const StateCommitJournal& journal,
                                 std::optional<std::size_t> touched = std::nullopt);

// At start, before the settings are read: settles a journal left behind.
Status recover_resource_restore(const std::filesystem::path& data_dir, const Vault& vault);

}  // namespace kavex::backup
