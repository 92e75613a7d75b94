/*
 * Scans chat histories, repairs them and restores an earlier state, keeping files and indexes in
 * step. A run repeats the scan under the repair lock, compares its token with the caller's, saves
 * before and after copies with a manifest, and only then replaces live files and writes index
 * cells, with the index commit last. If the writing phase fails before that commit, the files
 * written so far are put back in reverse order. A restore works from the manifest, whose status
 * tells which contents the live files may have. Digest and size together decide whether content is
 * what was expected.
 */
#include "repair/chat_repair.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/atomic.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "repair/chat_index.hpp"
#include "repair/chat_manifest.hpp"
#include "repair/chat_paths.hpp"
#include "repair/chat_scan.hpp"

namespace kavex::repair {

namespace {

constexpr std::size_t kMaxListedEntries = 2000;
constexpr std::size_t kMaxListedBackups = 100;
constexpr std::size_t kBlock = 65536;

bool unresolved(const ChatRepairIssue& i) { return !i.repairable && !i.informational; }

std::uint64_t count_unresolved(const ChatScanReport& scan) {
    return static_cast<std::uint64_t>(std::count_if(scan.issues.begin(), scan.issues.end(), unresolved));
}

// The check every forward write runs first: the caller's guard, no Codex, the same home.
struct WriteCheck {
    // Held by reference, so the environment has to outlive the check; the directory is copied.
    const ChatRepairEnv& env;
    fs::path chat_dir;
    Status operator()() const {
        TRY(env.guard());
        TRY(ensure_codex_closed(env.processes));
        return check_chat_home_unchanged(env.codex_home, chat_dir);
    }
};

// The check of rollback writes, which go on even when Codex has started meanwhile.
Status check_chat_dir_link(const fs::path& chat_dir) { return check_chat_home_unchanged(chat_dir, chat_dir); }

// The "*" pattern keeps Git from picking up the backups. An existing .gitignore has to hold
// exactly that line, otherwise the run stops before a backup is made.
Status prepare_backup_root(const fs::path& chat_dir) {
    const fs::path root = TRY(resolve_chat_path(chat_dir, std::string(kBackupRootName)));
    if (auto ec = platform::create_dirs(root, 0700)) return fail(io_error(ec));
    const fs::path ignore = root / ".gitignore";
    if (!platform::stat_nofollow(ignore)) {
        auto file = file_ops().create_new(ignore, 0600);
        if (!file) return fail(io_error(file.error()));
        std::error_code ec = file_ops().write_all(*file, "*\n");
        if (!ec) ec = file_ops().sync(*file);
        if (!ec) ec = file->close();
        if (ec) return fail(io_error(ec));
        return {};
    }
    auto file = platform::open_read(ignore, true);
    if (!file) return fail(io_error(file.error()));
    auto bytes = platform::read_to_end_limited(*file, 64);
    if (!bytes) return fail(io_error(bytes.error()));
    if (*bytes != "*\n") return refuse(kGitignoreWrong, RefusalReason::record_damaged);
    return {};
}

Result<fs::path> verify_backup_copy(const fs::path& chat_dir, const fs::path& folder, std::size_t n,
                                    const SavedFile& saved, bool after) {
    const fs::path path = backup_copy_path(folder, n, after);
    auto rest = relative_below(chat_dir, path);
    if (!rest) return refuse(kBackupPathInvalid, RefusalReason::record_damaged);
    // The copy goes through the same path rules as a chat file, so a link placed in the backup
    // folder is subject to them too.
    TRY(resolve_chat_path(chat_dir, *rest));
    if (TRY(hash_chat_file(path)) != (after ? saved.after_pair() : saved.before_pair()))
        return refuse(kCopyNotVerified, RefusalReason::record_damaged);
    return path;
}

// A replacement that stops midway can report the digest and size it left behind as error
// parameters. Stored in the manifest, they let a later restore recognise that content. Without a
// position or both parameters, an earlier partial entry stays as it is.
void record_partial_state(std::vector<SavedFile>& files, std::optional<std::size_t> position, const KavexError& e) {
    if (!position) return;
    const auto* sha = e.param("partial_sha256");
    const auto* size = e.param("partial_size");
    if (!sha || !sha->if_string() || !size || !size->if_u64()) return;
    files[*position].partial = PartialState{sha->if_string()->str(), *size->if_u64()};
}

// The digest of `first` followed by `second` from `offset` on: what an in-place
// write that was cut off before the file's length was set leaves behind.
Result<DigestPair> hash_joined(const fs::path& first, const fs::path& second, std::uint64_t offset) {
    // With 80 bytes in first, 100 in second and offset 80, the result covers the 80 bytes of first
    // plus the last 20 of second, 100 in total.
    Sha256 digest;
    std::uint64_t total = 0;
    std::vector<char> buffer(kBlock);
    for (const auto& [path, skip] : {std::pair{first, std::uint64_t{0}}, std::pair{second, offset}}) {
        const platform::File file = TRY(open_shared_for_read(path));
        if (auto ec = platform::seek_to(file, skip)) return fail(io_error(ec));
        for (;;) {
            auto n = platform::read_some(file, buffer.data(), buffer.size());
            if (!n) return fail(io_error(n.error()));
            if (*n == 0) break;
            total += *n;
            digest.update(std::string_view(buffer.data(), *n));
        }
    }
    return DigestPair{encode_hex(digest.finish()), total};
}

// Copies the file at `from` into the new file `to`, flushed to the device.
Status copy_new_file(const fs::path& from, const fs::path& to) {
    auto target = file_ops().create_new(to, 0600);
    if (!target) return fail(io_error(target.error()));
    const platform::File source = TRY(open_shared_for_read(from));
    std::vector<char> buffer(kBlock);
    FileSink sink(*target);
    for (;;) {
        auto n = platform::read_some(source, buffer.data(), buffer.size());
        if (!n) return fail(io_error(n.error()));
        if (*n == 0) break;
        TRY(sink.write(std::string_view(buffer.data(), *n)));
    }
    if (auto ec = file_ops().sync(*target)) return fail(io_error(ec));
    if (auto ec = target->close()) return fail(io_error(ec));
    return {};
}

Result<std::vector<RepairBackup>> list_backups(const fs::path& home, const std::string& site) {
    const fs::path root = TRY(chat_backup_root(home, site));
    std::vector<RepairBackup> out;
    if (!platform::stat_follow(root)) return out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail(io_error(ec));
    std::size_t looked = 0;
    for (; it != fs::directory_iterator() && looked < kMaxListedEntries; it.increment(ec), ++looked) {
        if (ec) return fail(io_error(ec));
        const std::string name = utf8_lossy(it->path().filename().native());
        auto manifest = read_chat_repair_manifest(home, site, name);
        // A folder without a readable manifest is skipped, so one damaged backup does not hide the
        // others.
        if (!manifest) continue;
        out.push_back(RepairBackup{name, manifest->created_at, manifest->status, manifest->files.size()});
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it; the error is caught here.
    if (ec) return fail(io_error(ec));
    std::stable_sort(out.begin(), out.end(),
                     [](const RepairBackup& a, const RepairBackup& b) { return a.created_at > b.created_at; });
    if (out.size() > kMaxListedBackups) out.resize(kMaxListedBackups);
    return out;
}

// One replacement of each file in order; the written list and the failing
// position tell the undo what is to be put back.
struct WriteProgress {
    std::vector<std::size_t> written;
    // Set just before a file is replaced and cleared once that succeeds, so it stays empty when a
    // check or the index write fails.
    std::optional<std::size_t> failing;
};

KavexError with_backup_id(KavexError e, const std::string& id) { return std::move(e).with_param("backup_id", json::Value(id)); }

Status write_manifest_ignoring(const fs::path& folder, const ChatRepairManifest& m) {
    (void)write_chat_repair_manifest(folder, m);
    return {};
}

void clear_partials(ChatRepairManifest& m) {
    for (auto& f : m.files) f.partial.reset();
}

}  // namespace

// Edits give the repairable count, while the other record counts come from issues and need not add
// up: a CURRENT_ finding is informational, so it is neither unresolved nor ignored.
Result<ChatRepairScan> scan_chat_repair(const ChatRepairEnv& env) {
    const ChatScanReport scan = TRY(scan_chat_histories(env.codex_home, env.site_id));
    ChatRepairScan out;
    out.codex_home = scan.home;
    out.scanned_files = scan.files.size();
    std::set<std::string> affected;
    for (const auto& f : scan.files) out.repairable_records += f.edits.size();
    for (const auto& i : scan.issues) {
        affected.insert(i.file_id);
        if (unresolved(i)) ++out.unresolved_records;
        if (i.code.starts_with("IGNORED_") || i.code == "HISTORICAL_ERROR_RECOVERED") ++out.ignored_records;
        if (i.code == "MISSING_HISTORY" || i.code == "MISSING_HISTORY_BASE") ++out.missing_history;
    }
    out.affected_files = affected.size();
    // Digests the internal report, edits and index cells included, since a run recomputes the
    // token from a fresh scan.
    out.scan_token = TRY(chat_scan_token(scan));
    out.issues = scan.issues;
    out.running_processes = migrate::running_codex_processes(env.processes);
    out.backups = TRY(list_backups(scan.home, scan.site));
    return out;
}

Result<ChatRepairResult> run_chat_repair(const ChatRepairEnv& env, std::string_view scan_token) {
    TRY(env.guard());
    TRY(ensure_codex_closed(env.processes));
    const fs::path dir = TRY(resolve_chat_home(env.codex_home));
    TRY(check_chat_home_unchanged(env.codex_home, dir));
    // Held until the function returns, on success and failure alike, so the backup, the writes and
    // any undo happen under one lock.
    const platform::FileLock lock = TRY(lock_chat_repair(dir));
    const WriteCheck check{env, dir};
    TRY(check());

    const ChatScanReport scan = TRY(scan_chat_histories(dir, env.site_id));
    // A different token means the files, indexes or findings are no longer what the caller was
    // shown.
    if (TRY(chat_scan_token(scan)) != scan_token) return refuse(kTokenStale, RefusalReason::changed_meanwhile);
    // Points into scan.files, so scan must stay alive and unmodified while targets is used.
    std::vector<const ChatFileInfo*> targets;
    for (const auto& f : scan.files)
        if (!f.edits.empty()) targets.push_back(&f);
    if (targets.empty()) {
        ChatRepairResult unchanged;
        unchanged.status = "unchanged";
        unchanged.unresolved_records = count_unresolved(scan);
        return unchanged;
    }
    ChatIndexSession session = TRY(open_chat_indexes(dir, scan.scopes));
    TRY(verify_index_scopes(session, scan.scopes, false, false));

    // The backup: verified copies of every target before and after, then the manifest.
    ChatRepairManifest m;
    m.home = dir;
    m.site = env.site_id;
    m.id = new_chat_backup_id();
    m.created_at = format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                                      UtcStyle::numeric);
    m.status = "prepared";
    m.cells = scan.cells;
    m.scopes = scan.scopes;
    m.unresolved = count_unresolved(scan);
    const fs::path folder = TRY(chat_backup_dir(dir, env.site_id, m.id));
    TRY(check_chat_home_unchanged(env.codex_home, dir));
    TRY(prepare_backup_root(dir));
    if (auto ec = platform::create_dirs(folder, 0700)) return fail(io_error(ec));
    // The position n names the copies and is also the index in m.files, so one entry must be
    // appended per target, in this order.
    for (std::size_t n = 0; n < targets.size(); ++n) {
        const ChatFileInfo& target = *targets[n];
        TRY(check_chat_home_unchanged(env.codex_home, dir));
        const fs::path before_copy = backup_copy_path(folder, n, false);
        const fs::path live = TRY(resolve_chat_path(dir, target.path));
        TRY(copy_new_file(live, before_copy));
        // Hashing the copy instead of the live file proves that the saved bytes are those the scan
        // saw; a file that changed in between is refused here.
        if (TRY(hash_chat_file(before_copy)) != (DigestPair{target.sha256, target.size}))
            return refuse(kChangedWhileCopying, RefusalReason::changed_meanwhile);
        TRY(check_chat_home_unchanged(env.codex_home, dir));
        const fs::path after_copy = backup_copy_path(folder, n, true);
        {
            auto out = file_ops().create_new(after_copy, 0600);
            if (!out) return fail(io_error(out.error()));
            FileSink sink(*out);
            // The edits are applied to the verified copy, so a later change to the live file
            // cannot slip into the repaired content.
            TRY(rewrite_rollout_with_edits(TRY(open_shared_for_read(before_copy)), sink, target));
            if (auto ec = file_ops().sync(*out)) return fail(io_error(ec));
            if (auto ec = out->close()) return fail(io_error(ec));
        }
        const DigestPair after = TRY(hash_chat_file(after_copy));
        SavedFile saved;
        saved.path = target.path;
        if (!target.resolved.empty()) saved.resolved = target.resolved;
        if (!target.file_identity.empty()) saved.file_identity = target.file_identity;
        saved.before = target.sha256;
        saved.before_size = target.size;
        saved.after = after.sha256;
        saved.after_size = after.size;
        saved.records = target.edits.size();
        // A compressed file that shrinks passes through "new bytes, old tail" until its
        // length is set; a restore must know that state if the run stops right there.
        if (after.size < target.size) {
            const DigestPair torn = TRY(hash_joined(after_copy, before_copy, after.size));
            saved.partial = PartialState{torn.sha256, torn.size};
        }
        m.files.push_back(std::move(saved));
    }
    TRY(check_chat_home_unchanged(env.codex_home, dir));
    // The manifest must be written before the first live file changes; otherwise a run that stops
    // midway would leave nothing for a restore to read.
    TRY(write_chat_repair_manifest(folder, m));
    TRY(check());
    // The files are compared as a group before the first write, by location, identity and content,
    // so a change noticed here ends the run with the live files untouched.
    for (const auto& saved : m.files) {
        const fs::path live = TRY(resolve_chat_path(dir, saved.path));
        if (saved.resolved && !same_path(live, *saved.resolved))
            return refuse(kChangedAfterCopying, RefusalReason::changed_meanwhile);
        const platform::File opened = TRY(open_shared_for_read(live));
        if (saved.file_identity && TRY(chat_file_identity(opened)) != *saved.file_identity)
            return refuse(kChangedAfterCopying, RefusalReason::changed_meanwhile);
        if (TRY(hash_chat_file(live)) != saved.before_pair())
            return refuse(kChangedAfterCopying, RefusalReason::changed_meanwhile);
    }

