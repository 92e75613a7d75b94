#pragma once
// Binding the further clients (Gemini CLI, WorkBuddy, Antigravity, Claude
// Desktop) to a relay line and a key, and taking them back: each candidate
// line is proved first with one small streamed request in the client's own
// protocol, the files are written through the client's adapter with the
// record that takes them back kept in the vault before the first write, and
// the binding is recorded in the settings; a restore writes the earlier
// content back only where the client still holds what the program wrote.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/agent_requests.hpp"
#include "agents/binding_flow.hpp"
#include "api/api_client.hpp"
#include "api/records.hpp"
#include "clients/config_undo.hpp"
#include "core/json/codec.hpp"
#include "core/site_config.hpp"

namespace kavex::agents {

inline constexpr std::string_view kUndoEntryPrefix = "additional-original-";

// The answer of additional_client_configure.
struct ClientConfigureResult {
    std::string tool;
    std::string model;
    std::string relay_base_url;
    std::string message;
    static auto json_record() {
        using R = ClientConfigureResult;
        return json::record<R>("ClientConfigureResult", json::lenient, json::field("tool", &R::tool),
                               json::field("model", &R::model), json::field("relay_base_url", &R::relay_base_url),
                               json::field("message", &R::message));
    }
    friend bool operator==(const ClientConfigureResult&, const ClientConfigureResult&) = default;
};

// What a line that passed the check gives the configuration.
struct ClientVerification {
    std::string relay_base_url;
    std::string model;
    std::vector<std::string> models;
};

// One streamed request of the client's protocol on the line; writes nothing.
boost::asio::awaitable<Result<ClientVerification>> verify_additional_client_connection(
    app::App& app, std::string client, std::optional<std::string> requested_model, LineConfig line,
    api::ApiClient platform, SecretString key, std::optional<api::UserKey> personal_key,
    std::map<std::string, settings::AgentState> agents);

// The got-text and finished bits one Gemini reply object gives.
Result<std::pair<bool, bool>> verify_gemini_reply(const json::Value& reply);
Status verify_workbuddy_stream_reply(bool& got_text, bool& finished, const json::Value& reply);
Status finish_workbuddy_verification(bool got_text, bool finished);

// The local-provider switch's reference: provider id and revision.
struct ProviderReference {
    std::string id;
    std::string revision;
};

// The operation behind the command; every caller holds the operation lock.
async::Task<Result<ClientConfigureResult>> configure_additional_client(
    app::App& app, const BindingEnv& env, std::optional<settings::CredentialRef> credential, std::string tool,
    std::optional<std::string> model, std::optional<std::string> relay_line_id,
    std::optional<std::string> expected_fingerprint, std::optional<ProviderReference> provider);

async::Task<Result<ClientConfigureResult>> additional_client_configure(app::App& app, const BindingEnv& env,
                                                                       ConfigureRequest request);

// restore_claude_desktop, restore_antigravity and restore_workbuddy.
async::Task<Status> restore_additional_client(app::App& app, const BindingEnv& env, std::string client);

// A stored undo record's files and policy values back at their prior content
// (`invalid_message` when the record does not read). What already holds it is
// left alone; anything else must still hold what the program wrote. Answers
// the entries that were rewritten.
async::Task<Result<clients::ConfigUndo>> revert_additional_client_record(const BindingEnv& env,
                                                                         const SecretString& stored,
                                                                         std::string_view invalid_message);

// The revert before an uninstall of Gemini CLI, Claude Desktop, WorkBuddy
// and Antigravity, planned with nothing written: each stored record read,
// its client's policy checked, and the entries not yet back at their
// content from before.
struct FurtherClientsRevert {
    struct Client {
        std::string client;
        clients::ConfigUndo pending;
    };
    std::vector<Client> clients;
};
async::Task<Result<FurtherClientsRevert>> plan_additional_clients_revert(app::App& app, const BindingEnv& env);
// The plan in turn, each client's entries put back and its record deleted;
// `reverted` names each client done. Stops at the first refusal (the clients
// before it stay reverted). The caller holds the operation lock.
async::Task<Status> revert_additional_clients_for_uninstall(app::App& app, const BindingEnv& env,
                                                            const FurtherClientsRevert& plan,
                                                            std::vector<std::string>& reverted);

}  // namespace kavex::agents
