#pragma once
// The MCP servers of each client's own file and the library's client-neutral
// spec of a server: reading a client file safely, listing its servers,
// converting an entry to a spec and back, writing one server into the file's
// text or taking it out while every other byte of the file stays, and the
// revision of a spec. Nothing here writes a file.
//
//   codex     config.toml   TOML   [mcp_servers.<name>]
//   claude    .claude.json  JSON   "mcpServers": {"<name>": ...}
//   gemini    settings.json JSON   "mcpServers"
//   opencode  opencode.json(c) JSONC  "mcp"
//
// Any other client key is handled as claude is; the library refuses other
// clients before it gets here.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "resources/library_files.hpp"

namespace kavex::resources {

// The client keys, in the order every walk over the clients takes.
inline constexpr std::array<std::string_view, 4> kClientKeys = {"codex", "claude", "gemini", "opencode"};
bool is_client_key(std::string_view client) noexcept;

inline constexpr std::uint64_t kMcpFileCap = 8'388'608;

// The reading rules of client MCP files and of the library's own servers.json.
const TextRead& mcp_read_rules();
// The file's text, or none when it does not exist.
Result<std::optional<std::string>> read_mcp_config_text(const std::filesystem::path& path);

// The servers of a file's text, by name in byte order (a name given twice: the later entry).
Result<std::map<std::string, json::Value>> parse_client_mcp_servers(std::string_view text, std::string_view client);
// The spec of the server of that name, or none.
Result<std::optional<json::Value>> find_client_mcp_server(std::string_view text, std::string_view client,
                                                          std::string_view name);
// read_mcp_config_text, then find_client_mcp_server; none for a missing file too.
Result<std::optional<json::Value>> load_mcp_config_file(const std::filesystem::path& path, std::string_view client,
                                                        std::string_view name);

Result<json::Value> client_entry_to_spec(std::string_view client, const json::Value& entry);
Result<json::Value> spec_to_client_entry(std::string_view client, const json::Value& spec);

// The file's new text with the server written under the name (a missing file
// starts from nothing). The rest of the file keeps its bytes; a server already
// there with the same content is left as it stands.
Result<std::string> upsert_client_mcp_server(const std::optional<std::string>& text, std::string_view client,
                                             std::string_view name, const json::Value& spec);
// The file's new text without the server (none when there is no file). A
// section left empty by the removal goes too, and where the server's own
// separators hold only white space they go with it, so that taking out a
// server just written gives the file's earlier bytes back.
Result<std::optional<std::string>> remove_client_mcp_server(const std::optional<std::string>& text,
                                                            std::string_view client, std::string_view name);

// "<client>:<name>"
std::string mcp_server_id(std::string_view client, std::string_view name);
// SHA-256 hex of the server record's compact text with every object's members in byte order.
std::string mcp_spec_revision(const json::Value& spec);

}  // namespace kavex::resources
