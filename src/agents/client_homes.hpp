#pragma once
// Where the program writes in the clients' homes, and what the start clears
// there. A write killed midway leaves its temporary beside its target (the
// whole new file, a key among it, or a backup copy of the file before); the
// next write of the same file removes it, but that write may never come, and
// a backup the program makes goes into a new folder each time. The writer's
// mark in each such name proves it ours and its writer gone, so the start
// removes them wherever the program writes; a live writer's are left to it.

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "core/vault.hpp"

namespace kavex::agents {

struct WrittenFolder {
    std::filesystem::path path;
    // The program's own folders of backups, one new folder below per run:
    // swept all the way down, and a backup folder a kill left empty goes.
    bool backups = false;
};

// The folders, each once: the homes of Codex, Claude Code, Gemini CLI and
// OpenCode, the user's home (~/.claude.json, ~/.profile), the folder of each
// further client's files, and the backups the Codex repairs and migrations
// keep in Codex's home. A place a client's setting makes unusable is left out.
std::vector<WrittenFolder> client_write_folders();

// The start's sweep of those folders; returns how many entries went.
std::size_t clear_killed_writes_in_client_homes();

// The start's one step of clearing what killed runs left, once the journals
// are settled: what killed writes left in the clients' homes, what a way back
// killed after its commit left to clear (codex/way_back.hpp), the connection
// modes' backups nothing keeps (a killed apply, restore or official switch),
// the skill copies a killed change was staging, and an MCP change a kill
// interrupted with the folders it had made for a client file; then the
// vault entries of the records that no record names any more
// (clients/record_entries.hpp). What fails stays for the next start.
struct StartClearing {
    std::size_t removed = 0;
    Status way_backs;
    Status mode_backups;
    Status skill_copies;
    Status mcp_change;
    Result<std::size_t> vault_entries = std::size_t{0};
};
StartClearing clear_client_leftovers_at_start(const Vault& vault);
// The same with the vault the program opens.
StartClearing clear_client_leftovers_at_start();

}  // namespace kavex::agents
