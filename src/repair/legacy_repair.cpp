#include "repair/legacy_repair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/atomic.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/index_db.hpp"
#include "migrate/plan_builder.hpp"
#include "migrate/provider_migration.hpp"
#include "migrate/recovery_index.hpp"
#include "migrate/rollout.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate/thread_origins.hpp"
#include "repair/chat_paths.hpp"
#include "repair/legacy_access.hpp"
#include "repair/legacy_config.hpp"
#include "repair/legacy_scan.hpp"
#include "repair/legacy_writes.hpp"

namespace kavex::repair {

namespace {

using legacy::FileChange;
using legacy::Journal;
using legacy::Plan;
using legacy::RowChange;

constexpr std::size_t kBackupIdMax = 80;
constexpr std::string_view kJournalStatuses[] = {legacy::kStatusPrepared, legacy::kStatusCompleted,
                                          legacy::kStatusRollbackFailed, legacy::kStatusRestored};
constexpr int kCopyPagesPerStep = 128;
constexpr int kCopyBusyRetries = 1000;

bool legacy_backup_id_valid(std::string_view id) {
    return !id.empty() && id.size() <= kBackupIdMax && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

Result<fs::path> config_path(const fs::path& home) { return resolve_repair_target(home, home / "config.toml"); }

// The whole config.toml; a missing one is the I/O error (it is never created).
Result<std::string> read_config(const fs::path& path) {
    auto bytes = TRY(read_optional_file(path));
    if (!bytes) return fail(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    return std::move(*bytes);
}

bool plain_relative(const fs::path& p) { return !p.empty() && !p.has_root_path(); }

Status validate_file_change(const fs::path& home, const FileChange& change) {
    TRY(resolve_repair_target(home, home / change.path));
    const bool history = plain_relative(change.path) &&
                         (*change.path.begin() == "sessions" || *change.path.begin() == "archived_sessions");
    if (!history || change.path.extension() != ".jsonl")
        return refuse(kLegacyBackupSessionTarget, RefusalReason::record_damaged);
    const std::string old_head = TRY(decode_backup_bytes(change.old_head));
    if (old_head.size() > migrate::kPlanHeadLimit || change.offset > old_head.size() ||
        old_head.size() - change.offset < 6 || !is_legacy_provider_value(std::string_view(old_head).substr(change.offset, 6)))
        return refuse(kLegacyBackupMarkerPlace, RefusalReason::record_damaged);
    std::string expected = old_head;
    expected.replace(change.offset, 6, kLegacyTarget);
    if (TRY(decode_backup_bytes(change.new_head)) != expected)
        return refuse(kLegacyBackupHeadChange, RefusalReason::record_damaged);
    return {};
}

// The configuration as TOML values with the "custom" entry taken out.
Result<toml::Document> config_without_custom(std::string_view base64_text) {
    toml::Document doc = TRY(parse_config_text(TRY(decode_backup_bytes(base64_text)), kLegacyBackupConfigEncoding,
                                               kLegacyBackupConfigInvalid));
    strip_custom_provider(doc.root());
    return doc;
}

// What a restore finds of a row: its old value (or no row: Codex dropped
// it), "custom", or anything else (a third value, several rows).
enum class RowState { old_or_gone, repaired, other };

Result<RowState> row_state(LegacyIndex& index, const RowChange& row) {
    const auto providers = TRY(read_row_providers(index, row));
    if (providers.empty()) return RowState::old_or_gone;
    if (providers.size() > 1 || !providers.front()) return RowState::other;
    if (*providers.front() == row.old) return RowState::old_or_gone;
    return *providers.front() == kLegacyTarget ? RowState::repaired : RowState::other;
}

// Every index database of the plan on one connection, each under its write
// lock (BEGIN IMMEDIATE takes those of all attached files) before anything of
// Codex changes: a writer that holds one stops the change here, not once
// heads moved and rows could not follow. Closing the connection rolls back
// and releases them.
struct LockedIndexes {
    LegacyIndex index;
    std::map<std::string, std::string> schema_of;  // the plan's database path, its alias
};

Result<LockedIndexes> lock_plan_indexes(const fs::path& home, const Plan& plan) {
    std::set<fs::path> paths;
    std::map<std::string, fs::path> resolved;
    for (const auto& [db, rows] : group_rows_by_database(plan.rows)) {
        resolved[db] = TRY(resolve_repair_target(home, home / db));
        paths.insert(resolved[db]);
    }
    auto attached = migrate::open_index_connection(home, paths);
    if (!attached) return fail(index_error());
    LockedIndexes out{LegacyIndex{std::move(attached->connection), {}}, {}};
    for (const auto& [db, path] : resolved) out.schema_of[db] = attached->aliases.at(path);
    if (!out.index.db.exec("BEGIN IMMEDIATE")) return fail(index_error());
    return out;
}

// The index as one database of the plan reads it.
LegacyIndex& index_of(LockedIndexes& locked, const std::string& db) {
    locked.index.schema = locked.schema_of.at(db);
    return locked.index;
}

// The interrupted writes of the home's indexes rolled back (the caller
// holds the guard and the repair lock): until then no read-only scan reads
// them, whether Codex runs or not.
Status roll_back_interrupted_writes(const fs::path& home) {
    std::vector<fs::path> paths;
    for (const fs::path& db : migrate::list_codex_index_databases(home)) paths.push_back(TRY(resolve_repair_target(home, db)));
    if (!migrate::roll_back_interrupted_index_writes(home, paths)) return fail(index_error());
    return {};
}

bool any_write_interrupted(const fs::path& home) {
    const auto paths = migrate::list_codex_index_databases(home);
    return std::any_of(paths.begin(), paths.end(), [](const fs::path& db) { return migrate::index_write_interrupted(db); });
}

Status copy_index(const fs::path& home, const fs::path& source_path, const fs::path& copy) {
    LegacyIndex source = TRY(open_codex_index(home, source_path, false));
    {
        auto created = file_ops().create_new(copy, 0600);
        if (!created) return fail(io_error(created.error()));
        if (auto ec = created->close()) return fail(io_error(ec));
    }
    auto target = sqlite::Database::open(copy, {.write = true, .create = false});
    if (!target) return fail(index_error());
    auto copied = sqlite::copy_database(
        source.db, *target, kCopyPagesPerStep, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
        kCopyBusyRetries);
    if (!copied || !target->close()) return fail(index_error());
    return {};
}

// The migration of exactly the repaired threads, planned from the heads the
// check before the repair read, now that their six provider bytes say "custom";
// with the lines of each rollout it moves, found as its body is digested.
Result<migrate::Plan> plan_moves(const fs::path& home, const LegacyRepairContext& context, const Plan& plan,
                                 std::vector<migrate::ReadHead> heads, std::map<fs::path, std::uint64_t>& lines) {
    std::map<fs::path, const FileChange*> changes;
    for (const FileChange& change : plan.files) changes.emplace(change.path, &change);
    for (migrate::ReadHead& head : heads) {
        const auto change = changes.find(head.path);
        if (change == changes.end()) return refuse(kLegacyVerifyFailed, RefusalReason::partly_done);
        head.provider = std::string(kLegacyTarget);
        head.text = TRY(decode_backup_bytes(change->second->new_head));
        head.size = change->second->size;
    }
    std::set<std::string> threads;
    for (const RowChange& row : plan.rows) threads.insert(row.keys.front().second);
    return migrate::plan_migration_of_heads(home, context.provider, std::move(heads), threads, &lines);
}

std::uint64_t offsets_of(const migrate::Plan& moves) { return migrate::plan_outcome(moves).offset_cells; }

// The offsets the migration of a journal moved (none without one).
std::uint64_t moved_offsets(const fs::path& home, const Journal& journal) {
    if (!journal.migration_backup) return 0;
    auto moves = migrate::load_migration_journal(home, *journal.migration_backup);
    return moves ? offsets_of(moves->second.plan) : 0;
}

LegacyRepairResult outcome_of(const fs::path& home, const Journal& journal, std::string_view status,
                              std::optional<std::string> id) {
    LegacyRepairResult out = legacy_repair_outcome(journal.plan, status, std::move(id));
    out.offsets_changed = moved_offsets(home, journal);
    return out;
}

Result<LegacyScanReport> build_legacy_scan_report(const fs::path& home, const LegacyRepairContext& context,
                                                  LegacyScanFindings found, std::vector<std::string> running) {
    LegacyScanDigest& scan = found.digest;
    LegacyScanReport report;
    report.codex_home = utf8_lossy(home.native());
    report.provider = context.provider;
    report.endpoint = context.endpoint;
    report.session_files = scan.session_files;
    report.catalog_rows = scan.catalog_rows;
    report.config_change = scan.config_change;
    report.needs_repair = report.session_files > 0 || report.catalog_rows > 0 || report.config_change;
    report.running_processes = std::move(running);
    // The migration that moves the threads on from "custom" plans the same
    // offsets now: the provider value it replaces has six bytes either way.
    // It plans them from the heads this scan read.
    if (scan.session_files > 0 || scan.catalog_rows > 0)
        report.offsets_changed =
            TRY(migrate::planned_offset_cells(home, context.provider, std::move(found.heads)));
    report.scan_token = std::move(scan.token);
    report.backups = TRY(list_legacy_backups(home, context.site_id));
    return report;
}

// What the repair finds of the threads it moves on, for the record every way
// back reads (thread_origins.hpp, which keeps the origin of one an earlier
// move put where it is): the provider the older release left each on (its
// "threads" row's, else another row's, else its head's; a row that held the
// other spelling is noted), its index model, which the repair leaves alone,
// and its heads as they were, so that the way back puts their own bytes back
// (`lines`: the lines of each rollout the migration moves).
Result<std::vector<migrate::ThreadMove>> repaired_moves(const fs::path& home, const Plan& plan,
                                                        const migrate::Plan& moves,
                                                        const std::map<fs::path, std::uint64_t>& lines) {
    std::map<std::string, migrate::ThreadMove> by_thread;
    auto entry = [&](const std::string& thread) -> migrate::ThreadMove& {
        auto [at, fresh] = by_thread.try_emplace(thread);
        if (fresh) {
            at->second.thread = thread;
            at->second.moved_to = moves.target;
        }
        return at->second;
    };
    for (bool threads_table : {true, false})
        for (const RowChange& row : plan.rows)
            if ((row.table == "threads") == threads_table) {
                migrate::ThreadMove& found = entry(row.keys.front().second);
                if (found.provider.empty()) found.provider = row.old;
            }
    std::map<fs::path, const FileChange*> repaired_heads;
    for (const FileChange& change : plan.files) repaired_heads.emplace(change.path, &change);
    for (const migrate::FileChange& moved : moves.files) {
        if (moved.thread_id.empty()) continue;
        migrate::ThreadMove& found = entry(moved.thread_id);
        const auto counted = lines.find(moved.path);
        if (counted == lines.end()) return refuse(kLegacyVerifyFailed, RefusalReason::partly_done);
        migrate::MovedRollout file{utf8_lossy(moved.path.filename().native()), counted->second, {}};
        if (const auto was = repaired_heads.find(moved.path); was != repaired_heads.end()) {
            const std::string before = TRY(decode_backup_bytes(was->second->old_head));
            if (found.provider.empty()) found.provider = before.substr(was->second->offset, kLegacyTarget.size());
            if (auto line = migrate::moved_value(0, before, TRY(decode_backup_bytes(moved.after)), "model_provider"))
                file.moved = migrate::pack_moved_lines({std::move(*line)});
        }
        found.files.push_back(std::move(file));
    }
    migrate::RecoverReport unread;
    const migrate::LocalThreadCatalog catalog = TRY(migrate::read_local_thread_catalog(home, unread));
    std::vector<migrate::ThreadMove> out;
    for (auto& [thread, found] : by_thread) {
        if (found.provider.empty() || found.provider == found.moved_to) continue;
        for (const RowChange& row : plan.rows)
            if (row.keys.front().second == thread && row.old != found.provider)
                found.rows.push_back({row.db.generic_string(), row.table, row.old});
        for (const migrate::LocalThreadRow& row : catalog.rows) {
            if (row.id != thread || row.table != "threads") continue;
            found.model = row.model;
            found.reasoning_effort = row.reasoning_effort;
            // A thread whose rows alone moved keeps its rollout as it is.
            if (found.files.empty() && row.rollout_path)
                found.files.push_back({utf8_lossy(row.rollout_path->filename().native()),
                                       TRY(migrate::count_rollout_lines(*row.rollout_path)), {}});
        }
        out.push_back(std::move(found));
    }
    return out;
}

// The threads of the plan move on from "custom" to the verified provider:
// today's Codex resumes a thread only under the provider its index row names,
// and lists it under the one its head names. The head grows, so this is a
// provider migration of exactly those threads, which also shifts the history
// offsets behind the head and keeps a backup that takes it back byte for
// byte. Its id is in the journal, and where the threads came from in the
// record every way back reads, before it changes anything.
Status move_to_verified_provider(const fs::path& home, const LegacyRepairContext& context, Journal& journal,
                                 const fs::path& folder, std::vector<migrate::ReadHead> heads, const LegacyRepairEnv& env) {
    std::map<fs::path, std::uint64_t> lines;
    const migrate::Plan moves = TRY(plan_moves(home, context, journal.plan, std::move(heads), lines));
    if (moves.files.empty() && moves.cells.empty()) return {};
    const SystemTime at = env.clock->now();
    const ManualClock at_clock(at);
    LegacyRepairEnv named = env;
    named.clock = &at_clock;
    journal.migration_backup = migrate::new_migration_backup_id(at, env.pid);
    env.step("journal");
    TRY(write_legacy_journal(folder, journal));
    const auto found = TRY(repaired_moves(home, journal.plan, moves, lines));
    env.step("thread origins");
    // No thread moves on unless every way back will find where it came from.
    if (auto recorded = migrate::record_thread_moves(home, found); !recorded)
        return fail(KavexError(recorded.error().code(), std::string(kLegacyOriginsUnwritten))
                        .with_param_str("detail", recorded.error().message()));
    TRY(migrate::execute_migration(moves, named));
    return {};
}

// The migration that moved the threads on, when it has anything to take
// back; one a kill stopped before its journal changed nothing.
Result<bool> moves_to_restore(const fs::path& home, const Journal& journal) {
    if (!journal.migration_backup) return false;
    const fs::path folder = TRY(migrate::migration_backup_dir(home, *journal.migration_backup));
    if (!platform::stat_nofollow(folder / "meta.json")) return false;
    const auto moves = TRY(migrate::load_migration_journal(home, *journal.migration_backup));
    if (moves.second.status == migrate::kStatusRestored) return false;
    // Its own checks, before anything changes: what changed since is refused.
    TRY(migrate::verify_migration_state(moves.second.plan, true));
    return true;
}

// That migration goes back first (its own checks refuse what changed since).
Status restore_moves(const fs::path& home, const Journal& journal, const Guard& guard, const LegacyRepairEnv& env) {
    (void)TRY(migrate::restore_migration(home, *journal.migration_backup, guard, env));
    return {};
}

// `config_written` tells the rollback whether config.toml may hold what this apply wrote.
Status apply_legacy_repair(const Guard& guard, const fs::path& home, const LegacyRepairContext& context,
                           Journal& journal, const fs::path& folder, const LegacyRepairEnv& env, bool& config_written) {
    TRY(guard());
    const Plan& plan = journal.plan;
    std::optional<LockedIndexes> locked;
    if (!plan.rows.empty()) {
        env.step("index lock");
        locked.emplace(TRY(lock_plan_indexes(home, plan)));
    }
    std::vector<migrate::ReadHead> heads;
    if (TRY(legacy_scan_token(TRY(scan_legacy_conversations(home, context, &heads)))) != TRY(legacy_scan_token(plan)))
        return refuse(kLegacyChangedWhileBackingUp, RefusalReason::changed_meanwhile);
    for (const FileChange& change : plan.files) {
        TRY(guard());
        env.step("head");
        TRY(rewrite_session_head(home, change, false));
    }
    if (locked) {
        for (const auto& [db, rows] : group_rows_by_database(plan.rows)) {
            TRY(guard());
            env.step("index");
            LegacyIndex& index = index_of(*locked, db);
            for (const RowChange* row : rows)
                if (TRY(update_row_provider(index, *row, kLegacyTarget, row->old)) != 1)
                    return refuse(kLegacyRowChanged, RefusalReason::changed_meanwhile);
        }
        env.step("index commit");
        TRY(commit_or_rollback(locked->index));
    }
    TRY(guard());
    env.step("config");
    const fs::path config = TRY(config_path(home));
    const std::string before = TRY(decode_backup_bytes(plan.config_before));
    if (TRY(read_config(config)) != before) return refuse(kLegacyConfigChanged, RefusalReason::changed_meanwhile);
    if (plan.config_before != plan.config_after) {
        config_written = true;
        const std::string after = TRY(decode_backup_bytes(plan.config_after));
        TRY(env.write_config(config, before, after));
    }
    const Plan after = TRY(scan_legacy_conversations(home, context));
    if (!after.files.empty() || !after.rows.empty() || after.config_before != after.config_after)
        return refuse(kLegacyVerifyFailed, RefusalReason::partly_done);
    TRY(guard());
    TRY(move_to_verified_provider(home, context, journal, folder, std::move(heads), env));
    journal.status = std::string(legacy::kStatusCompleted);
    env.step("journal");
    return write_legacy_journal(folder, journal);
}

}  // namespace

Status ensure_codex_stopped_for_repair(const LegacyRepairEnv& env) {
    return migrate::ensure_codex_not_running(env.processes, kLegacyCodexRunning);
}

Result<fs::path> legacy_backup_dir(const fs::path& home, std::string_view site, std::string_view id) {
    if (!legacy_backup_id_valid(id)) return refuse(kLegacyBackupIdInvalid, RefusalReason::not_found);
    return resolve_repair_target(home, TRY(legacy_backup_root(home, site)) / std::string(id));
}

std::string new_legacy_backup_id(SystemTime now, int pid) {
    const CivilTime t = civil_time(now, 0);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:09}-{}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                       t.nanos, pid);
}

Status validate_legacy_journal(const fs::path& home, std::string_view site, const Journal& journal) {
    const Plan& plan = journal.plan;
    if (journal.version != legacy::kJournalVersion || !same_path(plan.home, home) || plan.site_id != site ||
        std::find(std::begin(kJournalStatuses), std::end(kJournalStatuses), journal.status) == std::end(kJournalStatuses))
        return refuse(kLegacyBackupForeign, RefusalReason::record_damaged);
    for (const FileChange& change : plan.files) TRY(validate_file_change(home, change));
    const std::vector<fs::path> listed = migrate::list_codex_index_databases(home);
    const std::set<fs::path> known(listed.begin(), listed.end());
    for (const RowChange& row : plan.rows) {
        const fs::path joined = TRY(resolve_repair_target(home, home / row.db));
        if (!plain_relative(row.db) || !known.contains(joined))
            return refuse(kLegacyBackupForeignIndex, RefusalReason::record_damaged);
        TRY(row_key_predicate(row));
    }
    const toml::Document before = TRY(config_without_custom(plan.config_before));
    const toml::Document after = TRY(config_without_custom(plan.config_after));
    if (!toml::plain_equal(before.root(), after.root()))
        return refuse(kLegacyBackupConfigChange, RefusalReason::record_damaged);
    // The migration that moved the threads on is one of this program's own backups.
    if (journal.migration_backup &&
        (!journal.migration_backup->starts_with("migration-") ||
         !migrate::migration_backup_dir(home, *journal.migration_backup)))
        return refuse(kLegacyBackupMigrationInvalid, RefusalReason::record_damaged);
    return {};
}

Result<std::pair<fs::path, Journal>> read_legacy_backup(const fs::path& home, std::string_view site,
                                                        std::string_view id) {
    const fs::path folder = TRY(legacy_backup_dir(home, site, id));
    const fs::path file = TRY(resolve_repair_target(home, folder / "journal.json"));
    auto journal = legacy::read_journal(TRY(read_file_within(file, kLegacyJournalMaxBytes, kLegacyBackupTooLarge)));
    if (!journal) return refuse(kLegacyBackupUnreadable, RefusalReason::record_damaged);
    TRY(validate_legacy_journal(home, site, *journal));
    return std::pair(folder, std::move(*journal));
}

namespace {

// Calls `visit` with each backup folder of the site's (no link, no file), until it fails.
Status for_each_backup_folder(const fs::path& home, std::string_view site,
                              const std::function<Status(const fs::path& folder)>& visit) {
    const fs::path root = TRY(resolve_repair_target(home, TRY(legacy_backup_root(home, site))));
    if (!platform::stat_follow(root)) return {};
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        if (!fs::is_directory(it->symlink_status(kind_ec)) || kind_ec) continue;
        TRY(visit(it->path()));
    }
    if (ec) return fail(io_error(ec));
    return {};
}

}  // namespace

