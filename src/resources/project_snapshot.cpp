/*
 * Compares the wanted keys of a saved selection with what each library lists now and switches only
 * the items whose state differs. The three steps share one pattern: a walk over the listing that
 * switches or skips items, then a check for wanted keys the listing did not answer. No lock spans
 * a step here, so a prompt can change between the listing and its switch; set_prompt_enabled
 * checks the state again under its own lock.
 */
#include "resources/project_snapshot.hpp"

#include <set>

#include "resources/mcp_formats.hpp"

namespace kavex::resources {

namespace {

// A key wanted twice counts once, so a missing one is reported once.
std::set<std::string> distinct(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }

std::string key_of(std::string_view a, std::string_view b) { return mcp_server_id(a, b); }

// "<prefix><key>" on success, "<prefix><key>：<message>" on failure.
void record_change(SnapshotApplyResult& result, const std::string& label, const Status& changed) {
    if (changed) result.applied.push_back(label);
    else result.errors.push_back(label + "：" + changed.error().message());
}

}  // namespace

Status apply_mcp_selection(const McpLibrary& library, const std::vector<std::string>& wanted_list,
                           SnapshotApplyResult& result) {
    const auto wanted = distinct(wanted_list);
    McpServerList listing = TRY(list_mcp_servers(library));
    std::set<std::string> existing, managed;
    for (const auto& server : listing.servers) {
        const std::string key = key_of(server.source, server.id);
        // Recorded before the managed test, so that the last loop can tell a server that is
        // present but unmanaged from one that is gone.
        existing.insert(key);
        if (!server.managed) continue;
        managed.insert(key);
        const bool want = wanted.contains(key);
        // Works both ways: a managed server that is configured but not wanted gives false against
        // true and is switched off below.
        if (want == server.configured) {
            result.skipped.push_back("MCP " + key + "：状态已一致");
            continue;
        }
        record_change(result, "MCP " + key, set_mcp_server_enabled(library, server.id, server.source, want));
    }
    for (const auto& key : wanted) {
        if (managed.contains(key)) continue;
        if (existing.contains(key)) result.skipped.push_back("MCP " + key + "：资源未纳入本地管理，保持现状");
        else result.errors.push_back("快照中的 MCP " + key + " 已不存在");
    }
    return {};
}

Status apply_skill_selection(const SkillSelection& skills, const std::vector<std::string>& wanted_list,
                             SnapshotApplyResult& result) {
    const auto wanted = distinct(wanted_list);
    std::vector<SnapshotSkill> listed;
    if (skills.list) listed = TRY(skills.list());
    std::set<std::string> known;
    // Holds a listed skill's key for each client, even one where the skill has no state, so the
    // errors at the end are about skills or clients that are not known at all.
    for (const auto& skill : listed)
        for (std::string_view client : kClientKeys) known.insert(key_of(client, skill.id));
    for (const auto& skill : listed) {
        for (std::string_view client : kClientKeys) {
            auto target = skill.targets.find(std::string(client));
            if (target == skill.targets.end()) continue;
            const std::string key = key_of(client, skill.id);
            // These copies are left as they are even when the key is wanted.
            if (target->second == "unmanaged" || target->second == "changed") {
                result.skipped.push_back("技能 " + key + "：客户端副本已变化");
                continue;
            }
            const bool want = wanted.contains(key);
            if (want == (target->second == "enabled")) {
                result.skipped.push_back("技能 " + key + "：状态已一致");
                continue;
            }
            Status changed = skills.set_enabled ? skills.set_enabled(skill, client, want)
                                                : refuse("技能已移除，请刷新列表。", RefusalReason::not_found);
            record_change(result, "技能 " + key, changed);
        }
    }
    for (const auto& key : wanted)
        if (!known.contains(key)) result.errors.push_back("快照中的技能 " + key + " 已不存在或未纳入本地管理");
    return {};
}

Status apply_prompt_selection(const PromptLibrary& library, const std::vector<std::string>& wanted_list,
                              SnapshotApplyResult& result) {
    const auto wanted = distinct(wanted_list);
    PromptListing listing = TRY(list_prompts(library));
    std::set<std::string> known;
    // Points into listing.prompts, which must not grow or be reordered until the second loop is
    // done.
    std::vector<const PromptView*> to_enable;
    for (const auto& prompt : listing.prompts) {
        const std::string key = key_of(prompt.client, prompt.id);
        known.insert(key);
        if (prompt.state == "changed") {
            result.skipped.push_back("提示词 " + key + "：目标文件已变化");
            continue;
        }
        const bool want = wanted.contains(key);
        if (want == (prompt.state == "enabled")) {
            result.skipped.push_back("提示词 " + key + "：状态已一致");
            continue;
        }
        if (want) to_enable.push_back(&prompt);
        else record_change(result, "提示词 " + key, set_prompt_enabled(library, prompt.client, prompt.id, false));
    }
    // If disabling the old prompt failed above, set_prompt_enabled refuses the new one and that
    // becomes an error line. Of two wanted prompts of one client, both disabled, the listing's
    // order by name decides: the first is enabled, the second refused.
    for (const PromptView* prompt : to_enable)
        record_change(result, "提示词 " + key_of(prompt->client, prompt->id),
                      set_prompt_enabled(library, prompt->client, prompt->id, true));
    for (const auto& key : wanted)
        if (!known.contains(key)) result.errors.push_back("快照中的提示词 " + key + " 已不存在");
    return {};
}

}  // namespace kavex::resources
