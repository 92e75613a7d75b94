#pragma once
// Thread recovery: brings every thread of a Codex home over to one provider,
// group by group (the rollouts and index rows of one thread), so that each
// group is changed completely or not at all; groups on the same index files
// go in batches, each batch changed completely or not at all. Groups it
// cannot prove safe are kept exactly as they are and reported; a running
// Codex or a changed config.toml stops the run between batches (or rolls the
// current batch back), keeping what was finished. A run that stopped is
// continued by a new run. The same run takes the threads a move changed
// back, each to the provider and model it had before (thread_origins.hpp).
//
// Locks: the caller's (the App's operation lock, the transition lock), then
// the repair lock ".kavex-401-repair.lock" of the home, then the immediate
// transaction of the group's indexes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "migrate/codex_process.hpp"
#include "migrate/index_db.hpp"
#include "migrate/migration_journal.hpp"
#include "migrate/recover_report.hpp"
#include "migrate/recovery_index.hpp"
#include "migrate/recovery_journal.hpp"
#include "migrate/rollout_replace.hpp"
#include "migrate/thread_origins.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kRecoveryCodexRunning = "请保存工作并完全退出 Codex 后再迁移对话。不会强制结束进程。";
inline constexpr std::string_view kRecoveryLockBusy = "另一个 Codex 对话迁移操作正在进行，请等待完成。";
inline constexpr std::string_view kRecoveryTargetInvalid = "当前服务商标识无效。";
inline constexpr std::string_view kRecoveryModelInvalid = "迁移目标模型无效。";

inline constexpr std::string_view kOperationPaused = "OPERATION_PAUSED";
inline constexpr std::string_view kConfigChanged = "CONFIG_CHANGED";
inline constexpr std::string_view kMissingRollout = "MISSING_ROLLOUT";
inline constexpr std::string_view kConcurrentChange = "CONCURRENT_CHANGE";
inline constexpr std::string_view kThreadWriteFailed = "THREAD_WRITE_FAILED";
inline constexpr std::string_view kThreadRollbackIncomplete = "THREAD_ROLLBACK_INCOMPLETE";
inline constexpr std::string_view kHistorySourceConflict = "HISTORY_SOURCE_CONFLICT";
inline constexpr std::string_view kHistoryLineageDependency = "HISTORY_LINEAGE_DEPENDENCY";
inline constexpr std::string_view kMalformedSession = "MALFORMED_SESSION";
inline constexpr std::string_view kUnsupportedFile = "UNSUPPORTED_FILE";
inline constexpr std::string_view kUnreadableSession = "UNREADABLE_SESSION";
inline constexpr std::string_view kCompressedRollout = "COMPRESSED_ROLLOUT";
inline constexpr std::string_view kOriginUnknown = "ORIGIN_UNKNOWN";

// What the run needs of the machine besides the home; tests hand in their own.
struct RecoveryEnv {
    int pid = platform::process_id();
    StepHook step;  // told each file and index step before it is taken
    // The groups a run changes as one batch at most (recover_thread_batch):
    // a stop inside a batch keeps the batches before it.
    std::size_t batch_groups = 64;
    // How long an index another program holds is waited for: by the move
    // back's plan before it refuses (a held index would leave its
    // conversations behind), and by the run's reads and transactions.
    int index_wait_ms = kIndexBusyMs;
};

struct RecoveryRequest {
    fs::path home;
    std::string target_provider;
    std::optional<std::string> target_model;
    Guard pause_check;  // a failure stops the run
    // A move of this program's (to the site's provider or to the official
    // account): where each thread it is about to change came from is written
    // down before the first group changes.
    bool record_origins = false;
    // The way back: each recorded thread that is still where the move put it
    // goes back to its own provider and model, and leaves the record; no other
    // thread is touched. target_provider and target_model are not used.
    bool move_back = false;
};

// The SHA-256 of config.toml, none when it does not exist.
Result<std::optional<std::string>> codex_config_fingerprint(const fs::path& home);
// The report message of an issue code.
std::string_view recover_issue_message(std::string_view code);

