/*
 * Plans a provider change, applies it with a journal on disk, and undoes it from that journal. A
 * run goes from run_provider_migration through the preview to run_migration, which plans again
 * under the lock and compares digests, then to execute_migration and apply_migration_journal. Both
 * the manual restore and the automatic one after a failed apply end in restore_migration, which
 * reads the journal back from its folder instead of using the one in memory. The same helpers
 * serve both directions: the false or true they receive selects applying or restoring. The
 * journal's status moves to completed or restored only after all the other steps have succeeded.
 */
#include "migrate/provider_migration.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "migrate/backup_meta.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/plan_index.hpp"
#include "migrate/repair_lock.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr int kCopyPages = 128;
// The retry count below divides by this same 5 ms, so a new pause needs a new divisor: 5000 ms / 5
// ms gives 1000 tries.
constexpr auto kCopyPause = std::chrono::milliseconds(5);
// A source kept busy for as long as the indexes' busy wait (5 s) fails the copy instead of waiting forever.
constexpr int kCopyBusyRetries = kIndexBusyMs / 5;

// The sub-folders of a folder that are real folders (no links), by name.
Result<std::vector<std::pair<fs::path, std::string>>> real_subfolders(const fs::path& folder) {
    std::vector<std::pair<fs::path, std::string>> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(io_error(ec));
        // symlink_status does not follow links, so a link to a folder is not taken for a folder.
        const auto status = it->symlink_status(ec);
        if (ec) return fail(io_error(ec));
        if (fs::is_directory(status)) out.emplace_back(it->path(), it->path().filename().native());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check sees the error. Without this check a half-read folder would pass as a complete
    // listing.
    if (ec) return fail(io_error(ec));
    return out;
}

// Recognizes two older layouts, format 2 by its individual members and format 3 through
// parse_backup_meta. Either is listed with restorable set to false; anything else gives no summary
// and is left out of the list.
std::optional<MigrationBackupSummary> legacy_summary(const fs::path& home, const fs::path& folder,
                                                     const std::string& name, const std::string& bytes) {
    if (auto value = json::parse_json_value(bytes); value && value->is_object()) {
        const json::Value* version = value->get("format_version");
        const json::Value* codex_home = value->get("codex_home");
        const json::Value* created = value->get("created_at");
        if (version && version->as_u64() == 2u && version->is_number() && value->get("mode") &&
            value->get("mode")->as_str() == "migrate" && value->get("mode")->is_string() &&
            value->get("backup_entries_file") && value->get("backup_entries_file")->is_string() &&
            value->get("backup_entries_file")->as_str() == "entries.jsonl" && codex_home && codex_home->is_string() &&
            created && created->is_string()) {
            // The recorded home is made canonical before the comparison, so another spelling of
            // the same folder still matches; this expects home to be canonical already. A format 2
            // folder also needs its entries file to be a regular file.
            auto canonical = platform::canonical_path(fs::path(std::string(codex_home->as_str())));
            auto entries = resolve_in_codex_home(home, folder / "entries.jsonl");
            auto info = entries ? platform::stat_nofollow(*entries) : std::unexpected(std::error_code());
            if (canonical && *canonical == home && info && info->kind == platform::FileKind::regular)
                return MigrationBackupSummary{utf8_lossy(name), std::string(created->as_str()), "legacy", 2, false};
        }
    }
    if (auto meta = parse_backup_meta(bytes); meta && meta->format_version == 3)
        return MigrationBackupSummary{utf8_lossy(name), meta->created_at, "legacy", 3, false};
    return std::nullopt;
}

// Runs the body between "BEGIN IMMEDIATE" and "COMMIT" on one index, rolling
// back whatever failed in between.
template <class Body>
Status in_index_transaction(const fs::path& path, const Guard& guard, const MigrationEnv& env, Body&& body) {
    TRY(guard());
    auto db = TRY(open_plan_index(path, true));
    env.step("begin an index transaction");
    // IMMEDIATE takes the write lock at the start, so no other connection can write between the
    // checks in the body and the updates that rely on them.
    if (!db.exec("BEGIN IMMEDIATE")) return fail(plan_index_error());
    // The lambda collects every early return from the body, the second guard call and the commit,
    // so that each of them reaches the rollback below.
    auto done = [&]() -> Status {
        TRY(body(db));
        TRY(guard());
        env.step("commit an index transaction");
        if (!db.exec("COMMIT")) return fail(plan_index_error());
        return {};
    }();
    // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail,
    // hence the in_transaction test. The rollback's own result is dropped so that the first error
    // is the one returned.
    if (!done && db.in_transaction()) (void)db.exec("ROLLBACK");
    return done;
}

