// The apply of one group, or of a batch of groups on the same index files:
// planned, staged, swapped in under a journal and committed as one, or taken
// back whole.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "migrate/index_db.hpp"
#include "migrate/recovery_index.hpp"
#include "migrate/recovery_journal.hpp"
#include "migrate/rollout_replace.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate/thread_recovery.hpp"
#include "migrate/thread_recovery_internal.hpp"

namespace kavex::migrate {

std::string lowercase_id(std::string_view id) { return ascii_lower(id); }

const json::Value* non_null(const json::Value& value, std::string_view pointer) {
    const json::Value* v = json::pointer(value, pointer);
    return v && !v->is_null() ? v : nullptr;
}

namespace {

std::unexpected<GroupFailure> failure(std::string_view code, std::string_view message = {}) {
    return std::unexpected(GroupFailure{code, message});
}

// The id a file's offsets are kept under in the history index.
std::string offset_thread_id(const RolloutRewrite& r) { return r.file_thread_id ? *r.file_thread_id : r.payload_id; }

struct FileWork {
    const RolloutRewrite* planned;             // as the group's files keep it
    RolloutRewrite rewrite;                    // its copy_for_apply, which the steps change and take
    std::optional<RolloutBodyScan> rescanned;  // where the plan's read made no body scan
    bool unchanged = false;
    const RolloutBodyScan& scan() const { return rescanned ? *rescanned : *planned->scan; }
};

std::optional<GroupFailure> check_history_sources(const std::vector<RolloutRewrite>& files) {
    std::set<std::string> seen;
    for (const RolloutRewrite& r : files) {
        std::string source;
        if (r.file_thread_id) source = *r.file_thread_id;
        else if (files.size() == 1) source = r.payload_id;
        if (source.empty() || !seen.insert(source).second) return GroupFailure{kHistorySourceConflict, {}};
    }
    return std::nullopt;
}

// Each file that continues another file of the group takes, as the end of its
// history base, the position that base's old end has after the base's rewrite.
std::optional<GroupFailure> reanchor_history_links(std::vector<FileWork>& work) {
    struct Link {
        std::size_t base;
        std::uint64_t old_position;
    };
    std::vector<std::optional<Link>> links(work.size());
    for (std::size_t i = 0; i < work.size(); ++i) {
        const json::Value* base = non_null(work[i].planned->head_value, "/payload/history_base");
        if (!base) continue;
        const json::Value* id = base->get("thread_id");
        if (!id || !id->is_string()) return GroupFailure{kHistoryLineageDependency, {}};
        const std::string wanted = lowercase_id(id->as_str());
        std::optional<std::size_t> owner;
        for (std::size_t j = 0; j < work.size(); ++j)
            if (j != i && work[j].rewrite.file_thread_id == wanted) owner = j;
        if (!owner) return GroupFailure{kHistoryLineageDependency, {}};
        if (!work[i].scan().well_formed || !work[*owner].scan().well_formed) return GroupFailure{kIncompleteRollout, {}};
        const json::Value* end = base->get("end_ordinal_exclusive");
        const auto end_ordinal = end ? end->as_u64() : std::nullopt;
        if (!end_ordinal) return GroupFailure{kHistoryLineageDependency, {}};
        const RolloutBodyScan& base_scan = work[*owner].scan();
        std::uint64_t position = 0;
        if (*end_ordinal == base_scan.next_ordinal) {
            position = base_scan.size;
        } else {
            const auto span = base_scan.ordinal_spans.find(*end_ordinal);
            if (span == base_scan.ordinal_spans.end()) return GroupFailure{kHistoryLineageDependency, {}};
            position = span->second.first;
        }
        links[i] = Link{*owner, position};
    }
    std::vector<bool> handled(work.size(), false);
    for (std::size_t pass = 0; pass < work.size(); ++pass) {
        for (std::size_t i = 0; i < work.size(); ++i) {
            if (handled[i]) continue;
            if (!links[i]) {
                handled[i] = true;
                continue;
            }
            if (!handled[links[i]->base]) continue;
            auto moved = translate_offset(work[links[i]->base].rewrite, links[i]->old_position);
            if (!moved || !set_history_end_byte_offset(work[i].rewrite, *moved))
                return GroupFailure{kHistoryLineageDependency, {}};
            handled[i] = true;
        }
    }
    if (std::find(handled.begin(), handled.end(), false) != handled.end())
        return GroupFailure{kHistoryLineageDependency, {}};
    return std::nullopt;
}

}  // namespace

bool config_unchanged(const fs::path& home, const std::optional<std::string>& fingerprint) {
    auto now = codex_config_fingerprint(home);
    return now && *now == fingerprint;
}

namespace {

// One group's open transaction, staged rollouts and planned cells, with the
// way back when a step fails.
class GroupApply {
public:
    GroupApply(const GroupInput& input, const RecoveryEnv& env, IndexConnection& index)
        : in_(input), env_(env), index_(index) {}
    GroupApply(const GroupApply&) = delete;
    GroupApply& operator=(const GroupApply&) = delete;
    ~GroupApply() {
        if (open_) rollback_index_transaction(index_);
        for (StagedRollout& s : staged_)
            if (!s.replaced) discard_staged_rollout(s);
    }