Result<RecoverReport> recover_threads(const RecoveryRequest& request, const RecoveryEnv& env = {});

// CODEX_RUNNING with kRecoveryCodexRunning and "processes" while Codex runs.
Status ensure_codex_not_running_for_recovery(const ProcessLister& processes);
// The recovery with that guard as its pause check.
Result<RecoverReport> start_thread_recovery(const fs::path& home, std::string target_provider,
                                            std::optional<std::string> target_model, const ProcessLister& processes,
                                            const RecoveryEnv& env = {});

// What a crashed group left is settled before Codex starts on it: at the
// start of the program, when the repair lock is free and Codex is not running.
// The side files of killed runs go too, Codex running or not (they are ours,
// and Codex never reads them), but never while a journal that names them
// waits to be settled. A rollout someone changed since is left as they left
// it, named in `left_changed`.
Result<Settled> settle_thread_recovery_at_start(const fs::path& home, const ProcessLister& processes,
                                                std::vector<fs::path>* left_changed = nullptr);

// ---- the parts of a run, open for their tests

// The session files of the run by group key (the map orders by key bytes).
using RecoveryGroups = std::map<std::string, std::vector<RolloutRewrite>>;

struct LineageSets {
    std::set<std::string> lineage;       // kept with HISTORY_LINEAGE_DEPENDENCY
    std::set<std::string> pass_through;  // linked, but moving no byte position
};
LineageSets find_lineage_groups(const RecoveryGroups& groups);
void release_unchanged_lineage_groups(std::set<std::string>& lineage, const RecoveryGroups& groups,
                                      std::set<std::string>& pass_through);

struct GroupInput {
    const fs::path* home = nullptr;
    std::string_view target_provider;
    const std::optional<std::string>* target_model = nullptr;
    const std::vector<RolloutRewrite>* files = nullptr;
    std::vector<LocalThreadRow> rows;  // the catalog rows of the group's thread
    const std::vector<fs::path>* history = nullptr;
    const std::optional<std::string>* fingerprint = nullptr;  // F0
    const Guard* pause_check = nullptr;
    bool pass_through = false;
    const ThreadOrigin* origin = nullptr;  // the way back: the thread's own model is put back
    // An open connection to group_databases(), outside any transaction, that
    // a run keeps between groups; none: the group opens its own.
    IndexConnection* index = nullptr;
};
// The index files a group's transaction covers.
std::set<fs::path> group_databases(const GroupInput& input);
// A group (or batch) whose rollout a writer changed after it was swapped in
// cannot go back without losing what was written: it is completed instead,
// and counts as moved. `changed` names such rollouts, left as the writer
// left them; a run that meets one names each and stops there while
// conversations are left to move.
struct GroupCounts {
    std::uint64_t files = 0;
    std::uint64_t rows = 0;
    std::uint64_t offsets = 0;
    std::vector<fs::path> changed;
};
struct GroupFailure {
    std::string_view code;
    std::string_view message;  // empty: the code's message
    std::vector<fs::path> changed;  // as GroupCounts', where the group could not be completed either
};
std::expected<GroupCounts, GroupFailure> recover_thread_group(const GroupInput& input, const RecoveryEnv& env);
// Groups on the same index files (`index`, open to group_databases() of each)
// changed as one: one journal, one transaction, so that a run pays the
// flushes of its records once for many groups. Each group's counts when all
// committed (completed around a changed rollout included). A group that
// fails takes the whole batch back: none, and each group is to go alone
// (nothing changed); a failure: the batch could not be taken back
// (THREAD_ROLLBACK_INCOMPLETE) or a rollout of it was changed, which ends the run.
std::expected<std::vector<GroupCounts>, std::optional<GroupFailure>> recover_thread_batch(
    const std::vector<GroupInput>& inputs, IndexConnection& index, const RecoveryEnv& env);

}  // namespace kavex::migrate
