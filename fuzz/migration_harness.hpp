#pragma once
// The provider migration's fuzz harness: the journal meta.json of a
// migration backup and the plan in it, read as the restore reads them from
// backup "fuzz-1" of the Codex home of this process ("@HOME@" stands for
// the home's path; the home holds a state and a history index).
//
// Checked: nothing crashes; a refusal says why; the reading writes nothing;
// a journal that reads writes back to itself with the same plan digest; one
// that is accepted names only rollouts under sessions/ or archived_sessions/
// of the home and only index databases the home holds.

#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/codex_home.hpp"
#include "fuzz/scratch_home.hpp"
#include "migrate/migration_journal.hpp"
#include "migrate/plan_index.hpp"
#include "migrate/plan_records.hpp"

namespace kavex::fuzz {

namespace migration_detail {

namespace fs = std::filesystem;

inline bool round_trip(const migrate::Journal& journal) {
    auto text = migrate::journal_text(journal);
    if (!text) return !text.error().message().empty();
    auto back = migrate::read_migration_journal(*text);
    if (!back || !(*back == journal)) return false;
    auto digest = migrate::plan_digest(journal.plan);
    auto again = migrate::plan_digest(back->plan);
    return digest.has_value() == again.has_value() && (!digest || *digest == *again);
}

inline bool database_of_home(const fs::path& home, const fs::path& db) {
    if (db.empty() || db.has_root_path() || !scratch_holds(home, home / db)) return false;
    const std::string name = db.lexically_normal().string();
    return name == "state_5.sqlite" || name == "thread_history_1.sqlite";
}

}  // namespace migration_detail

inline bool migration_one_input(std::string_view bytes) {
    using namespace migration_detail;
    static const ScratchHome scratch("migration");
    if (!scratch.ready()) return false;
    const fs::path& home = scratch.home();
    const std::string text = with_home(bytes, home);
    if (auto read = migrate::read_migration_journal(text); read && !round_trip(*read)) return false;

    if (!codex_home::lay_out(scratch) ||
        !scratch.put(home / migrate::kBackupsFolder / migrate::kEdition / "fuzz-1" / "meta.json", text))
        return false;
    const auto before = scratch.listing();
    auto loaded = migrate::load_migration_journal(home, "fuzz-1");
    if (scratch.listing() != before) return false;
    if (!loaded) return !loaded.error().message().empty();
    const migrate::Plan& plan = loaded->second.plan;
    for (const auto& change : plan.files) {
        const std::string first = change.path.empty() ? std::string() : change.path.begin()->string();
        if ((first != "sessions" && first != "archived_sessions") || !scratch_holds(home, home / change.path))
            return false;
    }
    for (const auto& cell : plan.cells)
        if (!database_of_home(home, cell.db)) return false;
    for (const auto& scope : plan.offsets)
        if (!database_of_home(home, scope.db)) return false;
    return true;
}

}  // namespace kavex::fuzz
