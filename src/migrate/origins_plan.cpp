// What a move writes down of where its threads came from before its first
// group changes.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "migrate/route_rewrite.hpp"
#include "migrate/thread_origins.hpp"
#include "migrate/thread_recovery.hpp"
#include "migrate/thread_recovery_internal.hpp"

namespace kavex::migrate {

namespace {

// The rollouts of a group as the move leaves them.
std::vector<MovedRollout> moved_rollouts(const std::vector<RolloutRewrite>& files) {
    std::vector<MovedRollout> out;
    for (const RolloutRewrite& r : files)
        out.push_back({path_text(r.path.filename()), r.lines, pack_moved_lines(r.moved_lines)});
    return out;
}

}  // namespace

OriginsPlan origins_to_record(const RecoveryRequest& request, const fs::path& home, const CatalogRows& catalog,
                              const RecoveryGroups& groups, const std::set<std::string>& kept,
                              const std::map<std::string, ThreadOrigin>& known) {
    OriginsPlan out;
    for (const auto& [key, files] : groups) {
        if (files.empty() || kept.contains(key)) continue;
        const CatalogRows::Rows& rows = catalog.of(key);
        const bool lines_change = std::any_of(files.begin(), files.end(), [](const RolloutRewrite& r) {
            return r.new_head != r.old_head || !r.edits.empty();
        });
        const bool changes = lines_change || std::any_of(rows.begin(), rows.end(), [&](const LocalThreadRow* r) {
                                 return r->model_provider != request.target_provider;
                             });
        const auto now = listed_provider(rows, &files.front());
        if (!now) continue;
        const auto earlier = known.find(key);
        const auto left = earlier == known.end() ? std::nullopt : as_left_by(earlier->second, *now);
        if (*now == request.target_provider) {
            if (!left) {
                if (!changes) out.untouched.insert(key);
                continue;
            }
            // Moved here before: the lines this move changes as well (one an
            // earlier move left, say) and the model it gives are what the way
            // back takes back too, to where the thread was before the first.
            const bool model_changes = request.target_model && left->moved_model != request.target_model;
            if (!lines_change && !model_changes) continue;
        } else if (!changes) {
            continue;
        }
        ThreadMove move;
        move.thread = key;
        move.provider = *now;
        move.moved_to = request.target_provider;
        move.moved_model = request.target_model;
        move.files = moved_rollouts(files);
        bool model_taken = false;
        for (const LocalThreadRow* r : rows) {
            if (r->table == "threads" && !model_taken) {
                move.model = r->model;
                move.reasoning_effort = r->reasoning_effort;
                model_taken = true;
            }
            if (r->model_provider != move.provider)
                move.rows.push_back({r->db.lexically_relative(home).generic_string(), r->table, r->model_provider});
        }
        out.moves.push_back(std::move(move));
    }
    return out;
}

}  // namespace kavex::migrate
