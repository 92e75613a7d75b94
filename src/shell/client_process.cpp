/*
 * Decides by install location whether an executable belongs to a client, and ends the matching
 * processes. stop_matching_client_processes takes one process list, works out from it which
 * processes to spare, then passes the others through is_client_process before it kills them. The
 * folded variant answers the same question on normalized keys and is not part of that path. List
 * and kill are replaceable functions, so the selection can run against an invented process table.
 */
#include "shell/client_process.hpp"

#include <algorithm>
#include <set>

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

// Locations in the home folder are matched as prefixes, while store packages and app bundles are
// matched anywhere in the path. The literals are in lower case because the key is; one with a
// capital letter would never match.
bool is_client_process_folded(std::string_view target, std::string_view executable, std::string_view home) {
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
        // The literal stops in the middle of a file name, so helpers with a longer name, such as
        // "Claude Helper (Renderer)", match too.
        if (contains(key, "/claude.app/contents/frameworks/claude helper")) return true;
        return name == "claude" && contains(key, "/claude.app/contents/macos/");
    }
    if (target == "codex") {
        if (name == "codex" || name == "codex.exe" || name.starts_with("codex-")) {
            if (in_local_bin || key.starts_with(home_key + "/.codex/") || contains(key, "/openai/codex/")) return true;
        }
        if (name == "chatgpt") return contains(key, "/chatgpt.app/contents/macos/");
        if (name == "chatgpt.exe") return contains(key, "/windowsapps/openai.codex_");
        // Reached by a "codex" that was in none of the folders above; it may still be the program
        // inside the app bundle.
        if (name == "codex") return contains(key, "/codex.app/contents/macos/");
        return false;
    }
    return false;
}

bool is_client_process(std::string_view target, std::string_view executable, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // The root folder becomes an empty prefix, so that the paths built below start with "/.local"
    // and not "//.local". "/home/u/" has already been cut to "/home/u".
    const std::string h(home == "/" ? std::string_view() : home);
    const auto slash = executable.rfind('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view folder = executable.substr(0, slash);
    const std::string_view name = executable.substr(slash + 1);
    // The user's command folder and the one this system installs into.
    const bool own_bin = folder == h + "/.local/bin" || folder == h + "/.kavex/bin";

    if (target == "claude") {
        // The native installer keeps each version as a file named by its version.
        const std::string versions = h + "/.local/share/claude/versions";
        // Must come before the name test, which would turn away a file called "1.2.3".
        if (folder == versions && !name.empty()) return true;
        if (name != "claude") return false;
        return own_bin || executable.starts_with(h + "/.claude/") || executable.starts_with(h + "/.local/share/claude/") ||
               contains(executable, "/node_modules/@anthropic-ai/claude-code/");
    }
    if (target == "codex") {
        if (name != "codex") return false;
        // npm's Codex is a Node.js launcher; the program that runs is the
        // native one inside the package of its platform.
        return own_bin || executable.starts_with(h + "/.codex/") ||
               contains(executable, "/node_modules/@openai/codex-linux-x64/") ||
               contains(executable, "/node_modules/@openai/codex-linux-arm64/") ||
               contains(executable, "/node_modules/@openai/codex/vendor/");
    }
    return false;
}

ProcessControl ProcessControl::system() {
    ProcessControl c;
    c.list = [] {
        auto listed = platform::list_processes();
        // A failed listing becomes an empty one, so a stop then reports zero stopped and zero
        // failed.
        return listed ? std::move(*listed) : std::vector<platform::ProcessEntry>();
    };
    c.kill = [user = c.user](const platform::ProcessEntry& p) {
        // The executable is dereferenced unchecked; the caller below has to skip entries without
        // one first.
        return platform::kill_process_if(p.pid, *p.executable, user);
    };
    return c;
}

StopCounts stop_matching_client_processes(std::string_view target, const std::filesystem::path& home,
                                          const ProcessControl& control) {
    const std::vector<platform::ProcessEntry> all = control.list();
    std::set<std::uint32_t> spared{control.self};
    // This program and the chain of processes that started it.
    for (std::uint32_t at = control.self;;) {
        auto it = std::find_if(all.begin(), all.end(), [at](const auto& p) { return p.pid == at; });
        if (it == all.end() || !it->parent || *it->parent == 0 || spared.contains(*it->parent)) break;
        at = *it->parent;
        spared.insert(at);
    }
    StopCounts counts;
    for (const auto& p : all) {
        if (spared.contains(p.pid) || !p.executable || p.user != control.user) continue;
        if (!is_client_process(target, p.executable->string(), home.string())) continue;
        switch (control.kill(p)) {
            case platform::KillOutcome::killed: ++counts.stopped; break;
            case platform::KillOutcome::refused: ++counts.failed; break;
            // A process that ended by itself counts neither as stopped nor as failed.
            case platform::KillOutcome::gone: break;
        }
    }
    return counts;
}

}  // namespace kavex::shell
