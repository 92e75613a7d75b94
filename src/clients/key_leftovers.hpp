#pragma once
// What a way back leaves to clear once it is committed (KeyLeftovers in the
// manifest). Before its commit the way back notes the copies and homes in the
// manifest it commits; after the commit they are cleared and the record goes.
// A kill in between leaves the record, which the next start, or the next way
// back, finishes.

#include <filesystem>
#include <functional>
#include <string_view>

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

// Removes each recorded copy that still holds the bytes found (a file there
// with other bytes is no longer that copy and stays), hands each recorded
// Codex home to `forget_key` (none: the homes wait for a caller that can),
// drops what is done from the record and saves the manifest when it changed.
// What could not be done stays recorded for the next try.
Status finish_key_leftovers(Manifest& manifest, const ForgetLegacyKey& forget_key);

}  // namespace kavex::clients
