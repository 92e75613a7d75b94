#pragma once
// The further clients (Codex CLI, Gemini CLI, Antigravity, WorkBuddy, Claude
// Desktop) as the agents pages see them: each one's detection, whether the
// program's configuration is in place, verified and still unchanged; their
// installs and launches; and the stop of a client's running processes.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "agents/tool_install.hpp"
#include "agents/tool_launch.hpp"
#include "clients/claude_desktop.hpp"
#include "clients/detection.hpp"
#include "clients/gemini.hpp"
#include "clients/workbuddy.hpp"
#include "codex/cli_detection.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "install/progress.hpp"
#include "settings/settings_records.hpp"

namespace kavex::app {
class App;
}

namespace kavex::agents {

inline constexpr std::chrono::seconds kClientDetectionsLifetime{120};
// Whether detections of this age are reused; 120 s exactly still is.
inline bool client_detections_fresh(std::chrono::steady_clock::duration age) {
    return age <= kClientDetectionsLifetime;
}

struct ClientDetection {
    std::string tool;
    clients::Detection detection;
    bool configured = false;
    bool changed = false;
    std::optional<std::string> model;
    std::optional<std::string> relay_base_url;
    std::optional<std::string> configuration_path;
    static auto json_record() {
        using R = ClientDetection;
        return json::record<R>("ClientDetection", json::lenient, json::field("tool", &R::tool),
                               json::field("detection", &R::detection), json::field("configured", &R::configured),
                               json::field("changed", &R::changed), json::field("model", &R::model),
                               json::field("relay_base_url", &R::relay_base_url),
                               json::field("configuration_path", &R::configuration_path));
    }
    friend bool operator==(const ClientDetection&, const ClientDetection&) = default;
};

struct StopProcessesResult {
    std::string target;
    std::uint64_t stopped = 0;
    std::uint64_t failed = 0;
    static auto json_record() {
        using R = StopProcessesResult;
        return json::record<R>("StopProcessesResult", json::lenient, json::field("target", &R::target),
                               json::field("stopped", &R::stopped), json::field("failed", &R::failed));
    }
};

// How the further clients' detections, installs and launches reach the machine.
struct ClientHosts {
    codex::CodexCliHost codex = codex::CodexCliHost::system();
    clients::GeminiHost gemini;
    clients::WorkBuddyHost workbuddy;
    clients::ClaudeDesktopHost claude_desktop;
};

// "antigravity", "claude_desktop", "codex_cli", "gemini", "workbuddy".
Status check_known_client_tool(std::string_view tool);
bool is_client_check_passed(std::string_view tool, const settings::AppliedBinding& binding);

using ClientDetections = std::map<std::string, clients::Detection>;
// The five detections, one after another (blocking).
ClientDetections detect_additional_clients(const ClientHosts& hosts);

// The process-wide detection cache of the view: none, or (when, detections).
struct ClientDetectionCache {
    std::chrono::steady_clock::time_point at;
    ClientDetections detections;
    // The agents' environment generation they were made in: an install of
    // Codex or Claude Code since (the Codex CLI comes with Codex) makes them stale.
    std::uint64_t generation = 0;
};
async::AsyncMutexOf<std::optional<ClientDetectionCache>>& client_detection_cache();

async::Task<Result<std::vector<ClientDetection>>> additional_clients_view(app::App& app, const ClientHosts& hosts,
                                                                          boost::asio::thread_pool& pool, bool force);

async::Task<Result<clients::Detection>> additional_client_install(app::App& app, const AgentInstallEnv& install,
                                                                  const ClientHosts& hosts,
                                                                  boost::asio::thread_pool& pool, std::string tool,
                                                                  install::ProgressSink progress);

// Starts one configured client with its key (blocking): Gemini CLI and the
// Codex CLI in a terminal, WorkBuddy and Claude Desktop directly.
Status launch_additional_client(std::string_view tool, std::string_view key, std::string_view model,
                                std::string_view relay_base_url, const ClientHosts& hosts, const LaunchHost& launch);

async::Task<Status> additional_client_launch(app::App& app, const ClientHosts& hosts, const LaunchHost& launch,
                                             boost::asio::thread_pool& pool, std::string tool);

}  // namespace kavex::agents
