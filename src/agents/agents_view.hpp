#pragma once
// The agents view: one record of what the front end shows first. Which tools
// are installed (the Codex CLI and desktop app, Node.js, npm, Claude Code),
// how Codex's files stand, which variables override the clients, which files
// the system manages and whether what it applied was changed since.
//
// Asking the tools for their versions is the slow part: the five detections
// run side by side and their results are kept for two minutes, as long as
// the environment that decides what they find is unchanged and no install
// ran since. Everything else is read afresh on each call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "clients/additional_clients.hpp"
#include "clients/detection.hpp"
#include "codex/auth_json.hpp"
#include "codex/inspection.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "install/tool_environment.hpp"
#include "settings/settings_records.hpp"

namespace kavex::app {
class App;
}

namespace kavex::agents {

using namespace std::chrono_literals;

inline constexpr std::string_view kNodeDownloadPage = "https://nodejs.org/en/download";
inline constexpr std::chrono::seconds kAgentDetectionsLifetime{120};

// Node.js or npm as the view shows it.
struct ToolCheck {
    std::optional<std::filesystem::path> executable;
    std::optional<std::string> version;
    std::optional<std::string> error;
    static auto json_record() {
        using R = ToolCheck;
        return json::record<R>("ToolCheck", json::lenient, json::field("executable", &R::executable),
                               json::field("version", &R::version), json::field("error", &R::error));
    }
    friend bool operator==(const ToolCheck&, const ToolCheck&) = default;
};
ToolCheck tool_check(const install::ToolProbe& probe);

struct ConfigurationDrift {
    bool codex = false;
    bool claude = false;
    static auto json_record() {
        using R = ConfigurationDrift;
        return json::record<R>("ConfigurationDrift", json::lenient, json::field("codex", &R::codex),
                               json::field("claude", &R::claude));
    }
    friend bool operator==(const ConfigurationDrift&, const ConfigurationDrift&) = default;
};

// A Codex file the restore of the originals gives back: the copy kept from
// before the program first changed it (none: the file did not exist then,
// and the restore removes it), and when that copy was made (none: the record
// keeps its copy without a time).
struct OriginalCopy {
    std::string path;
    bool existed = true;
    std::optional<std::string> saved_at;
    static auto json_record() {
        using R = OriginalCopy;
        return json::record<R>("OriginalCopy", json::lenient, json::field("path", &R::path),
                               json::field("existed", &R::existed), json::field("saved_at", &R::saved_at));
    }
    friend bool operator==(const OriginalCopy&, const OriginalCopy&) = default;
};

struct AgentsView {
    clients::Detection codex;
    std::optional<clients::Detection> codex_desktop;
    // False where the Codex desktop app cannot exist: Codex is then its CLI.
    bool codex_desktop_available = true;
    bool codex_home_usable = true;
    // Why the recovery tools cannot work on the Codex home yet (its folder
    // not made, the user's and this process's CODEX_HOME apart), in the words
    // they refuse with; none when they can.
    std::optional<std::string> codex_home_note;
    std::string node_download_page{kNodeDownloadPage};
    // The bin folder of the user's tools folder, where the system puts Node.js
    // (and npm the CLI) without the Windows Installer; it joins the user's
    // search path at the next login.
    std::string user_tools_bin;
    ToolCheck node;
    ToolCheck npm;
    clients::Detection claude;
    codex::ConfigState codex_config;
    codex::AuthJsonState codex_auth;
    std::vector<clients::Conflict> env_conflicts;
    std::vector<std::string> managed;
    std::vector<OriginalCopy> codex_originals;  // empty: the restore of the originals has nothing to give back
    // With none: why, in the words of the restore's refusal (a records file
    // that could not be read named, and what is left to do).
    std::optional<std::string> codex_restore_note;
    bool drifted = false;
    ConfigurationDrift configuration_drift;

