#pragma once
// What tool processes (Node.js, npm, npm-installed clients) receive, and how
// Node.js and npm are found and asked for their versions.
//
// The rules exist in two styles. The Windows style is the one the stored
// configuration of Windows machines speaks (";" lists with quoting, %NAME%
// references, drive letters without case, upper-case variable names); it is
// kept as pure functions so its rules stay tested. The host style is what this
// system runs with: ":" lists, $NAME references, names as they are.
//
// Nothing is cached: every call reads the environment, the stored variables
// and the file system again, so an installation made a moment ago is seen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace kavex::install {

enum class PathStyle : unsigned char { windows, posix };
inline constexpr PathStyle kHostPathStyle = PathStyle::posix;

// Names to values. In the Windows style every name is upper case.
using EnvMap = std::map<std::string, std::string>;

// A name as the style keys it: ASCII upper case for Windows (a name that is
// not UTF-8 stays as it is), unchanged otherwise.
std::string env_key(std::string_view name, PathStyle style);
const std::string* env_find(const EnvMap& env, std::string_view name, PathStyle style);

// Cut at each separator outside double quotes, quotes dropped; every piece is
// an entry, empty ones included. Posix lists have no quoting.
std::vector<std::string> split_path_list(std::string_view text, PathStyle style);
// None when an entry cannot be written: a double quote (Windows), or a ":" (posix).
std::optional<std::string> join_path_list(const std::vector<std::string>& entries, PathStyle style);
// Equal components: repeated and trailing separators and inner "." steps do
// not count; a Windows drive letter compares without case, "\" and "/" both separate.
bool path_entries_equal(std::string_view a, std::string_view b, PathStyle style);
// The folder holding a file path ("" when it has none).
std::string path_folder(std::string_view path, PathStyle style);
// `folder` and `name` with one separator between them.
std::string path_join(std::string_view folder, std::string_view name, PathStyle style);

// References expanded against `vars`, at most 8 passes: %NAME% (Windows) or
// $NAME and ${NAME} (posix); a name not in `vars` stays as written.
std::string expand_env_references(std::string_view text, const EnvMap& vars, PathStyle style);

// "exit code: 3", or "exit code: 0xc0000005" when the highest bit is set.
std::string exit_status_text(std::uint32_t status);

using StoredSource = std::optional<std::vector<platform::StoredVariable>>;

// Where the operations read the machine they run on; tests hand in their own.
struct ToolHost {
    PathStyle style = kHostPathStyle;
    // A snapshot of the running process's environment.
    std::function<std::vector<platform::StoredVariable>()> process_environment;
    // The stored machine and user variables; none when the store cannot be opened.
    std::function<StoredSource(platform::EnvironmentStore)> stored_environment;
    // How long one "--version" run may take.
    std::chrono::nanoseconds probe_limit = std::chrono::seconds(10);
    // The "bin" folder of the tools the system installed for its user
    // (user_tools_dir), searched before the tool PATH: the user's session
    // has it in front from the next login on. None where nothing of the
    // user's may run (the install worker).
    std::optional<std::string> own_bin;

    static ToolHost system();
};

// The running process's environment, keyed as the style keys names.
EnvMap environment_snapshot(const ToolHost& host);
// Adds the few variables a reduced child environment keeps (temporary and
// home folders, locale, the Windows profile folders), matched by name in any
// ASCII letter case and added under the name as the process has it.
void read_allowed_process_environment(EnvMap& into, const ToolHost& host = ToolHost::system());

// The environment's PATH, then the entries of the stored machine and user
// PATH values (references expanded against the environment and the stored
// variables) that it does not already hold. The environment's own PATH when
// the result cannot be joined.
std::string merged_path(const EnvMap& env, const ToolHost& host);
// merged_path over the running process's environment: the PATH of tool processes.
std::string tool_process_environment(const ToolHost& host = ToolHost::system());

// Existing files named `names` in own_bin, in the folders of the tool PATH,
// then in the Node.js folders under ProgramFiles, ProgramFiles(x86), LOCALAPPDATA and
// APPDATA when those are set; each path once. Empty PATH entries are skipped:
// they would mean the current folder.
std::vector<std::string> find_tool_candidates(const std::vector<std::string>& names, const ToolHost& host);

// Candidate file names of Node.js, of npm, and of the Node.js programs whose
// folders npm runs get.
std::vector<std::string> node_candidate_names(PathStyle style);
std::vector<std::string> npm_candidate_names(PathStyle style);
std::vector<std::string> npm_node_names(PathStyle style);

// The complete environment for running the Node.js-based tool at `tool_path`:
// Node.js option variables removed, PATH = the tool's folder, the Node.js
// folders, then the merged PATH.
EnvMap node_tool_environment(std::string_view tool_path, const ToolHost& host = ToolHost::system());
// The complete environment of an npm run: npm, Node.js and shell variables
// removed, PATH = first folder, prefix's "bin", the merged PATH, then the
// Node.js folders it lacks.
EnvMap npm_tool_environment(const EnvMap& base, const std::optional<std::string>& first_folder,
                            const std::optional<std::string>& prefix, const ToolHost& host = ToolHost::system());

// Not found: all absent. Working: path and version. Failing: path (the first
// candidate) and error.
struct ToolProbe {
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::optional<std::string> error;
    friend bool operator==(const ToolProbe&, const ToolProbe&) = default;
};

// Runs each candidate with "--version" until one answers with a version.
ToolProbe probe_tool_version(const std::vector<std::string>& names, std::string_view label,
                             const ToolHost& host = ToolHost::system());
ToolProbe probe_node(const ToolHost& host = ToolHost::system());
ToolProbe probe_npm(const ToolHost& host = ToolHost::system());
// Found and working: a path and a version, no error.
bool probe_usable(const ToolProbe& probe);
bool has_node_22_or_newer(const ToolProbe& node);

}  // namespace kavex::install
