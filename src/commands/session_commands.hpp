#pragma once
// The Sessions page's commands: list, read, archive, delete, copy the resume
// command and export as Markdown. The bodies run on the blocking pool with
// the session roots resolved afresh for every call.

#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/save_export.hpp"
#include "sessions/records.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

inline constexpr std::string_view kNoResumeCommand = "此会话暂不支持生成恢复命令。";
inline constexpr std::string_view kClipboardFailed = "无法写入系统剪贴板";

// The six bodies; `roots` gives the roots of each call (the environment's by default).
void add_session_commands(CommandBodies& bodies,
                          std::function<sessions::SessionRoots()> roots = sessions::resolve_session_roots);

}  // namespace kavex::commands