Status copy_index(const fs::path& source, const fs::path& copy, const MigrationEnv& env) {
    auto from = TRY(open_plan_index(source, false));
    env.step("copy an index");
    // The copy is made 0600 before the library opens it: it holds the user's conversations.
    auto file = platform::create_new(copy, 0600);
    if (!file) return fail(io_error(file.error()));
    // Closed before SQLite opens the same file, because under POSIX closing any descriptor of a
    // file drops the process's record locks on it. SQLite accepts the zero-length file as an empty
    // database.
    file->close();
    auto to = sqlite::Database::open(copy, {.write = true});
    if (!to) return fail(plan_index_error());
    auto copied = sqlite::copy_database(from, *to, kCopyPages, [] { std::this_thread::sleep_for(kCopyPause); },
                                        kCopyBusyRetries);
    // Closing counts as part of the copy: a failed close on either side fails the whole step.
    if (!copied || !to->close() || !from.close()) return fail(plan_index_error());
    return {};
}

// One canonical spelling of the home serves the lock, the plan and the later path comparisons.
Result<fs::path> canonical_home(const fs::path& home) {
    auto canonical = platform::canonical_path(home);
    if (!canonical) return fail(io_error(canonical.error()));
    return std::move(*canonical);
}

}  // namespace

// Converts an outcome into the result handed out. The backup path may be altered by utf8_lossy, so
// it is for showing and not for opening the folder; the backup id is not carried over.
MigrationRunResult run_result(const MigrationRunOutcome& outcome) {
    MigrationRunResult out;
    if (outcome.backup_dir) out.backup_dir = utf8_lossy(outcome.backup_dir->native());
    out.sqlite_rows_updated = outcome.provider_cells;
    out.jsonl_files_rewritten = outcome.file_changes;
    out.jsonl_files_skipped = outcome.skipped;
    out.offsets_adjusted = outcome.offset_cells;
    out.warnings = outcome.warnings;
    return out;
}

MigrationRunOutcome plan_outcome(const Plan& plan) {
    MigrationRunOutcome out;
    // Any column other than model_provider counts as an offset cell: three cells of which two are
    // model_provider give provider_cells 2 and offset_cells 1.
    for (const Cell& c : plan.cells) (c.column == "model_provider" ? out.provider_cells : out.offset_cells)++;
    out.file_changes = plan.files.size();
    out.skipped = plan.skipped;
    return out;
}

Result<std::vector<MigrationBackupSummary>> list_migration_backups(const fs::path& home) {
    std::vector<MigrationBackupSummary> out;
    const fs::path root = TRY(migration_backup_root(home));
    // A home without this folder simply contributes no entries; the older folder below is treated
    // the same way.
    if (platform::stat_follow(root)) {
        for (const auto& [path, name] : TRY(real_subfolders(root))) {
            auto loaded = load_migration_journal(home, name);
            // A folder whose journal does not load is passed over, so one damaged backup does not
            // hide the others.
            if (!loaded) continue;
            const Journal& j = loaded->second;
            // Prepared, completed and recovery_required backups are all offered for restore; only
            // a restored one is not.
            out.push_back({utf8_lossy(name), j.created_at, j.status, kJournalFormat, j.status != kStatusRestored});
        }
    }
    const fs::path legacy = TRY(resolve_in_codex_home(home, home / kBackupsFolder));
    if (platform::stat_follow(legacy)) {
        for (const auto& [path, name] : TRY(real_subfolders(legacy))) {
            auto meta = resolve_in_codex_home(home, path / "meta.json");
            if (!meta) continue;
            auto bytes = read_optional_file(*meta, kJournalMaxBytes);
            if (!bytes || !*bytes) continue;
            if (auto summary = legacy_summary(home, path, name, **bytes)) out.push_back(std::move(*summary));
        }
    }
    // created_at is compared as text, not as a parsed time. Entries with equal text keep their
    // order, journal folders before older ones.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
    return out;
}

Result<MigrationPreview> build_migration_preview(const MigrationParams& params, const MigrationEnv& env) {
    Plan plan = TRY(build_migration_plan(params));
    MigrationPreview out;
    // The digest is taken while the plan is still whole; home and target are moved out of it
    // further down, after the backup listing has used the home.
    out.digest = TRY(plan_digest(plan));
    out.outcome = plan_outcome(plan);
    out.processes = running_codex_processes(env.processes);
    out.backups = TRY(list_migration_backups(plan.home));
    out.home = std::move(plan.home);
    out.target = std::move(plan.target);
    out.rewrite_jsonl = plan.rewrite_jsonl;
    return out;
}