    IndexConnection& index() { return index_; }
    std::vector<IndexCellChange>& cells() { return cells_; }
    std::vector<StagedRollout>& staged() { return staged_; }
    void began() { open_ = true; }
    // A group of a batch is planned: the journal settles each on its own.
    void end_group() { ends_.push_back({staged_.size(), cells_.size()}); }

    // Writes the journal and swaps every staged copy in.
    std::optional<GroupFailure> swap_in() {
        if (staged_.empty()) return std::nullopt;
        auto journal = group_journal(*in_.home, staged_, index_, cells_, ends_);
        auto text = journal ? recovery_journal_text(*journal) : Result<std::string>(std::unexpected(journal.error()));
        if (!text) return GroupFailure{kThreadWriteFailed, {}};
        journal_text_ = std::move(*text);
        step(env_, "write the group journal");
        if (!write_recovery_journal(*in_.home, journal_text_)) return GroupFailure{kThreadWriteFailed, {}};
        journaled_ = true;
        for (StagedRollout& s : staged_) {
            if (!(*in_.pause_check)()) return GroupFailure{kOperationPaused, {}};
            if (!commit_rollout_rewrite(s, env_.step)) return GroupFailure{kConcurrentChange, {}};
        }
        // Each folder once, after all of the batch's renames into it: until
        // then the journal names every file the batch replaces, and the next
        // start takes back whichever renames a crash kept.
        step(env_, "flush the rollouts' folders");
        flush_rollout_folders(staged_);
        return std::nullopt;
    }

    std::optional<GroupFailure> verify_and_commit(const std::vector<const FileWork*>& unchanged) {
        const Guard& paused = *in_.pause_check;
        if (!config_unchanged(*in_.home, *in_.fingerprint)) return GroupFailure{kConfigChanged, {}};
        step(env_, "write the index cells");
        if (!apply_cell_changes(index_, cells_)) return GroupFailure{kConcurrentChange, {}};
        cells_written_ = true;
        for (const StagedRollout& s : staged_) {
            if (!paused()) return GroupFailure{kOperationPaused, {}};
            if (!verify_committed_rollout(s)) return GroupFailure{kConcurrentChange, {}};
        }
        if (!paused()) return GroupFailure{kOperationPaused, {}};
        for (const FileWork* w : unchanged) {
            if (still_as_planned(w->rewrite)) continue;
            auto again = scan_body(w->rewrite);
            if (!again || again->body_sha256 != w->scan().body_sha256 || again->size != w->scan().size)
                return GroupFailure{kConcurrentChange, {}};
        }
        for (const StagedRollout& s : staged_)
            if (!verify_committed_rollout(s)) return GroupFailure{kConcurrentChange, {}};
        if (!config_unchanged(*in_.home, *in_.fingerprint)) return GroupFailure{kConfigChanged, {}};
        if (!commit()) return GroupFailure{kThreadWriteFailed, {}};
        return std::nullopt;
    }

    // After a failure: the group goes back whole; where a rollout changed
    // since it was swapped in (so going back would lose what was written),
    // the group is completed instead; only when neither is possible do the
    // rollout and the index disagree, and the report says so. None: the
    // group ended moved after all (completed around a changed rollout, or a
    // failed commit the journal completed); changed() names such rollouts.
    std::optional<GroupFailure> undo(GroupFailure first) {
        if (commit_failed_) return settle_now(first);
        const bool any_replaced = std::any_of(staged_.begin(), staged_.end(), [](const auto& s) { return s.replaced; });
        if (!any_replaced) {
            drop_journal();
            return first;
        }
        bool restorable = true;
        for (const StagedRollout& s : staged_) {
            if (!s.replaced) continue;
            auto now = read_rollout_side(s.rewrite.path);
            auto wanted = new_side(s);
            if (!now || !wanted || *now != *wanted) {
                restorable = false;
                note_changed(s.rewrite.path);
            }
        }
        if (!restorable) {
            if (complete_instead()) {
                finish();
                return std::nullopt;
            }
            if (commit_failed_) return settle_now(first);
        }
        if (open_) {
            rollback_index_transaction(index_);
            open_ = false;
        }
        bool restored = true;
        for (auto s = staged_.rbegin(); s != staged_.rend(); ++s)
            if (s->replaced && !rollback_rollout_rewrite(*s, env_.step)) restored = false;
        if (!restored) {
            // The journal stays only when the next settle can still finish the
            // way back; a rollout someone changed is left as it is.
            if (!restorable) drop_journal();
            return GroupFailure{kThreadRollbackIncomplete, {}};
        }
        drop_journal();
        return first;
    }

