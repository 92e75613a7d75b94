#include "backup/restore.hpp"

#include <functional>
#include <future>
#include <span>

#include "backup/export.hpp"
#include "core/atomic.hpp"
#include "core/base64.hpp"
#include "core/client_files.hpp"
#include "core/json/writer.hpp"
#include "core/parallel.hpp"
#include "platform/file.hpp"
#include "resources/library_locks.hpp"

namespace kavex::backup {

namespace {

constexpr std::string_view kChangedDuringRestore = "资源文件在恢复期间已变化。";
constexpr std::string_view kJournalDamaged = "资源恢复记录内容损坏。";
constexpr std::string_view kInstalledSkillsFolder = "skill-library/installed/";

// Decoded `before` and `after` of one change; wiped when they go.
struct ChangeBytes {
    std::optional<std::string> before;
    std::string after;
    ~ChangeBytes() {
        if (before) wipe_string(*before);
        wipe_string(after);
    }
};

Status decode_change_into(const ExecutableChange& change, ChangeBytes& out) {
    auto after = base64_decode(change.after);
    if (!after) return refuse(kJournalDamaged, RefusalReason::record_damaged);
    out.after = std::move(*after);
    if (change.before) {
        auto before = base64_decode(*change.before);
        if (!before) return refuse(kJournalDamaged, RefusalReason::record_damaged);
        out.before = std::move(*before);
    }
    return {};
}

Result<ChangeBytes> decode_change(const ExecutableChange& change) {
    ChangeBytes out;
    TRY(decode_change_into(change, out));
    return out;
}

// The commit decodes the changes ahead of their writes, a group at a time on
// a few threads: at most this many files and this much of their base64.
constexpr std::size_t kDecodedAheadFiles = 64;
constexpr std::size_t kDecodedAheadBytes = std::size_t{8} << 20;
constexpr std::size_t kDecodeThreads = 4;

// The end of the group of changes decoded together from `begin` on.
std::size_t decode_group_end(std::span<const ExecutableChange> changes, std::size_t begin) {
    std::size_t end = begin, bytes = 0;
    while (end < changes.size() && end - begin < kDecodedAheadFiles &&
           (end == begin || bytes + changes[end].after.size() <= kDecodedAheadBytes))
        bytes += changes[end++].after.size();
    return end;
}

// The journal goes to its file as it is written (it holds every file's new
// content: no copy of it all is made); its refusals are those of a text
// written whole first, and nothing reaches the target when one is met.
Status write_journal(const StateCommitJournal& journal, const std::filesystem::path& path) {
    return atomic_write_pieces(path, true, [&journal](const PiecePut& put) -> Status {
        json::TextWriter writer(false, json::Buffers::Wiped);
        std::uint64_t size = 0;
        Status written;
        writer.spill_to(
            [&](std::string_view piece) {
                size += piece.size();
                if (written && size <= kRestoreJournalCap) written = put(piece);
            },
            std::size_t{1} << 16);
        json::Codec<StateCommitJournal>::write(writer, journal);
        if (auto failure = writer.failure()) return fail(internal_error(json::Error{*failure}.display()));
        size += writer.text().size();
        if (size > kRestoreJournalCap) return refuse("资源恢复事务超过容量限制。", RefusalReason::too_large);
        if (written) written = put(writer.text());
        return written;
    });
}

// The journal as the commit leaves it: the next start only removes a
// committed journal, so it names the files and keys without their bytes,
// which are not written to the device a second time.
StateCommitJournal committed_record(const StateCommitJournal& journal) {
    StateCommitJournal record;
    record.committed = true;
    record.handles = journal.handles;
    record.changes.reserve(journal.changes.size());
    for (const auto& change : journal.changes) record.changes.push_back({change.path, std::nullopt, {}, false});
    return record;
}

// Removes the folders a rolled-back skill file leaves empty, up to (never
// including) the installed-skills folder itself.
void remove_empty_skill_folders(const std::filesystem::path& data_dir, std::filesystem::path folder) {
    const std::filesystem::path installed = data_dir / "skill-library" / "installed";
    while (folder != installed && folder.native().starts_with(installed.native() + "/")) {
        std::error_code ec;
        if (!std::filesystem::remove(folder, ec) || ec) return;
        folder = folder.parent_path();
    }
}

}  // namespace

Result<std::filesystem::path> resource_restore_journal_path(const std::filesystem::path& data_dir) {
    std::filesystem::path path = data_dir / kRestoreJournalFile;
    auto info = platform::stat_nofollow(path);
    if (info && info->kind != platform::FileKind::regular)
        return refuse("资源恢复记录不是普通文件，已保留现场。", RefusalReason::unsafe_path);
    return path;
}

Status commit_resource_restore(const std::map<std::string, SecretString>& secrets, const Vault& vault,
                               StateCommitJournal& journal, const std::filesystem::path& data_dir,
                               const std::filesystem::path& journal_path, std::size_t* touched) {
    if (touched) *touched = 0;
    for (const auto& [handle, secret] : secrets) TRY(vault_put(vault, handle, secret.view()));
    // Each file reaches the device before its rename (in groups: see
    // AtomicWrites); the folders' entries are flushed once, before the
    // journal says the restore committed.
    AtomicWrites writes;
    ResourcePathResolver paths(data_dir, ResourceTree::written);
    const std::span<const ExecutableChange> changes(journal.changes);
    for (std::size_t begin = 0, end = 0; begin < changes.size(); begin = end) {
        end = decode_group_end(changes, begin);
        // Each file is still looked at right before its own write.
        std::vector<ChangeBytes> bytes(end - begin);
        std::vector<Status> decoded(end - begin);
        for_each_index(end - begin, kDecodeThreads,
                       [&](std::size_t i) { decoded[i] = decode_change_into(changes[begin + i], bytes[i]); });
        for (std::size_t i = 0; i < end - begin; ++i) {
            const std::filesystem::path path = TRY(paths.resolve(changes[begin + i].path));
            auto current = TRY(read_regular_file_capped(path, kRestoreFileCap));
            if (!decoded[i]) {
                if (current) wipe_string(*current);
                return std::move(decoded[i]);
            }
            const bool unchanged = current == bytes[i].before;
            if (current) wipe_string(*current);
            if (!unchanged) return refuse(kChangedDuringRestore, RefusalReason::changed_meanwhile);
            // Counted before the write: a write that fails may still have landed.
            if (touched) ++*touched;
            TRY(writes.write(path, bytes[i].after, true));
        }
    }
    TRY(writes.finish());
    journal.committed = true;
    return write_journal(committed_record(journal), journal_path);
}

Status rollback_resource_restore(const std::filesystem::path& data_dir, const Vault& vault,
                                 const StateCommitJournal& journal, std::optional<std::size_t> touched) {
    const std::size_t count = std::min(touched.value_or(journal.changes.size()), journal.changes.size());
    const auto changes = std::span(journal.changes).first(count);
    // Every file must be in one of its two states before anything is undone.
    for (const auto& change : changes) {
        const std::filesystem::path path = TRY(resolve_resource_path(data_dir, change.path));
        auto current = TRY(read_regular_file_capped(path, kRestoreFileCap));
        ChangeBytes bytes = TRY(decode_change(change));
        const bool known = current == bytes.before || (current && *current == bytes.after);
        if (current) wipe_string(*current);
        if (!known)
            return refuse("资源恢复中断后发现外部修改，恢复记录已保留，未覆盖该修改。",
                          RefusalReason::changed_meanwhile);
    }
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        const std::filesystem::path path = TRY(resolve_resource_path(data_dir, change->path));
        ChangeBytes bytes = TRY(decode_change(*change));
        auto current = TRY(read_regular_file_capped(path, kRestoreFileCap));
        const bool untouched = current == bytes.before;
        if (current) wipe_string(*current);
        if (!untouched && bytes.before) TRY(atomic_write(path, *bytes.before, true));
        if (!untouched && !bytes.before) TRY(remove_file_if_exists(path));
        // A write killed before its rename left its temporary beside the file.
        remove_stale_temporaries(path.parent_path(), path);
        // A new skill file's folders go with it, also when the write that
        // made them never made the file: an empty folder would pass for an
        // installed skill of that name.
        if (!bytes.before && change->path.starts_with(kInstalledSkillsFolder))
            remove_empty_skill_folders(data_dir, path.parent_path());
    }
    for (const auto& handle : journal.handles) TRY(vault_delete(vault, handle));
    return {};
}

