#pragma once
// What a way back leaves to clear once it is committed (KeyLeftovers in the
// manifest). Before its commit the way back notes the copies and homes in the
// manifest it commits; after the commit they are cleared and the record goes.
// A kill in between leaves the record, which the next start, or the next way
// back, finishes.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "clients/manifest.hpp"
#include "core/error.hpp"

namespace kavex::clients {

// Adds to the record the timestamped copies of `file` whose bytes `holds_key` accepts.
void note_key_copies(Manifest& manifest, const std::filesystem::path& file,
                     const std::function<bool(std::string_view bytes)>& holds_key);
// Adds a Codex home whose legacy repair backups are to lose the site's key.
void note_legacy_backups(Manifest& manifest, const std::filesystem::path& codex_home);

// Takes the site's key out of one Codex home's legacy repair backups.
using ForgetLegacyKey = std::function<Status(const std::filesystem::path& codex_home)>;
// Adds a connection-mode backup whose copy (`copy_sha256`) holds the key.
void note_mode_backup(Manifest& manifest, std::string_view backup_id, std::string_view copy_sha256);
// Drops one connection-mode backup (its id, the digest recorded of its copy).
using DropModeBackup = std::function<Status(const std::string& backup_id, const std::string& copy_sha256)>;

// What the clearing may touch, which the record alone never decides.
struct LeftoverClearing {
    // The client files the program writes, beside which its copies stand.
    std::vector<std::filesystem::path> written_files;
    ForgetLegacyKey forget_key;  // none: the homes wait for a caller that can
    DropModeBackup drop_mode_backup;  // none: the backups wait for a caller that can
};

// Removes each recorded copy that still holds the bytes found (a file there
// with other bytes is no longer that copy and stays), hands each recorded
// Codex home to `forget_key` and each mode backup to `drop_mode_backup`,
// drops what is done from the record and saves the manifest when it changed.
// What could not be done stays recorded for the next try. Only a timestamped
// copy beside one of `written_files` is ever removed: the record is read from
// a file anyone can edit, and one that names any other file is dropped with
// nothing deleted.
Status finish_key_leftovers(Manifest& manifest, const LeftoverClearing& clearing);

}  // namespace kavex::clients
