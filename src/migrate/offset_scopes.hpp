#pragma once
// The history offsets of a migration plan: Codex's thread-history indexes keep
// byte positions into rollouts, which move by a head's change in length. The
// plan is refused whenever it is not certain which rollout an offset belongs
// to or where it points.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "migrate/plan_builder.hpp"

namespace kavex::migrate {

inline constexpr std::string_view kOffsetsWithoutThread =
    "部分旧会话缺少线程ID且无法关联本地索引，未迁移，以保护历史读取位置。";
inline constexpr std::string_view kOffsetsAmbiguousFile = "分页会话的历史偏移对应文件无法唯一确认，未修改聊天记录。";
inline constexpr std::string_view kOffsetOutsideBody = "历史索引偏移不在可确认的聊天正文范围，未修改记录。";
inline constexpr std::string_view kOffsetOverflow = "历史索引偏移超出范围。";

// A rollout whose head moves: its path relative to the home (as the plan's
// guard resolved it), its thread, the old head's length (none when it cannot
// be told) and its change in length.
struct MovingRollout {
    fs::path path;
    std::string thread_id;
    std::optional<std::uint64_t> head_bytes;
    std::int64_t delta = 0;
};

// Appends the offset cells and scopes of these rollouts (sorted, their thread
// ids filled in) to the plan; with `cells`, counts the cells there instead
// and appends nothing (the same refusals).
Status plan_history_offset_scopes(Plan& plan, const std::vector<MovingRollout>& moving,
                                  RolloutPathsByThread& paths, std::uint64_t* cells = nullptr);

}  // namespace kavex::migrate
