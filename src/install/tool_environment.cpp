/*
 * Finds command-line tools such as node and npm, builds the environment they run in, and asks them
 * for their version. The process PATH is extended with the stored machine and user PATH, and that
 * list, the host's own bin folder and some usual install folders are searched for candidates. A
 * probe then runs the candidates in turn until one prints a valid version. Path and variable rules
 * follow the PathStyle passed in and not the platform the code was built for. Maps searched with
 * env_find need keys made by env_key.
 */
#include "install/tool_environment.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/semver.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace kavex::install {
namespace {

namespace fs = std::filesystem;

char list_separator(PathStyle style) { return style == PathStyle::windows ? ';' : ':'; }
bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// Only an ASCII letter followed by a colon counts as a drive.
bool has_drive(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

// The components of a Windows path: the drive (upper case), "\" for a root,
// "\\" for a UNC start, then the named steps.
std::vector<std::string> windows_components(std::string_view p) {
    std::vector<std::string> out;
    // Only the drive letter is folded to one case. So "c:/Tools//bin/" and "C:\Tools\bin" both
    // give C:, \, Tools, bin, while "tools" would differ from "Tools".
    if (has_drive(p)) {
        out.push_back(std::string(1, ascii_upper(p[0])) + ":");
        p.remove_prefix(2);
    }
    // Two leading separators mean a UNC start only when no drive came before them; after a drive
    // they are a plain root.
    if (p.size() >= 2 && is_separator(p[0], PathStyle::windows) && is_separator(p[1], PathStyle::windows) &&
        out.empty()) {
        out.emplace_back("\\\\");
    } else if (!p.empty() && is_separator(p[0], PathStyle::windows)) {
        out.emplace_back("\\");
    }
    bool first = out.empty();
    std::size_t i = 0;
    // Doubled and trailing separators produce empty steps, which are dropped. The loop also runs
    // with i equal to the size; the step is then empty and the next i ends it.
    while (i <= p.size()) {
        std::size_t j = i;
        while (j < p.size() && !is_separator(p[j], PathStyle::windows)) ++j;
        std::string_view step = p.substr(i, j - i);
        // A leading "." of a relative path is kept, as it is a step of its own there.
        if (!step.empty() && (step != "." || first)) out.emplace_back(step);
        if (!step.empty()) first = false;
        i = j + 1;
    }
    return out;
}

std::string lossy_value(std::string_view v) { return utf8_lossy(v); }

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// One pass over the text; `changed` tells whether any reference was replaced.
std::string expand_once(std::string_view t, const EnvMap& vars, PathStyle style, bool& changed) {
    std::string out;
    std::size_t i = 0;
    if (style == PathStyle::windows) {
        while (i < t.size()) {
            std::size_t p = t.find('%', i);
            if (p == std::string_view::npos) break;
            std::size_t q = t.find('%', p + 1);
            if (q == std::string_view::npos) break;
            out.append(t.substr(i, p - i));
            // With A set to x, "%%A%" becomes "%x": the first sign is copied and the search
            // resumes at the second, which then opens the name.
            if (q == p + 1) {  // "%%" holds no name; the second "%" may open one
                out.push_back('%');
                i = p + 1;
                continue;
            }
            if (const auto* v = env_find(vars, t.substr(p + 1, q - p - 1), style)) {
                out += lossy_value(*v);
                changed = true;
            } else {
                // An unknown name stays in the text with both its signs, and changed is not set,
                // so it does not cause another pass.
                out.append(t.substr(p, q - p + 1));
            }
            i = q + 1;
        }
        out.append(t.substr(std::min(i, t.size())));
        return out;
    }
    while (i < t.size()) {
        std::size_t p = t.find('$', i);
        if (p == std::string_view::npos) break;
        out.append(t.substr(i, p - i));
        // A ref_end of 0 means that no reference was found. A real one ends at 2 or later, so the
        // values cannot be confused.
        std::size_t name_start = p + 1, name_end = 0, ref_end = 0;
        if (name_start < t.size() && t[name_start] == '{') {
            std::size_t close = t.find('}', name_start + 1);
            // "${}" and a brace that is never closed are no references. The dollar sign is then
            // copied and the scan goes on at the brace.
            if (close != std::string_view::npos && close > name_start + 1) {
                name_end = close;
                ref_end = close + 1;
                ++name_start;
            }
        } else if (name_start < t.size() && is_name_start(t[name_start])) {
            name_end = name_start;
            while (name_end < t.size() && is_name_char(t[name_end])) ++name_end;
            ref_end = name_end;
        }
        if (ref_end == 0) {
            out.push_back('$');
            i = p + 1;
            continue;
        }
        if (const auto* v = env_find(vars, t.substr(name_start, name_end - name_start), style)) {
            out += lossy_value(*v);
            changed = true;
        } else {
            out.append(t.substr(p, ref_end - p));
        }
        i = ref_end;
    }
    out.append(t.substr(std::min(i, t.size())));
    return out;
}

// Names match in either case under both styles, so a lower-case spelling is removed on POSIX too.
void remove_names(EnvMap& env, std::initializer_list<std::string_view> names) {
    for (auto it = env.begin(); it != env.end();) {
        bool drop = false;
        for (auto n : names) drop = drop || ascii_iequals(it->first, n);
        it = drop ? env.erase(it) : std::next(it);
    }
}

bool contains_equal(const std::vector<std::string>& list, std::string_view p, PathStyle style) {
    for (const auto& e : list)
        if (path_entries_equal(e, p, style)) return true;
    return false;
}

// If a folder cannot be written into a path list, PATH falls back to merged, and the folders added
// by the caller are dropped with it.
void set_path(EnvMap& env, const std::vector<std::string>& folders, const std::string& merged, PathStyle style) {
    auto joined = join_path_list(folders, style);
    env[env_key("PATH", style)] = joined ? *joined : merged;
}

}  // namespace

// POSIX names stay as they are. Windows names are upper-cased in ASCII, so "Path" and "PATH" share
// one entry; a name that is not valid UTF-8 is kept unchanged.
std::string env_key(std::string_view name, PathStyle style) {
    if (style == PathStyle::posix) return std::string(name);
    if (utf8_lossy(name) != name) return std::string(name);
    return ascii_upper(name);
}

// The pointer refers to the value inside env and is good only while that entry stays in the map.
const std::string* env_find(const EnvMap& env, std::string_view name, PathStyle style) {
    auto it = env.find(env_key(name, style));
    return it == env.end() ? nullptr : &it->second;
}

// The result has at least one entry: empty text gives one empty string, and "a::b" on POSIX gives
// a, an empty entry and b. Callers that want no empty entries skip them themselves.
std::vector<std::string> split_path_list(std::string_view text, PathStyle style) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    char sep = list_separator(style);
    for (char c : text) {
        // Quotes are removed and protect the separators between them: "C:\a;b";D:\c gives C:\a;b
        // and D:\c. A quote left open runs to the end of the text.
        if (style == PathStyle::windows && c == '"') {
            quoted = !quoted;
        } else if (c == sep && !quoted) {
            out.push_back(std::move(cur));
            // A moved-from string has no guaranteed content, so it is cleared before the next
            // entry is collected.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(std::move(cur));
    return out;
}

// The reverse of split_path_list. Returns nothing if an entry could not be read back: a colon has
// no escape on POSIX, and a quote has none on Windows, where a semicolon is handled by quoting the
// entry.
std::optional<std::string> join_path_list(const std::vector<std::string>& entries, PathStyle style) {
    std::string out;
    char sep = list_separator(style);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i) out.push_back(sep);
        if (style == PathStyle::posix) {
            if (e.find(':') != std::string::npos) return std::nullopt;
            out += e;
        } else {
            if (e.find('"') != std::string::npos) return std::nullopt;
            if (e.find(';') != std::string::npos) out += "\"" + e + "\"";
            else out += e;
        }
    }
    return out;
}

