/*
 * Names, writes, loads and validates the journal that a migration keeps in its backup folder. A
 * journal read from disk is treated as untrusted input: its id must form a plain folder name, its
 * paths must resolve inside the home, its databases must be among those listed now, and its head
 * changes may differ only in the provider. Loading runs these checks before it returns, so callers
 * get a folder and a journal that passed them together.
 */
#include "migrate/migration_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "migrate/contained_path.hpp"
#include "migrate/plan_index.hpp"
#include "migrate/guarded_writes.hpp"
#include "migrate/rollout.hpp"

namespace kavex::migrate {

namespace {

constexpr std::size_t kBackupIdMax = 100;
constexpr std::string_view kStatuses[] = {kStatusRecoveryRequired, kStatusCompleted, kStatusPrepared, kStatusRestored};

// The union of both index kinds, as resolved now; validation accepts no database outside it.
Result<std::set<fs::path>> known_databases(const fs::path& home) {
    std::set<fs::path> out;
    for (auto kind : {IndexKind::State, IndexKind::History})
        for (auto& p : TRY(list_plan_index_databases(home, kind))) out.insert(std::move(p));
    return out;
}

// Joining a path that has a root to the home can discard the home, so only rootless, non-empty
// paths count.
bool plain_relative(const fs::path& p) { return !p.empty() && !p.has_root_path(); }

// The head with the payload's provider set to the target.
Result<json::Value> with_target(const std::string& head, const std::string& target) {
    json::Value value = TRY(parse_head_json(head));
    json::Object* object = value.if_object();
    if (!object) return refuse(kJournalHeadChange, RefusalReason::record_damaged);
    json::Value& payload = (*object)[std::string_view("payload")];
    // A null payload becomes an empty object, so such a head can still be compared; any other
    // non-object payload is refused.
    if (payload.is_null()) payload = json::Value::object();
    json::Object* fields = payload.if_object();
    if (!fields) return refuse(kJournalHeadChange, RefusalReason::record_damaged);
    fields->insert_or_assign(json::String("model_provider"), json::Value(target));
    return value;
}

Status validate_file_change(const fs::path& home, const Plan& plan, const FileChange& change) {
    TRY(resolve_in_codex_home(home, change.path));
    const auto first = change.path.begin();
    // plain_relative comes first because it turns away an empty path, for which `first` is the end
    // iterator and must not be read.
    if (!plain_relative(change.path) || (*first != "sessions" && *first != "archived_sessions") ||
        change.path.extension() != ".jsonl")
        return refuse(kJournalSessionPath, RefusalReason::record_damaged);
    const std::string before = TRY(decode_head_line(change.before));
    const std::string after = TRY(decode_head_line(change.after));
    // The old head must fit in the original file, and delta must be the exact change in length:
    // 120 bytes before and 126 after need delta 6. The sizes are cast to signed values since a
    // shorter new head gives a negative delta.
    if (before.size() > kPlanHeadLimit || after.size() > kPlanHeadLimit ||
        change.original_size < before.size() ||
        static_cast<std::int64_t>(after.size()) - static_cast<std::int64_t>(before.size()) != change.delta)
        return refuse(kJournalHeadLength, RefusalReason::record_damaged);
    // Giving both heads the same provider removes the one permitted difference; whatever still
    // differs was not a provider change.
    if (TRY(with_target(before, plan.target)) != TRY(with_target(after, plan.target)))
        return refuse(kJournalHeadChange, RefusalReason::record_damaged);
    return {};
}

}  // namespace

Status require_config_owner(const ConfigWrite& write, const ConfigPutBack& put_back) {
    if (!write || !put_back) return fail(internal_error("config.toml's write has no owner to record it; nothing was changed"));
    return {};
}

Status ensure_codex_not_running(const MigrationEnv& env) {
    return ensure_codex_not_running(env.processes, kMigrationCodexRunning);
}

// The guard keeps a reference to `env`, which must outlive it.
Guard codex_guard(const MigrationEnv& env) {
    return [&env] { return ensure_codex_not_running(env); };
}

Result<fs::path> migration_backup_root(const fs::path& home) {
    return resolve_in_codex_home(home, home / kBackupsFolder / kEdition);
}

// With only ASCII letters, digits and '-', an id can hold neither a separator nor "..", so it
// stays one folder name below the backup root.
Result<fs::path> migration_backup_dir(const fs::path& home, std::string_view id) {
    const bool valid = !id.empty() && id.size() <= kBackupIdMax && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!valid) return refuse(kBackupIdInvalid, RefusalReason::not_found);
    return resolve_in_codex_home(home, TRY(migration_backup_root(home)) / id);
}

// Uses only characters that migration_backup_dir accepts. The time fields are zero-padded, so ids
// sort by time; with a four-digit pid the length is 10 + 24 + 1 + 4 = 39, well under kBackupIdMax.
std::string new_migration_backup_id(SystemTime now, int pid) {
    const CivilTime t = civil_time(now, 0);
    return fmt::format("migration-{:04}{:02}{:02}T{:02}{:02}{:02}{:09}-{}", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, t.nanos, pid);
}

Status write_migration_journal(const fs::path& folder, const Journal& journal) {
    // The text is built before the write starts, so a journal that cannot be serialized leaves the
    // existing meta.json alone.
    return atomic_write(folder / "meta.json", TRY(journal_text(journal)), true);
}

Status validate_migration_journal(const fs::path& home, const Journal& journal) {
    const Plan& plan = journal.plan;
    if (journal.format_version != kJournalFormat || plan.home != home || plan.edition != kEdition ||
        std::find(std::begin(kStatuses), std::end(kStatuses), journal.status) == std::end(kStatuses))
        return refuse(kJournalForeign, RefusalReason::record_damaged);
    // Listed once for both loops below. A journal naming an index that is no longer listed is
    // refused.
    const auto known = TRY(known_databases(home));
    for (const Cell& cell : plan.cells) {
        TRY(check_index_cell(cell));
        const fs::path joined = TRY(resolve_in_codex_home(home, cell.db));
        if (!plain_relative(cell.db) || !known.contains(joined))
            return refuse(kJournalForeignDatabase, RefusalReason::record_damaged);
    }
    for (const FileChange& change : plan.files) TRY(validate_file_change(home, plan, change));
    for (const OffsetScope& scope : plan.offsets) {
        // Table and column names from the journal must form a pair that is_offset_column knows.
        if (!is_offset_column(scope.table, scope.column))
            return refuse(kJournalScopeInvalid, RefusalReason::record_damaged);
        const fs::path joined = TRY(resolve_in_codex_home(home, scope.db));
        if (!plain_relative(scope.db) || !known.contains(joined))
            return refuse(kJournalScopeInvalid, RefusalReason::record_damaged);
    }
    return {};
}

Result<std::pair<fs::path, Journal>> load_migration_journal(const fs::path& home, std::string_view id) {
    const fs::path folder = TRY(migration_backup_dir(home, id));
    const fs::path meta = TRY(resolve_in_codex_home(home, folder / "meta.json"));
    // Failures of the read itself, such as a file above the size limit, pass through unchanged;
    // parse errors all become kJournalUnreadable.
    auto journal = read_migration_journal(TRY(read_file_within(meta, kJournalMaxBytes, kJournalTooLarge)));
    if (!journal) return refuse(kJournalUnreadable, RefusalReason::record_damaged);
    TRY(validate_migration_journal(home, *journal));
    return std::pair(folder, std::move(*journal));
}

}  // namespace kavex::migrate