Result<MigrationRunOutcome> run_migration(const MigrationParams& params, std::string_view digest,
                                          const MigrationEnv& env) {
    if (params.dry_run) return refuse(kPreviewIsNoRun, RefusalReason::step_first);
    TRY(ensure_codex_not_running(env));
    const fs::path home = TRY(canonical_home(params.home));
    auto lock = TRY(acquire_migration_lock(home));
    // Asked again because Codex may have started between the first check and getting the lock. The
    // lock is a local, so it is held until execute_migration has returned.
    TRY(ensure_codex_not_running(env));
    MigrationParams again = params;
    // The home is part of the digested plan, so the second plan is built from the canonical path.
    again.home = home;
    const Plan plan = TRY(build_migration_plan(again));
    if (TRY(plan_digest(plan)) != digest) return refuse(kPlanChangedSincePreview, RefusalReason::changed_meanwhile);
    return execute_migration(plan, env);
}

Result<MigrationRunOutcome> execute_migration(const Plan& plan, const MigrationEnv& env) {
    MigrationRunOutcome outcome = plan_outcome(plan);
    // With no file and no cell to change, the run succeeds without creating a backup folder, and
    // backup_dir stays empty.
    if (plan.files.empty() && plan.cells.empty()) return outcome;
    TRY(ensure_codex_not_running(env));
    TRY(verify_migration_state(plan, false));
    const std::string id = new_migration_backup_id(env.clock->now(), env.pid);
    const fs::path folder = TRY(migration_backup_dir(plan.home, id));
    env.step("create the backup folder");
    if (auto ec = platform::create_dirs(folder.parent_path(), 0700)) return fail(io_error(ec));
    if (auto ec = platform::create_dir(folder, 0700)) return fail(io_error(ec));
    // The prepared journal carries the full plan with its old values and is written before the
    // first change, so an interrupted run leaves behind what a restore needs.
    Journal journal{kJournalFormat, format_rfc3339_utc(env.clock->now(), UtcStyle::numeric),
                    std::string(kStatusPrepared), plan};
    TRY(validate_migration_journal(plan.home, journal));
    env.step("write the journal");
    TRY(write_migration_journal(folder, journal));
    outcome.backup_dir = folder;
    outcome.backup_id = id;

    const Guard guard = codex_guard(env);
    auto applied = apply_migration_journal(journal, guard, folder, env);
    if (applied) return outcome;
    // Stays true unless Codex is found closed and the restore succeeds. Even after a successful
    // restore the function returns the apply's error, with the backup id and this flag attached.
    bool recovery_required = true;
    if (ensure_codex_not_running(env) && restore_migration(plan.home, id, guard, env)) recovery_required = false;
    if (recovery_required) {
        // This replaces whatever status the apply left in memory, which is already completed if
        // only its last journal write failed. A failure to write here is ignored in favor of the
        // apply's error.
        journal.status = std::string(kStatusRecoveryRequired);
        (void)write_migration_journal(folder, journal);
    }
    KavexError error = std::move(applied).error();
    error.with_param("backup_id", json::Value(id));
    error.with_param("recovery_required", json::Value(recovery_required));
    return fail(std::move(error));
}

Status apply_migration_journal(Journal& journal, const Guard& guard, const fs::path& folder, const MigrationEnv& env) {
    const Plan& plan = journal.plan;
    // The groups point to cells instead of copying them, so plan.cells must not change while they
    // are in use; setting the journal's status later does not touch it.
    const auto databases = group_cells_by_database(plan.cells);
    std::size_t n = 0;
    for (const auto& [db, cells] : databases) {
        TRY(guard());
        const fs::path source = TRY(resolve_in_codex_home(plan.home, db));
        // Copies are numbered in group order, database-0.sqlite, database-1.sqlite and so on, and
        // all of them exist before any rollout or index is changed.
        TRY(copy_index(source, folder / ("database-" + std::to_string(n++) + ".sqlite"), env));
    }
    // Verified a second time because the state may have changed while the indexes were being
    // copied.
    TRY(verify_migration_state(plan, false));
    sweep_stale_head_copies(plan);
    for (const FileChange& change : plan.files) {
        TRY(guard());
        TRY(rewrite_rollout_head(plan.home, change, false, guard, env));
    }
    for (const auto& [db, cells] : databases) {
        // Each index commits on its own, so a failure in the second leaves the first one changed;
        // execute_migration then undoes it through the restore.
        TRY(in_index_transaction(TRY(resolve_in_codex_home(plan.home, db)), guard, env,
                                 [&](sqlite::Database& index) -> Status {
                                     // The stored offsets are checked inside the transaction and
                                     // ahead of the first write, so a mismatch rolls back with no
                                     // cell changed.
                                     TRY(check_offset_scopes(index, plan.offsets, db, false));
                                     for (const Cell* cell : cells) TRY(write_index_cell(index, *cell, false));
                                     return {};
                                 }));
    }
    TRY(guard());
    journal.status = std::string(kStatusCompleted);
    env.step("write the journal");
    return write_migration_journal(folder, journal);
}