bool path_entries_equal(std::string_view a, std::string_view b, PathStyle style) {
    if (style == PathStyle::posix) return kavex::paths_equal(fs::path(a), fs::path(b));
    return windows_components(a) == windows_components(b);
}

// On Windows "C:\a\\b.exe" gives "C:\a", "C:node.exe" gives "C:", and a bare "node.exe" gives an
// empty string, which node_tool_environment skips.
std::string path_folder(std::string_view path, PathStyle style) {
    if (style == PathStyle::posix) return fs::path(path).parent_path().string();
    // The cuts below never go left of root, so the drive is kept whatever follows it.
    std::size_t root = has_drive(path) ? 2 : 0;
    std::size_t end = path.size();
    while (end > root && is_separator(path[end - 1], style)) --end;  // a trailing separator names no step
    std::size_t cut = end;
    while (cut > root && !is_separator(path[cut - 1], style)) --cut;
    if (cut == root) return std::string(path.substr(0, root));
    std::size_t keep = cut - 1;
    while (keep > root && is_separator(path[keep - 1], style)) --keep;
    // The root separator stays: the folder of C:\node.exe is C:\.
    if (keep == root) return std::string(path.substr(0, root + 1));
    return std::string(path.substr(0, keep));
}

// An empty folder gives the bare name, without a separator that would turn it into a path from the
// root.
std::string path_join(std::string_view folder, std::string_view name, PathStyle style) {
    std::string out(folder);
    if (!out.empty() && !is_separator(out.back(), style)) out.push_back(style == PathStyle::windows ? '\\' : '/');
    out += name;
    return out;
}

