#include "agents/claude_detect.hpp"

#include <filesystem>

#include "core/paths.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace kavex::agents {
namespace {

namespace fs = std::filesystem;
using install::PathStyle;

std::string program_name(PathStyle style) { return style == PathStyle::windows ? "claude.exe" : "claude"; }

std::vector<std::string> path_names(PathStyle style) {
    if (style == PathStyle::windows) return {"claude.cmd", "claude.exe"};
    return {"claude"};
}

}  // namespace

std::vector<std::string> find_claude_code_executables(const install::ToolHost& host) {
    const PathStyle style = host.style;
    std::vector<std::string> out;
    out.push_back(install::path_join(bin_dir().string(), program_name(style), style));
    for (const auto& folder : install::split_path_list(install::tool_process_environment(host), style)) {
        if (folder.empty()) continue;  // would be the current folder
        for (const auto& name : path_names(style)) out.push_back(install::path_join(folder, name, style));
    }
    const fs::path home = home_dir();
    out.push_back(install::path_join((home / ".local" / "bin").string(), program_name(style), style));
    out.push_back(install::path_join((home / ".claude" / "local").string(), program_name(style), style));
    return out;
}

std::optional<std::string> parse_version_output(std::string_view output) {
    const std::string text = utf8_lossy(output);
    std::size_t i = 0, word_start = 0;
    auto try_word = [&](std::size_t end) -> std::optional<std::string> {
        std::string_view word = std::string_view(text).substr(word_start, end - word_start);
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        if (!word.empty() && parse_semver(word)) return std::string(word);
        return std::nullopt;
    };
    while (i < text.size()) {
        std::size_t at = i;
        char32_t c = utf8_next(text, i);
        if (!is_unicode_space(c)) continue;
        if (auto v = try_word(at)) return v;
        word_start = i;
    }
    return try_word(text.size());
}

std::optional<std::string> probe_claude_code_version(const std::string& executable, const install::ToolHost& host) {
    platform::ChildCommand cmd = platform::new_hidden_command(executable);
    cmd.replace_env(install::node_tool_environment(executable, host));
    cmd.arg("--version");
    cmd.standard_input.kind = platform::StdioKind::null_device;
    auto run = platform::run_command_with_limits(cmd, host.probe_limit);
    if (!run || run->status != 0) return std::nullopt;
    if (auto v = parse_version_output(run->stdout_bytes)) return v;
    return parse_version_output(run->stderr_bytes);
}

clients::Detection detect_claude_code(const install::ToolHost& host) {
    clients::Detection d;
    for (const auto& candidate : find_claude_code_executables(host)) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(candidate), ec)) continue;
        d.evidence.push_back("found " + candidate);
        if (auto version = probe_claude_code_version(candidate, host)) {
            d.installed = true;
            d.path = candidate;
            d.version = std::move(version);
            break;
        }
        d.warnings.push_back(candidate + " 未通过版本检测");
    }
    std::error_code ec;
    const fs::path settings = claude_settings_path();
    if (fs::exists(settings, ec))
        d.evidence.push_back("settings " + settings.string());
    return d;
}

}  // namespace kavex::agents
