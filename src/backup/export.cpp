/*
 * Gathers this machine's resources into an archive, seals it under a password and delivers the
 * envelope either to a file or as a string in memory. Both ways check the password first and
 * refuse a collection that counts no resources. For a file, the target's name, folder and kind are
 * settled before the libraries are locked, and the sealed pieces then stream through a running
 * SHA-256 into an atomic write.
 */
#include "backup/export.hpp"

#include "backup/envelope.hpp"
#include "backup/restore_journal.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"
#include "resources/library_locks.hpp"

namespace kavex::backup {

namespace {

// The limits count bytes, not characters, and both ends are allowed: four Chinese characters of
// three UTF-8 bytes each make 12 and pass, while eleven ASCII letters do not.
Status check_password(std::string_view password) {
    if (password.size() < kPasswordMinBytes || password.size() > kPasswordMaxBytes)
        return refuse(kPasswordLengthInvalid, RefusalReason::input_invalid);
    return {};
}

// What a backup is made of: a collection with at least one resource.
Result<Archive> collect_something(const std::filesystem::path& data_dir, const settings::Settings& settings,
                                  const Vault& vault, const Clock& clock) {
    Archive archive = TRY(collect_archive_locked(data_dir, settings, vault, clock));
    if (count_backup_resources(archive) == 0) return refuse(kNothingToBackUp, RefusalReason::nothing_to_back_up);
    return archive;
}

}  // namespace

// "a.b.kavex-backup" gives "kavex-backup" and ".kavex-backup" gives none, while "name." gives an
// empty text, which is not the same as none.
std::optional<std::string> extension_of(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Whole components are compared, so "/data/app2" does not lie in "/data/app" though its text
// begins with it. Nothing is resolved here: links and ".." must be gone from both paths before the
// call.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty name a trailing separator leaves
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The same sum decides whether there is anything to back up and is reported as the export's
// resource count, so the two cannot disagree.
std::uint64_t count_backup_resources(const Archive& archive) {
    return archive.providers.size() + archive.gateways.size() + archive.skills.size() +
           count_archive_library_entries(archive);
}

Status refuse_unfinished_restore(const std::filesystem::path& data_dir) {
    if (platform::stat_nofollow(data_dir / kRestoreJournalFile))
        return refuse(kRestorePending, RefusalReason::unfinished);
    return {};
}

Result<Archive> collect_archive_locked(const std::filesystem::path& data_dir, const settings::Settings& settings,
                                       const Vault& vault, const Clock& clock) {
    // The named variable keeps the locks until the collection has returned; a discarded result
    // would release them at once. The restore journal is looked for only after they are held.
    auto locks = TRY(resources::lock_all_libraries(kBackupLockTexts));
    TRY(refuse_unfinished_restore(data_dir));
    return collect_archive(data_dir, settings, vault, clock);
}

Result<BackupExportResult> export_resource_backup_file(const std::filesystem::path& data_dir,
                                                       const settings::Settings& settings, const Vault& vault,
                                                       const std::filesystem::path& target, std::string_view password,
                                                       const Clock& clock) {
    TRY(check_password(password));
    const auto extension = extension_of(target);
    if (!extension || !json::valid_utf8(*extension) || *extension != "kavex-backup")
        return refuse("备份文件应使用 .kavex-backup 扩展名。", RefusalReason::input_invalid);
    // A bare file name has an empty parent, which stands for the current folder.
    const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // Only the folder is resolved, since the file itself need not exist yet. Resolving it lets the
    // comparison below see a folder that reaches the data folder through a link.
    auto canonical_folder = platform::canonical_path(folder);
    if (!canonical_folder) return fail(io_error(canonical_folder.error()));
    const std::filesystem::path path = *canonical_folder / target.filename();
    const auto data = platform::canonical_path(data_dir);
    if (lies_within(path, data ? *data : data_dir))
        return refuse("请将备份保存到应用数据目录以外。", RefusalReason::input_invalid);
    // A target that does not exist yet passes, and so does a regular file; a folder or a link is
    // refused.
    if (auto info = platform::stat_nofollow(path); info && info->kind != platform::FileKind::regular)
        return refuse("备份目标必须是普通文件。", RefusalReason::unsafe_path);

    const Archive archive = TRY(collect_something(data_dir, settings, vault, clock));
    // The envelope goes to the file as it is sealed; nothing of it is held.
    Sha256 written;
    TRY(atomic_write_pieces(path, true, [&](const PiecePut& put) {
        const EnvelopeOutput out{{}, [&](std::string_view piece) {
                                     // Each piece is hashed just as it is handed to the writer, so
                                     // the digest covers the envelope in order. A failed write
                                     // ends the sealing, and the TRY returns before the digest is
                                     // used.
                                     written.update(piece);
                                     return put(piece);
                                 }};
        return seal_backup(archive, password, out);
    }));
    return BackupExportResult{utf8_lossy(path.string()), encode_hex(written.finish()), count_backup_resources(archive)};
}

Result<std::string> build_backup_bytes(const std::filesystem::path& data_dir, const settings::Settings& settings,
                                       const Vault& vault, std::string_view password, const Clock& clock) {
    TRY(check_password(password));
    Archive archive = TRY(collect_something(data_dir, settings, vault, clock));
    return encrypt_backup(archive, password);
}

}  // namespace kavex::backup