std::string expand_env_references(std::string_view text, const EnvMap& vars, PathStyle style) {
    std::string cur(text);
    // A value may itself hold references, hence the repeated passes. The limit ends the growth of
    // a variable that names itself: with A set to "%A%;x", each pass adds another ";x", and the
    // result after eight still holds "%A%".
    for (int pass = 0; pass < 8; ++pass) {
        bool changed = false;
        std::string next = expand_once(cur, vars, style, changed);
        if (!changed || next == cur) break;
        cur = std::move(next);
    }
    return cur;
}

std::string exit_status_text(std::uint32_t status) {
    // Codes with the top bit set are shown in hex, so 0xC0000005 reads "exit code: 0xc0000005".
    // That bit also guarantees eight digits without padding. Smaller codes stay decimal.
    if (status & 0x80000000u) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (std::uint32_t v = status; v; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xf]);
        return "exit code: 0x" + hex;
    }
    return "exit code: " + std::to_string(status);
}

// The environment is reached through callables, so a ToolHost can be given other sources than the
// running system.
ToolHost ToolHost::system() {
    ToolHost h;
    h.process_environment = [] { return platform::process_environment(); };
    h.stored_environment = [](platform::EnvironmentStore s) { return platform::read_stored_environment(s); };
    h.own_bin = (user_tools_dir() / "bin").string();
    return h;
}

EnvMap environment_snapshot(const ToolHost& host) {
    EnvMap env;
    // If two names fold to the same key, the later one wins.
    for (auto& v : host.process_environment()) env.insert_or_assign(env_key(v.name, host.style), v.value);
    return env;
}

// Copies only the listed variables; PATH is not among them. Names keep the spelling they came with
// and do not go through env_key, so env_find may miss them on Windows until the map is keyed
// again, as npm_tool_environment does with its base.
void read_allowed_process_environment(EnvMap& into, const ToolHost& host) {
    static constexpr std::array<std::string_view, 11> kAllowed{"TMP",    "HOME",    "TEMP",     "LANG",
                                                               "TMPDIR", "LC_ALL",  "APPDATA",  "HOMEPATH",
                                                               "HOMEDRIVE", "USERPROFILE", "LOCALAPPDATA"};
    for (auto& v : host.process_environment())
        if (std::any_of(kAllowed.begin(), kAllowed.end(), [&](std::string_view n) { return ascii_iequals(v.name, n); }))
            into.insert_or_assign(std::move(v.name), std::move(v.value));
}

// The process entries stay first and in their order; stored entries are only appended, and only if
// no equal entry is present. With "C:\a" in the process PATH, a stored "c:/a/" adds nothing.
std::string merged_path(const EnvMap& env, const ToolHost& host) {
    const PathStyle style = host.style;
    const std::string* own = env_find(env, "PATH", style);
    std::string own_path = own ? *own : std::string();
    std::vector<std::string> list = split_path_list(own_path, style);
    EnvMap vars = env;
    std::vector<std::string> sources;
    // The user store is read second, so its variables replace machine ones of the same name, and
    // both replace the process values used for expansion. A stored PATH is kept apart, so "%PATH%"
    // inside one means the process PATH.
    for (auto store : {platform::EnvironmentStore::machine, platform::EnvironmentStore::user}) {
        auto stored = host.stored_environment ? host.stored_environment(store) : std::nullopt;
        if (!stored) continue;
        for (auto& v : *stored) {
            if (ascii_iequals(v.name, "path")) sources.push_back(v.value);
            else vars.insert_or_assign(env_key(v.name, style), v.value);
        }
    }
    // Expansion waits until both stores are read, because a machine PATH may refer to a user
    // variable. It comes before the split, so a value that holds several folders yields several
    // entries.
    for (const auto& source : sources) {
        for (auto& entry : split_path_list(expand_env_references(source, vars, style), style)) {
            if (entry.empty() || contains_equal(list, entry, style)) continue;
            list.push_back(std::move(entry));
        }
    }
    auto joined = join_path_list(list, style);
    // If an entry cannot be joined, the process PATH is returned as it was, without the stored
    // entries.
    return joined ? *joined : own_path;
}

