#pragma once
// How thread recovery changes a rollout: a planned rewrite is staged as a
// complete, flushed copy beside the rollout, swapped in by one rename, checked
// again before the group's index transaction commits, and put back when a
// later step of the group fails. Each step reads the file again and refuses
// when anything differs from what the step before saw, because Codex or
// another tool may have written it meanwhile.
//
// Just before the rename the original gets a second name beside it (a hard
// link, or a flushed copy where the file system keeps none): a writer that
// still appends to the old file after the swap writes into that name, where
// the check after the swap sees it and the rollback gets it back, so nothing
// written meanwhile is lost. The second name goes once the group committed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/writer_mark.hpp"
#include "migrate/route_rewrite.hpp"
#include "platform/file.hpp"

namespace kavex::migrate {

inline constexpr std::uint64_t kRecoveredHeadLimit = 1'048'576;

inline constexpr std::string_view kNewHeadTooLarge = "迁移后的会话元数据超过大小限制，已保留原记录。";
inline constexpr std::string_view kChangedBeforeCopy = "会话在写入前发生变化。";
inline constexpr std::string_view kRouteLineChangedBeforeCopy = "历史路由记录在写入前发生变化。";
inline constexpr std::string_view kBodyChangedBeforeCopy = "会话正文在写入前变化。";
inline constexpr std::string_view kChangedBeforeCommit = "会话在提交前发生变化。";
inline constexpr std::string_view kBodyChangedBeforeCommit = "会话正文在提交前发生变化。";
inline constexpr std::string_view kRollbackDigestFailed = "回滚正文校验失败，已保留当前记录。";

// The edits of a copy: at the position where a line starts in the file read,
// (the line expected there, the line written instead).
using LineEdits = std::map<std::uint64_t, std::pair<std::string, std::string>>;

struct StagedRollout {
    RolloutRewrite rewrite;
    fs::path temp_path;
    fs::path backup_path;       // the original's second name, named when staged
    bool backup_made = false;   // it exists (from just before the swap until the group ends)
    bool backup_is_link = false;
    std::string old_body_sha256;
    std::string new_body_sha256;
    bool replaced = false;
    // The copy was made from the plan's read, which its stamp vouches for
    // (the rollout's stamp_settled): the checks after it compare stamps, the
    // copy's by `written`, taken when it was complete (its change time
    // again once it is in place, which its mode and its rename moved).
    bool by_stamp = false;
    FileStamp written;
    // The copy still open from its writing until its rename, where the stage
    // kept it (keep_open): its flush and its mode need no second open.
    platform::File copy;
};

// The name of a side file of the rollout: "." + its name + ".kavex-recover-"
// + this process's writer mark + "-" + a counter of this process + suffix
// (".tmp", ".bak"): never the name a dead run's side file has.
fs::path recovery_side_path(const fs::path& rollout, std::uint64_t counter, std::string_view suffix);
// The next number of the process-wide counter (from 0).
std::uint64_t next_side_counter();
// The writer mark in the name of a side file left by thread recovery; none for other names.
std::optional<WriterMark> side_file_owner(std::string_view file_name);
// Gives `to` the permission bits of `from` (a copy that was owner-only while written).
Status give_mode_of(const fs::path& from, const fs::path& to);

// The copy with `first_to_write` in place of the expected first line and the
// edits applied, written to `temp` (created new) after checking the file
// against what was expected; returns the digest of everything after the
// first line as written. A failed copy is removed.
Result<std::string> write_rewritten_copy(const fs::path& path, const fs::path& temp, std::string_view expected_first,
                                         std::string_view first_to_write, std::uint64_t expected_size,
                                         std::string_view expected_body_sha256, const LineEdits& edits,
                                         bool flush = true);

// `flush` false: the copy is flushed later, with the others of its batch
// (flush_staged_rollouts), before anything takes its place.
// `keep_open`: the copy stays open in the staged rollout (a batch keeps a
// bounded number so) until its rename or its discard.
Result<StagedRollout> stage_rollout_rewrite(RolloutRewrite rewrite, const RolloutBodyScan& scan, bool flush = true,
                                            bool keep_open = false);
Status flush_staged_rollouts(const std::vector<StagedRollout>& staged);
// Tells a test which file step comes next (the kill sweeps stop there).
using StepHook = std::function<void(std::string_view step)>;

// Checks the rollout as scanned once more, keeps the original under its second
// name and renames the copy over the rollout. The rename is made durable by
// flush_rollout_folders, once for all the renames of a batch into a folder.
Status commit_rollout_rewrite(StagedRollout& staged, const StepHook& step);
// Flushes each folder a rollout of `staged` was renamed into, once.
void flush_rollout_folders(const std::vector<StagedRollout>& staged);
// The rollout on disk is the copy as written, and the original behind the
// second name is as scanned (nobody appended to it after the swap).
Status verify_committed_rollout(const StagedRollout& staged);
// Puts the original back (the second name renamed over the rollout) when the
// rollout is still the copy as written; a rollout changed since is refused
// with kRollbackDigestFailed and left as it is.
Status rollback_rollout_rewrite(StagedRollout& staged, const StepHook& step);
// Removes the copy of a rewrite that was not swapped in (and its second name,
// when the swap did not happen), or, once the group committed, the second
// name of one that was; missing files are ignored. Never called on a rewrite
// whose rollback failed: its second name is then the only old copy.
void discard_staged_rollout(StagedRollout& staged);

// What a file on disk is, compared with a rewrite's two sides: its size, the
// digest of its first line and of the rest.
struct RolloutSide {
    std::uint64_t size = 0;
    std::string head_sha256;
    std::string body_sha256;

    static auto json_record() {
        using R = RolloutSide;
        return json::record<R>("RolloutSide", json::lenient, json::field("size", &R::size),
                               json::field("head_sha256", &R::head_sha256), json::field("body_sha256", &R::body_sha256));
    }
    friend bool operator==(const RolloutSide&, const RolloutSide&) = default;
};
Result<RolloutSide> read_rollout_side(const fs::path& path);
// The file's head as it is, its size, and the digest of the rest.
struct RolloutParts {
    std::string head;
    std::uint64_t size = 0;
    std::string body_sha256;
};
Result<RolloutParts> read_rollout_parts(const fs::path& path);
RolloutSide old_side(const StagedRollout& staged);
Result<RolloutSide> new_side(const StagedRollout& staged);

}  // namespace kavex::migrate