    // The rollouts a writer changed after their swap, left as it left them.
    const std::vector<fs::path>& changed() const { return changed_; }

    // The group committed: its journal and the originals' second names go.
    void finish() {
        drop_journal();
        for (StagedRollout& s : staged_) {
            step(env_, "remove the original's second name");
            discard_staged_rollout(s);
        }
    }

private:
    bool commit() {
        if (journaled_) {
            step(env_, "mark the group journal committing");
            const auto committing = committing_journal_text(journal_text_);
            if (!committing || !write_recovery_journal(*in_.home, *committing)) return false;
        }
        step(env_, "commit the index");
        if (!commit_index_transaction(index_)) {
            commit_failed_ = true;
            return false;
        }
        open_ = false;
        return true;
    }

    // A commit that failed may have reached some of the indexes (they commit
    // one by one): the journal, now "committing", decides from what they hold.
    std::optional<GroupFailure> settle_now(GroupFailure first) {
        if (open_) {
            rollback_index_transaction(index_);
            open_ = false;
        }
        std::vector<fs::path> left_changed;
        auto settled = settle_thread_recovery(*in_.home, env_.step, &left_changed);
        for (const fs::path& path : left_changed) note_changed(path);
        if (!settled) return GroupFailure{kThreadRollbackIncomplete, {}};
        journaled_ = false;
        if (*settled == Settled::Completed) return std::nullopt;
        return first;
    }

    bool complete_instead() {
        if (!open_) return false;
        if (!cells_written_ && !apply_cell_changes(index_, cells_)) return false;
        cells_written_ = true;
        return commit();
    }

    void note_changed(const fs::path& path) {
        if (std::find(changed_.begin(), changed_.end(), path) == changed_.end()) changed_.push_back(path);
    }

    void drop_journal() {
        if (!journaled_) return;
        step(env_, "remove the group journal");
        if (remove_recovery_journal(*in_.home)) journaled_ = false;
    }

