#pragma once
// A temp machine for the resource libraries: a data folder and the homes of
// the four clients, with hand-written client files (comments, odd spacing,
// key order, state of the client's own beside the MCP servers).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "../../core/tests/temp_dir.hpp"
#include "resources/mcp_library.hpp"
#include "resources/prompt_library.hpp"
#include "resources/skill_library.hpp"

namespace kavex::resources::test {

namespace fs = std::filesystem;
using kavex::test::read_file;
using kavex::test::write_file;

inline constexpr std::string_view kCodexToml = R"(# my codex settings
model = "gpt-5"   # pinned

[model_providers.relay]
name = "Relay"
base_url = "https://relay.example/v1"

[mcp_servers.docs]
# the docs server
command = "npx"
args = ["-y", "docs-mcp"]
env = { DOCS_TOKEN = "tok-123" }
)";

inline constexpr std::string_view kClaudeJson = R"({
    "numStartups" :  12,
  "projects": {"/work": {"allowedTools": [], "mcpServers": {}}},
    "mcpServers": {
        "docs": { "type": "stdio", "command": "npx", "args": ["-y", "docs-mcp"] }
    },
  "userID": "a1b2"
})";

inline constexpr std::string_view kGeminiJson =
    R"({"theme": "dark", "mcpServers": {"web": {"httpUrl": "https://mcp.example/web", "headers": {"x-team": "t"}}}})"
    "\n";

inline constexpr std::string_view kOpencodeJsonc = R"({
  // my OpenCode settings
  "$schema": "https://opencode.ai/config.json",
  "mcp": {
    "fs": { "type": "local", "command": ["npx", "fs-mcp"], "environment": {"ROOT": "/w"} }, // files
  },
}
)";

// The folders under a root, as the tests and the kill helper lay them out.
struct ResourceLayout {
    fs::path root;

    [[nodiscard]] fs::path data() const { return root / "data"; }
    [[nodiscard]] fs::path home() const { return root / "home"; }
    [[nodiscard]] fs::path codex_config() const { return home() / ".codex" / "config.toml"; }
    [[nodiscard]] fs::path claude_json() const { return home() / ".claude.json"; }
    [[nodiscard]] fs::path gemini_settings() const { return home() / ".gemini" / "settings.json"; }
    [[nodiscard]] fs::path opencode_config() const { return home() / ".config" / "opencode" / "opencode.jsonc"; }
    [[nodiscard]] fs::path config_of(std::string_view client) const {
        if (client == "codex") return codex_config();
        if (client == "claude") return claude_json();
        if (client == "gemini") return gemini_settings();
        return opencode_config();
    }

    [[nodiscard]] McpLibrary mcp() const {
        McpLibrary library;
        library.dir = data() / "mcp";
        library.codex_home = home() / ".codex";
        library.claude_json = claude_json();
        library.gemini_settings = gemini_settings();
        library.opencode_config = [path = opencode_config()]() -> Result<fs::path> { return path; };
        return library;
    }
    [[nodiscard]] PromptLibrary prompts() const {
        return PromptLibrary{data() / "prompt-library", home() / ".codex", home() / ".claude", home() / ".gemini",
                             home() / ".config" / "opencode"};
    }
    [[nodiscard]] fs::path projects() const { return data() / "project-library"; }
    [[nodiscard]] SkillLibrary skills() const {
        return skill_library_at(data() / "skill-library", home() / ".codex", home() / ".claude", home() / ".gemini",
                                home() / ".config" / "opencode");
    }

    // The four hand-written client files.
    void write_client_files() const {
        write_file(codex_config(), kCodexToml);
        write_file(claude_json(), kClaudeJson);
        write_file(gemini_settings(), kGeminiJson);
        write_file(opencode_config(), kOpencodeJsonc);
    }
};

// A fresh temp machine, removed with everything in it.
class ResourceHome : public ResourceLayout {
public:
    ResourceHome() : ResourceLayout{fs::path()} {
        root = dir_.path();
        for (auto sub : {"data", "home/.codex", "home/.claude", "home/.gemini", "home/.config/opencode"})
            fs::create_directories(root / sub);
    }

private:
    kavex::test::TempDir dir_;
};

// A CONFIG_AMBIGUOUS refusal with exactly this message, and with the reason
// the window headlines it by when one is given.
template <class R>
void expect_refusal(const R& r, std::string_view message, std::optional<RefusalReason> reason = std::nullopt) {
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().code(), ErrorCode::CONFIG_AMBIGUOUS) << r.error().message();
    EXPECT_EQ(r.error().message(), message);
    if (reason) {
        EXPECT_EQ(r.error().reason(), refusal_reason_name(*reason)) << message;
    }
}

inline json::Value J(std::string_view text) { return json::parse_json_value(text).value(); }

}  // namespace kavex::resources::test
