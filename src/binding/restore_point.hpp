#pragma once
// A restore point of one tool's binding: the tool's two client files with
// manifest.json and settings.json of the data folder, as they were before the
// binding wrote anything. It is held in memory, from which restoring puts each
// file back (or removes one that did not exist); unless asked for memory
// only, a copy with every key hidden is also kept as a record in
// backups/configuration/<operation>/<tool> with a ledger.json.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace kavex::binding {

struct RestorePoint {
    struct File {
        std::filesystem::path path;
        std::optional<std::string> content;  // none: the file did not exist
    };
    std::vector<File> files;
    std::optional<std::string> backup_id;  // "<operation>/<tool>" for an on-disk copy
    std::filesystem::path folder;          // the on-disk copy's folder, empty in memory
};

// The copy is taken of `files` (the tool's client files) plus manifest.json
// and settings.json. On disk the folder is private (0700) and the copies and
// ledger owner-only.
Result<RestorePoint> begin_tool_restore_point(std::string_view operation_id, std::string_view tool,
                                              const std::vector<std::filesystem::path>& files, bool in_memory,
                                              const Clock& clock = real_clock());
// Every file back as it was (one that still holds what it held is not
// written again); the failures of single files, each "path: text", joined by
// "; " in one error.
Status restore_tool_restore_point(const RestorePoint& point);

}  // namespace kavex::binding
