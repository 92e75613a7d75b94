/*
 * Keeps the on-disk records of certificate repairs for one Codex home: it finds and creates their
 * folders, reads and locks their files, lists them, and marks a repair as launched. The capped,
 * shared and journal reads open first and then check the open handle, so the check and the later
 * use concern the same file. A journal change runs in a fixed order: the operation lock, then
 * open_ca_journal for the journal's own lock and content, then rewrite_ca_journal on that same
 * handle. Listing takes no lock, so its result is a snapshot that may be outdated when the caller
 * acts on it.
 */
#include "diagnose/ca_store.hpp"

#include <algorithm>
#include <system_error>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "diagnose/refusal.hpp"
#include "diagnose/user_environment.hpp"

namespace kavex::diagnose {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotPlainRead = "配置或 CA 文件不符合读取限制，未修改。";
constexpr std::string_view kReadTooLarge = "配置或 CA 文件超过读取限制。";
constexpr std::string_view kLinkedFolder = "修复备份目录包含链接或不是普通目录，已停止。";
constexpr std::string_view kNotProtected = "文件正在修改或无法独占保护，请稍后重新检测。";
constexpr std::string_view kJournalBusy = "备份清单正在使用，未覆盖。";
constexpr std::string_view kLaunchedLockBusy = "Codex 已启动，但另一个证书操作仍在进行；重启状态尚未确认。";
constexpr std::string_view kLaunchedChanged = "Codex 已启动，但 CA 状态发生变化；请重新检测。";

// These two errors mean that something stands at the name but is a link or no folder. They become
// a refusal, while other errors, such as a denied permission, stay I/O errors.
bool refused_kind(const std::error_code& ec) {
    return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory;
}

}  // namespace

fs::path ca_recovery_dir(const fs::path& data_dir, const fs::path& home) {
    // The hash covers the text of the path as given, so two spellings of one home lead to two
    // different stores. The 16 digits keep 64 bits of the hash.
    return data_dir / "codex-recovery" / sha256_hex(home.string()).substr(0, 16);
}

Result<PinnedFolders> ensure_backup_root(const fs::path& dir) {
    if (!dir.is_absolute()) return refusal("修复备份位置必须是绝对目录。", RefusalReason::unsafe_path);
    PinnedFolders pinned;
    auto root = platform::open_directory(dir.root_path());
    if (!root) return fail(io_error(root.error()));
    pinned.push_back(std::move(*root));
    for (const auto& part : dir.relative_path()) {
        const std::string name = part.string();
        // A trailing slash yields an empty last part: "/a/b/" walks "a" and "b" and then skips the
        // empty name.
        if (name.empty() || name == ".") continue;
        auto next = platform::open_directory_at(pinned.back(), name);
        if (!next && next.error() == std::errc::no_such_file_or_directory) {
            // Another process may create the folder between the failed open and this call. That
            // counts as success, because the open below still decides whether the thing now there
            // is acceptable.
            if (auto made = platform::make_directory_at(pinned.back(), name, 0700);
                made && made != std::errc::file_exists)
                return fail(io_error(made));
            next = platform::open_directory_at(pinned.back(), name);
        }
        if (!next) {
            if (refused_kind(next.error())) return refusal(kLinkedFolder, RefusalReason::unsafe_path);
            return fail(io_error(next.error()));
        }
        pinned.push_back(std::move(*next));
    }
    return pinned;
}

Status write_new_file(const fs::path& path, std::string_view bytes) {
    auto file = platform::create_new(path, 0600);
    if (!file) return fail(io_error(file.error()));
    if (auto ec = platform::write_all(*file, bytes)) return fail(io_error(ec));
    // The content is flushed before the folder entry, so a crash cannot leave a durable name whose
    // bytes were not yet written out. The explicit close reports an error that a destructor would
    // have to swallow.
    if (auto ec = platform::sync(*file)) return fail(io_error(ec));
    if (auto ec = file->close()) return fail(io_error(ec));
    if (auto ec = platform::sync_dir(path.parent_path())) return fail(io_error(ec));
    return {};
}