    static auto json_record() {
        using R = AgentsView;
        return json::record<R>(
            "AgentsView", json::lenient, json::field("codex", &R::codex),
            json::field("codex_desktop", &R::codex_desktop).omit_when_none(),
            json::field("codex_desktop_available", &R::codex_desktop_available).defaulted(),
            json::field("codex_home_usable", &R::codex_home_usable),
            json::field("codex_home_note", &R::codex_home_note).omit_when_none(),
            json::field("node_download_page", &R::node_download_page),
            json::field("user_tools_bin", &R::user_tools_bin).defaulted(), json::field("node", &R::node),
            json::field("npm", &R::npm), json::field("claude", &R::claude),
            json::field("codex_config", &R::codex_config), json::field("codex_auth", &R::codex_auth),
            json::field("env_conflicts", &R::env_conflicts), json::field("managed", &R::managed),
            json::field("codex_originals", &R::codex_originals).defaulted(),
            json::field("codex_restore_note", &R::codex_restore_note).omit_when_none(),
            json::field("drifted", &R::drifted), json::field("configuration_drift", &R::configuration_drift));
    }
};

// The five results of one detection run.
struct AgentDetections {
    clients::Detection codex;
    clients::Detection claude;
    // None where the desktop app cannot exist (nothing is asked then).
    std::optional<clients::Detection> codex_desktop;
    bool codex_desktop_available = true;
    ToolCheck node;
    ToolCheck npm;
};

// Where the detections look; the real machine by default.
struct AgentsViewEnv {
    install::ToolHost tools = install::ToolHost::system();
    std::chrono::nanoseconds desktop_query_limit = 15s;
};

struct CachedAgentDetections {
    std::string key;
    AgentDetections detections;
    std::chrono::steady_clock::time_point created_at;
    std::uint64_t generation = 0;
};

// One per process. The entry's mutex is held across a detection run, so
// callers arriving meanwhile wait and reuse its results.
struct AgentDetectionCache {
    async::AsyncMutexOf<std::optional<CachedAgentDetections>> entry;
    std::atomic<std::uint64_t> generation{0};
};
AgentDetectionCache& agent_detection_cache();
// Installs and the uninstall revert call this when they begin and end, so the
// next view detects afresh.
void bump_agent_environment_generation();
// Bumps when made and again when dropped, whichever way the operation ends.
struct AgentEnvironmentChange {
    AgentEnvironmentChange() { bump_agent_environment_generation(); }
    AgentEnvironmentChange(const AgentEnvironmentChange&) = delete;
    AgentEnvironmentChange& operator=(const AgentEnvironmentChange&) = delete;
    ~AgentEnvironmentChange() { bump_agent_environment_generation(); }
};

// Home, Codex home, Claude folder, PATH, PATHEXT and the two npm prefix
// variables (an unset variable differs from an empty one).
std::string agent_environment_key();

// The five detections side by side: four on the pool, the desktop query as a
// child process awaited here. A task that throws propagates.
async::Task<AgentDetections> run_agent_detections(const AgentsViewEnv& env, boost::asio::thread_pool& pool);

// The file, registry and vault half of the view (blocking).
Result<AgentsView> assemble_agents_view(const AgentDetections& detections, std::string_view provider_id,
                                        std::string_view relay_base_url,
                                        const std::map<std::string, settings::AgentState>& agents, app::App& app);

async::Task<Result<AgentsView>> build_agents_view(app::App& app, const AgentsViewEnv& env,
                                                  boost::asio::thread_pool& pool, bool force);

// What the front end may see of the words of a detection or a probe: the
// home folder written as "~", keys and tokens replaced.
std::string shown_text(std::string text);
// That applied to a detection's evidence and warnings.
clients::Detection shown_detection(clients::Detection detection);
// That applied to a probe's error; its executable stays a usable path.
ToolCheck shown_tool_check(ToolCheck check);

}  // namespace kavex::agents
