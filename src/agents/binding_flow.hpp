#pragma once
// Binding Codex and Claude Code to a relay line, a model and a credential, in
// two steps: a preview that writes nothing and holds what it saw for five
// minutes, and an apply that refuses when anything changed since, then per
// tool takes a restore point, writes the files through the clients' writers
// inside a journaled transaction of settings.json (so a crash leaves the
// files all old or all new), verifies the connection live, and records the
// binding; a failed tool is put back.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "account/identity.hpp"
#include "agents/agent_requests.hpp"
#include "api/api_client.hpp"
#include "binding/command_records.hpp"
#include "clients/detection.hpp"
#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "settings/desktop_config_records.hpp"

namespace kavex::agents {

inline constexpr std::int64_t kPreviewLifetimeSeconds = 300;
inline constexpr std::size_t kHeldPreviewSurvivors = 7;

// What the binding flows need besides the App; the defaults are the real ones.
struct BindingEnv {
    account::AccessTokenSource token;  // the signed-in session's access token
    boost::asio::thread_pool* blocking = nullptr;  // file and child-process work; none: on the task
    const Clock* clock = &real_clock();
    std::function<clients::Detection()> detect_codex_cli;
    std::function<clients::Detection()> detect_claude_code;
    // Tests: told each step of a tool's write as it is reached.
    std::function<void(std::string_view step)> step;
};

// A preview as the App holds it until an apply takes it. Never holds a key.
struct PendingPreview {
    ConfigRequest request;
    std::string backend_url;
    settings::PublishedDesktopConfig desktop_config;
    std::string relay_base_url;
    std::string key_policy;
    // Every file the apply writes, by path: SHA-256 of its bytes, none when missing.
    std::map<std::string, std::optional<std::string>> digests;
    std::int64_t expires_at = 0;  // Unix seconds

    static auto json_record() {
        using R = PendingPreview;
        return json::record<R>("PendingPreview", json::lenient, json::field("request", &R::request),
                               json::field("backend_url", &R::backend_url),
                               json::field("desktop_config", &R::desktop_config),
                               json::field("relay_base_url", &R::relay_base_url),
                               json::field("key_policy", &R::key_policy), json::field("digests", &R::digests),
                               json::field("expires_at", &R::expires_at));
    }
};

// A line, model and key the caller has verified together already.
struct PreVerified {
    std::string relay_base_url;
    std::string model;
    SecretString key;
};

// A copy of the platform client rebased onto the relay line.
async::Task<api::ApiClient> relay_client(app::App& app, std::string_view relay_base_url);

// The base URLs Codex reaches the site at: its lines, and the relay a binding
// or the settings name. A config.toml that routes to one of them with no
// record of the program's (an older release wrote it) is the site's.
async::Task<std::vector<std::string>> codex_site_relays(app::App& app);

async::Task<Result<binding::BindingPreview>> build_agent_config_preview(app::App& app, const BindingEnv& env,
                                                                       ConfigRequest request);
async::Task<Result<binding::ApplyResult>> apply_previewed_agent_config(app::App& app, const BindingEnv& env,
                                                                      std::string preview_id,
                                                                      std::optional<PreVerified> pre_verified);

// One tool of a held preview bound to the line with the key: a restore point,
// the files written and verified, the binding recorded; on failure the files
// are put back. Failures are reported inside the result. `retain` also keeps
// the credential choice and local credential copies.
async::Task<binding::AgentApplyResult> apply_binding_to_tool(app::App& app, const BindingEnv& env,
                                                             std::string_view operation_id, std::string_view tool,
                                                             const std::string& relay_base_url, const SecretString& key,
                                                             const PendingPreview& held, bool retain);

// The model of the applied Claude Code binding, else of its state.
std::optional<std::string> applied_claude_code_model(const std::map<std::string, settings::AgentState>& agents);
// The applied binding's model when verified ("passed"), or for Codex with
// `accept_configured` also when only configured.
std::optional<std::string> verified_tool_model(const std::map<std::string, settings::AgentState>& agents,
                                               bool accept_configured, std::string_view tool);

// The relay base URL a request names (a line id) or the current one, checked
// against the site's lines: `trailing_slash_tolerant` as the preview compares.
Result<std::string> choose_relay_base_url(const SiteConfig& site, const settings::Settings& settings,
                                          const std::optional<std::string>& line_id, bool trailing_slash_tolerant);

}  // namespace kavex::agents