namespace {

// The regular file at the path, opened without following a link or blocking;
// `other` is the refusal for anything else.
Result<std::pair<platform::File, platform::FileInfo>> open_regular_nofollow(const fs::path& path,
                                                                            std::string_view other) {
    auto file = platform::open_read(path, true);
    if (!file) {
        if (file.error() == std::errc::too_many_symbolic_link_levels) return refusal(other, RefusalReason::unsafe_path);
        return fail(io_error(file.error()));
    }
    auto info = platform::stat_open(*file);
    if (!info) return fail(io_error(info.error()));
    // The kind comes from the open handle, not from the path, so swapping the path after the open
    // changes nothing.
    if (info->kind != platform::FileKind::regular) return refusal(other, RefusalReason::unsafe_path);
    return std::pair{std::move(*file), *info};
}

}  // namespace

Result<std::string> read_file_capped(const fs::path& path, std::uint64_t limit) {
    auto [file, info] = TRY(open_regular_nofollow(path, kNotPlainRead));
    if (info.size > limit) return refusal(kNotPlainRead, RefusalReason::too_large);
    // The size above may be stale if the file grows meanwhile. Asking for one byte more than the
    // limit tells the cases apart: with a limit of 100, 100 bytes pass and a 101st byte leads to
    // the refusal below.
    auto bytes = platform::read_to_end_limited(file, limit + 1);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > limit) return refusal(kReadTooLarge, RefusalReason::too_large);
    return std::move(*bytes);
}

Result<std::string> read_file_identity(const fs::path& path) {
    auto file = platform::open_read(path, true);
    if (!file) return fail(io_error(file.error()));
    auto info = platform::stat_open(*file);
    if (!info) return refusal("无法确认配置文件身份。", RefusalReason::system_unavailable);
    return platform::identity_text(*info);
}

Result<platform::File> open_file_read_shared(const fs::path& path) {
    auto file = platform::open_read(path, true);
    // Every failure in this method, a missing file included, becomes the same "busy" refusal, so a
    // caller cannot learn the cause from it.
    if (!file) return refusal(kNotProtected, RefusalReason::busy);
    auto info = platform::stat_open(*file);
    if (!info || info->kind != platform::FileKind::regular) return refusal(kNotProtected, RefusalReason::busy);
    if (platform::try_lock_whole_file(*file, false)) return refusal(kNotProtected, RefusalReason::busy);
    return std::move(*file);
}

Result<OpenJournal> open_ca_journal(const fs::path& path) {
    auto file = platform::open_read_write(path);
    if (!file) return fail(io_error(file.error()));
    // The lock comes before the size check and the read, so a writer that also takes this lock
    // cannot change the text between reading and rewriting it.
    if (auto ec = platform::try_lock_whole_file(*file, true)) {
        if (platform::lock_busy(ec)) return refusal(kJournalBusy, RefusalReason::busy);
        return fail(io_error(ec));
    }
    auto info = platform::stat_open(*file);
    if (!info) return fail(io_error(info.error()));
    if (info->kind != platform::FileKind::regular) return fail(io_error(std::make_error_code(std::errc::is_a_directory)));
    if (info->size > kConfigReadLimit) return refusal("备份清单超过读取限制。", RefusalReason::too_large);
    auto bytes = platform::read_to_end_limited(*file, kConfigReadLimit + 1);
    if (!bytes) return fail(io_error(bytes.error()));
    if (bytes->size() > kConfigReadLimit) return refusal("备份清单超过读取限制。", RefusalReason::too_large);
    auto journal = json::parse_text<CaRecoveryJournal>(*bytes);
    if (!journal) return fail(internal_error(journal.error().display()));
    // The lock travels with the file handle, so the journal stays locked for as long as the caller
    // keeps the OpenJournal.
    return OpenJournal{std::move(*file), std::move(*journal), bytes->size()};
}

Status rewrite_ca_journal(OpenJournal& open, const CaRecoveryJournal& journal) {
    std::string text = TRY(serialize_ca_recovery_journal(journal));
    // If the file holds 500 bytes and the new text has 480, 20 blanks follow and the size stays
    // 500. A text of 520 bytes is written as it is and the file grows.
    if (text.size() < open.size) text.append(open.size - text.size(), ' ');
    if (auto ec = platform::overwrite_all(open.file, text)) return fail(io_error(ec));
    // The copy in memory changes only after the write succeeded. The size must follow it, since
    // the next rewrite pads against this number.
    open.journal = journal;
    open.size = text.size();
    return {};
}

