// Which groups of a run are linked by their history (a thread continuing
// another's, a subagent's pages), and so are kept whole or passed through.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate/thread_recovery.hpp"
#include "migrate/thread_recovery_internal.hpp"

namespace kavex::migrate {

// Maps each known thread id to the key of its group, then looks through the head and later metas
// of each file for signs of shared history. A subagent start ordinal marks the file's own group; a
// history base marks both groups when it points into another one. Groups in which nothing moves
// are taken out again at the end.
LineageSets find_lineage_groups(const RecoveryGroups& groups) {
    std::map<std::string, std::string> owners;
    for (const auto& [key, files] : groups)
        for (const RolloutRewrite& r : files)
            if (r.file_thread_id) owners[*r.file_thread_id] = key;
    LineageSets out;
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& [key, files] : groups) {
        for (const RolloutRewrite& r : files) {
            std::vector<const json::Value*> metas{&r.head_value};
            for (const json::Value& m : r.later_metas) metas.push_back(&m);
            for (const json::Value* meta : metas) {
                if (non_null(*meta, "/payload/subagent_history_start_ordinal")) out.lineage.insert(key);
                const json::Value* base = non_null(*meta, "/payload/history_base");
                if (!base) continue;
                const json::Value* id = base->get("thread_id");
                // A base whose thread_id is missing or no string is treated like one naming an
                // unknown thread. The id is lowercased for the lookup, so owners are found by
                // their lowercase form.
                const auto owner = id && id->is_string() ? owners.find(lowercase_id(id->as_str())) : owners.end();
                if (owner == owners.end()) {
                    // Its history base lies outside everything the run can see.
                    out.lineage.insert(key);
                    continue;
                }
                links.emplace_back(key, owner->second);
                if (owner->second != key) {
                    out.lineage.insert(key);
                    out.lineage.insert(owner->second);
                }
            }
        }
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [a, b] : links) {
            if (out.lineage.contains(a) != out.lineage.contains(b)) {
                out.lineage.insert(a);
                out.lineage.insert(b);
                grew = true;
            }
        }
    }
    release_unchanged_lineage_groups(out.lineage, groups, out.pass_through);
    return out;
}

// Each group is judged alone, by whether positions shift in at least one of its files. With A and
// B in `lineage` and shifts only in A, A stays and B goes to `pass_through`. A key not found in
// `groups` is released as well.
void release_unchanged_lineage_groups(std::set<std::string>& lineage, const RecoveryGroups& groups,
                                      std::set<std::string>& pass_through) {
    for (auto it = lineage.begin(); it != lineage.end();) {
        const auto group = groups.find(*it);
        const bool moves = group != groups.end() &&
                           std::any_of(group->second.begin(), group->second.end(),
                                       [](const RolloutRewrite& r) { return positions_shift(r); });
        if (moves) {
            ++it;
            continue;
        }
        // Copied before the erase, which destroys the string `it` points to; erase returns the
        // next element, so the loop does not advance by itself.
        pass_through.insert(*it);
        it = lineage.erase(it);
    }
}

}  // namespace kavex::migrate
