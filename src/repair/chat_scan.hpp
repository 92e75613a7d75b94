#pragma once
// The scan of a Codex chat store: walks "sessions" and "archived_sessions",
// reads every rollout within fixed bounds, analyses each record, classifies
// the effective contexts, plans the one repair it may make (a notification
// stored as a tool output, rewritten in place as a user message of the same
// length) and cross-checks Codex's state index. It writes nothing and takes
// no lock; two scans of unchanged files give byte-identical reports, since
// the scan token digests the report.

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "repair/chat_records.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxCandidates = 20000;
inline constexpr std::size_t kMaxIssues = 20000;
inline constexpr std::size_t kMaxWalkDepth = 24;
inline constexpr std::uint64_t kMaxLineBytes = 8388608;             // 8 MiB, its ending included
inline constexpr std::uint64_t kMaxTotalContent = 17179869184ull;   // 16 GiB over all rollouts

inline constexpr std::string_view kTooManyFiles = "聊天文件数量超过诊断限制，未修改。";
inline constexpr std::string_view kPathOutsideHome = "聊天路径越界。";
inline constexpr std::string_view kTotalTooLarge = "未压缩历史总量超过诊断限制，未修改。";
inline constexpr std::string_view kTooManyIssues = "异常数量超过诊断限制，未修改。";

// The prefix of the user message a repaired notification becomes.
inline constexpr std::string_view kNotificationSource = "[来源：codex_app.send_message_to_thread]\n";

// Called with a rollout's resolved path once its content was read, before the
// check that it held still (tests change the file there, as Codex may).
using AfterRead = std::function<void(const fs::path&)>;

Result<ChatScanReport> scan_chat_histories(const fs::path& codex_home, std::string_view site_id,
                                           const AfterRead& after_read = {});

}  // namespace kavex::repair