Result<platform::FileLock> take_operation_lock(const fs::path& root, std::string_view busy_message) {
    auto lock = platform::try_lock_exclusive(root / kOperationLockName);
    if (lock) return std::move(*lock);
    if (platform::lock_busy(lock.error())) return refusal(busy_message, RefusalReason::busy);
    return fail(io_error(lock.error()));
}

Result<std::vector<CaBackup>> list_ca_backups(const fs::path& data_dir, const fs::path& home) {
    const fs::path root = ca_recovery_dir(data_dir, home);
    std::vector<CaBackup> out;
    if (!platform::stat_nofollow(root)) return out;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        const std::string name = entry.filename().string();
        if (name.size() <= 2 || !name.starts_with("ca-")) continue;
        auto info = platform::stat_nofollow(entry);
        // An entry that cannot be examined fails the whole listing, whereas a journal that cannot
        // be read or parsed only drops its own folder.
        if (!info) return fail(io_error(info.error()));
        if (info->kind != platform::FileKind::directory) continue;
        auto bytes = read_file_capped(entry / kJournalName, kConfigReadLimit);
        if (!bytes) continue;
        auto journal = json::parse_text<CaRecoveryJournal>(*bytes);
        if (!journal || !paths_equal(journal->home, home)) continue;
        out.push_back(CaBackup{name, journal->created_at, journal->status, entry});
    }
    // A failed step of the iterator also ends the loop, so this check keeps a partial list from
    // passing as a complete one.
    if (ec) return fail(io_error(ec));
    // The stamps are compared as text, which matches time order only while they share one sortable
    // format. Equal stamps keep the order in which the folder listed them.
    std::stable_sort(out.begin(), out.end(),
                     [](const CaBackup& a, const CaBackup& b) { return a.created_at < b.created_at; });
    return out;
}

// Looks at the text of the path alone and touches no file. The folder may stand at any depth, so a
// caller that needs this home's store must compare the parent as well.
bool is_own_bundle(const fs::path& path) {
    if (path.filename() != kBundleName) return false;
    for (const auto& part : path)
        if (part == "codex-recovery") return true;
    return false;
}

Status mark_ca_repair_launched(const fs::path& data_dir) {
    auto variable = TRY(read_user_environment_value("CODEX_CA_CERTIFICATE"));
    if (!variable) return {};
    const fs::path bundle(*variable);
    if (!is_own_bundle(bundle)) return {};
    auto home = TRY(resolve_recovery_codex_home());
    const fs::path root = ca_recovery_dir(data_dir, home);
    const fs::path folder = bundle.parent_path();
    // The bundle has to sit exactly one folder below the root, as in
    // root/ca-x/codex-ca-bundle.pem. A bundle of another home or at another depth ends the call
    // without an error.
    if (!paths_equal(folder.parent_path(), root)) return {};
    auto pinned = TRY(ensure_backup_root(folder));
    auto lock = TRY(take_operation_lock(root, kLaunchedLockBusy));
    auto open = TRY(open_ca_journal(folder / kJournalName));
    // The variable was first read before any lock was held, so it is read again now. The bundle's
    // digest is also taken under the locks, and a bundle that cannot be read counts as changed.
    auto again = TRY(read_user_environment_value("CODEX_CA_CERTIFICATE"));
    auto bytes = read_file_capped(bundle, kCaReadLimit);
    const bool unchanged = paths_equal(open.journal.home, home) && paths_equal(open.journal.installed, bundle) &&
                           again == variable && bytes && sha256_hex(*bytes) == open.journal.installed_hash;
    if (!unchanged) return refusal(kLaunchedChanged, RefusalReason::changed_meanwhile);
    // A journal already marked "launched" is left as it is, so a repeated call succeeds without
    // writing. Any other status is left alone too.
    if (open.journal.status != "prepared" && open.journal.status != "saved") return {};
    CaRecoveryJournal launched = open.journal;
    launched.status = "launched";
    return rewrite_ca_journal(open, launched);
}

}  // namespace kavex::diagnose