namespace {

// The restore from an opened backup. `serves`, when set, is asked right before
// the first change is written: false ends the restore there, having written
// nothing, and returns no outcome.
Result<std::optional<RestoreOutcome>> restore_from(const std::filesystem::path& data_dir,
                                                   const settings::Settings& current, const Vault& vault,
                                                   const OpenedBackup& opened, std::string_view expected_token,
                                                   const std::function<bool()>& serves) {
    auto locks = TRY(resources::lock_all_libraries(kBackupLockTexts));
    TRY(refuse_unfinished_restore(data_dir));
    RestorePlan plan = TRY(build_restore_plan(data_dir, current, opened.archive, opened.digest));
    if (plan.preview.token != expected_token)
        return refuse("备份或本机资源已变化，请重新预览后确认。", RefusalReason::changed_meanwhile);

    RestoreOutcome outcome;
    for (const auto& entry : plan.preview.entries) (entry.action == "add" ? outcome.added : outcome.skipped) += 1;
    outcome.settings = plan.settings;
    if (outcome.added == 0) return outcome;

    const std::filesystem::path journal_path = TRY(resource_restore_journal_path(data_dir));
    if (platform::stat_nofollow(journal_path))
        return refuse("存在待处理的资源恢复记录，请重新启动。", RefusalReason::unfinished);
    StateCommitJournal journal;
    ResourcePathResolver paths(data_dir, ResourceTree::unchanged);
    for (auto& [relative, after] : plan.files) {
        const std::filesystem::path path = TRY(paths.resolve(relative));
        auto before = TRY(read_regular_file_capped(path, kRestoreFileCap));
        ExecutableChange change{relative, std::nullopt, std::move(after), plan.executable.contains(relative)};
        if (before) {
            change.before = base64_encode(*before);
            wipe_string(*before);
        }
        journal.changes.push_back(std::move(change));
    }
    for (const auto& [handle, secret] : plan.secrets) {
        if (TRY(vault_get(vault, handle)))
            return refuse("待恢复凭据标识已存在，未覆盖。请重新创建备份后重试。", RefusalReason::already_exists);
        journal.handles.push_back(handle);
    }
    TRY(validate_state_commit_journal(journal, data_dir));
    if (serves && !serves()) return std::optional<RestoreOutcome>();
    TRY(write_journal(journal, journal_path));

    std::size_t touched = 0;
    if (auto committed = commit_resource_restore(plan.secrets, vault, journal, data_dir, journal_path, &touched);
        !committed) {
        // Only the files the commit reached are ours to put back: one that
        // another program changed before the commit came to it keeps that change.
        if (!rollback_resource_restore(data_dir, vault, journal, touched))
            return refuse("资源恢复失败且回滚未完成。已保留恢复记录，请保留现场并重新启动应用。",
                          RefusalReason::partly_done);
        TRY(remove_file_if_exists(journal_path));
        return fail(std::move(committed).error());
    }
    // A journal left here marks a finished restore; the next start removes it.
    (void)remove_file_if_exists(journal_path);
    return outcome;
}

Result<RestoreOutcome> outcome_of(Result<std::optional<RestoreOutcome>> restored) {
    if (!restored) return std::unexpected(std::move(restored).error());
    return std::move(**restored);
}

}  // namespace