Result<std::vector<LegacyBackup>> list_legacy_backups(const fs::path& home, std::string_view site) {
    std::vector<LegacyBackup> out;
    TRY(for_each_backup_folder(home, site, [&](const fs::path& folder) -> Status {
        const std::string name = utf8_lossy(folder.filename().native());
        // A folder whose journal cannot be read or proven is not offered.
        if (auto backup = read_legacy_backup(home, site, name))
            out.push_back(LegacyBackup{name, backup->second.created_at, backup->second.status});
        return {};
    }));
    std::sort(out.begin(), out.end(), [](const LegacyBackup& a, const LegacyBackup& b) { return a.id > b.id; });
    return out;
}

namespace {

// Whether config.toml holds no "custom" entry any more: a way back of its own
// (a disconnect, the restore of the originals) took the repair's out, and
// nothing in the file is the repair's to undo.
bool without_custom_entry(const std::optional<std::string>& config) {
    if (!config) return true;
    auto doc = parse_legacy_config(*config);
    if (!doc) return false;
    const toml::Table* providers = doc->root().get_table_like("model_providers");
    return !providers || !providers->contains(kLegacyTarget);
}

// Whether another way back already took every thread of the plan home (each
// head as the repair found it, each row back or gone): the migration that
// moved them on then has nothing left to take back.
Result<bool> threads_back(const fs::path& home, const Plan& plan) {
    for (const FileChange& change : plan.files)
        if (TRY(read_session_head(TRY(resolve_repair_target(home, home / change.path)))) !=
            TRY(decode_backup_bytes(change.old_head)))
            return false;
    for (const auto& [db, rows] : group_rows_by_database(plan.rows)) {
        LegacyIndex index = TRY(open_codex_index(home, TRY(resolve_repair_target(home, home / db)), false));
        for (const RowChange* row : rows)
            if (TRY(row_state(index, *row)) != RowState::old_or_gone) return false;
    }
    return true;
}

// The threads of the plan, as the record of where moved threads came from
// names them: by their rows, and by the id their heads record.
std::vector<std::string> plan_threads(const Plan& plan) {
    std::set<std::string> out;
    for (const RowChange& row : plan.rows) out.insert(row.keys.front().second);
    for (const FileChange& change : plan.files) {
        auto head = decode_backup_bytes(change.old_head);
        if (!head) continue;
        auto value = migrate::parse_rollout_line(*head);
        const json::Value* id = value ? json::pointer(*value, "/payload/id") : nullptr;
        if (id && id->is_string()) out.insert(std::string(id->as_str()));
    }
    return {out.begin(), out.end()};
}

// A take-back stopped by a running Codex, or by a file or index it could not
// reach just then, stays "prepared" for the next start to try again; one
// refused for what changed since waits for the user's restore.
bool tried_again_later(const KavexError& error) {
    const ErrorCode code = error.code();
    return code == ErrorCode::CODEX_RUNNING || code == ErrorCode::IO || code == ErrorCode::DISK_FULL;
}

// The heads and rows a restore puts back, checked: each head old or new, each
// row old, gone or "custom". The rows still to write back, counted.
Result<std::size_t> checked_rows_to_restore(const fs::path& home, const Plan& plan) {
    for (const FileChange& change : plan.files) TRY(check_session_head(home, change, true));
    std::size_t to_restore = 0;
    for (const auto& [db, rows] : group_rows_by_database(plan.rows)) {
        LegacyIndex index = TRY(open_codex_index(home, TRY(resolve_repair_target(home, home / db)), false));
        for (const RowChange* row : rows) {
            const RowState state = TRY(row_state(index, *row));
            if (state == RowState::other) return refuse(kLegacyRestoreRowEdited, RefusalReason::changed_meanwhile);
            to_restore += state == RowState::repaired;
        }
    }
    return to_restore;
}

// The restore; the rollback of an apply that never wrote config.toml leaves
// it as it is (whatever the user made of it meanwhile) and puts back the rest.
Result<LegacyRepairResult> restore_backup(const fs::path& home, std::string_view site, std::string_view id,
                                          const Guard& guard, const LegacyRepairEnv& env, bool config_written) {
    TRY(guard());
    auto [folder, journal] = TRY(read_legacy_backup(home, site, id));
    const Plan& plan = journal.plan;
    if (journal.status == legacy::kStatusRestored) return outcome_of(home, journal, legacy::kStatusRestored, std::string(id));

    // Every check before the first write, so a refused restore changes nothing;
    // the heads and rows the migration moved on are checked by its own checks
    // here, and by ours once it went back.
    const fs::path config = TRY(config_path(home));
    const std::string before = TRY(decode_backup_bytes(plan.config_before));
    const std::string after = TRY(decode_backup_bytes(plan.config_after));
    const std::optional<std::string> current = TRY(read_optional_file(config));
    if (config_written && current != after && current != before && !without_custom_entry(current))
        return refuse(kLegacyRestoreConfigEdited, RefusalReason::changed_meanwhile);
    const bool moves = !TRY(threads_back(home, plan)) && TRY(moves_to_restore(home, journal));
    std::optional<std::size_t> to_restore;
    if (!moves) to_restore = TRY(checked_rows_to_restore(home, plan));

    // From the first write on, a kill leaves the journal "prepared": the next
    // start finishes the restore.
    if (journal.status != legacy::kStatusPrepared) {
        TRY(guard());
        journal.status = std::string(legacy::kStatusPrepared);
        env.step("restore journal");
        TRY(write_legacy_journal(folder, journal));
    }
    auto put_back = [&]() -> Status {
        if (moves) {
            TRY(restore_moves(home, journal, guard, env));
            to_restore = TRY(checked_rows_to_restore(home, plan));
        }
        // Rows all back (a repair stopped before they changed) need no write
        // lock, which a busy Codex index would refuse.
        if (*to_restore > 0) {
            TRY(guard());
            env.step("restore index");
            LockedIndexes locked = TRY(lock_plan_indexes(home, plan));
            for (const auto& [db, rows] : group_rows_by_database(plan.rows)) {
                LegacyIndex& index = index_of(locked, db);
                for (const RowChange* row : rows) {
                    const RowState state = TRY(row_state(index, *row));
                    if (state == RowState::other)
                        return refuse(kLegacyRestoreRowChanged, RefusalReason::changed_meanwhile);
                    // A row already back, or gone, changes nothing.
                    if (state == RowState::repaired) TRY(update_row_provider(index, *row, row->old, kLegacyTarget));
                }
            }
            TRY(commit_or_rollback(locked.index));
        }
        for (const FileChange& change : plan.files) {
            TRY(guard());
            env.step("restore head");
            TRY(rewrite_session_head(home, change, true));
        }
        TRY(guard());
        env.step("restore config");
        if (TRY(read_optional_file(config)) != current)
            return refuse(kLegacyRestoreConfigChanged, RefusalReason::changed_meanwhile);
        // A write of config.toml killed midway left its temporary beside it.
        remove_stale_temporaries(config.parent_path(), config);
        if (config_written && current == after && before != after) {
            TRY(env.put_back_config(config, after, before));
        }
        journal.status = std::string(legacy::kStatusRestored);
        env.step("restore journal");
        return write_legacy_journal(folder, journal);
    };
    if (auto done = put_back(); !done) {
        // Half put back: offered for a restore of the user's, which then says
        // why it cannot, or left for the next start.
        if (!tried_again_later(done.error()) && journal.status != legacy::kStatusRestored) {
            journal.status = std::string(legacy::kStatusRollbackFailed);
            (void)write_legacy_journal(folder, journal);
        }
        return fail(std::move(done).error());
    }
    // The threads are where the repair found them: the record is as it was then.
    (void)migrate::take_back_thread_moves(home, plan_threads(plan));
    return outcome_of(home, journal, legacy::kStatusRestored, std::string(id));
}

}  // namespace

