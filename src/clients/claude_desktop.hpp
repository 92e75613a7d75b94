#pragma once
// Claude Desktop pointed at an inference gateway: the program's entry in its
// configuration library, the library index, both configuration files switched
// to the gateway mode, and the Claude policy values kept in step with what
// the program set itself. Also its model names, its detection and its
// installation through the package manager.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/config_undo.hpp"
#include "clients/detection.hpp"
#include "core/error.hpp"

namespace kavex::clients {

inline constexpr std::string_view kClaudeEntryName = "Kavex Desktop";
inline constexpr std::size_t kClaudeModelLimit = 200;

struct ClaudeDesktopPaths {
    std::filesystem::path config;              // Claude/claude_desktop_config.json
    std::filesystem::path third_party_config;  // Claude-3p/claude_desktop_config.json
    std::filesystem::path library_entry;       // Claude-3p/configLibrary/<entry id>.json
    std::filesystem::path library_meta;        // Claude-3p/configLibrary/_meta.json
    [[nodiscard]] std::array<std::filesystem::path, 4> list() const {
        return {config, third_party_config, library_entry, library_meta};
    }
};
// The four files' contents in path order; none: no file.
using ClaudeSnapshot = std::array<std::optional<std::string>, 4>;
// Policy value name to text, ordered by name.
using PolicyValues = std::map<std::string, std::string>;

// Names Claude Desktop accepts: [anthropic/]claude-(sonnet|opus|haiku|fable)-<tail>,
// letter case ignored, no "[1m]", no surrounding space, no control character.
bool is_claude_desktop_model(std::string_view model);
// The accepted offered names sorted and without duplicates, the chosen model
// (when accepted) first.
std::vector<std::string> build_claude_desktop_models(std::string_view chosen, const std::vector<std::string>& offered);

Result<ClaudeDesktopPaths> claude_desktop_paths();
Result<ClaudeSnapshot> read_claude_snapshot(const ClaudeDesktopPaths& paths);
// The four new contents in path order. Reads and writes nothing.
Result<std::array<std::string, 4>> write_claude_desktop_config(const ClaudeSnapshot& snapshot,
                                                                std::string_view base_url, std::string_view key,
                                                                std::string_view model,
                                                                const std::vector<std::string>& offered);
PolicyValues claude_policy_values(std::string_view base_url, std::string_view key, std::string_view model,
                                  const std::vector<std::string>& offered);
// The first foreign value set, or managed value set to another text.
std::optional<std::string> find_policy_conflict(const PolicyValues& current, const PolicyValues& wanted);
Result<std::string> fingerprint_claude_desktop(const std::vector<std::optional<std::string>>& contents);
// Writes the four files, each re-read first and refused when it changed since
// the snapshot; the files written so far are reverted on any failure.
Status apply_claude_desktop_files(const ClaudeDesktopPaths& paths, const ClaudeSnapshot& snapshot,
                                  const std::array<std::string, 4>& contents, ConfigUndo& undo);
// The configure branch: checks, files, then the policy values the previous
// record shows the program set.
Result<ConfigUndo> configure_claude_desktop(std::string_view base_url, std::string_view key, std::string_view model,
                                            const std::vector<std::string>& offered,
                                            const std::optional<std::string>& expected_fingerprint,
                                            const ConfigUndo* previous, const BeforeWrite& before_write = {});

struct ClaudeDesktopHost {
    std::chrono::nanoseconds detect_limit = std::chrono::seconds(12);
    std::chrono::nanoseconds install_limit = std::chrono::seconds(600);
    std::string download_page = "https://claude.ai/download";
};
Detection detect_claude_desktop(const ClaudeDesktopHost& host = {});
Result<Detection> install_claude_desktop(const ClaudeDesktopHost& host = {});
// The PowerShell program of both detections: SystemRoot (else "C:\Windows")
// joined with System32/WindowsPowerShell/v1.0/powershell.exe.
std::filesystem::path powershell_path();

}  // namespace kavex::clients
