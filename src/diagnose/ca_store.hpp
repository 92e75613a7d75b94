#pragma once
// The store of Codex's certificate-authority repairs: one folder per Codex
// home under the data folder's "codex-recovery", its "operation.lock" shared
// by every CA operation on that home, and one "ca-<stamp>" folder per repair
// with the installed bundle, a copy of the CA file in effect before and the
// journal. Also the file reads every diagnosis step relies on: nothing here
// follows a link, and what was checked is the very file that was opened.
//
// POSIX cannot stop another writer the way a Windows share mode does: the
// read-shared open takes an advisory shared lock, and the callers re-check a
// file's digest and identity right before and after they act on it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "diagnose/ca_recovery_journal.hpp"
#include "platform/file.hpp"

namespace kavex::diagnose {

inline constexpr std::uint64_t kConfigReadLimit = 4'194'304;
inline constexpr std::uint64_t kCaReadLimit = 16'777'216;
inline constexpr std::string_view kBundleName = "codex-ca-bundle.pem";
inline constexpr std::string_view kPreviousCaName = "previous-ca.pem";
inline constexpr std::string_view kJournalName = "journal.json";
inline constexpr std::string_view kOperationLockName = "operation.lock";

// data folder / "codex-recovery" / the first 16 hex digits of the SHA-256 of
// the canonical home's text. No file access.
std::filesystem::path ca_recovery_dir(const std::filesystem::path& data_dir, const std::filesystem::path& home);

// The open folders of a checked chain, outermost first; closing them ends the pin.
using PinnedFolders = std::vector<platform::File>;
// Walks the absolute path from "/" folder by folder, each looked up inside the
// one before it: a missing folder is created (0700), a link or anything but a
// folder stops the walk. Folders created before a refused one stay.
Result<PinnedFolders> ensure_backup_root(const std::filesystem::path& dir);

// Creates the file (it must not exist; never through a link), writes all
// bytes and flushes them and the folder entry to the device.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// The bytes of a regular file of at most `limit` bytes, opened without
// following a link and checked on the open file.
Result<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t limit);
// "<device>:<inode high 32 bits>:<inode low 32 bits>" of the file at the path
// (not followed when it is a link): which file this is, whatever it holds.
Result<std::string> read_file_identity(const std::filesystem::path& path);
// The regular file opened for reading under a shared lock, held by the caller.
Result<platform::File> open_file_read_shared(const std::filesystem::path& path);

// A journal opened for reading and writing under an exclusive lock, and what it held.
struct OpenJournal {
    platform::File file;
    CaRecoveryJournal journal;
    std::uint64_t size = 0;  // bytes the file holds now
};
Result<OpenJournal> open_ca_journal(const std::filesystem::path& path);
// Rewrites the journal in place. The new text is never shorter than the old
// (blanks pad it), so a process killed during the rewrite leaves either text,
// each a whole journal.
Status rewrite_ca_journal(OpenJournal& open, const CaRecoveryJournal& journal);

// The exclusive lock on the store's operation.lock, or `busy_message` when
// another CA operation of any process holds it.
Result<platform::FileLock> take_operation_lock(const std::filesystem::path& root, std::string_view busy_message);

struct CaBackup {
    std::string id;  // the folder name
    std::string created_at;
    std::string status;
    std::filesystem::path path;

    static auto json_record() {
        using R = CaBackup;
        return json::record<R>("CaBackup", json::lenient, json::field("id", &R::id),
                               json::field("created_at", &R::created_at), json::field("status", &R::status),
                               json::field("path", &R::path));
    }
    friend bool operator==(const CaBackup&, const CaBackup&) = default;
};
// The "ca-" folders of the home's store whose journal reads and names this
// home, oldest first; folders that are links, and unreadable journals, are
// skipped. A store that does not exist lists nothing.
Result<std::vector<CaBackup>> list_ca_backups(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& home);

// A path whose file is "codex-ca-bundle.pem" below a folder named "codex-recovery".
bool is_own_bundle(const std::filesystem::path& path);

// After the reopen started Codex: the journal of the bundle the user's
// CODEX_CA_CERTIFICATE names moves from "prepared" or "saved" to "launched",
// when the journal, the variable and the bundle still match. A variable that
// names no bundle of this home's store is left alone.
Status mark_ca_repair_launched(const std::filesystem::path& data_dir);

}  // namespace kavex::diagnose
