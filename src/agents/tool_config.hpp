#pragma once
// A binding's values as the Codex and Claude Code writers take them, the two
// files each client gets for them (rendered, never written here), how the
// user is shown a file before and after (secrets hidden), and the comparison
// of a client's files with the binding recorded for it (drift).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_requests.hpp"
#include "binding/client_write_input.hpp"
#include "clients/manifest.hpp"
#include "core/error.hpp"
#include "core/vault.hpp"
#include "settings/desktop_config_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::agents {

// What a preview writes in place of the key: it never reveals one.
inline constexpr std::string_view kPreviewKeyPlaceholder = "[由系统安全存储解析]";

binding::ClientWriteInput build_tool_binding(const settings::PublishedDesktopConfig& config,
                                             const ConfigRequest& request, std::string_view relay_base_url,
                                             std::string_view key);

struct RenderedFile {
    std::filesystem::path path;
    std::string content;
};
// The tool's two files as the writers would write them, primary first.
Result<std::vector<RenderedFile>> render_tool_config_files(std::string_view tool,
                                                           const binding::ClientWriteInput& input);

// The display text of one file (binding::preview_tool_config_file with the
// Codex summary), hiding the binding's key or placeholder.
std::string render_config_file_display(const std::filesystem::path& path, const std::optional<std::string>& content,
                                       const binding::ClientWriteInput& input);

// ---- the files against the recorded binding

// The file's bytes, none when missing; a folder or link is the mismatch refusal.
Result<std::optional<std::string>> read_connection_file(const std::filesystem::path& path);
// "codex-connection-v2:…" or "claude-connection-v1:…" of the two texts; none
// for another tool or texts that do not read.
std::optional<std::string> tool_connection_fingerprint(std::string_view tool, std::string_view primary,
                                                       const std::optional<std::string>& aux);
// A fingerprint of the current kind ("codex-connection-v2:", "claude-connection-v1:"),
// which compares without the key.
bool is_current_connection_generation(std::string_view stored);
// The fingerprint of the tool's files as they are now.
Result<std::string> current_connection_fingerprint(std::string_view tool);
// The state when it holds a complete saved connection, else
// CONFIG_AMBIGUOUS "请先保存此工具的连接配置".
Result<settings::AgentState> require_saved_connection(std::string_view tool,
                                                      const std::optional<settings::AgentState>& state);
// Whether the files still carry the binding; `secret` serves the older fingerprints.
Result<bool> binding_matches_files(std::string_view tool, const settings::AppliedBinding& binding,
                                   const std::optional<std::string>& secret, const std::filesystem::path& primary,
                                   const std::filesystem::path& aux);
// True when the tool's files were changed since the system wrote them.
Result<bool> detect_tool_drift(std::string_view tool, const std::optional<settings::AgentState>& state,
                               const clients::Manifest& manifest, const Vault& vault);

}  // namespace kavex::agents
