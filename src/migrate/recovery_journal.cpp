#include "migrate/recovery_journal.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/atomic.hpp"
#include "migrate/contained_path.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::uint64_t kJournalLimit = 64ull * 1024 * 1024;

// The index cells a group may change; anything else in a journal read back is
// refused before a statement is built from it.
bool known_cell(const Cell& cell) {
    static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
        {"threads", "model_provider"},
        {"threads", "model"},
        {"threads", "reasoning_effort"},
        {"local_thread_catalog", "model_provider"},
        {"thread_turns", "rollout_byte_offset"},
        {"thread_turns", "rollout_end_byte_offset"},
        {"thread_history_projection_state", "next_rollout_byte_offset"},
    };
    const bool column = std::find(std::begin(kColumns), std::end(kColumns),
                                  std::pair<std::string_view, std::string_view>(cell.table, cell.column)) !=
                        std::end(kColumns);
    if (!column || cell.key.empty() || cell.key.size() > 2) return false;
    for (const KeyColumn& key : cell.key)
        if (key.name != "id" && key.name != "thread_id" && key.name != "host_id" && key.name != "rowid") return false;
    return true;
}

enum class Side { Old, New, Other };

Side side_of(const fs::path& path, const JournalRollout& file) {
    auto now = read_rollout_side(path);
    if (!now) return Side::Other;
    if (*now == file.after) return Side::New;
    if (*now == file.before) return Side::Old;
    return Side::Other;
}

// A side file of the rollout, as this program names them.
bool is_side_of(const fs::path& side, const fs::path& rollout) {
    const std::string name = side.filename().string();
    return side.parent_path() == rollout.parent_path() && side_file_owner(name) &&
           name.starts_with("." + rollout.filename().string() + ".kavex-recover-");
}

struct Checked {
    fs::path path, temp, backup;
    const JournalRollout* file;
};

Result<std::vector<Checked>> checked_files(const fs::path& home, const RecoveryJournal& journal) {
    std::vector<Checked> out;
    for (const JournalRollout& file : journal.files) {
        const fs::path path = TRY(resolve_contained_path(home, home / file.path));
        const fs::path temp = TRY(resolve_contained_path(home, home / file.temp));
        const fs::path backup = TRY(resolve_contained_path(home, home / file.backup));
        if (!is_side_of(temp, path) || !is_side_of(backup, path))
            return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
        out.push_back({path, temp, backup, &file});
    }
    return out;
}

// The cells as changes of the attached databases; `databases` holds each
// cell's database as it was resolved (the journal's text may name it with a
// trailing separator, which the connection's keys do not carry).
Result<std::vector<IndexCellChange>> cell_changes(const IndexConnection& index, const std::vector<fs::path>& databases,
                                                  const std::vector<Cell>& cells) {
    std::vector<IndexCellChange> out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        const auto alias = index.aliases.find(databases[i]);
        if (alias == index.aliases.end()) return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
        IndexCellChange change;
        change.db = alias->second;
        change.table = cell.table;
        change.column = cell.column;
        for (const KeyColumn& key : cell.key) change.keys.push_back({key.name, key.value.to_sqlite()});
        change.before = cell.before.to_sqlite();
        change.after = cell.after.to_sqlite();
        out.push_back(std::move(change));
    }
    return out;
}

void remove_if_present(const fs::path& path) { (void)platform::remove_file(path); }

}  // namespace

