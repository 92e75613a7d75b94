/*
 * Builds an ordered list of paths where a codex executable may lie and asks the existing ones for
 * their version by running them. The list comes in two parts: folders known without starting a
 * process, then npm prefixes and installer folders, for which npm itself may have to run.
 * find_codex_executables joins both parts at once, while detect_codex_cli walks the first and
 * builds the second only if nothing there answered. Output of `--version` passes through
 * read_codex_version and parse_cli_version, and is_supported_codex_version compares the result
 * with the minimum. The order of the list decides which installation wins.
 */
#include "codex/cli_detection.hpp"

#include "core/paths.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "platform/file.hpp"

namespace kavex::codex {

namespace {

using install::PathStyle;

// Keeps paths in the order they were added and drops a later duplicate, so a folder named twice
// holds the rank of its first mention. Equality follows the path style given at construction; the
// scan is linear, which suits a short list.
class CandidateList {
public:
    explicit CandidateList(PathStyle style) : style_(style) {}
    void add(std::string path) {
        for (const auto& p : list_)
            if (install::path_entries_equal(p, path, style_)) return;
        list_.push_back(std::move(path));
    }
    void add_names(std::string_view folder, const std::vector<std::string>& names) {
        for (const auto& n : names) add(install::path_join(folder, n, style_));
    }
    [[nodiscard]] std::size_t size() const { return list_.size(); }
    [[nodiscard]] const std::vector<std::string>& items() const { return list_; }
    // Moves the paths out, so this has to be the last use of the list.
    std::vector<std::string> take() { return std::move(list_); }

private:
    PathStyle style_;
    std::vector<std::string> list_;
};

bool version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+';
}

// The prefix npm reports for its global installs: the first npm that answers
// with exactly one non-empty line.
std::optional<std::string> npm_reported_prefix(const CodexCliHost& host) {
    // Tries one npm after another until one gives a usable answer; each run has its own
    // npm_prefix_limit, so several hanging ones add up. The newline that ends normal output is
    // trimmed first: "/usr/local\n" is accepted as "/usr/local", whereas a notice printed on a
    // line above the path leaves an inner newline and sends the search to the next npm.
    for (const auto& npm : install::find_tool_candidates(install::npm_candidate_names(host.tools.style), host.tools)) {
        auto run = run_hidden_tool(npm, {"config", "get", "prefix"}, host.npm_prefix_limit, host.tools);
        if (!run || run->status != 0) continue;
        std::string decoded = utf8_lossy(run->stdout_bytes);
        std::string_view text = trim_unicode_space(decoded);
        if (text.empty() || text.find('\n') != std::string_view::npos) continue;
        return std::string(text);
    }
    return std::nullopt;
}

bool exists(const std::string& path) { return platform::stat_follow(path).has_value(); }

}  // namespace

std::vector<std::string> codex_executable_names(PathStyle style) {
    // The order matters within a folder: where codex.exe and codex.cmd lie side by side, the .exe
    // is tried first.
    if (style == PathStyle::windows) return {"codex.exe", "codex.cmd", "codex.bat", "codex.ps1"};
    return {"codex"};
}

