#pragma once
// The small journal of the thread group being moved. A group changes its
// rollouts by renames and its index cells in one transaction; a crash between
// the first rename and the commit would leave heads that moved beside offsets
// that did not. So before the first rename the group's files (both sides of
// each, by size and digests) and its planned cells are written down, and the
// journal says "committing" just before the commit. The next run, or the next
// start, settles what it finds: a group that had not reached the commit gets
// its original rollouts back; one that had is completed in the index. Either
// way every rollout and its offsets agree again, and the journal goes.
//
// One file in the Codex home, ".kavex-thread-recovery.json", since groups
// are moved one at a time under the repair lock.
//
// A head is tens of KiB and its rewrite changes one short span of it (the
// provider's text): the journal names the head by the bytes around that span,
// digested once, and the span on each side, where the first format digested
// each whole head. A journal of that format (1) is still read and settled.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "migrate/plan_records.hpp"
#include "migrate/recovery_index.hpp"
#include "migrate/rollout_replace.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kRecoveryJournalName = ".kavex-thread-recovery.json";
inline constexpr std::uint32_t kRecoveryJournalFormat = 2;
inline constexpr std::uint32_t kRecoveryJournalFirstFormat = 1;
inline constexpr std::string_view kGroupPrepared = "prepared";
inline constexpr std::string_view kGroupCommitting = "committing";

inline constexpr std::string_view kRecoveryJournalUnreadable =
    "上次迁移对话的中断记录无法读取，已保留全部文件，请联系支持后再迁移。";

// The head of a rollout on both sides of its rewrite, where they differ in
// one span: the bytes before it (`prefix` of them) and after it (`suffix`),
// which both heads share, digested together, and the span of each side.
struct JournalHead {
    std::uint64_t prefix = 0;
    std::uint64_t suffix = 0;
    std::string shared_sha256;
    std::string before;
    std::string after;

    static auto json_record();
    friend bool operator==(const JournalHead&, const JournalHead&) = default;
};

// The heads' shared bytes and spans, when the spans are short texts; none
// otherwise (the sides then carry each head's digest).
std::optional<JournalHead> journal_head(std::string_view old_head, std::string_view new_head);
// Whether `head` is the head of one side (`after`: the rewritten one).
bool is_journal_head(std::string_view head, const JournalHead& split, bool after);

// One rollout of the group: where it and its side files are (relative to the
// home) and what it is before and after the rewrite. With `head`, the sides
// leave the head's digest empty.
struct JournalRollout {
    fs::path path;
    fs::path temp;
    fs::path backup;
    RolloutSide before;
    RolloutSide after;
    std::optional<JournalHead> head;

    static auto json_record();
    friend bool operator==(const JournalRollout&, const JournalRollout&) = default;
};

// One thread group of a batch: its files and cells, by their places in the
// journal's lists. Each is settled on its own.
struct JournalGroup {
    std::vector<std::uint64_t> files;
    std::vector<std::uint64_t> cells;

    static auto json_record();
    friend bool operator==(const JournalGroup&, const JournalGroup&) = default;
};

struct RecoveryJournal {
    std::uint32_t format_version = kRecoveryJournalFormat;
    std::string status;
    std::vector<JournalRollout> files;
    std::vector<Cell> cells;  // databases relative to the home
    // None (a journal of an older release, or of one group): all is one group.
    std::vector<JournalGroup> groups;

    static auto json_record();
    friend bool operator==(const RecoveryJournal&, const RecoveryJournal&) = default;
};

// Where each group of a batch ends in the staged rollouts and in the cells.
struct GroupEnd {
    std::size_t rollouts = 0;
    std::size_t cells = 0;
};

// The journal of the groups about to be renamed into place (`ends`: one per
// group, in order; none: one group).
Result<RecoveryJournal> group_journal(const fs::path& home, const std::vector<StagedRollout>& rollouts,
                                      const IndexConnection& index, const std::vector<IndexCellChange>& cells,
                                      const std::vector<GroupEnd>& ends = {});
// The journal's text, written as it is.
Result<std::string> recovery_journal_text(const RecoveryJournal& journal);
// The same text with the status "committing" instead of "prepared"; none for
// a text that holds no such status.
std::optional<std::string> committing_journal_text(std::string_view prepared);
Status write_recovery_journal(const fs::path& home, std::string_view text);
Status write_recovery_journal(const fs::path& home, const RecoveryJournal& journal);
Status remove_recovery_journal(const fs::path& home);

// Completed: every group was completed; RolledBack: at least one went back.
enum class Settled { Nothing, RolledBack, Completed };

// Settles the journal crashed groups left (the caller holds the repair lock
// and has checked that Codex is not running), each group on its own: one that
// had reached the commit with all its rollouts swapped in is completed in the
// index, any other goes back to its original rollouts and cells. A rollout
// someone changed since (neither side of the journal's) stays as they left it
// and is named in `left_changed`; its group is settled around it, and the
// journal goes all the same, so nothing waits for a hand to clear it.
Result<Settled> settle_thread_recovery(const fs::path& home, const StepHook& step = {},
                                       std::vector<fs::path>* left_changed = nullptr);

}  // namespace kavex::migrate

namespace kavex::migrate {

inline auto JournalHead::json_record() {
    using R = JournalHead;
    return json::record<R>("JournalHead", json::lenient, json::field("prefix", &R::prefix),
                           json::field("suffix", &R::suffix), json::field("shared_sha256", &R::shared_sha256),
                           json::field("before", &R::before), json::field("after", &R::after));
}

inline auto JournalRollout::json_record() {
    using R = JournalRollout;
    return json::record<R>("JournalRollout", json::lenient, json::field("path", &R::path), json::field("temp", &R::temp),
                           json::field("backup", &R::backup), json::field("before", &R::before),
                           json::field("after", &R::after), json::field("head", &R::head).omit_when_none());
}

inline auto JournalGroup::json_record() {
    using R = JournalGroup;
    return json::record<R>("JournalGroup", json::lenient, json::field("files", &R::files),
                           json::field("cells", &R::cells));
}

inline auto RecoveryJournal::json_record() {
    using R = RecoveryJournal;
    return json::record<R>("RecoveryJournal", json::lenient, json::field("format_version", &R::format_version),
                           json::field("status", &R::status), json::field("files", &R::files),
                           json::field("cells", &R::cells), json::field("groups", &R::groups).defaulted());
}

}  // namespace kavex::migrate
