#pragma once
// Configure and connect: settle the key, try the relay lines one after
// another until one serves a suitable model to that key and answers a real
// request of each client's protocol, then preview and apply the binding on
// that line. Connect does it for one agent with the device's default key and
// condenses the outcome.

#include <optional>
#include <string>
#include <vector>

#include "agents/binding_flow.hpp"
#include "api/records.hpp"

namespace kavex::agents {

// The result of configure_agent: the preview made and applied, and the user
// key bound (masked), if one was.
struct ConfigureResult {
    binding::BindingPreview preview;
    binding::ApplyResult result;
    std::optional<api::UserKey> key;

    static auto json_record() {
        using R = ConfigureResult;
        return json::record<R>("ConfigureResult", json::lenient, json::field("preview", &R::preview),
                               json::field("result", &R::result), json::field("key", &R::key));
    }
};

// The result of connect_agent.
struct ConnectResult {
    std::string diff_before;
    std::string diff_after;
    std::vector<std::string> notes;
    bool smoke_ok = false;
    std::optional<std::string> diagnostics_report;
    bool recommended_retry_applied = false;

    static auto json_record() {
        using R = ConnectResult;
        return json::record<R>("ConnectResult", json::lenient, json::field("diff_before", &R::diff_before),
                               json::field("diff_after", &R::diff_after), json::field("notes", &R::notes),
                               json::field("smoke_ok", &R::smoke_ok),
                               json::field("diagnostics_report", &R::diagnostics_report),
                               json::field("recommended_retry_applied", &R::recommended_retry_applied));
    }
};

// The error codes that end the whole candidate loop at once.
bool is_fatal_candidate_code(ErrorCode code);

// Checks the request, takes the operation lock, refreshes the published
// desktop configuration and runs the candidate loop.
async::Task<Result<ConfigureResult>> check_target_tool_bindings(app::App& app, const BindingEnv& env,
                                                               ConfigRunRequest request);

async::Task<Result<ConnectResult>> connect_agent(app::App& app, const BindingEnv& env, ConnectRequest request);

}  // namespace kavex::agents
