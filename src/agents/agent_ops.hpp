#pragma once
// The agents page's other binding commands: remembering the credential
// chosen per tool, and the one way back that takes the program's changes
// back out of the clients (disconnect, restore of the first-seen originals,
// the revert before an uninstall), with the move back of the conversations
// and the connection modes' way back.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/binding_flow.hpp"
#include "agents/connection_modes.hpp"
#include "migrate/recover_report.hpp"

namespace kavex::agents {

async::Task<Status> save_credential_selection(app::App& app, const BindingEnv& env, std::vector<std::string> tools,
                                              settings::CredentialRef credential);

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
    std::vector<std::string> lines;               // the uninstall's report lines (the modes' among them)

    static auto json_record() {
        using R = WayBackResult;
        return json::record<R>("WayBackResult", json::lenient, json::field("moved", &R::moved),
                               json::field("lines", &R::lines));
    }
};

// The move back of the conversations, planned: running it moves them by
// that plan (a journal per group), on the blocking pool. Holds what the plan
// took (the locks) until it goes.
using PlannedMoveBack = std::function<Result<migrate::RecoverReport>()>;

struct WayBackEnv {
    BindingEnv binding;
    proxy::Manager* proxy = nullptr;  // none: a client a mode manages is refused
    ModeEnv modes;
    // Plans the move back, on the blocking pool, with nothing changed: Codex
    // closed, its locks taken, the indexes it writes free (one another program
    // holds is refused). None: refused when asked.
    std::function<Result<PlannedMoveBack>()> plan_move_back;
};

// Under the operation lock, as one operation, planned then applied. The plan
// reads, parses and checks every step with nothing changed: the move back
// when asked, each connection mode the way back meets (its first backup read
// and proven; the refusal says what the user can do), and the config's way
// back of the action on the files as the modes' way back leaves them (none
// read-only, each parsing). Any refusal there leaves everything as it was.
// Then the steps in that order: the move back, each mode's way back (the
// client's files as before the mode), the config's way back. A step that
// still fails after another committed is told with what was done (the
// move's report as params.moved) as done in part (partly_done).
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