namespace {

// The candidates that cost no child process: the system's tool folder, the
// user's tools folder, then
// each folder of the tool PATH with the fixed names and the PATHEXT names.
CandidateList search_path_candidates(const CodexCliHost& host, const install::EnvMap& env) {
    const PathStyle style = host.tools.style;
    const auto names = codex_executable_names(style);
    CandidateList list(style);
    list.add_names(bin_dir().string(), names);
    if (host.tools.own_bin && !host.tools.own_bin->empty()) list.add_names(*host.tools.own_bin, names);
    for (const auto& dir : install::split_path_list(install::merged_path(env, host.tools), style)) {
        if (dir.empty()) continue;  // an empty entry would mean the current folder
        list.add_names(dir, names);
        const std::string* pathext = install::env_find(env, "PATHEXT", style);
        if (!pathext) continue;
        // Splits PATHEXT by hand: ".COM;.EXE" yields codex.com and codex.exe, and the second is
        // dropped because the fixed names already hold it. The bound is `<=` so that `at` may
        // equal the size after a final ';'; that reads one empty piece, which is skipped, and `end
        // + 1` then ends the loop.
        for (std::size_t at = 0; at <= pathext->size();) {
            std::size_t end = std::min(pathext->find(';', at), pathext->size());
            std::string piece(trim_unicode_space(std::string_view(*pathext).substr(at, end - at)));
            at = end + 1;
            if (piece.empty()) continue;
            for (char& c : piece)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            list.add(install::path_join(dir, "codex" + piece, style));
        }
    }
    return list;
}

// The candidates after the search path: the npm prefixes (npm is asked for
// its own) and the client's installer folders.
void add_later_candidates(CandidateList& list, const CodexCliHost& host, const install::EnvMap& env) {
    const PathStyle style = host.tools.style;
    const auto names = codex_executable_names(style);
    std::vector<std::string> prefixes;
    auto add_prefix = [&](std::optional<std::string> p) {
        if (!p || p->empty()) return;
        for (const auto& q : prefixes)
            if (install::path_entries_equal(q, *p, style)) return;
        prefixes.push_back(std::move(*p));
    };
    // Prefixes set in the environment rank ahead of the one npm reports.
    for (std::string_view name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"})
        if (const std::string* v = install::env_find(env, name, style)) add_prefix(*v);
    add_prefix(npm_reported_prefix(host));
    for (const auto& prefix : prefixes) {
        list.add_names(prefix, names);
        // npm puts global commands straight into the prefix on Windows and into its bin folder
        // elsewhere; both are listed whatever the style, since a path that does not exist is
        // passed over later.
        list.add_names(install::path_join(prefix, "bin", style), names);
    }

    if (const std::string* local = install::env_find(env, "LOCALAPPDATA", style)) {
        std::string p = *local;
        for (std::string_view part : {"OpenAI", "Codex", "bin", "codex.exe"}) p = install::path_join(p, part, style);
        list.add(std::move(p));
    }
    if (const std::string* roaming = install::env_find(env, "APPDATA", style))
        list.add(install::path_join(install::path_join(*roaming, "npm", style), "codex.cmd", style));
}

}  // namespace

std::vector<std::string> find_codex_executables(const CodexCliHost& host) {
    const install::EnvMap env = install::environment_snapshot(host.tools);
    // One environment snapshot serves both halves, so they cannot disagree about PATH or the
    // prefixes. This call starts npm even when a codex on the search path would do.
    CandidateList list = search_path_candidates(host, env);
    add_later_candidates(list, host, env);
    return list.take();
}

Result<platform::CommandOutput> run_hidden_tool(const std::string& executable, const std::vector<std::string>& arguments,
                                                std::chrono::nanoseconds limit, const install::ToolHost& host) {
    // A non-zero exit is a successful result here; an error means that the run itself failed, so
    // callers check both. The null device gives a tool that prompts an immediate end of input
    // instead of a wait until the limit, and both output streams are captured because a version
    // may come on either.
    platform::ChildCommand cmd = platform::new_hidden_command(executable);
    for (const auto& a : arguments) cmd.arg(a);
    cmd.replace_env(install::node_tool_environment(executable, host));
    cmd.standard_input.kind = platform::StdioKind::null_device;
    cmd.standard_output.kind = platform::StdioKind::pipe;
    cmd.standard_error.kind = platform::StdioKind::pipe;
    cmd.creation_flags = platform::kCreateNoWindow;
    auto run = platform::run_command_with_limits(cmd, limit);
    if (!run) return fail(KavexError(io_failure_from_code(run.error())));
    return std::move(*run);
}

std::optional<std::string> parse_cli_version(std::string_view output) {
    const std::string text = utf8_lossy(output);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    bool in_word = false;
    // utf8_next advances `i` past a whole character, so `at` keeps the byte where it began and the
    // slices fall on character boundaries. A word still open at the end of the text is added after
    // the loop.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const bool space = is_unicode_space(utf8_next(text, i));
        if (space && in_word) pieces.push_back(std::string_view(text).substr(start, at - start));
        if (!space && !in_word) start = at;
        in_word = !space;
    }
    if (in_word) pieces.push_back(std::string_view(text).substr(start));
    // Searches from the back because the version usually follows the program's name: "codex-cli
    // 0.50.0" gives "0.50.0" at the first try. In "(v0.50.0)" the brackets are trimmed, then the
    // "v" goes. A word that does not parse, such as "codex-cli", just moves the search one word
    // forward.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        std::string_view piece = *it;
        while (!piece.empty() && !version_char(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && !version_char(piece.back())) piece.remove_suffix(1);
        if (piece.starts_with('v')) piece.remove_prefix(1);
        if (auto v = parse_semver(piece)) return semver_text(*v);
    }
    return std::nullopt;
}