    WriteProgress progress;
    // As a lambda, its TRY failures come back as one Status, so they reach the undo below instead
    // of leaving run_chat_repair directly.
    auto write_all_files = [&]() -> Status {
        for (std::size_t n = 0; n < m.files.size(); ++n) {
            const SavedFile& saved = m.files[n];
            TRY(check());
            const fs::path source = TRY(verify_backup_copy(dir, folder, n, saved, true));
            progress.failing = n;
            TRY(replace_chat_file(dir, saved.path, source, saved.before_pair(), saved.after_pair(),
                                  {saved.resolved.value_or(fs::path()), saved.file_identity.value_or("")}, check));
            progress.written.push_back(n);
            progress.failing.reset();
        }
        TRY(check_chat_home_unchanged(env.codex_home, dir));
        // Cells go in after the files and stay pending until the commit, so a failure up to here
        // can still drop them.
        TRY(write_index_cells(session, m.cells, true));
        return check();
    };
    if (auto written = write_all_files(); !written) {
        KavexError e = std::move(written).error();
        session = ChatIndexSession{};  // abandons the transaction
        record_partial_state(m.files, progress.failing, e);
        // The failing file is not in written, so the loop below does not put it back; a partial
        // write of it rules out "restored".
        bool restored = e.param("partial_write") == nullptr;
        for (auto n = progress.written.rbegin(); n != progress.written.rend(); ++n) {
            const SavedFile& saved = m.files[*n];
            // The undo skips the caller's guard as well, so a guard that caused the failure cannot
            // block putting the files back.
            auto back = replace_chat_file(dir, saved.path, backup_copy_path(folder, *n, false), saved.after_pair(),
                                          saved.before_pair(),
                                          {saved.resolved.value_or(fs::path()), saved.file_identity.value_or("")},
                                          [&] { return check_chat_dir_link(dir); });
            if (!back) {
                record_partial_state(m.files, *n, back.error());
                restored = false;
            }
        }
        // Steers a later restore: "restored" makes it return at once, "rollback_required" makes it
        // accept old content as well as repaired content.
        m.status = restored ? "restored" : "rollback_required";
        (void)write_manifest_ignoring(folder, m);
        return fail(with_backup_id(std::move(e), m.id));
    }
    // At this point the files hold the repaired content and are not put back here; the error names
    // the backup through which a restore can undo them.
    if (!commit_chat_indexes(std::move(session))) {
        m.status = "rollback_required";
        (void)write_manifest_ignoring(folder, m);
        return fail(with_backup_id(refusal_error(kCommitFailed, RefusalReason::partly_done), m.id));
    }
    m.status = "repaired";
    // The cut-off states no longer apply once the writes are complete, and dropping them keeps a
    // later restore from accepting them as known content.
    clear_partials(m);
    // The repair stands whether or not its record says so: a manifest left at
    // "prepared" still restores, since a restore of it accepts either content.
    (void)write_chat_repair_manifest(folder, m);
    return chat_repair_outcome("repaired", m);
}

Result<ChatRepairResult> restore_chat_repair(const ChatRepairEnv& env, std::string_view backup_id) {
    TRY(env.guard());
    TRY(ensure_codex_closed(env.processes));
    const fs::path dir = TRY(resolve_chat_home(env.codex_home));
    TRY(check_chat_home_unchanged(env.codex_home, dir));
    const platform::FileLock lock = TRY(lock_chat_repair(dir));
    const WriteCheck check{env, dir};
    TRY(check());
    ChatRepairManifest m = TRY(read_chat_repair_manifest(dir, env.site_id, backup_id));
    const fs::path folder = TRY(chat_backup_dir(dir, env.site_id, backup_id));
    if (m.status == "restored") return chat_repair_outcome("unchanged", m);
    // A run that was cut short may have left some files unwritten, so old content is expected
    // there. After "repaired" it counts as a change made since.
    const bool old_accepted = m.status != "repaired";

    // Runs parallel to m.files and records what was found, both as the expected content for the
    // replacement and as the state to return to if the restore fails.
    std::vector<DigestPair> observed;
    for (std::size_t n = 0; n < m.files.size(); ++n) {
        SavedFile& saved = m.files[n];
        TRY(verify_backup_copy(dir, folder, n, saved, false));
        // The after copy is needed as well: it is the source when a failed restore puts repaired
        // content back.
        TRY(verify_backup_copy(dir, folder, n, saved, true));
        const fs::path live = TRY(resolve_chat_path(dir, saved.path));
        if (saved.resolved && !same_path(live, *saved.resolved))
            return refuse(kRestoreMoved, RefusalReason::changed_meanwhile);
        if (saved.file_identity) {
            const platform::File opened = TRY(open_shared_for_read(live));
            if (TRY(chat_file_identity(opened)) != *saved.file_identity)
                return refuse(kRestoreMoved, RefusalReason::changed_meanwhile);
        }
        const DigestPair now = TRY(hash_chat_file(live));
        const bool known = now == saved.after_pair() ||
                           (saved.partial && now == DigestPair{saved.partial->sha256, saved.partial->size}) ||
                           (old_accepted && now == saved.before_pair());
        // Unknown content may be newer chat history, and overwriting it would lose it. This loop
        // ends before the first write, so the refusal leaves the files as found.
        if (!known) return refuse(kRestoreNewContent, RefusalReason::changed_meanwhile);
        observed.push_back(now);
    }
    ChatIndexSession session = TRY(open_chat_indexes(dir, m.scopes));
    TRY(verify_index_scopes(session, m.scopes, true, old_accepted));

    // Saved before the first live write, so a restore that stops midway leaves a record that a
    // second attempt can continue from.
    m.status = "rollback_required";
    // As in the run: a file that shrinks back passes through "old bytes, new tail".
    for (std::size_t n = 0; n < m.files.size(); ++n) {
        SavedFile& saved = m.files[n];
        // A live file already in the recorded cut-off state keeps that record, so the state is
        // still recognised if this attempt stops before reaching it.
        const bool was_partial = saved.partial && observed[n] == DigestPair{saved.partial->sha256, saved.partial->size};
        // If 100 bytes go back to 80, a cut-off write leaves the 80 old bytes followed by live
        // bytes 80 to 99; that mix is digested here.
        if (saved.before_size < observed[n].size && !was_partial) {
            const DigestPair torn = TRY(hash_joined(backup_copy_path(folder, n, false),
                                                    TRY(resolve_chat_path(dir, saved.path)), saved.before_size));
            saved.partial = PartialState{torn.sha256, torn.size};
        }
    }
    TRY(check_chat_home_unchanged(env.codex_home, dir));
    TRY(write_chat_repair_manifest(folder, m));

    WriteProgress progress;
    auto write_all_files = [&]() -> Status {
        for (std::size_t n = 0; n < m.files.size(); ++n) {
            const SavedFile& saved = m.files[n];
            TRY(check());
            progress.failing = n;
            // observed[n] rather than the after pair is expected, because a file may still hold
            // old content or a cut-off mix.
            TRY(replace_chat_file(dir, saved.path, backup_copy_path(folder, n, false), observed[n], saved.before_pair(),
                                  {saved.resolved.value_or(fs::path()), saved.file_identity.value_or("")}, check));
            progress.written.push_back(n);
            progress.failing.reset();
        }
        TRY(check_chat_home_unchanged(env.codex_home, dir));
        TRY(write_index_cells(session, m.cells, false));
        return check();
    };
    if (auto written = write_all_files(); !written) {
        KavexError e = std::move(written).error();
        session = ChatIndexSession{};
        record_partial_state(m.files, progress.failing, e);
        // The status stays "rollback_required" whether or not this undo succeeds, so a failed step
        // needs no flag and only records what it left behind.
        for (auto n = progress.written.rbegin(); n != progress.written.rend(); ++n) {
            const SavedFile& saved = m.files[*n];
            const fs::path source = backup_copy_path(folder, *n, observed[*n] == saved.after_pair());
            auto back = replace_chat_file(dir, saved.path, source, saved.before_pair(), observed[*n],
                                          {saved.resolved.value_or(fs::path()), saved.file_identity.value_or("")},
                                          [&] { return check_chat_dir_link(dir); });
            if (!back) record_partial_state(m.files, *n, back.error());
        }
        (void)write_manifest_ignoring(folder, m);
        return fail(with_backup_id(std::move(e), std::string(backup_id)));
    }
    // The files already hold the old content, so a second restore finds it accepted and can try
    // the indexes again.
    if (!commit_chat_indexes(std::move(session))) {
        (void)write_manifest_ignoring(folder, m);
        return fail(
            with_backup_id(refusal_error(kRestoreCommitFailed, RefusalReason::partly_done), std::string(backup_id)));
    }
    // Set only after the commit, since this status makes later restores return without doing
    // anything.
    m.status = "restored";
    clear_partials(m);
    // The files are back whether or not the record says so; a second restore
    // of a "rollback_required" record accepts the old content and finishes it.
    (void)write_chat_repair_manifest(folder, m);
    return chat_repair_outcome("restored", m);
}

}  // namespace kavex::repair
