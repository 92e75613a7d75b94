#pragma once
// The MCP server library: the local copies of the servers the user manages
// for Codex, Claude Code, Gemini CLI and OpenCode, kept in mcp/servers.json
// under "<client>:<name>". An enabled server stands in its client's file; the
// library's copy lets it be disabled (taken out of that file), edited while
// disabled and enabled again. A client file and the library change together
// through the journaled client-file transaction (servers.transaction.json),
// which the next load of the library finishes or rolls back.
//
// Every operation here holds the MCP library lock from its first read to its
// last write; the helpers below the operations take none.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/transaction.hpp"
#include "resources/library_records.hpp"
#include "resources/resource_views.hpp"

namespace kavex::resources {

// The paths of one operation (no file content), built afresh for each.
struct McpLibrary {
    std::filesystem::path dir;  // <data folder>/mcp
    std::filesystem::path codex_home;
    std::filesystem::path claude_json;      // .claude.json
    std::filesystem::path gemini_settings;  // the Gemini home's settings.json
    // OpenCode's file is resolved whenever it is needed; resolving can fail.
    std::function<Result<std::filesystem::path>()> opencode_config;
    // The owner of Codex's config.toml (codex/way_back.hpp) learns of each
    // change the library makes there, which is the user's and stays after
    // every way back of the connection: the change of its record, to commit
    // in the same transaction as the file's (none: it keeps no record). Unset
    // where nothing connects Codex (the library's own tests).
    std::function<Result<std::optional<ConfigChange>>()> codex_config_written;

    [[nodiscard]] std::filesystem::path store_path() const { return dir / "servers.json"; }
    // The client files enabling a server created (CreatedClientFiles).
    [[nodiscard]] std::filesystem::path created_path() const { return dir / "created.json"; }
};

// From the environment: the data folder, the Codex home, Claude Code's
// .claude.json (in CLAUDE_CONFIG_DIR when set, as Claude Code reads it; else
// in the home folder), Gemini's settings.json, OpenCode's configuration file.
McpLibrary open_mcp_library();

Result<std::filesystem::path> mcp_client_config_path(const McpLibrary& library, std::string_view client);

// Settles an interrupted enable or disable first; a missing file is the empty library.
Result<McpStore> load_mcp_store(const McpLibrary& library);
// Under the library's lock, what a killed change left is settled as every
// change settles it first: its transaction, and the folders it made for a
// client file that is gone (the start's sweep).
Status settle_mcp_library(const McpLibrary& library);
// Pretty JSON, keys in byte order; above 8 MiB refused.
Result<std::string> serialize_mcp_store(const McpStore& store);
Status save_mcp_store(const McpLibrary& library, const McpStore& store);

// The servers of every client's file beside the library's copies of the others.
Result<McpServerList> list_mcp_servers(const McpLibrary& library);
// Copies the client's server into the library (replacing an earlier copy); the client file is not changed.
Result<ManagedServer> import_mcp_server(const McpLibrary& library, std::string_view id, std::string_view client);
// Drops the local copy of a server its client no longer holds.
Status remove_mcp_server(const McpLibrary& library, std::string_view id, std::string_view client);
// Creates a local copy or edits a disabled one; no client file is written.
Result<ManagedServer> save_mcp_server(const McpLibrary& library, const SaveServer& input);
// Writes the local copy into its client's file, or takes it out, together with the library.
Status set_mcp_server_enabled(const McpLibrary& library, std::string_view id, std::string_view client, bool enabled);

// "<client>:" and the SHA-256 hex of the client file's path text.
Result<std::string> mcp_change_target_id(const McpLibrary& library, std::string_view client);
// The client file a journal's change id names with the paths now in force
// (the bare "codex" and "claude" of earlier journals included).
Result<std::filesystem::path> resolve_mcp_client_config_path(const McpLibrary& library, std::string_view change_id);

}  // namespace kavex::resources
