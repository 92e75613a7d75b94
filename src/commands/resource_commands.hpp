#pragma once
// The commands of the MCP server, prompt, skill and project libraries, the
// project folder picker and the application of a project's saved selection.
// The library work runs on the blocking pool with the library's places built
// afresh for every call; an MCP, prompt or project change answers with its
// library's whole list as it stands afterwards, listed again under the
// library's lock; a skill command answers with the one value it produced.

#include <filesystem>
#include <functional>
#include <string_view>

#include "commands/dialog_wait.hpp"
#include "commands/dispatcher.hpp"
#include "core/site_config.hpp"
#include "resources/mcp_library.hpp"
#include "resources/project_library.hpp"
#include "resources/project_snapshot.hpp"
#include "resources/prompt_library.hpp"
#include "resources/skill_download.hpp"
#include "resources/skill_library.hpp"

namespace kavex::commands {

inline constexpr std::string_view kProjectFolderTitle = "选择项目目录";
inline constexpr std::string_view kProjectFolderUnusable = "无法使用所选项目目录";
inline constexpr std::string_view kNoProjectSnapshot = "该项目还没有配置快照，请先保存当前配置。";
inline constexpr std::string_view kSkillFolderTitle = "选择含有 SKILL.md 的技能目录";
inline constexpr std::string_view kSkillFolderUnusable = "无法使用所选技能目录";

// The environment's MCP library, whose changes of Codex's config.toml reach
// the owner of that file (codex/way_back.hpp).
resources::McpLibrary open_owned_mcp_library();

// Where each call finds its libraries: the environment's by default.
struct ResourcePlaces {
    std::function<resources::McpLibrary()> mcp = open_owned_mcp_library;
    std::function<resources::PromptLibrary()> prompts = resources::open_prompt_library;
    std::function<std::filesystem::path()> projects = resources::project_library_dir;
    std::function<resources::SkillLibrary()> skills = resources::open_skill_library;
    // Where the remote skill commands download from and search: the site's directory.
    std::function<resources::SkillReach()> skill_reach = [] { return resources::site_skill_reach(site_config()); };
};

void add_resource_commands(CommandBodies& bodies, ResourcePlaces places = {});
// The skill library's commands (part of the above).
void add_skill_commands(CommandBodies& bodies, const ResourcePlaces& places);
// A project's selection reaches the skill library through this.
resources::SkillSelection skill_selection(const resources::SkillLibrary& library);

}  // namespace kavex::commands
