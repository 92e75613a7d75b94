#pragma once
// The in-place replacement of a Codex chat file from a verified copy. The file
// is overwritten where it stands, so it keeps its identity, and only after it
// is proven to be the scanned file in the scanned place with the expected
// content, and the copy to be intact. The new content goes in with one write
// (a file is old or new, never a mixture of blocks); a failed write is rolled
// back from the image taken before, and only when that fails too is the file
// left in an intermediate state, reported with its digest.

#include <filesystem>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "migrate/codex_process.hpp"
#include "repair/rollout_io.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

// A caller's check before each write; its failure stops the write unchanged.
using Guard = std::function<Status()>;

inline constexpr std::string_view kCodexRunningForChat = "请保存工作并完全退出 Codex 后再修复或还原聊天记录；不会强制关闭程序。";
inline constexpr std::string_view kLiveMovedPlace = "聊天目录链接已变化，未覆盖文件。";
inline constexpr std::string_view kLiveBusy = "聊天文件正被占用，未覆盖正在工作的对话。";
inline constexpr std::string_view kLiveLocked = "聊天文件正被其他程序修改，请退出 Codex 后重试。";
inline constexpr std::string_view kLiveIdentityChanged = "聊天文件身份已变化，未覆盖文件。";
inline constexpr std::string_view kLiveContentChanged = "聊天内容已变化，未覆盖新的对话。";
inline constexpr std::string_view kChatReadLimit = "聊天文件超过读取限制。";
inline constexpr std::string_view kLiveRepointed = "写入前聊天文件身份变化，未覆盖文件。";
inline constexpr std::string_view kSourceLocked = "备份文件正在修改，未写入聊天。";
inline constexpr std::string_view kSourceChanged = "写入前备份内容已变化，未修改聊天。";
inline constexpr std::string_view kWriteNotVerified = "写后校验失败。";
inline constexpr std::string_view kWriteAndRollbackFailed = "写入与回滚未完成，完整备份已保留，请使用一键还原。";

// CODEX_RUNNING with the processes while any Codex process runs.
Status ensure_codex_closed(const migrate::ProcessLister& processes);

// Where the file lay when it was scanned; an empty member is not compared.
struct ExpectedLocation {
    fs::path resolved;
    std::string identity;
};

// On success the live file holds exactly the source copy's bytes; on failure
// its previous content, except for the error that carries "partial_write"
// (then "partial_sha256" and "partial_size" when it could still be read).
Status replace_chat_file(const fs::path& chat_dir, const fs::path& relative, const fs::path& source,
                         const DigestPair& current, const DigestPair& source_pair, const ExpectedLocation& location,
                         const Guard& guard);

}  // namespace kavex::repair