Result<std::uint64_t> restore_migration_backup(const fs::path& home, std::string_view id, const MigrationEnv& env) {
    TRY(ensure_codex_not_running(env));
    const fs::path canonical = TRY(canonical_home(home));
    auto lock = TRY(acquire_migration_lock(canonical));
    // No second process check is needed after the lock, since restore_migration begins by calling
    // the guard.
    return restore_migration(canonical, id, codex_guard(env), env);
}

Result<std::uint64_t> restore_migration(const fs::path& home, std::string_view id, const Guard& guard,
                                        const MigrationEnv& env) {
    TRY(guard());
    auto [folder, journal] = TRY(load_migration_journal(home, id));
    // Restoring the same backup twice returns 0 the second time and changes nothing.
    if (journal.status == kStatusRestored) return std::uint64_t{0};
    const Plan& plan = journal.plan;
    TRY(verify_migration_state(plan, true));
    sweep_stale_head_copies(plan);
    // Indexes are put back before the rollout heads, the reverse of the order used by the apply.
    for (const auto& [db, cells] : group_cells_by_database(plan.cells)) {
        TRY(in_index_transaction(TRY(resolve_in_codex_home(home, db)), guard, env,
                                 [&](sqlite::Database& index) -> Status {
                                     TRY(check_offset_scopes(index, plan.offsets, db, true));
                                     for (const Cell* cell : cells) TRY(write_index_cell(index, *cell, true));
                                     return {};
                                 }));
    }
    std::uint64_t restored = 0;
    for (const FileChange& change : plan.files) {
        TRY(guard());
        // Only a rewrite that reports true is counted: three changes with one reporting false give
        // 2.
        if (TRY(rewrite_rollout_head(home, change, true, guard, env))) ++restored;
    }
    TRY(guard());
    // Set last, so a restore that stops halfway keeps the earlier status and the backup is still
    // listed as restorable.
    journal.status = std::string(kStatusRestored);
    env.step("write the journal");
    TRY(write_migration_journal(folder, journal));
    return restored;
}

Result<MigrationRunOutcome> run_provider_migration(const MigrationParams& params, const MigrationEnv& env) {
    // A real run also builds the preview, for its digest. A change between this plan and the one
    // made under the lock therefore ends in kPlanChangedSincePreview.
    const MigrationPreview preview = TRY(build_migration_preview(params, env));
    if (params.dry_run) return preview.outcome;
    return run_migration(params, preview.digest, env);
}

Result<std::uint64_t> restore_provider_migration(const fs::path& home, const fs::path& dir, const MigrationEnv& env) {
    const fs::path canonical = TRY(canonical_home(home));
    const fs::path root = canonical / kBackupsFolder / kEdition;
    // The chosen folder is resolved first, so a link is judged by where it leads and not by where
    // it lies.
    auto folder = platform::canonical_path(dir);
    if (!folder) return fail(io_error(folder.error()));
    if (!path_within(*folder, root)) return fail(ErrorCode::CONFIG_RESTORE_FAILED, std::string(kRestoreNotOurs));
    const fs::path below = folder->lexically_relative(root);
    // Exactly one component must remain below the root: root/a leaves "a" and passes, the root
    // itself leaves "." and root/a/b leaves two, and both are refused.
    if (below.empty() || below == "." || std::distance(below.begin(), below.end()) != 1)
        return fail(ErrorCode::CONFIG_RESTORE_FAILED, std::string(kRestorePathInvalid));
    const std::string& name = below.native();
    if (!json::valid_utf8(name)) return fail(ErrorCode::CONFIG_RESTORE_FAILED, std::string(kBackupIdInvalid));
    return restore_migration_backup(canonical, name, env);
}

}  // namespace kavex::migrate
