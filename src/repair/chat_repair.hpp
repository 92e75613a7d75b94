#pragma once
// The chat repair as the commands run it: the scan report with its token and
// the site's earlier backups; the run, which repairs exactly the state the
// user saw (it scans again under the repair lock and compares tokens), backs
// up every file it changes before and after, records the backup, and
// replaces the files one at a time; and the one-click restore of a backup,
// which first proves that no conversation went on since. Everything blocks.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "migrate/codex_process.hpp"
#include "repair/chat_records.hpp"
#include "repair/chat_replace.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

inline constexpr std::string_view kTokenStale = "诊断后聊天内容或索引已变化，请重新扫描。";
inline constexpr std::string_view kChangedWhileCopying = "备份期间聊天发生变化，未修改任何记录。";
inline constexpr std::string_view kChangedAfterCopying = "备份后聊天内容变化，未修改任何记录。";
inline constexpr std::string_view kCopyNotVerified = "聊天备份内容校验失败，未覆盖任何记录。";
inline constexpr std::string_view kGitignoreWrong = "备份目录的 Git 排除规则不符合要求，未写入原始聊天备份。";
inline constexpr std::string_view kCommitFailed = "索引提交未完成，备份已保留，请使用一键还原。";
inline constexpr std::string_view kRestoreMoved = "聊天文件身份或目录链接已变化，未恢复任何文件。";
inline constexpr std::string_view kRestoreNewContent = "修复后此聊天已有新内容，未覆盖任何文件。";
inline constexpr std::string_view kRestoreCommitFailed = "还原索引未完成，备份已保留，请重试一键还原。";

// What one chat-repair operation works on.
struct ChatRepairEnv {
    fs::path codex_home;
    std::string site_id;
    migrate::ProcessLister processes = migrate::system_processes;
    // The caller's own check before every write (the Codex recovery's home check).
    Guard guard = [] { return Status{}; };
};

Result<ChatRepairScan> scan_chat_repair(const ChatRepairEnv& env);
Result<ChatRepairResult> run_chat_repair(const ChatRepairEnv& env, std::string_view scan_token);
Result<ChatRepairResult> restore_chat_repair(const ChatRepairEnv& env, std::string_view backup_id);

}  // namespace kavex::repair