std::string tool_process_environment(const ToolHost& host) { return merged_path(environment_snapshot(host), host); }

// The order of the result is the order of preference: the host's own bin folder, the merged PATH,
// then the usual install folders. Within a folder the order of names decides. Probing relies on
// this, since it stops at the first candidate that works.
std::vector<std::string> find_tool_candidates(const std::vector<std::string>& names, const ToolHost& host) {
    const PathStyle style = host.style;
    std::vector<std::string> out;
    auto consider = [&](const std::string& candidate) {
        // With the error code overload, a folder that is missing or cannot be read makes the check
        // false instead of throwing.
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(candidate), ec)) return;
        if (!contains_equal(out, candidate, style)) out.push_back(candidate);
    };
    if (host.own_bin && !host.own_bin->empty())
        for (const auto& n : names) consider(path_join(*host.own_bin, n, style));
    for (const auto& entry : split_path_list(tool_process_environment(host), style)) {
        if (entry.empty()) continue;
        for (const auto& n : names) consider(path_join(entry, n, style));
    }
    EnvMap env = environment_snapshot(host);
    for (std::string_view var : {"ProgramFiles", "ProgramFiles(x86)"})
        if (const auto* v = env_find(env, var, style))
            for (const auto& n : names) consider(path_join(path_join(*v, "nodejs", style), n, style));
    if (const auto* v = env_find(env, "LOCALAPPDATA", style))
        for (const auto& n : names) consider(path_join(path_join(*v, "Programs/nodejs", style), n, style));
    if (const auto* v = env_find(env, "APPDATA", style))
        for (const auto& n : names) consider(path_join(path_join(*v, "npm", style), n, style));
    return out;
}

std::vector<std::string> node_candidate_names(PathStyle style) {
    if (style == PathStyle::windows) return {"node.exe", "node", "nodejs.exe", "nodejs"};
    return {"node", "nodejs"};
}
std::vector<std::string> npm_candidate_names(PathStyle style) {
    if (style == PathStyle::windows) return {"npm.exe", "npm.cmd", "npm.bat"};
    return {"npm"};
}
std::vector<std::string> npm_node_names(PathStyle style) {
    if (style == PathStyle::windows) return {"node.exe", "nodejs.exe"};
    return {"node", "nodejs"};
}

// The tool's own folder leads PATH, followed by the folders of the node candidates and the merged
// list. A script such as npm that looks up node through PATH thus meets the one beside it first.
EnvMap node_tool_environment(std::string_view tool_path, const ToolHost& host) {
    const PathStyle style = host.style;
    auto candidates = find_tool_candidates(node_candidate_names(style), host);
    EnvMap env = environment_snapshot(host);
    // These variables can add options or change how modules are found, so they would alter the
    // tool being run.
    remove_names(env, {"NODE_OPTIONS", "NODE_PATH", "NODE_DEBUG", "NPM_CONFIG_NODE_OPTIONS"});
    std::string merged = merged_path(env, host);
    std::vector<std::string> folders;
    auto add_folder = [&](std::string folder) {
        if (!folder.empty() && !contains_equal(folders, folder, style)) folders.push_back(std::move(folder));
    };
    add_folder(path_folder(tool_path, style));
    for (const auto& c : candidates) add_folder(path_folder(c, style));
    for (auto& e : split_path_list(merged, style)) folders.push_back(std::move(e));
    set_path(env, folders, merged, style);
    return env;
}

