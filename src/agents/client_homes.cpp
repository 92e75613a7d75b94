#include "agents/client_homes.hpp"

#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "clients/antigravity.hpp"
#include "clients/claude_desktop.hpp"
#include "clients/local_dispatch.hpp"
#include "clients/record_entries.hpp"
#include "clients/workbuddy.hpp"
#include "codex/way_back.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "core/writer_mark.hpp"
#include "migrate/migration_journal.hpp"
#include "platform/process.hpp"
#include "providers/dsh_library.hpp"
#include "repair/legacy_access.hpp"
#include "resources/mcp_library.hpp"
#include "resources/skill_library.hpp"

namespace kavex::agents {

namespace {

namespace fs = std::filesystem;

// A backup folder is named for its writer: its id ends in "-PID".
bool writer_of_backup_gone(const std::string& name) {
    const auto dash = name.rfind('-');
    if (dash == std::string::npos) return false;
    const auto mark = read_writer_mark(std::string_view(name).substr(dash + 1));
    return mark && mark->second.empty() && writer_gone(mark->first);
}

// One walk of a folder of backups: what killed writers left in each folder,
// then (the deepest first) each backup folder a killed run left with nothing
// in it. rmdir takes an empty folder only.
std::size_t clear_backup_folders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::size_t removed = remove_stale_temporaries_below(root, &folders);
    std::error_code ec;
    for (auto folder = folders.rbegin(); folder + 1 != folders.rend(); ++folder)
        if (writer_of_backup_gone(folder->filename().native()) && fs::remove(*folder, ec) && !ec) ++removed;
    return removed;
}

}  // namespace

std::vector<WrittenFolder> client_write_folders() {
    std::vector<WrittenFolder> out;
    std::set<fs::path> seen;
    auto add = [&](const fs::path& folder, bool backups = false) {
        if (folder.is_absolute() && seen.insert(folder.lexically_normal()).second) out.push_back({folder, backups});
    };
    auto add_folder_of = [&](const Result<fs::path>& file) {
        if (file) add(file->parent_path());
    };
    add(home_dir());
    const fs::path codex = codex_home();
    add(codex);
    add(codex / repair::kLegacyBackupsFolder, true);
    add(codex / migrate::kBackupsFolder, true);
    add(claude_config_dir());
    add(gemini_home());
    add(opencode_config_dir());
    add_folder_of(opencode_config_path());
    add(clients::antigravity_config_path().parent_path());
    for (const auto& adapter : clients::local_client_adapters()) add_folder_of(adapter.path());
    if (auto workbuddy = clients::resolve_workbuddy_config_dir(clients::workbuddy_config_dir_setting())) add(*workbuddy);
    if (auto desktop = clients::claude_desktop_paths())
        for (const fs::path& file : desktop->list()) add(file.parent_path());
    if (auto dsh = providers::dsh_target_paths())
        for (const fs::path& file : *dsh) add(file.parent_path());
    return out;
}

std::size_t clear_killed_writes_in_client_homes() {
    std::size_t removed = 0;
    for (const WrittenFolder& folder : client_write_folders())
        removed += folder.backups ? clear_backup_folders(folder.path) : remove_stale_temporaries(folder.path);
    return removed;
}

StartClearing clear_client_leftovers_at_start(const Vault& vault) {
    StartClearing out;
    out.removed = clear_killed_writes_in_client_homes();
    // A command's captured output, left in the temporary folder when we were killed while it ran.
    out.removed += platform::clear_orphan_captures(platform::temp_folder());
    out.way_backs = codex::finish_interrupted_way_backs();
    out.mode_backups = codex::clear_orphan_mode_backups();
    out.skill_copies = resources::clear_dead_skill_copies(resources::open_skill_library());
    out.mcp_change = resources::settle_mcp_library(resources::open_mcp_library());
    // Once the records are settled: what they no longer name goes.
    out.vault_entries = clients::drop_unnamed_record_entries(vault);
    return out;
}

StartClearing clear_client_leftovers_at_start() { return clear_client_leftovers_at_start(open_vault()); }

}  // namespace kavex::agents
