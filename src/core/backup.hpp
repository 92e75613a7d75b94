#pragma once
// Copies of client files kept beside them before the system changes them: the
// newest ten timestamped copies and one pinned copy of the file as first found.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex {

// One copy of one file. Stored inside other records (manifests, ledgers).
struct BackupRecord {
    std::filesystem::path original;  // the file that was copied
    std::filesystem::path backup;    // the copy, beside it
    std::string sha256;              // of the copy's bytes, lower-case hex
    std::string created_at;          // local time with its offset, RFC 3339
    bool pinned = false;
    bool original_exists = true;  // false: restoring deletes `original`

    static auto json_record() {
        return json::record<BackupRecord>(
            "BackupRecord", json::lenient, json::field("original", &BackupRecord::original),
            json::field("backup", &BackupRecord::backup), json::field("sha256", &BackupRecord::sha256),
            json::field("created_at", &BackupRecord::created_at), json::field("pinned", &BackupRecord::pinned),
            json::field("original_exists", &BackupRecord::original_exists).defaulted([] { return true; }));
    }
    friend bool operator==(const BackupRecord&, const BackupRecord&) = default;
};

// With `pinned` false: a new timestamped copy NAME.kavex-backup-YYYYMMDD-HHMMSS-mmm
// (local time; "-1", "-2"... when taken), then pruning, whose failure does not
// fail the copy. With `pinned` true: the copy NAME.kavex-original of the file
// as it is now (a copy already there is kept only when it holds the same
// bytes). A file that does not exist is copied as empty with `original_exists`
// false; one that exists but cannot be read fails the call. Temporaries of
// either kind that a killed writer left beside the file are removed first.
Result<BackupRecord> create_backup(const std::filesystem::path& path, bool pinned, const Clock& clock = real_clock());
// Deletes the oldest timestamped copies of the file until ten remain.
Status prune_backups(const std::filesystem::path& path);
// Removes what killed writers left of copies of the file
// (".NAME.kavex-backup-….kavex-tmp-…", ".NAME.kavex-original.kavex-tmp-…"): they
// hold the file's content, which may since have lost a secret. The count removed.
std::size_t remove_stale_backup_temporaries(const std::filesystem::path& path);

// Where create_backup keeps the pinned copy of the file: NAME.kavex-original beside it.
std::filesystem::path pinned_copy_path(const std::filesystem::path& path);
// What putting the pinned copy of `path` back writes there (none: there was
// no file). Only the copy the program made is taken: the record must be
// pinned, name `path` and the pinned copy beside it, and that copy must be a
// regular file with the recorded digest. A record a hand or another program
// pointed elsewhere is refused (CONFIG_RESTORE_FAILED) without reading it.
Result<std::optional<std::string>> read_pinned_copy(const BackupRecord& record, const std::filesystem::path& path);

// The timestamped copies of the file beside it, oldest first (a folder that
// cannot be listed: none, or those seen before the failure).
std::vector<std::filesystem::path> timestamped_copies_of(const std::filesystem::path& path);
// The refusal (CONFIG_RESTORE_FAILED) of a pinned copy from before connecting
// that is gone or no longer what was recorded: it names the copy, and the way
// back that does not need it.
KavexError pinned_copy_unusable(const BackupRecord& record);

// "YYYYMMDD-HHMMSS-mmm" of the local wall time (milliseconds truncated).
std::string backup_stamp(const CivilTime& local);

}  // namespace kavex
