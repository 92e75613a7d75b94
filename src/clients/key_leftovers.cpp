#include "clients/key_leftovers.hpp"

#include <algorithm>

#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"

namespace kavex::clients {

namespace {

KeyLeftovers& record_of(Manifest& manifest) {
    if (!manifest.key_leftovers) manifest.key_leftovers.emplace();
    return *manifest.key_leftovers;
}

// Whether `path` names one of the timestamped copies the program keeps beside a
// file it writes, as the folder lists them now.
bool copy_of_written_file(const std::filesystem::path& path, const std::vector<std::filesystem::path>& written_files) {
    return std::any_of(written_files.begin(), written_files.end(), [&](const std::filesystem::path& file) {
        const auto copies = timestamped_copies_of(file);
        return std::find(copies.begin(), copies.end(), path) != copies.end();
    });
}

// Whether the copy at `path` is gone now (or was never that copy).
bool copy_cleared(const std::filesystem::path& path, const std::string& digest,
                  const std::vector<std::filesystem::path>& written_files) {
    if (!copy_of_written_file(path, written_files)) return true;
    // A link or a folder there is no copy the program wrote: left alone, never
    // followed, and dropped from the record, or every start would try it again.
    // A failure to read is tried again.
    auto bytes = read_restore_target_bytes(path);
    if (!bytes) return bytes.error().reason() == refusal_reason_name(RefusalReason::unsafe_path);
    if (!*bytes || sha256_hex(**bytes) != digest) return true;
    return remove_file_if_exists(path).has_value();
}

}  // namespace

void note_key_copies(Manifest& manifest, const std::filesystem::path& file,
                     const std::function<bool(std::string_view bytes)>& holds_key) {
    for (const std::filesystem::path& copy : timestamped_copies_of(file)) {
        auto bytes = read_restore_target_bytes(copy);
        if (!bytes || !*bytes || !holds_key(**bytes)) continue;
        record_of(manifest).copies.insert_or_assign(copy.string(), sha256_hex(**bytes));
    }
}

void note_legacy_backups(Manifest& manifest, const std::filesystem::path& codex_home) {
    auto& homes = record_of(manifest).legacy_backups;
    if (std::find(homes.begin(), homes.end(), codex_home.string()) == homes.end()) homes.push_back(codex_home.string());
}

void note_mode_backup(Manifest& manifest, std::string_view backup_id, std::string_view copy_sha256) {
    record_of(manifest).mode_backups.insert_or_assign(std::string(backup_id), std::string(copy_sha256));
}

Status finish_key_leftovers(Manifest& manifest, const LeftoverClearing& clearing) {
    if (!manifest.key_leftovers) return {};
    KeyLeftovers left = *manifest.key_leftovers;
    std::erase_if(left.copies,
                  [&](const auto& copy) { return copy_cleared(copy.first, copy.second, clearing.written_files); });
    if (clearing.forget_key)
        std::erase_if(left.legacy_backups,
                      [&](const std::string& home) { return clearing.forget_key(home).has_value(); });
    if (clearing.drop_mode_backup)
        std::erase_if(left.mode_backups, [&](const auto& backup) {
            return clearing.drop_mode_backup(backup.first, backup.second).has_value();
        });
    std::optional<KeyLeftovers> next;
    if (!left.copies.empty() || !left.legacy_backups.empty() || !left.mode_backups.empty()) next = std::move(left);
    if (next == manifest.key_leftovers) return {};
    manifest.key_leftovers = std::move(next);
    return save_manifest(manifest);
}

}  // namespace kavex::clients
