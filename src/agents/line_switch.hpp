#pragma once
// Moving every connected tool to another relay line, in two calls: a preview
// that lists the tools and gives the scope fingerprint, and the switch, which
// computes the fingerprint again under the same lock and refuses when
// anything changed. Each tool keeps its credential, model, Claude models and
// full-access setting; only when every tool was moved do the settings, the
// lines store's active line and the line_switched event follow. Tools bound
// to a local provider never move with a line.

#include <functional>
#include <string>
#include <vector>

#include "agents/binding_flow.hpp"
#include "binding/command_records.hpp"
#include "core/site_config.hpp"
#include "lines/line_records.hpp"

namespace kavex::agents {

// What a further client (Gemini CLI, WorkBuddy, Antigravity, Claude Desktop)
// is re-configured with when its line changes.
struct FurtherClientSwitch {
    std::string tool;
    settings::CredentialRef credential_ref;
    std::string model;
    std::string relay_line_id;
};

// What the line switch needs besides the App; the defaults are the real ones.
struct LineSwitchEnv {
    BindingEnv binding;
    // Whether the Codex desktop app is installed; none: it is not (there is
    // no such app on this system).
    std::function<bool()> codex_desktop_installed;
    // The fingerprint of a further client's managed fields, and its
    // configuration on a line. None: the client adapters' own.
    std::function<Result<std::string>(std::string_view client)> further_client_fingerprint;
    std::function<async::Task<Status>(app::App& app, FurtherClientSwitch request)> configure_further_client;
};

// The four clients the additional-client configuration writes.
bool is_further_client(std::string_view settings_key);

struct LineSwitchScope {
    std::vector<lines::LineSwitchTarget> targets;
    std::string fingerprint;
};

// The connected tools a switch moves (local-provider bindings left out), the
// digests of their files and the scope fingerprint.
async::Task<Result<LineSwitchScope>> line_switch_scope(app::App& app, const LineSwitchEnv& env, const LineConfig& line,
                                                       const settings::DesktopConfigVersion& version);

// One tool ("claude" is kept under "claude_code") moved onto the line.
async::Task<Result<binding::AgentApplyResult>> switch_tools_to_line(app::App& app, const LineSwitchEnv& env,
                                                                    std::string tool, std::string line_id);

// The two commands; each takes the operation lock for its whole length.
async::Task<Result<lines::LineSwitchPreview>> preview_line_switch(app::App& app, const LineSwitchEnv& env,
                                                                  std::string line_id);
async::Task<Result<binding::ApplyResult>> switch_line(app::App& app, const LineSwitchEnv& env, std::string line_id,
                                                      std::string expected_scope);

}  // namespace kavex::agents
