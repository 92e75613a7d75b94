#pragma once
// How the chat repair names places. The chat directory is the Codex home in
// canonical form, resolved once and compared again before every write; every
// file or index is kept relative to it and joined back through one guarded
// operation: links to folders are followed only inside "sessions" and
// "archived_sessions", a link to a file never, so nothing outside the Codex
// data it was asked to repair is reached through a link.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace kavex::repair {

namespace fs = std::filesystem;

inline constexpr std::string_view kChatHomeMissing = "找不到当前 Codex 聊天目录，未修改。";
inline constexpr std::string_view kChatHomeUnreadable = "无法读取 Codex 聊天目录。";
inline constexpr std::string_view kChatHomeMoved = "Codex 聊天目录指向发生变化，请重新扫描。";
inline constexpr std::string_view kChatPathInvalid = "聊天文件路径无效。";
inline constexpr std::string_view kChatPathUncheckable = "无法检查聊天文件路径。";
inline constexpr std::string_view kChatPathLink = "路径包含不支持的文件链接，未修改。";
inline constexpr std::string_view kChatPathUnresolvable = "无法解析聊天目录链接。";
inline constexpr std::string_view kSiteIdInvalid = "助手站点标识无效。";

// The canonical path of the Codex home, which must be a folder.
Result<fs::path> resolve_chat_home(const fs::path& codex_home);
// The home still resolves to the recorded chat directory.
Status check_chat_home_unchanged(const fs::path& codex_home, const fs::path& chat_dir);
// The absolute path of a relative chat path under the chat directory.
Result<fs::path> resolve_chat_path(const fs::path& chat_dir, const fs::path& relative);

// The part of `path` below `base` (compared by components), or none when it
// does not lie there.
std::optional<fs::path> relative_below(const fs::path& base, const fs::path& path);

// The first component is exactly "sessions" or "archived_sessions".
bool inside_history_folders(const fs::path& relative);

// Equal by components: repeated and trailing separators and "." components
// after the first do not count; ".." is a component of its own.
bool same_path(const fs::path& a, const fs::path& b);

// 1 to 40 ASCII letters, digits, "-" or "_".
Status validate_site_id(std::string_view site);

}  // namespace kavex::repair
