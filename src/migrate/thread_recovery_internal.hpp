#pragma once
// What the files of thread recovery share: the walk of the session folders,
// which collects the run's groups and decides where each goes, what a move
// writes down of where its threads came from, and the small helpers of the
// run and of the group apply.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "migrate/recover_report.hpp"
#include "migrate/recovery_index.hpp"
#include "migrate/route_rewrite.hpp"
#include "migrate/thread_origins.hpp"
#include "migrate/thread_recovery.hpp"

namespace kavex::migrate {

bool valid_target(std::string_view target);
std::string path_text(const fs::path& path);
void step(const RecoveryEnv& env, std::string_view what);
// Whether config.toml is still the one `fingerprint` was taken of.
bool config_unchanged(const fs::path& home, const std::optional<std::string>& fingerprint);
std::string lowercase_id(std::string_view id);
// The value at `pointer`, none when it is missing or null.
const json::Value* non_null(const json::Value& value, std::string_view pointer);

// ---- the session folders

// Where a group goes: a provider, or nowhere (it stays as it is); a group
// that stays because nothing tells where it would go back is said so.
struct Destination {
    std::optional<std::string> provider;
    bool origin_unknown = false;
};

struct Collected {
    RecoveryGroups groups;
    std::set<std::string> blocked;
    // The groups of compressed rollouts: left whole, and not missing their file.
    std::set<std::string> compressed;
    // Each file's file-name thread id with the group it went into.
    std::vector<std::pair<std::string, std::string>> file_ids;
    std::map<std::string, Destination> targets;
};

// The provider Codex lists the thread under: its index row, else its rollout
// head, else (nothing names one) Codex's own default. None when all that is
// recorded names no provider a thread could be moved to (an empty one, say).
std::optional<std::string> listed_provider(const std::vector<const LocalThreadRow*>& rows, const RolloutRewrite* head);

// The catalog's rows by thread id and by rollout path, filed once a run: a
// lookup per group or file, where a walk of every row for each was quadratic.
class CatalogRows {
public:
    using Rows = std::vector<const LocalThreadRow*>;
    explicit CatalogRows(const LocalThreadCatalog& catalog) : catalog_(catalog) {
        for (const LocalThreadRow& row : catalog.rows) {
            by_id_[row.id].push_back(&row);
            if (row.rollout_path) by_path_[row.rollout_path->native()].push_back(&row);
        }
    }
    const LocalThreadCatalog& catalog() const { return catalog_; }
    const Rows& of(std::string_view id) const { return found(by_id_, id); }
    const Rows& at(const fs::path& rollout) const { return found(by_path_, rollout.native()); }

private:
    using Table = std::unordered_map<std::string_view, Rows>;
    static const Rows& found(const Table& table, std::string_view key) {
        static const Rows none;
        const auto it = table.find(key);
        return it == table.end() ? none : it->second;
    }
    const LocalThreadCatalog& catalog_;
    Table by_id_;
    Table by_path_;
};

// Whether a way back to the provider a thread is on already still has
// something to give back: lines a move changed, or the model it wrote (a
// thread moved to the site and then home to "openai", say).
bool gives_back(const ThreadOrigin& origin);

// Where a group goes: the run's target, unless a move to the site could not
// tell where it would go back; on the way back, the recorded provider of a
// thread still where a move put it (the latest, or the one before a latest
// that a kill stopped before the thread changed), else nowhere.
struct TargetRule {
    const RecoveryRequest* request = nullptr;
    const std::map<std::string, ThreadOrigin>* origins = nullptr;
    // The way back's: each recorded thread's entry as the move that left it where it is wrote it.
    std::map<std::string, ThreadOrigin>* left = nullptr;

    Destination operator()(const CatalogRows& rows, const std::string& key, const RolloutRewrite* head) const {
        if (!request->move_back) {
            if (request->record_origins && !listed_provider(rows.of(key), head)) return {std::nullopt, true};
            return {request->target_provider, false};
        }
        const auto found = origins->find(key);
        if (found == origins->end()) return {};
        const auto listed = listed_provider(rows.of(key), head);
        auto origin = listed ? as_left_by(found->second, *listed) : std::nullopt;
        if (!origin || (origin->provider == origin->moved_to && !gives_back(*origin))) return {};
        const std::string provider = origin->provider;
        left->insert_or_assign(key, std::move(*origin));
        if (!valid_target(provider)) return {std::nullopt, true};
        return {provider, false};
    }

    // The way back's entry of a group it moves.
    const ThreadOrigin* recorded(const std::string& key) const {
        const auto found = left->find(key);
        return found == left->end() ? nullptr : &found->second;
    }
};

// Side files of a crashed recovery in this folder (their owner no longer runs).
void sweep_side_file(const fs::path& path);

// Collects the session files below `name` of the home into `out`, each in
// its group, and reports what it cannot take.
Status walk_session_folder(const fs::path& home, std::string_view name, const TargetRule& target,
                           const CatalogRows& catalog, Collected& out, RecoverReport& report);

// ---- the origins a move writes down

// What a move writes down before its first group changes: each group it
// will change, as it finds it (merged_origin keeps the origin of one an
// earlier move put where it is); and the groups already on the target that
// no move put there, which it leaves exactly as they are.
struct OriginsPlan {
    std::vector<ThreadMove> moves;
    std::set<std::string> untouched;
};

OriginsPlan origins_to_record(const RecoveryRequest& request, const fs::path& home, const CatalogRows& catalog,
                              const RecoveryGroups& groups, const std::set<std::string>& kept,
                              const std::map<std::string, ThreadOrigin>& known);

}  // namespace kavex::migrate
