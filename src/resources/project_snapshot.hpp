#pragma once
// The resource half of applying a project's saved selection: bringing the
// managed MCP servers, skills and prompts in line with it, item by item,
// each outcome one line of the result. Only a failed listing stops a step;
// a change that fails is reported and the walk goes on. Nothing is undone.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "resources/mcp_library.hpp"
#include "resources/prompt_library.hpp"
#include "resources/resource_views.hpp"

namespace kavex::resources {

// A managed skill as the selection sees it: its state in each client that has one.
struct SnapshotSkill {
    std::string id;
    std::string revision;
    std::map<std::string, std::string> targets;  // "enabled", "disabled", "changed" or "unmanaged"
};

// How the skill step reaches the skill library; without a listing there are no managed skills.
struct SkillSelection {
    std::function<Result<std::vector<SnapshotSkill>>()> list;
    std::function<Status(const SnapshotSkill& skill, std::string_view client, bool enabled)> set_enabled;
};

// Enables exactly the wanted "<source>:<id>" among the managed servers.
Status apply_mcp_selection(const McpLibrary& library, const std::vector<std::string>& wanted,
                           SnapshotApplyResult& result);
// The same for "<client>:<id>" of every managed skill in every client.
Status apply_skill_selection(const SkillSelection& skills, const std::vector<std::string>& wanted,
                             SnapshotApplyResult& result);
// The same for "<client>:<id>" of the prompts. Disables go first: a client
// whose prompt the selection replaces is never left without one because the
// new prompt was listed before the old.
Status apply_prompt_selection(const PromptLibrary& library, const std::vector<std::string>& wanted,
                              SnapshotApplyResult& result);

}  // namespace kavex::resources
