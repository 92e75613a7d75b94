#include "shell/client_process.hpp"

#include "shell/asset_serving.hpp"

namespace kavex::shell {

namespace {

bool contains(std::string_view key, std::string_view part) { return key.find(part) != std::string_view::npos; }

}  // namespace

std::string process_path_key(std::string_view path) {
    std::string text = utf8_lossy(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool is_client_process(std::string_view target, std::string_view executable, std::string_view home) {
    const std::string key = process_path_key(executable);
    const std::string home_key = process_path_key(home);
    const auto slash = key.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    const bool in_local_bin = key.starts_with(home_key + "/.local/bin/");

    if (target == "claude") {
        if (name == "claude" || name == "claude.exe") {
            if (in_local_bin || key.starts_with(home_key + "/.claude/") ||
                key.starts_with(home_key + "/.local/share/claude/") || contains(key, "/windowsapps/claude_"))
                return true;
        }
        if (contains(key, "/claude.app/contents/frameworks/claude helper")) return true;
        return name == "claude" && contains(key, "/claude.app/contents/macos/");
    }
    if (target == "codex") {
        if (name == "codex" || name == "codex.exe" || name.starts_with("codex-")) {
            if (in_local_bin || key.starts_with(home_key + "/.codex/") || contains(key, "/openai/codex/")) return true;
        }
        if (name == "chatgpt") return contains(key, "/chatgpt.app/contents/macos/");
        if (name == "chatgpt.exe") return contains(key, "/windowsapps/openai.codex_");
        if (name == "codex") return contains(key, "/codex.app/contents/macos/");
        return false;
    }
    return false;
}

}  // namespace kavex::shell
