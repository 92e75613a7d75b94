#include "binding/restore_point.hpp"

#include "binding/journals.hpp"
#include "core/atomic.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"

namespace kavex::binding {

namespace {

// Client files are capped at 1 MiB, settings at 16 MiB: the general cap of
// restore targets covers every file taken here.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    return read_restore_target_bytes(path);
}

}  // namespace

Result<RestorePoint> begin_tool_restore_point(std::string_view operation_id, std::string_view tool,
                                              const std::vector<std::filesystem::path>& files, bool in_memory,
                                              const Clock& clock) {
    RestorePoint point;
    std::vector<std::filesystem::path> all = files;
    all.push_back(manifest_path());
    all.push_back(settings_path());
    for (const auto& path : all) point.files.push_back({path, TRY(read_file(path))});
    if (in_memory) return point;

    point.folder = backups_dir() / "configuration" / std::string(operation_id) / std::string(tool);
    TRY(ensure_private_dir(backups_dir()));
    TRY(ensure_private_dir(backups_dir() / "configuration"));
    TRY(ensure_private_dir(point.folder.parent_path()));
    TRY(ensure_private_dir(point.folder));
    OperationBackup ledger;
    ledger.id = std::string(operation_id) + "/" + std::string(tool);
    const std::string stamp = clock.rfc3339_local_now();
    for (std::size_t i = 0; i < point.files.size(); ++i) {
        const auto& file = point.files[i];
        // Two tools' files may share a name (settings.json): the position keeps
        // them apart. The rollback restores from memory; the copy kept here is
        // a record to look at, with every key hidden (the data folder holds no key).
        std::filesystem::path copy =
            point.folder / (std::to_string(i) + "-" + file.path.filename().string() + ".redacted");
        const std::string bytes = redact_secrets(file.content.value_or(std::string()));
        TRY(atomic_write(copy, bytes, true));
        ledger.files.push_back(BackupRecord{file.path, copy, sha256_hex(bytes), stamp, false, file.content.has_value()});
    }
    std::string text = TRY(json::to_pretty(ledger));
    TRY(atomic_write(point.folder / "ledger.json", text, true));
    point.backup_id = ledger.id;
    return point;
}

Status restore_tool_restore_point(const RestorePoint& point) {
    std::string failures;
    for (const auto& file : point.files) {
        // A file that holds what it held is left as it is, its mode included.
        if (auto now = read_file(file.path); now && *now == file.content) continue;
        auto st = replace_or_remove_file(file.path, file.content);
        if (st) continue;
        if (!failures.empty()) failures += "; ";
        failures += file.path.string() + ": " + st.error().message();
    }
    if (!failures.empty()) return fail(ErrorCode::CONFIG_RESTORE_FAILED, std::move(failures));
    return {};
}

}  // namespace kavex::binding
