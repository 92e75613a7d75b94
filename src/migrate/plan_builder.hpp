#pragma once
// Works out, without writing anything, every change that moves the Codex
// conversations of one home to one provider: rollout heads, the provider
// cells of the state indexes and the history offsets a changed head shifts.
// The same files and options give a byte-identical plan, so a preview's digest
// tells its run whether anything changed in between.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "migrate/plan_records.hpp"
#include "migrate/rollout.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kTargetInvalid = "迁移目标服务商标识无效。";
inline constexpr std::string_view kSessionsUnreadable = "部分聊天目录无法读取，未生成可执行迁移计划。";
inline constexpr std::string_view kPlanHeadNotUtf8 = "部分会话元数据编码无效，未生成可执行迁移计划。";
inline constexpr std::string_view kPlanHeadNotJson = "部分会话首行无法解析，未生成可执行迁移计划。";
inline constexpr std::string_view kPlanPayloadNotObject = "会话payload不是对象，未生成迁移计划。";
inline constexpr std::string_view kPlanProviderType = "会话服务商字段不是文本或空值，未生成迁移计划。";
inline constexpr std::string_view kPlanProviderAmbiguous = "会话服务商元数据存在歧义，未生成迁移计划。";
inline constexpr std::string_view kPlanProviderElsewhere = "会话其他位置包含服务商字段，无法确认缺省字段插入位置。";
inline constexpr std::string_view kPlanReplacementUnconfirmed = "会话服务商替换范围无法确认，未修改聊天记录。";
inline constexpr std::string_view kPlanRolloutGrowing = "聊天记录在预览时仍在写入，请退出 Codex 后重新预览。";
inline constexpr std::string_view kPlanDuplicateKey = "本地聊天索引存在重复主键，无法安全迁移。";

struct MigrationParams {
    fs::path home;  // as configured; the plan holds its canonical form
    std::string target;
    bool rewrite_jsonl = false;
    bool dry_run = true;
    // When set, only these rollouts (relative to the home) and the index rows
    // of these threads move: the migration of a chosen set of conversations.
    std::optional<std::set<fs::path>> only_rollouts;
    std::optional<std::set<std::string>> only_threads;
};

// Thread id -> the canonical rollout paths inside the home that the local
// `threads` rows name for it. A thread's are resolved when first asked for:
// resolving every row's path is most of the reading of a large index, and
// only the threads with history offsets (or a head naming none) need them.
class RolloutPathsByThread {
public:
    explicit RolloutPathsByThread(fs::path home) : home_(std::move(home)) {}
    // A row's rollout path as stored (relative to the home, or absolute).
    void add(const std::string& thread, std::string stored);
    // The thread's rollouts, or null when its rows name none inside the home.
    const std::set<fs::path>* find(const std::string& thread);
    // Every thread whose rows name a rollout inside the home, with them.
    const std::unordered_map<std::string, std::set<fs::path>>& all();
    // A path already resolved inside the home (no link on the way): a row
    // spelling it exactly resolves to it without a look at the file system.
    void know_resolved(const fs::path& path);

private:
    fs::path home_;
    std::unordered_set<std::string> resolved_paths_;  // as the rows would spell them
    std::unordered_map<std::string, std::vector<std::string>> stored_;
    std::unordered_map<std::string, std::set<fs::path>> resolved_;
};

Result<Plan> build_migration_plan(const MigrationParams& params);

// A rollout's head as a reader that already took it apart found it: a
// session head whose payload names a provider.
struct ReadHead {
    fs::path path;           // relative to the home, as the plan's guard resolves it
    std::string thread_id;   // the payload's "id" when a text, else empty
    std::string provider;    // the payload's "model_provider"
    std::uint64_t bytes = 0; // the head line's length
    std::vector<FieldSpan> provider_fields;  // find_provider_fields(head, "model_provider")
    // What a plan that is to run needs besides: the head line itself and the
    // rollout's length when it was read.
    std::string text;
    std::uint64_t size = 0;
};
// The migration of `home` (canonical) to `target` held to exactly these
// rollouts, planned from heads already read: none is read or taken apart
// again, and the plan's own refusals hold. The history offset cells it moves,
// without a body hashed; which index rows move changes none of them.
Result<std::uint64_t> planned_offset_cells(const fs::path& home, std::string_view target, std::vector<ReadHead> heads);
// The plan a run executes, the index rows of `threads` moving too: each
// rollout's change with its body's digest (the heads carry their text and size).
// With `lines`, the lines of each rollout (its head's counted), by its path,
// as the reading for the digest finds them.
Result<Plan> plan_migration_of_heads(const fs::path& home, std::string_view target, std::vector<ReadHead> heads,
                                     const std::set<std::string>& threads,
                                     std::map<fs::path, std::uint64_t>* lines = nullptr);

}  // namespace kavex::migrate