    const GroupInput& in_;
    const RecoveryEnv& env_;
    IndexConnection& index_;
    std::vector<IndexCellChange> cells_;
    std::vector<StagedRollout> staged_;
    std::vector<GroupEnd> ends_;
    std::vector<fs::path> changed_;
    std::string journal_text_;  // as written, "prepared"
    bool open_ = false;
    bool journaled_ = false;
    bool cells_written_ = false;
    bool commit_failed_ = false;
};

}  // namespace

std::set<fs::path> group_databases(const GroupInput& in) {
    std::set<fs::path> databases(in.history->begin(), in.history->end());
    for (const LocalThreadRow& row : in.rows) databases.insert(row.db);
    return databases;
}

namespace {

// Plans one group into `group`: its cells and its staged copies are added
// to those already there, and its files that stay as they are to `unchanged`
// (`work` keeps what they point at). On a failure what it added stays, for
// the caller to drop with the rest.
std::optional<GroupFailure> plan_group(const GroupInput& in, const RecoveryEnv& env, GroupApply& group,
                                       std::vector<FileWork>& work, std::vector<const FileWork*>& unchanged,
                                       GroupCounts& counts) {
    const auto& files = *in.files;
    const Guard& paused = *in.pause_check;
    const std::size_t cells_before = group.cells().size(), staged_before = group.staged().size();
    auto add_cells = [&group](std::vector<IndexCellChange> cells) {
        for (auto& cell : cells) group.cells().push_back(std::move(cell));
    };
    add_cells(in.origin ? plan_provider_restore_cells(group.index(), *in.home, in.rows, *in.origin)
                        : plan_provider_cells(group.index(), in.rows, in.target_provider));
    auto models = in.origin ? plan_model_restore_cells(group.index(), in.rows, *in.origin)
                            : plan_model_cells(group.index(), in.rows, *in.target_model);
    if (!models) return GroupFailure{models.error(), {}};
    add_cells(std::move(*models));

    for (const RolloutRewrite& r : files) {
        if (!paused()) return GroupFailure{kOperationPaused, {}};
        FileWork& w = work.emplace_back(FileWork{&r, copy_for_apply(r), std::nullopt, false});
        // The plan's read scanned the body already.
        if (!r.scan) {
            auto scan = scan_body(r);
            if (!scan) return GroupFailure{kConcurrentChange, {}};
            w.rescanned = std::move(*scan);
        }
    }
    if (!in.pass_through)
        if (auto broken = reanchor_history_links(work)) return broken;

    for (FileWork& w : work) {
        if (!paused()) return GroupFailure{kOperationPaused, {}};
        if (!in.pass_through) {
            auto offsets = plan_history_offset_cells(group.index(), *in.history, offset_thread_id(w.rewrite), w.scan(),
                                                     w.rewrite);
            if (!offsets) return GroupFailure{offsets.error(), {}};
            add_cells(std::move(*offsets));
        }
        if (w.rewrite.new_head == w.rewrite.old_head && w.rewrite.edits.empty()) {
            w.unchanged = true;
            unchanged.push_back(&w);
            continue;
        }
        step(env, "create the rewritten copy");
        // Nothing reads the planned rewrite after it was staged: the copy takes it.
        // The first copies of a batch stay open until their renames, far
        // fewer than the open files a process may have.
        constexpr std::size_t kOpenCopies = 128;
        auto staged = stage_rollout_rewrite(std::move(w.rewrite), w.scan(), false, group.staged().size() < kOpenCopies);
        if (!staged) return GroupFailure{kConcurrentChange, {}};
        group.staged().push_back(std::move(*staged));
    }
    counts.files = group.staged().size() - staged_before;
    for (std::size_t i = cells_before; i < group.cells().size(); ++i)
        (group.cells()[i].kind == CellKind::Offset ? counts.offsets : counts.rows) += 1;
    return std::nullopt;
}

// Swaps the planned groups in and commits them as one, or takes them back
// whole. None: they committed (or a failed commit was completed).
std::optional<GroupFailure> apply_planned(GroupApply& group, const std::vector<const FileWork*>& unchanged) {
    if (!flush_staged_rollouts(group.staged())) return group.undo(GroupFailure{kThreadWriteFailed, {}});
    if (auto swapped = group.swap_in()) return group.undo(*swapped);
    if (auto gated = group.verify_and_commit(unchanged)) return group.undo(*gated);
    group.finish();
    return std::nullopt;
}

}  // namespace

std::expected<GroupCounts, GroupFailure> recover_thread_group(const GroupInput& in, const RecoveryEnv& env) {
    const auto& files = *in.files;
    if (files.empty()) return failure(kMissingRollout);
    if (!(*in.pause_check)()) return failure(kOperationPaused);
    if (auto conflict = check_history_sources(files)) return std::unexpected(*conflict);

    std::optional<IndexConnection> own;
    if (!in.index) {
        auto opened = open_index_connection(*in.home, group_databases(in), env.index_wait_ms);
        if (!opened) return failure(kUnreadableIndex);
        own = std::move(*opened);
    }
    GroupApply group(in, env, in.index ? *in.index : *own);
    if (auto begun = begin_index_transaction(group.index()); !begun)
        return failure(is_index_busy(begun.error()) ? kIndexBusyCode : kUnreadableIndex);
    group.began();

    std::vector<FileWork> work;
    std::vector<const FileWork*> unchanged;
    GroupCounts counts;
    if (auto failed = plan_group(in, env, group, work, unchanged, counts)) return std::unexpected(*failed);
    if (auto undone = apply_planned(group, unchanged)) {
        undone->changed = group.changed();
        return std::unexpected(std::move(*undone));
    }
    counts.changed = group.changed();
    return counts;
}

std::expected<std::vector<GroupCounts>, std::optional<GroupFailure>> recover_thread_batch(
    const std::vector<GroupInput>& inputs, IndexConnection& index, const RecoveryEnv& env) {
    const std::unexpected<std::optional<GroupFailure>> alone(std::nullopt);
    if (inputs.empty()) return std::vector<GroupCounts>{};
    for (const GroupInput& in : inputs)
        if (in.files->empty() || check_history_sources(*in.files)) return alone;
    if (!(*inputs.front().pause_check)()) return alone;
    GroupApply group(inputs.front(), env, index);
    if (!begin_index_transaction(index)) return alone;
    group.began();
    std::deque<std::vector<FileWork>> works;
    std::vector<const FileWork*> unchanged;
    std::vector<GroupCounts> counts(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (plan_group(inputs[i], env, group, works.emplace_back(), unchanged, counts[i])) return alone;
        group.end_group();
    }
    if (auto failed = apply_planned(group, unchanged)) {
        // Taken back whole, each group goes alone; one that could not be,
        // or a rollout someone changed meanwhile, is the run's end.
        if (failed->code != kThreadRollbackIncomplete && group.changed().empty()) return alone;
        failed->changed = group.changed();
        return std::unexpected(std::optional<GroupFailure>(std::move(*failed)));
    }
    // Each changed rollout is its own group's (none of theirs: the first's, so that it is said).
    for (const fs::path& path : group.changed()) {
        std::size_t owner = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (std::any_of(inputs[i].files->begin(), inputs[i].files->end(),
                            [&](const RolloutRewrite& r) { return r.path == path; }))
                owner = i;
        counts[owner].changed.push_back(path);
    }
    return counts;
}

}  // namespace kavex::migrate
