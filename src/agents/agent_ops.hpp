#pragma once
// The agents page's other binding commands: remembering the credential
// chosen per tool, and taking the program's changes back out of the clients
// (disconnect, restore of the first-seen originals, the revert before an
// uninstall). The first three below are the config's ways back alone, each
// under the operation lock; run_way_back is the one way back the commands
// run, with the move back and the connection modes' way back.

#include <filesystem>
#include <string>
#include <vector>

#include "agents/binding_flow.hpp"
#include "agents/connection_modes.hpp"
#include "migrate/recover_report.hpp"

namespace kavex::agents {

async::Task<Status> save_credential_selection(app::App& app, const BindingEnv& env, std::vector<std::string> tools,
                                              settings::CredentialRef credential);

async::Task<Status> disconnect_agent(app::App& app, const BindingEnv& env, std::string agent, bool keep_provider_id);
async::Task<Status> restore_agent_original(app::App& app, const BindingEnv& env, std::string agent);
// The report lines of what was reverted.
async::Task<Result<std::vector<std::string>>> uninstall_revert(app::App& app, const BindingEnv& env);

// ---- one way back, whichever button starts it

inline constexpr std::string_view kWayBackDisconnect = "disconnect";
inline constexpr std::string_view kWayBackRestore = "restore_original";
inline constexpr std::string_view kWayBackUninstall = "uninstall";

struct WayBackRequest {
    std::string agent;   // "codex" or "claude"; the uninstall takes every client
    std::string action;  // disconnect, restore_original or uninstall
    bool keep_provider_id = true;
    // Whether the conversations a move took to the site go back first (Codex).
    bool move_back = false;
};

struct WayBackResult {
    std::optional<migrate::RecoverReport> moved;  // the move back's report, when it ran
    std::vector<std::string> lines;               // the uninstall's report lines

    static auto json_record() {
        using R = WayBackResult;
        return json::record<R>("WayBackResult", json::lenient, json::field("moved", &R::moved),
                               json::field("lines", &R::lines));
    }
};

struct WayBackEnv {
    BindingEnv binding;
    proxy::Manager* proxy = nullptr;  // none: a client a mode manages is refused
    ModeEnv modes;
    // The move back of the conversations, on the blocking pool (its own checks:
    // Codex closed, the locks, a journal per group); none: refused when asked.
    std::function<Result<migrate::RecoverReport>()> move_back;
};

// Under the operation lock, as one operation: every connection mode the way
// back meets is first proven restorable (else the refusal says why and
// nothing changes); then the move back when asked, each mode's way back (the
// client's files as before the mode), and the config's way back of the action.
async::Task<Result<WayBackResult>> run_way_back(app::App& app, const WayBackEnv& env, WayBackRequest request);

// The folders an install of this system writes into; an uninstall deletes
// nothing outside them.
std::vector<std::filesystem::path> installed_roots();
// The path lies inside one of the roots (after resolving the links of its
// folder), with no ".." on the way.
bool inside_installed_roots(const std::filesystem::path& path);
// No recorded digest, unreadable (missing included) or changed: keep it.
bool is_binary_user_modified(const std::filesystem::path& path, const std::optional<std::string>& sha256);

}  // namespace kavex::agents