bool is_supported_codex_version(std::string_view version) {
    while (version.starts_with('v')) version.remove_prefix(1);
    // The minimum itself counts as supported. A pre-release ranks below its release in semantic
    // versioning, so 0.48.0-alpha.1 is refused while 0.48.0 and 0.49.0-alpha.1 pass. Text that is
    // no version is unsupported, not an error.
    auto v = parse_semver(version);
    return v && semver_precedence(*v, *parse_semver(kMinimumCodexVersion)) != std::strong_ordering::less;
}

std::optional<std::string> read_codex_version(const std::string& executable, const CodexCliHost& host) {
    auto run = run_hidden_tool(executable, {"--version"}, host.tools.probe_limit, host.tools);
    if (!run || run->status != 0) return std::nullopt;
    if (auto v = parse_cli_version(run->stdout_bytes)) return v;
    // Standard error is read only after a run that exited with 0, so a version quoted in a failure
    // message does not count.
    return parse_cli_version(run->stderr_bytes);
}

std::optional<std::string> find_supported_codex(const std::vector<std::string>& candidates, const CodexCliHost& host) {
    // An old or silent candidate does not end this search, unlike the one in detect_codex_cli.
    // With 0.47.0 first and 0.50.0 second, this returns the second path, while detection reports
    // the first as too old. The check for a regular file keeps a folder named codex from being
    // started.
    for (const auto& c : candidates) {
        auto info = platform::stat_follow(c);
        if (!info || info->kind != platform::FileKind::regular) continue;
        auto v = read_codex_version(c, host);
        if (v && is_supported_codex_version(*v)) return c;
    }
    return std::nullopt;
}

clients::Detection detect_codex_cli(const CodexCliHost& host) {
    clients::Detection d;
    // Walks the candidates from `from` on; true once one has answered.
    auto walk = [&](const std::vector<std::string>& candidates, std::size_t from) {
        for (std::size_t i = from; i < candidates.size(); ++i) {
            const std::string& c = candidates[i];
            if (!exists(c)) continue;
            // Recorded before the version is asked, so a broken installation still shows up in the
            // evidence.
            d.evidence.push_back("found " + c);
            auto v = read_codex_version(c, host);
            if (!v) {
                d.warnings.push_back(c + " did not answer --version within 10 s");
                continue;
            }
            d.path = c;
            d.version = *v;
            // A version that is too old still ends the walk: path and version are filled in,
            // `installed` stays false and the warning carries the version.
            d.installed = is_supported_codex_version(*v);
            if (!d.installed) d.warnings.push_back("CODEX_VERSION_TOO_OLD:" + *v);
            return true;
        }
        return false;
    };
    // The same order as find_codex_executables, but npm is started for its
    // prefix only when nothing on the search path has answered: a Codex found
    // there ends the walk before the prefix could matter.
    const install::EnvMap env = install::environment_snapshot(host.tools);
    CandidateList list = search_path_candidates(host, env);
    // Marks where the second walk begins. With six paths from the search path it starts at index
    // 6, so those six are not run again and their evidence and warnings are not doubled.
    const std::size_t asked = list.size();
    if (!walk(list.items(), 0)) {
        add_later_candidates(list, host, env);
        // The result can be ignored: the walk has filled `d`, or `d` keeps its defaults and
        // whatever evidence and warnings were gathered.
        walk(list.items(), asked);
    }
    const std::filesystem::path config = codex_config_path();
    // A config file is evidence that Codex was used here, but it does not make the client count as
    // installed.
    if (platform::stat_follow(config)) d.evidence.push_back("config " + config.string());
    return d;
}

}  // namespace kavex::codex