Result<LegacyRepairResult> restore_from_legacy_backup(const fs::path& home, std::string_view site,
                                                      std::string_view id, const Guard& guard,
                                                      const LegacyRepairEnv& env) {
    TRY(migrate::require_config_owner(env.write_config, env.put_back_config));
    return restore_backup(home, site, id, guard, env, true);
}

namespace {

// The backups whose journal says "prepared", newest first, as (site, id):
// with the repair lock held, each is a run or a restore a kill stopped.
std::vector<std::pair<std::string_view, std::string>> interrupted_repairs(const fs::path& home) {
    std::vector<std::pair<std::string_view, std::string>> out;
    for (std::string_view site : kLegacySites) {
        auto listed = list_legacy_backups(home, site);
        if (!listed) continue;
        for (const LegacyBackup& backup : *listed)
            if (backup.status == legacy::kStatusPrepared) out.emplace_back(site, backup.id);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// Each taken back, under the caller's repair lock: the conversations never
// stay on "custom", where today's Codex neither lists nor resumes them. One
// refused is offered for the user's restore, which says why; a Codex that
// starts stops the rest for the next time.
Result<LegacySettled> settle_interrupted(const fs::path& home, const Guard& guard, const LegacyRepairEnv& env) {
    LegacySettled out;
    const auto interrupted = interrupted_repairs(home);
    // Their take-back puts config.toml back through its owner: without one
    // they wait as they are, for a start that has it.
    if (!interrupted.empty()) TRY(migrate::require_config_owner(env.write_config, env.put_back_config));
    for (const auto& [site, id] : interrupted) {
        auto restored = restore_backup(home, site, id, guard, env, true);
        if (restored) {
            out.restored.push_back(id);
            continue;
        }
        if (restored.error().code() == ErrorCode::CODEX_RUNNING) return fail(std::move(restored).error());
        if (auto backup = read_legacy_backup(home, site, id);
            !tried_again_later(restored.error()) && backup && backup->second.status == legacy::kStatusPrepared) {
            backup->second.status = std::string(legacy::kStatusRollbackFailed);
            (void)write_legacy_journal(backup->first, backup->second);
        }
        out.left.emplace_back(id, std::move(restored).error());
    }
    return out;
}

}  // namespace

Result<LegacyRepairResult> execute_legacy_repair(const fs::path& home, const LegacyRepairContext& context,
                                                 const Plan& plan, const Guard& guard,
                                                 const LegacyRepairEnv& env) {
    if (plan.files.empty() && plan.rows.empty() && plan.config_before == plan.config_after)
        return legacy_repair_outcome(plan, "already_repaired", std::nullopt);
    TRY(migrate::require_config_owner(env.write_config, env.put_back_config));
    TRY(guard());
    const SystemTime now = env.clock->now();
    const std::string id = new_legacy_backup_id(now, env.pid);
    const fs::path folder = TRY(legacy_backup_dir(home, context.site_id, id));
    env.step("backup folder");
    if (auto ec = platform::create_dirs(folder.parent_path(), 0700)) return fail(io_error(ec));
    if (auto ec = platform::create_dir(folder, 0700)) return fail(io_error(ec));

    // The backup, complete before anything of Codex changes.
    Journal journal;
    journal.created_at = format_rfc3339_utc(now, UtcStyle::numeric);
    journal.status = std::string(legacy::kStatusPrepared);
    journal.plan = plan;
    // A journal too large to be read back could not undo the repair (its
    // base64 fields alone tell most such plans).
    std::uint64_t fields = plan.config_before.size() + plan.config_after.size();
    for (const FileChange& change : plan.files) fields += change.old_head.size() + change.new_head.size();
    if (fields > kLegacyJournalMaxBytes) return refuse(kLegacyJournalTooLargeToWrite, RefusalReason::too_large);
    TRY(validate_legacy_journal(home, context.site_id, journal));
    const std::string text = TRY(legacy::journal_text(journal));
    if (text.size() > kLegacyJournalMaxBytes) return refuse(kLegacyJournalTooLargeToWrite, RefusalReason::too_large);
    env.step("journal");
    TRY(atomic_write(folder / "journal.json", text, true));
    env.step("config backup");
    TRY(atomic_write(folder / "config.toml.before", TRY(decode_backup_bytes(plan.config_before)), true));
    std::size_t n = 0;
    for (const auto& [db, rows] : group_rows_by_database(plan.rows)) {
        env.step("index copy");
        TRY(copy_index(home, TRY(resolve_repair_target(home, home / db)), folder / fmt::format("catalog-{}.sqlite", n++)));
    }

    bool config_written = false;
    auto applied = apply_legacy_repair(guard, home, context, journal, folder, env, config_written);
    if (applied) return outcome_of(home, journal, legacy::kStatusCompleted, id);
    KavexError error = std::move(applied).error();
    bool recovered = false;
    if (guard()) recovered = restore_backup(home, context.site_id, id, guard, env, config_written).has_value();
    if (!recovered) {
        journal.status = std::string(legacy::kStatusRollbackFailed);
        (void)write_legacy_journal(folder, journal);
    }
    return fail(std::move(error).with_param("backup_id", json::Value(id)).with_param("recovery_required",
                                                                                      json::Value(!recovered)));
}

namespace {

// One backup folder without the key: the journal first, then the copy of config.toml.
Status forget_key_in_backup(const fs::path& home, const fs::path& folder) {
    const fs::path file = TRY(resolve_repair_target(home, folder / "journal.json"));
    // A file above the limit was read only in part: it is left as it is.
    auto within = [](const std::optional<std::string>& text) { return text && text->size() <= kLegacyJournalMaxBytes; };
    if (auto text = TRY(read_optional_file(file, kLegacyJournalMaxBytes)); within(text)) {
        if (auto journal = legacy::read_journal(*text)) {
            bool changed = false;
            for (std::string* config : {&journal->plan.config_before, &journal->plan.config_after}) {
                auto bytes = base64_decode(*config);
                auto without = bytes ? without_route_key(*bytes) : std::nullopt;
                if (!without) continue;
                *config = base64_encode(*without);
                changed = true;
            }
            if (changed) TRY(write_legacy_journal(folder, *journal));
        }
    }
    const fs::path copy = TRY(resolve_repair_target(home, folder / "config.toml.before"));
    if (auto before = TRY(read_optional_file(copy, kLegacyJournalMaxBytes)); within(before))
        if (auto without = without_route_key(*before)) TRY(atomic_write(copy, *without, true));
    return {};
}

}  // namespace

Status forget_site_key_in_legacy_backups(const fs::path& home) {
    auto canonical = platform::canonical_path(home);
    if (!canonical) {
        if (canonical.error() == std::errc::no_such_file_or_directory) return {};
        return fail(io_error(canonical.error()));
    }
    // Without a backup there is no lock to take either: none is made for nothing.
    if (!platform::stat_nofollow(*canonical / kLegacyBackupsFolder)) return {};
    const platform::FileLock lock = TRY(acquire_repair_lock(*canonical));
    for (std::string_view site : kLegacySites)
        TRY(for_each_backup_folder(*canonical, site,
                                   [&](const fs::path& folder) { return forget_key_in_backup(*canonical, folder); }));
    return {};
}

Result<LegacyScanReport> scan_legacy_repair(const fs::path& home, const LegacyRepairContext& context,
                                            const LegacyRepairEnv& env) {
    auto canonical = platform::canonical_path(home);
    if (!canonical) return fail(io_error(canonical.error()));
    // A scan otherwise writes nothing and takes no lock; an index a killed
    // writer left unreadable is rolled back, and a repair or restore a kill
    // stopped taken back, as a run would, under its guard. What cannot be
    // taken back is listed to restore.
    if (any_write_interrupted(*canonical) || !interrupted_repairs(*canonical).empty()) {
        const Guard guard = [&env] { return ensure_codex_stopped_for_repair(env); };
        TRY(guard());
        const platform::FileLock lock = TRY(acquire_repair_lock(*canonical));
        TRY(guard());
        TRY(roll_back_interrupted_writes(*canonical));
        TRY(settle_interrupted(*canonical, guard, env));
    }
    LegacyScanFindings found = TRY(legacy_scan_findings(*canonical, context));
    // A running Codex does not stop a scan; the user is told to close it.
    return build_legacy_scan_report(*canonical, context, std::move(found), migrate::running_codex_processes(env.processes));
}

Result<LegacyRepairResult> run_legacy_repair(const fs::path& home, const LegacyRepairContext& context,
                                             std::string_view scan_token, const LegacyRepairEnv& env) {
    const Guard guard = [&env] { return ensure_codex_stopped_for_repair(env); };
    TRY(guard());
    auto canonical = platform::canonical_path(home);
    if (!canonical) return fail(io_error(canonical.error()));
    const platform::FileLock lock = TRY(acquire_repair_lock(*canonical));
    TRY(guard());
    TRY(roll_back_interrupted_writes(*canonical));
    TRY(settle_interrupted(*canonical, guard, env));
    const Plan plan = TRY(scan_legacy_conversations(*canonical, context));
    if (TRY(legacy_scan_token(plan)) != scan_token) return refuse(kLegacyTokenStale, RefusalReason::changed_meanwhile);
    return execute_legacy_repair(*canonical, context, plan, guard, env);
}

Result<LegacyRepairResult> restore_legacy_repair(const fs::path& home, std::string_view site, std::string_view id,
                                                 const LegacyRepairEnv& env) {
    const Guard guard = [&env] { return ensure_codex_stopped_for_repair(env); };
    TRY(guard());
    auto canonical = platform::canonical_path(home);
    if (!canonical) return fail(io_error(canonical.error()));
    const platform::FileLock lock = TRY(acquire_repair_lock(*canonical));
    TRY(guard());
    TRY(roll_back_interrupted_writes(*canonical));
    return restore_from_legacy_backup(*canonical, site, id, guard, env);
}

Result<LegacySettled> settle_legacy_repairs_at_start(const fs::path& home, const LegacyRepairEnv& env) {
    auto canonical = platform::canonical_path(home);
    if (!canonical || interrupted_repairs(*canonical).empty()) return LegacySettled{};
    // While Codex runs, or another repair holds the lock, the next start (or
    // the next scan or run) settles it.
    const Guard guard = [&env] { return ensure_codex_stopped_for_repair(env); };
    if (!guard()) return LegacySettled{};
    auto lock = acquire_repair_lock(*canonical);
    if (!lock || !guard()) return LegacySettled{};
    TRY(roll_back_interrupted_writes(*canonical));
    auto settled = settle_interrupted(*canonical, guard, env);
    if (!settled && settled.error().code() == ErrorCode::CODEX_RUNNING) return LegacySettled{};
    return settled;
}

}  // namespace kavex::repair
