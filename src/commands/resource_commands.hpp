#pragma once
// The commands of the MCP server, prompt and project libraries, the project
// folder picker and the application of a project's saved selection. The
// library work runs on the blocking pool with the library's places built
// afresh for every call; a change answers with its library's whole list as
// it stands afterwards, listed again under the library's lock.

#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "resources/mcp_library.hpp"
#include "resources/project_library.hpp"
#include "resources/project_snapshot.hpp"
#include "resources/prompt_library.hpp"

namespace kavex::commands {

inline constexpr std::string_view kProjectFolderTitle = "选择项目目录";
inline constexpr std::string_view kFolderDialogClosed = "文件夹对话框已关闭";
inline constexpr std::string_view kProjectFolderUnusable = "无法使用所选项目目录";
inline constexpr std::string_view kNoProjectSnapshot = "该项目还没有配置快照，请先保存当前配置。";

// Where each call finds its libraries: the environment's by default.
struct ResourcePlaces {
    std::function<resources::McpLibrary()> mcp = resources::open_mcp_library;
    std::function<resources::PromptLibrary()> prompts = resources::open_prompt_library;
    std::function<std::filesystem::path()> projects = resources::project_library_dir;
    // The skill library's side of a project's selection; none: no managed skills.
    std::function<resources::SkillSelection()> skills;
};

void add_resource_commands(CommandBodies& bodies, ResourcePlaces places = {});

}  // namespace kavex::commands
