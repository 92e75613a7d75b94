/*
 * Keeps the on-disk record that lets an interrupted move of rollouts and index cells be finished
 * or undone. group_journal turns staged rewrites and planned cell changes into a RecoveryJournal,
 * whose text is then written to the home, first as prepared and later as committing.
 * settle_thread_recovery reads it back, validates all of it, and compares each rollout and cell
 * with both recorded sides. It then picks a direction per group, commits the index, renames files,
 * and removes the journal last. Files and cells are tied together by position throughout, so their
 * list order must not change between these steps.
 */
#include "migrate/recovery_journal.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "migrate/contained_path.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

namespace {

constexpr std::uint64_t kJournalLimit = 64ull * 1024 * 1024;
// The spans of a head the journal keeps as texts, both sides together.
constexpr std::size_t kHeadSpanLimit = 4096;

// The index cells a group may change; anything else in a journal read back is
// refused before a statement is built from it.
bool known_cell(const Cell& cell) {
    // Table and column are matched as a pair, so a listed column under the wrong table, such as
    // threads with rollout_byte_offset, is refused.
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
    // An empty key would name no row at all, so a cell needs one or two key columns.
    if (!column || cell.key.empty() || cell.key.size() > 2) return false;
    for (const KeyColumn& key : cell.key)
        if (key.name != "id" && key.name != "thread_id" && key.name != "host_id" && key.name != "rowid") return false;
    return true;
}

enum class Side { Old, New, Other };

// Without a head split the whole recorded side is compared; with one, the size, body digest and
// head are checked separately. A file that cannot be read counts as Other, the same as foreign
// content, so the caller needs its own test for a missing file. New is tested first and wins if
// both sides are equal.
Side side_of(const fs::path& path, const JournalRollout& file) {
    if (!file.head) {
        auto now = read_rollout_side(path);
        if (!now) return Side::Other;
        if (*now == file.after) return Side::New;
        if (*now == file.before) return Side::Old;
        return Side::Other;
    }
    auto now = read_rollout_parts(path);
    if (!now) return Side::Other;
    // The size and body digest are compared first, so the head is digested only when both match.
    auto is = [&](const RolloutSide& side, bool after) {
        return now->size == side.size && now->body_sha256 == side.body_sha256 &&
               is_journal_head(now->head, *file.head, after);
    };
    if (is(file.after, true)) return Side::New;
    if (is(file.before, false)) return Side::Old;
    return Side::Other;
}

// How many leading bytes the texts share (a block at a time, then byte by byte).
std::size_t shared_prefix(std::string_view a, std::string_view b) {
    constexpr std::size_t kBlock = 64;
    const std::size_t n = std::min(a.size(), b.size());
    // For texts that first differ at byte 130, the block loop stops at 128 and the byte loop moves
    // on to 130.
    std::size_t i = 0;
    while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// How many trailing bytes they share, at most `limit`.
std::size_t shared_suffix(std::string_view a, std::string_view b, std::size_t limit) {
    constexpr std::size_t kBlock = 64;
    // `limit` must not exceed either size, because the offsets are subtracted from the sizes
    // unchecked.
    std::size_t i = 0;
    while (i + kBlock <= limit &&
           std::memcmp(a.data() + a.size() - i - kBlock, b.data() + b.size() - i - kBlock, kBlock) == 0)
        i += kBlock;
    while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
    return i;
}

// UTF-8 continuation bytes have the form 10xxxxxx: in C3 A9, the second byte masked with C0 gives
// 80. A position at the end of the text returns false and so counts as a character boundary.
bool continuation_at(std::string_view s, std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// Digests the prefix bytes directly followed by the suffix bytes, so the differing span has no
// part in it. `suffix` must not exceed the head's size, or the subtraction wraps and substr
// throws; is_journal_head checks this before calling.
std::string shared_digest(std::string_view head, std::uint64_t prefix, std::uint64_t suffix) {
    Sha256 sha;
    sha.update(head.substr(0, prefix));
    sha.update(head.substr(head.size() - suffix));
    return encode_hex(sha.finish());
}

// `path` relative to `home`, which it lies below: the cut of a plain path
// (no empty, "." or ".." element, no trailing separator) is what
// lexically_relative gives, without taking both apart.
fs::path below_home(const fs::path& path, const fs::path& home) {
    const std::string& p = path.native();
    const std::string& h = home.native();
    // The character after the home must be a separator: with home "/a/b", the path "/a/bc/d"
    // shares the prefix but does not lie below it, and takes the general route.
    if (h.empty() || h.back() == '/' || p.size() <= h.size() + 1 || !p.starts_with(h) || p[h.size()] != '/')
        return path.lexically_relative(home);
    const std::string_view rest = std::string_view(p).substr(h.size() + 1);
    // The bound includes rest.size() so that a trailing separator shows up as an empty last
    // element. For "a/", `at` goes from 0 to 2, which equals the size, and the empty element found
    // there selects the fallback.
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        const std::string_view element = rest.substr(at, end - at);
        if (element.empty() || element == "." || element == "..") return path.lexically_relative(home);
        at = end + 1;
    }
    return fs::path(rest);
}

// A side file of the rollout, as this program names them.
bool is_side_of(const fs::path& side, const fs::path& rollout) {
    // Settling renames and deletes the paths the journal names, so a side file must sit beside its
    // rollout and carry its name. For "a.jsonl" the name has to start with
    // ".a.jsonl.kavex-recover-".
    const std::string name = side.filename().string();
    return side.parent_path() == rollout.parent_path() && side_file_owner(name) &&
           name.starts_with("." + rollout.filename().string() + ".kavex-recover-");
}

// `file` points into the journal's own list, so the journal must outlive these entries and its
// file list must not be resized meanwhile.
struct Checked {
    fs::path path, temp, backup;
    const JournalRollout* file;
};

// The result keeps the order of journal.files, which lets the groups' indices be used on it
// directly. One bad path refuses the whole journal.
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
    // `databases` runs parallel to `cells`, and the changes come out in the same order, so one
    // index serves all three.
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

// The result is dropped on purpose: a side file that cannot be deleted must not stop the settling.
void remove_if_present(const fs::path& path) { (void)platform::remove_file(path); }

}  // namespace

// Splits two heads into shared prefix, differing span and shared suffix. For x:"old",y and
// x:"new!",y the prefix is 3, the suffix is 3, and the spans are old and new!.
std::optional<JournalHead> journal_head(std::string_view old_head, std::string_view new_head) {
    std::size_t prefix = shared_prefix(old_head, new_head);
    // The spans start and end at characters, so that each is a text.
    while (prefix > 0 && (continuation_at(old_head, prefix) || continuation_at(new_head, prefix))) --prefix;
    // The suffix may use only what the prefix left of the shorter head. For "aa" and "aaa" the
    // prefix is 2 and the room 0, giving the spans "" and "a"; without this bound the same bytes
    // would be counted twice.
    const std::size_t room = std::min(old_head.size(), new_head.size()) - prefix;
    // The suffix bytes are the same in both heads, so checking its first byte in the old head is
    // enough. The byte after the prefix can differ between the heads, which is why both were
    // checked there.
    std::size_t suffix = shared_suffix(old_head, new_head, room);
    while (suffix > 0 && continuation_at(old_head, old_head.size() - suffix)) --suffix;
    JournalHead out;
    out.prefix = prefix;
    out.suffix = suffix;
    out.before = std::string(old_head.substr(prefix, old_head.size() - prefix - suffix));
    out.after = std::string(new_head.substr(prefix, new_head.size() - prefix - suffix));
    // The limit applies to the two spans added together. Without a split, group_journal records
    // the sides through old_side and new_side instead.
    if (out.before.size() + out.after.size() > kHeadSpanLimit || !json::valid_utf8(out.before) ||
        !json::valid_utf8(out.after))
        return std::nullopt;
    out.shared_sha256 = shared_digest(old_head, prefix, suffix);
    return out;
}

bool is_journal_head(std::string_view head, const JournalHead& split, bool after) {
    const std::string& span = after ? split.after : split.before;
    // The counts come from the journal file, so each is checked before it is subtracted; otherwise
    // the unsigned arithmetic could wrap. A head of 10 bytes with prefix 4 and suffix 3 needs a
    // span of exactly 3.
    if (split.prefix > head.size() || split.suffix > head.size() - split.prefix ||
        span.size() != head.size() - split.prefix - split.suffix)
        return false;
    return head.substr(split.prefix, span.size()) == span &&
           shared_digest(head, split.prefix, split.suffix) == split.shared_sha256;
}

Result<RecoveryJournal> group_journal(const fs::path& home, const std::vector<StagedRollout>& rollouts,
                                      const IndexConnection& index, const std::vector<IndexCellChange>& cells,
                                      const std::vector<GroupEnd>& ends) {
    RecoveryJournal journal;
    journal.status = std::string(kGroupPrepared);
    for (const StagedRollout& staged : rollouts) {
        const RolloutRewrite& r = staged.rewrite;
        JournalRollout file{below_home(r.path, home), below_home(staged.temp_path, home),
                            below_home(staged.backup_path, home), {}, {}, journal_head(r.old_head, r.new_head)};
        if (file.head) {
            // The heads are named by their shared bytes and spans, digested once.
            file.before = {r.size, {}, staged.old_body_sha256};
            // The old end of file, translated through the rewrite, is the size of the new file.
            file.after = {TRY(translate_offset(r, r.size)), {}, staged.new_body_sha256};
        } else {
            file.before = old_side(staged);
            file.after = TRY(new_side(staged));
        }
        journal.files.push_back(std::move(file));
    }
    std::map<std::string, fs::path> databases;
    // Turns the connection's path-to-alias map around, since the changes name their database by
    // alias. Each change must use an alias of this connection, because the lookup below throws on
    // an unknown one.
    for (const auto& [path, alias] : index.aliases) databases.emplace(alias, path.lexically_relative(home));
    for (const IndexCellChange& change : cells) {
        Cell cell;
        cell.db = databases.at(change.db);
        cell.table = change.table;
        cell.column = change.column;
        // A value that has no journal form fails the whole call, so no journal is returned that
        // leaves out a cell.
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
    // `ends` holds running totals. Ends of {2, 5} and {3, 5} give a group with files 0 and 1 and
    // cells 0 to 4, then one with file 2 and no cells. The last end must cover both lists, since
    // journal_groups refuses a file or cell that is in no group. An end equal to the one before it
    // adds nothing and is dropped.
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

Result<std::string> recovery_journal_text(const RecoveryJournal& journal) {
    auto text = json::to_pretty(journal);
    if (!text) return fail(internal_error(text.error().message));
    return std::move(*text);
}

// Replaces only the first quoted status and copies all other bytes unchanged, so the journal does
// not have to be serialised again.
std::optional<std::string> committing_journal_text(std::string_view prepared) {
    // The status is the first text the journal holds, behind its format's
    // number, and no name before it is that text.
    const std::string from = json_quoted(kGroupPrepared);
    const std::size_t at = prepared.find(from);
    if (at == std::string_view::npos) return std::nullopt;
    std::string out(prepared.substr(0, at));
    out += json_quoted(kGroupCommitting);
    out += prepared.substr(at + from.size());
    return out;
}

Status write_recovery_journal(const fs::path& home, std::string_view text) {
    const fs::path path = TRY(resolve_contained_path(home, home / kRecoveryJournalName));
    return atomic_write(path, text, true);
}

Status write_recovery_journal(const fs::path& home, const RecoveryJournal& journal) {
    return write_recovery_journal(home, TRY(recovery_journal_text(journal)));
}

Status remove_recovery_journal(const fs::path& home) {
    const fs::path path = TRY(resolve_contained_path(home, home / kRecoveryJournalName));
    // The removal's failure is returned, while the result of the directory sync after it is
    // ignored.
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
    // Counts how often each index is used. With three files, groups {0, 2} and {2} fail at the
    // second 2, whose count is already 1; a single group {0, 2} fails afterwards because file 1
    // still has count 0.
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

// Expresses an undo as an ordinary change, from the after value back to the before value.
IndexCellChange reversed(IndexCellChange change) {
    std::swap(change.before, change.after);
    return change;
}

}  // namespace

// Every error return leaves the journal in place or comes from removing it, so a later call can
// take the work up again. Files and cells already put back are then recognised as being on their
// old side and need no second write.
Result<Settled> settle_thread_recovery(const fs::path& home, const StepHook& step, std::vector<fs::path>* left_changed) {
    const fs::path journal_path = TRY(resolve_contained_path(home, home / kRecoveryJournalName));
    auto text = TRY(read_optional_file(journal_path, kJournalLimit));
    if (!text) return Settled::Nothing;
    auto journal = json::parse_text<RecoveryJournal>(*text);
    // A text that does not parse, an unknown format and an unknown status are all refused before
    // anything is changed.
    if (!journal ||
        (journal->format_version != kRecoveryJournalFormat && journal->format_version != kRecoveryJournalFirstFormat) ||
        (journal->status != kGroupPrepared && journal->status != kGroupCommitting))
        return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
    // The first format digested each whole head, and knew no other naming.
    if (journal->format_version == kRecoveryJournalFirstFormat)
        for (JournalRollout& file : journal->files) file.head.reset();
    const auto files = TRY(checked_files(home, *journal));
    const auto groups = TRY(journal_groups(*journal));

    // Both lists follow the order of journal.files and are filled before anything is written, so
    // the renames made for one group cannot alter the decision for another.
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
            // Besides naming a permitted column, a cell must lie in a database that discovery
            // finds in this home, so the journal cannot direct a write to another file.
            if (!known_cell(cell) || (std::find(known.begin(), known.end(), db) == known.end() &&
                                      std::find(history.begin(), history.end(), db) == history.end()))
                return refuse(kRecoveryJournalUnreadable, RefusalReason::record_damaged);
            cell_databases.push_back(db);
        }
        // Many cells can share a database; the set passes each one to the connection once.
        const std::set<fs::path> databases(cell_databases.begin(), cell_databases.end());
        index.emplace(TRY(open_index_connection(home, databases)));
        // The transaction starts before the cells are read, so the comparison and the writes based
        // on it belong to the same transaction.
        TRY(begin_index_transaction(*index));
        changes = TRY(cell_changes(*index, cell_databases, journal->cells));
        for (const IndexCellChange& change : changes) {
            // A cell that cannot be read becomes Other and is therefore left alone in both
            // directions.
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
        // In a committing journal, a group with sides New and Other goes forward if both files
        // exist; one Old or missing rollout sends the whole group back. A group with cells but no
        // files goes forward whenever the status is committing.
        forward[g] = committing && std::none_of(groups[g].files.begin(), groups[g].files.end(), [&](std::uint64_t i) {
                         return sides[i] == Side::Old || missing[i];
                     });
        // Only cells on the wrong side for the chosen direction are written. Going forward with
        // states Before, After and Other, just the first is changed; going back, just the second,
        // with its values swapped.
        for (std::uint64_t i : groups[g].cells) {
            if (forward[g] && cells[i] == CellState::Before) writes.push_back(changes[i]);
            if (!forward[g] && cells[i] == CellState::After) writes.push_back(reversed(changes[i]));
        }
    }
    // One transaction covers the cells of all groups and is committed before any rollout is
    // renamed. If the run stops between the two, the journal still exists and the files still show
    // which way each group has to go.
    if (index) {
        if (!writes.empty()) {
            TRY(apply_cell_changes(*index, writes));
            if (step) step("settle: commit the index");
            TRY(commit_index_transaction(*index));
        } else {
            // The transaction was only read from, so it is ended without a commit.
            rollback_index_transaction(*index);
        }
    }

    bool all_forward = true;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        all_forward = all_forward && forward[g];
        for (std::uint64_t i : groups[g].files) {
            const Checked& f = files[i];
            // Other covers both a foreign file and an empty place, and `missing` tells them apart.
            // A missing rollout without a backup cannot be restored and is reported like a changed
            // one.
            if (sides[i] == Side::Other) {
                // The original goes back only where nothing stands in its place.
                if (!forward[g] && missing[i] && platform::stat_nofollow(f.backup)) {
                    if (step) step("settle: rename the original rollout back");
                    if (auto ec = platform::rename_replace(f.backup, f.path)) return fail(io_error(ec));
                    (void)file_ops().sync_dir(f.path.parent_path());
                } else if (left_changed) {
                    left_changed->push_back(f.path);
                }
                // This skips the backup removal below, so a rollout changed by someone else keeps
                // its backup on disk.
                continue;
            }
            // Going forward, the rewritten rollout stays and the original is no longer needed; on
            // the Old side the original is already in its place. Either way the backup can go.
            if (forward[g] || sides[i] == Side::Old) {
                remove_if_present(f.backup);
                continue;
            }
            // Swapped in, going back: the original returns, if it is still there.
            if (!platform::stat_nofollow(f.backup)) {
                // With no backup there is nothing to rename, so the path is reported and the
                // remaining files are still settled.
                if (left_changed) left_changed->push_back(f.path);
                continue;
            }
            // The rollout took the original's bits; a backup that is a copy was owner-only.
            TRY(give_mode_of(f.path, f.backup));
            // The mode has to be set on the backup before the rename, because the rename replaces
            // the rollout it is copied from.
            if (step) step("settle: rename the original rollout back");
            if (auto ec = platform::rename_replace(f.backup, f.path)) return fail(io_error(ec));
            (void)file_ops().sync_dir(f.path.parent_path());
        }
    }
    // Temporary files go whatever their group's direction was, since neither direction uses them.
    for (const Checked& f : files) remove_if_present(f.temp);
    if (step) step("settle: remove the group journal");
    // The journal goes last: until then an interrupted run can be repeated from it.
    TRY(remove_recovery_journal(home));
    return all_forward ? Settled::Completed : Settled::RolledBack;
}

}  // namespace kavex::migrate