Result<RecoveryJournal> group_journal(const fs::path& home, const std::vector<StagedRollout>& rollouts,
                                      const IndexConnection& index, const std::vector<IndexCellChange>& cells,
                                      const std::vector<GroupEnd>& ends) {
    RecoveryJournal journal;
    journal.status = std::string(kGroupPrepared);
    for (const StagedRollout& staged : rollouts) {
        journal.files.push_back({staged.rewrite.path.lexically_relative(home), staged.temp_path.lexically_relative(home),
                                 staged.backup_path.lexically_relative(home), old_side(staged), TRY(new_side(staged))});
    }
    std::map<std::string, fs::path> databases;
    for (const auto& [path, alias] : index.aliases) databases.emplace(alias, path.lexically_relative(home));
    for (const IndexCellChange& change : cells) {
        Cell cell;
        cell.db = databases.at(change.db);
        cell.table = change.table;
        cell.column = change.column;
        auto before = plan_value(change.before);
        auto after = plan_value(change.after);
        if (!before || !after) return fail(index_unavailable_error());
        cell.before = std::move(*before);
        cell.after = std::move(*after);
        for (const RowKey& key : change.keys) {
            auto value = plan_value(key.value);
            if (!value) return fail(index_unavailable_error());
            cell.key.push_back({key.column, std::move(*value)});
        }
        journal.cells.push_back(std::move(cell));
    }
    if (ends.size() > 1) {
        GroupEnd from;
        for (const GroupEnd& end : ends) {
            JournalGroup group;
            for (std::size_t i = from.rollouts; i < end.rollouts; ++i) group.files.push_back(i);
            for (std::size_t i = from.cells; i < end.cells; ++i) group.cells.push_back(i);
            if (!group.files.empty() || !group.cells.empty()) journal.groups.push_back(std::move(group));
            from = end;
        }
    }
    return journal;
}

Status write_recovery_journal(const fs::path& home, const RecoveryJournal& journal) {
    const fs::path path = TRY(resolve_contained_path(home, home / kRecoveryJournalName));
    auto text = json::to_pretty(journal);
    if (!text) return fail(internal_error(text.error().message));
    return atomic_write(path, *text, true);
}

Status remove_recovery_journal(const fs::path& home) {
    const fs::path path = TRY(resolve_contained_path(home, home / kRecoveryJournalName));
    TRY(remove_file_if_exists(path));
    (void)file_ops().sync_dir(home);
    return {};
}

namespace {

enum class CellState { Before, After, Other };

// The groups of the journal, each file and cell in exactly one; a journal
// without groups is one group.
Result<std::vector<JournalGroup>> journal_groups(const RecoveryJournal& journal) {
    if (journal.groups.empty()) {
        JournalGroup all;
        for (std::size_t i = 0; i < journal.files.size(); ++i) all.files.push_back(i);
        for (std::size_t i = 0; i < journal.cells.size(); ++i) all.cells.push_back(i);
        return std::vector<JournalGroup>{std::move(all)};
    }
    std::vector<int> file_seen(journal.files.size()), cell_seen(journal.cells.size());
    for (const JournalGroup& group : journal.groups) {
        for (std::uint64_t i : group.files)
            if (i >= file_seen.size() || file_seen[i]++) return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
        for (std::uint64_t i : group.cells)
            if (i >= cell_seen.size() || cell_seen[i]++) return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
    }
    if (std::find(file_seen.begin(), file_seen.end(), 0) != file_seen.end() ||
        std::find(cell_seen.begin(), cell_seen.end(), 0) != cell_seen.end())
        return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
    return journal.groups;
}

IndexCellChange reversed(IndexCellChange change) {
    std::swap(change.before, change.after);
    return change;
}

}  // namespace

