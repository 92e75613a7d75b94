#pragma once
// The order both Codex writers keep so that a change can always be taken back:
// the manifest record (with every prior value) reaches the disk before the
// file changes; the file is replaced only while it still holds what the writer
// read; the text is read back; a failed read-back puts the earlier text back
// when the file still holds what was written, and otherwise keeps the record
// and says so. When the file did not change after all, the record goes back
// to what manifest.json held before.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clients/manifest.hpp"
#include "core/error.hpp"

namespace kavex::codex {

struct RecordedWrite {
    std::filesystem::path path;
    std::string_view file_label;        // "config.toml", named in messages
    std::optional<std::string> before;  // what the file held when read (none: nothing)
    std::string after;
    KavexError mismatch;                // the read-back differs from `after`
    // Further checks of the text read back.
    std::function<Status(std::string_view)> check;
    // Runs between the write and its read-back.
    std::function<void(const std::filesystem::path&)> after_write;
    // Takes back what the record's new prior values put in the vault.
    std::function<void()> forget_new_secrets;
};

// `manifest` holds the new record; `on_disk` is what manifest.json holds and
// follows every save made here (clients::keeping_manifest_on_failure sets the
// caller's manifest back to it on failure).
Status write_with_record(const RecordedWrite& write, clients::Manifest& manifest, clients::Manifest& on_disk);

}  // namespace kavex::codex