Result<RestoreOutcome> run_resource_restore(const std::filesystem::path& data_dir, const settings::Settings& current,
                                            const Vault& vault, const std::filesystem::path& backup,
                                            std::string_view password, std::string_view expected_token,
                                            const std::optional<PreviewedBackup>& previewed) {
    if (previewed) {
        // The file's digest is taken again on another thread while the
        // restore plans from what the preview opened. Nothing is written
        // before it matched, and whatever the restore came to, it stands only
        // once it did: otherwise the file is read and opened anew, as by a
        // restore that was kept nothing.
        auto same = std::async(std::launch::async | std::launch::deferred,
                               [&] { return previewed->serves(backup, password); });
        std::optional<bool> served;
        auto serves = [&] {
            if (!served) served = same.get();
            return *served;
        };
        auto restored = restore_from(data_dir, current, vault, previewed->opened(), expected_token, serves);
        if (serves()) return outcome_of(std::move(restored));
    }
    const OpenedBackup opened = TRY(open_backup_file(backup, password));
    return restore_opened_backup(data_dir, current, vault, opened, expected_token);
}

Result<RestoreOutcome> restore_opened_backup(const std::filesystem::path& data_dir, const settings::Settings& current,
                                             const Vault& vault, const OpenedBackup& opened,
                                             std::string_view expected_token) {
    return outcome_of(restore_from(data_dir, current, vault, opened, expected_token, {}));
}

Status recover_resource_restore(const std::filesystem::path& data_dir, const Vault& vault) {
    const std::filesystem::path path = TRY(resource_restore_journal_path(data_dir));
    // A journal write the kill cut short: the journal before it (or none) decides.
    remove_stale_temporaries(path.parent_path(), path);
    auto bytes = TRY(read_regular_file_capped(path, kRestoreJournalCap));
    if (!bytes) return {};
    auto journal = parse_state_commit_journal_json(*bytes);
    wipe_string(*bytes);
    if (!journal) return refuse("资源恢复记录损坏，请保留现场。", RefusalReason::record_damaged);
    TRY(validate_state_commit_journal(*journal, data_dir));
    if (!journal->committed) TRY(rollback_resource_restore(data_dir, vault, *journal));
    return remove_file_if_exists(path);
}

}  // namespace kavex::backup