// Starts from base and not from the process environment. First_folder and the bin folder under
// prefix lead PATH; unlike in node_tool_environment, node candidate folders come last, as a
// fallback, and only if they are absent.
EnvMap npm_tool_environment(const EnvMap& base, const std::optional<std::string>& first_folder,
                            const std::optional<std::string>& prefix, const ToolHost& host) {
    const PathStyle style = host.style;
    EnvMap env;
    // Keys are normalised first, so that a "Path" in base is found when PATH is merged and
    // replaced by set_path, not left beside it.
    for (const auto& [k, v] : base) env.insert_or_assign(env_key(k, style), v);
    remove_names(env, {"NODE_OPTIONS", "NODE_EXTRA_CA_CERTS", "NODE_PATH", "NODE_DEBUG", "NPM_CONFIG_USERCONFIG",
                       "NPM_CONFIG_REGISTRY", "NPM_CONFIG_PREFIX", "NPM_CONFIG_GLOBALCONFIG",
                       "NPM_CONFIG_SCRIPT_SHELL", "NPM_CONFIG_SHELL", "NPM_CONFIG_NODE_OPTIONS", "BASH_ENV", "ENV",
                       "CDPATH"});
    std::string merged = merged_path(env, host);
    std::vector<std::string> folders;
    if (first_folder) folders.push_back(*first_folder);
    if (prefix) folders.push_back(path_join(*prefix, "bin", style));
    for (auto& e : split_path_list(merged, style)) folders.push_back(std::move(e));
    // This search uses the host's environment, so it can find folders that the PATH in base does
    // not name.
    for (const auto& c : find_tool_candidates(npm_node_names(style), host)) {
        std::string folder = path_folder(c, style);
        if (!contains_equal(folders, folder, style)) folders.push_back(std::move(folder));
    }
    set_path(env, folders, merged, style);
    return env;
}

// There are three outcomes: an empty probe if no candidate exists, a path with a version from the
// first candidate that answers properly, or the first candidate's path with an error that lists
// each failure.
ToolProbe probe_tool_version(const std::vector<std::string>& names, std::string_view label, const ToolHost& host) {
    auto candidates = find_tool_candidates(names, host);
    if (candidates.empty()) return {};
    std::vector<std::string> failures;
    for (const auto& c : candidates) {
        platform::ChildCommand cmd = platform::new_hidden_command(c);
        // Built anew for each candidate, because the candidate's own folder goes to the front of
        // its PATH.
        cmd.replace_env(node_tool_environment(c, host));
        cmd.arg("--version");
        // A tool that reads its input meets the end at once and does not wait for someone to type.
        cmd.standard_input.kind = platform::StdioKind::null_device;
        cmd.standard_output.kind = platform::StdioKind::pipe;
        cmd.standard_error.kind = platform::StdioKind::pipe;
        cmd.creation_flags = platform::kCreateNoWindow;
        auto run = platform::run_command_with_limits(cmd, host.probe_limit);
        if (!run) {
            failures.push_back(c + ": " + io_failure_from_code(run.error()).text);
            continue;
        }
        // The stream is chosen before trimming: a lone line break on stdout still wins.
        const std::string& raw = run->stdout_bytes.empty() ? run->stderr_bytes : run->stdout_bytes;
        std::string decoded = utf8_lossy(raw);
        std::string text(trim_unicode_space(decoded));
        // Empty output counts as a failure even with status 0, and a version printed with a
        // non-zero status is not accepted.
        if (text.empty() || run->status != 0) {
            failures.push_back(c + " exited " + exit_status_text(run->status) + ": " +
                               take_chars(redact_secrets(text), 512));
            continue;
        }
        // Finds the start of the last word: for "node v22.1.0" word ends at 5, which leaves
        // "v22.1.0" and, without the v, "22.1.0". The text was trimmed, so there is always a
        // character after the last space.
        std::size_t word = 0;
        for (std::size_t i = 0; i < text.size();) {
            char32_t ch = utf8_next(text, i);
            if (is_unicode_space(ch)) word = i;
        }
        std::string_view version = std::string_view(text).substr(word);
        while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
        if (parse_semver(version)) return ToolProbe{c, std::string(version), std::nullopt};
        failures.push_back(c + " returned an invalid version");
    }
    std::string error = "all " + std::string(label) + " candidates failed: ";
    for (std::size_t i = 0; i < failures.size(); ++i) error += (i ? "; " : "") + failures[i];
    return ToolProbe{candidates.front(), std::nullopt, std::move(error)};
}

ToolProbe probe_node(const ToolHost& host) {
    return probe_tool_version(node_candidate_names(host.style), "Node.js", host);
}
ToolProbe probe_npm(const ToolHost& host) { return probe_tool_version(npm_candidate_names(host.style), "npm", host); }

// A probe that found files but no working tool has a path too, so the path alone proves nothing.
bool probe_usable(const ToolProbe& probe) { return probe.path && probe.version && !probe.error; }

// An unusable probe counts as too old. Only the major number is compared, so 22.0.0 passes and
// 21.9.9 does not.
bool has_node_22_or_newer(const ToolProbe& node) {
    if (!probe_usable(node)) return false;
    auto v = parse_semver(*node.version);
    return v && v->major >= 22;
}

}  // namespace kavex::install
