#include "core/backup.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/atomic.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"

namespace kavex {

namespace {

constexpr std::size_t kKeptBackups = 10;

bool path_taken(const std::filesystem::path& p) { return static_cast<bool>(platform::stat_nofollow(p)); }

std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// The file's bytes: empty when missing, a failure when present but unreadable
// (an empty copy of a file with content would empty it on restore).
Result<std::string> read_for_backup(const std::filesystem::path& path) {
    auto bytes = TRY(read_optional_file(path));
    return bytes ? std::move(*bytes) : std::string();
}

// The names of the file's timestamped copies in its folder, oldest first.
Result<std::vector<std::string>> timestamped_copies(const std::filesystem::path& path) {
    std::vector<std::string> names;
    if (!path.has_filename()) return names;
    std::string prefix = file_name_text(path) + ".kavex-backup-";
    std::error_code ec;
    std::filesystem::directory_iterator it(folder_of(path), ec);
    if (ec) return fail(io_error(ec));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An entry that cannot be read is skipped: the copy just written must
        // not fail for it. The listing cannot go on past it, so what was seen
        // is handled and the next call sees the rest.
        if (ec) break;
        std::string entry = it->path().filename().native();
        if (json::valid_utf8(entry) && entry.starts_with(prefix)) names.push_back(std::move(entry));
    }
    // Fixed-width stamps, most significant field first: byte order is age order.
    std::sort(names.begin(), names.end());
    return names;
}

// Deletes the oldest timestamped copies until ten remain, never `keep`: a
// copy just written can bear the oldest stamp when the local clock went back
// (the end of summer time), and its record must not name a deleted file.
Status prune_backups_keeping(const std::filesystem::path& path, std::string_view keep) {
    const std::vector<std::string> names = TRY(timestamped_copies(path));
    const std::filesystem::path folder = folder_of(path);
    std::size_t excess = names.size() > kKeptBackups ? names.size() - kKeptBackups : 0;
    for (std::size_t i = 0; i < names.size() && excess > 0; ++i) {
        if (names[i] == keep) continue;
        (void)remove_file_if_exists(folder / names[i]);
        --excess;
    }
    return {};
}

}  // namespace

std::string backup_stamp(const CivilTime& local) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02u%02u%02u-%03u", local.year, local.month, local.day, local.hour,
                  local.minute, local.second, local.nanos / 1'000'000);
    return buf;
}

Result<BackupRecord> create_backup(const std::filesystem::path& path, bool pinned, const Clock& clock) {
    remove_stale_backup_temporaries(path);
    bool original_exists = static_cast<bool>(platform::stat_follow(path));
    std::string bytes = TRY(read_for_backup(path));
    std::string name = file_name_text(path);
    std::filesystem::path folder = path.parent_path();

    if (pinned) {
        // A copy left by an earlier cycle is kept only when it holds the file
        // as it is now: another one would put back what the user has since replaced.
        std::filesystem::path copy = pinned_copy_path(path);
        auto existing = TRY(read_optional_file(copy));
        if (!existing || *existing != bytes) TRY(atomic_write(copy, bytes, true));
        return BackupRecord{path, copy, sha256_hex(bytes), clock.rfc3339_local_now(), true, original_exists};
    }

    std::string base = name + ".kavex-backup-" + backup_stamp(clock.local_now());
    std::filesystem::path copy = folder / base;
    for (std::uint64_t n = 1; path_taken(copy); ++n) copy = folder / (base + "-" + std::to_string(n));
    TRY(atomic_write(copy, bytes, true));
    // The copy is written and recorded: a folder that cannot be listed only
    // leaves the pruning to the next copy.
    (void)prune_backups_keeping(path, copy.filename().native());
    return BackupRecord{path, copy, sha256_hex(bytes), clock.rfc3339_local_now(), false, original_exists};
}

std::size_t remove_stale_backup_temporaries(const std::filesystem::path& path) {
    if (!path.has_filename()) return 0;
    std::filesystem::path folder = folder_of(path);
    std::string name = file_name_text(path);
    return remove_stale_temporaries_of_prefix(folder, name + ".kavex-backup-") +
           remove_stale_temporaries_of_prefix(folder, name + ".kavex-original");
}

Status prune_backups(const std::filesystem::path& path) { return prune_backups_keeping(path, {}); }

std::filesystem::path pinned_copy_path(const std::filesystem::path& path) {
    return path.parent_path() / (file_name_text(path) + ".kavex-original");
}

Result<std::optional<std::string>> read_pinned_copy(const BackupRecord& record, const std::filesystem::path& path) {
    if (!record.pinned || !paths_equal(record.original, path) || !paths_equal(record.backup, pinned_copy_path(path)))
        return fail(ErrorCode::CONFIG_RESTORE_FAILED,
                    "接入前配置的备份记录指向的不是本应用在原文件旁保存的副本，已拒绝恢复，未更改任何文件。");
    // A link or a folder at the copy's place is no copy the program wrote.
    auto bytes = read_restore_target_bytes(record.backup);
    if (!bytes || !*bytes || sha256_hex(**bytes) != record.sha256)
        return fail(pinned_copy_unusable(record));
    if (!record.original_exists) return std::optional<std::string>();
    return std::move(*bytes);
}

std::vector<std::filesystem::path> timestamped_copies_of(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    if (auto names = timestamped_copies(path))
        for (const std::string& name : *names) out.push_back(folder_of(path) / name);
    return out;
}

KavexError pinned_copy_unusable(const BackupRecord& record) {
    return new_error(
        ErrorCode::CONFIG_RESTORE_FAILED,
        "接入前 " + file_name_text(record.original) + " 的备份 " + utf8_lossy(record.backup.native()) +
            " 已缺失或与记录不符，未更改任何文件。请保留这个备份文件，改用“断开接入”撤销本应用写入的设置。");
}

}  // namespace kavex