Result<Settled> settle_thread_recovery(const fs::path& home, const StepHook& step, std::vector<fs::path>* left_changed) {
    const fs::path journal_path = TRY(resolve_contained_path(home, home / kRecoveryJournalName));
    auto text = TRY(read_optional_file(journal_path, kJournalLimit));
    if (!text) return Settled::Nothing;
    auto journal = json::parse_text<RecoveryJournal>(*text);
    if (!journal || journal->format_version != kRecoveryJournalFormat ||
        (journal->status != kGroupPrepared && journal->status != kGroupCommitting))
        return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
    const auto files = TRY(checked_files(home, *journal));
    const auto groups = TRY(journal_groups(*journal));

    std::vector<Side> sides;
    std::vector<bool> missing;
    for (const Checked& f : files) {
        sides.push_back(side_of(f.path, *f.file));
        missing.push_back(!platform::stat_nofollow(f.path));
    }

    // The cells as they are now: before, after, or someone else's value.
    std::optional<IndexConnection> index;
    std::vector<IndexCellChange> changes;
    std::vector<CellState> cells;
    if (!journal->cells.empty()) {
        const auto known = TRY(discover_index_databases(home, IndexKind::State));
        const auto history = TRY(discover_index_databases(home, IndexKind::History));
        std::vector<fs::path> cell_databases;
        for (const Cell& cell : journal->cells) {
            const fs::path db = TRY(resolve_contained_path(home, home / cell.db));
            if (!known_cell(cell) || (std::find(known.begin(), known.end(), db) == known.end() &&
                                      std::find(history.begin(), history.end(), db) == history.end()))
                return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
            cell_databases.push_back(db);
        }
        const std::set<fs::path> databases(cell_databases.begin(), cell_databases.end());
        index.emplace(TRY(open_index_connection(home, databases)));
        TRY(begin_index_transaction(*index));
        changes = TRY(cell_changes(*index, cell_databases, journal->cells));
        for (const IndexCellChange& change : changes) {
            auto now = read_cell_value(*index, change);
            cells.push_back(!now                     ? CellState::Other
                            : *now == change.before ? CellState::Before
                            : *now == change.after  ? CellState::After
                                                    : CellState::Other);
        }
    }

    // Each group goes forward when it had reached the commit with every
    // rollout swapped in (one written to since included), else back, where a
    // rollout gone from its place gets its original back; a cell or rollout
    // someone else wrote since is theirs, and stays.
    const bool committing = journal->status == kGroupCommitting;
    std::vector<bool> forward(groups.size());
    std::vector<IndexCellChange> writes;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        forward[g] = committing && std::none_of(groups[g].files.begin(), groups[g].files.end(), [&](std::uint64_t i) {
                         return sides[i] == Side::Old || missing[i];
                     });
        for (std::uint64_t i : groups[g].cells) {
            if (forward[g] && cells[i] == CellState::Before) writes.push_back(changes[i]);
            if (!forward[g] && cells[i] == CellState::After) writes.push_back(reversed(changes[i]));
        }
    }
    if (index) {
        if (!writes.empty()) {
            TRY(apply_cell_changes(*index, writes));
            if (step) step("settle: commit the index");
            TRY(commit_index_transaction(*index));
        } else {
            rollback_index_transaction(*index);
        }
    }

    bool all_forward = true;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        all_forward = all_forward && forward[g];
        for (std::uint64_t i : groups[g].files) {
            const Checked& f = files[i];
            if (sides[i] == Side::Other) {
                // The original goes back only where nothing stands in its place.
                if (!forward[g] && missing[i] && platform::stat_nofollow(f.backup)) {
                    if (step) step("settle: rename the original rollout back");
                    if (auto ec = platform::rename_replace(f.backup, f.path)) return fail(io_error(ec));
                    (void)file_ops().sync_dir(f.path.parent_path());
                } else if (left_changed) {
                    left_changed->push_back(f.path);
                }
                continue;
            }
            if (forward[g] || sides[i] == Side::Old) {
                remove_if_present(f.backup);
                continue;
            }
            // Swapped in, going back: the original returns, if it is still there.
            if (!platform::stat_nofollow(f.backup)) {
                if (left_changed) left_changed->push_back(f.path);
                continue;
            }
            // The rollout took the original's bits; a backup that is a copy was owner-only.
            TRY(give_mode_of(f.path, f.backup));
            if (step) step("settle: rename the original rollout back");
            if (auto ec = platform::rename_replace(f.backup, f.path)) return fail(io_error(ec));
            (void)file_ops().sync_dir(f.path.parent_path());
        }
    }
    for (const Checked& f : files) remove_if_present(f.temp);
    if (step) step("settle: remove the group journal");
    TRY(remove_recovery_journal(home));
    return all_forward ? Settled::Completed : Settled::RolledBack;
}

}  // namespace kavex::migrate
