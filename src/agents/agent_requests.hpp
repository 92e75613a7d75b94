/*
 * Holds what the agent commands accept, each record with its JSON mapping beside its members. The
 * order of the fields in json_record is also the order of the values in the list form, and a field
 * marked defaulted may be left out and then keeps the member's initial value. The readers at the
 * end build a record through that mapping and return an error for a value it refuses. Whether the
 * members fit together is not checked here.
 */
#pragma once
// The arguments of the agent binding and connection commands.

#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "settings/settings_records.hpp"

namespace kavex::agents {

// The binding that preview_agent_config previews. The list form needs at
// least the first five members.
struct ConfigRequest {
    std::optional<settings::CodexMultiAgent> codex_multi_agent;
    // Defaulted, yet second in the order: an object may leave it out, while a list still has to
    // fill its place to reach target_tools.
    bool codex_cli_only = false;
    std::vector<std::string> target_tools;
    settings::CredentialRef credential_ref;
    std::string model;
    std::optional<settings::ClaudeModels> claude_models;
    std::optional<std::string> relay_line_id;
    bool make_default = false;
    bool full_access = false;

    static auto json_record() {
        using R = ConfigRequest;
        // The fifth field, model, is the last one not defaulted, so a list may end there and
        // claude_models to full_access keep their initial values. Put a new field at the end and
        // mark it defaulted, or lists already in use would fill the wrong members or be refused.
        return json::record<R>(
            "ConfigRequest", json::lenient, json::field("codex_multi_agent", &R::codex_multi_agent),
            json::field("codex_cli_only", &R::codex_cli_only).defaulted(),
            json::field("target_tools", &R::target_tools), json::field("credential_ref", &R::credential_ref),
            json::field("model", &R::model), json::field("claude_models", &R::claude_models).defaulted(),
            json::field("relay_line_id", &R::relay_line_id).defaulted(),
            json::field("make_default", &R::make_default).defaulted(),
            json::field("full_access", &R::full_access).defaulted());
    }
    // Compares member by member, so a new member joins the comparison by itself, while json_record
    // has to be extended by hand.
    friend bool operator==(const ConfigRequest&, const ConfigRequest&) = default;
};

// The binding that configure_agent previews and applies in one step: only
// the tools are required here. The list form needs at least seven members.
struct ConfigRunRequest {
    std::optional<settings::CodexMultiAgent> codex_multi_agent;
    bool codex_cli_only = false;
    std::vector<std::string> target_tools;
    // Optional here, unlike in ConfigRequest: a request without it still parses, so the code that
    // uses the record must handle none. The same holds for model.
    std::optional<settings::CredentialRef> credential_ref;
    std::optional<std::string> model;
    std::optional<std::string> preferred_model;
    std::optional<std::string> relay_line_id;
    std::optional<settings::ClaudeModels> claude_models;
    bool make_default = false;
    bool full_access = false;
    std::optional<settings::AppliedBinding> expected_binding;

    static auto json_record() {
        using R = ConfigRunRequest;
        // The order differs from ConfigRequest, so a list made for one does not fit the other: the
        // sixth value is claude_models there and preferred_model here. The seventh, relay_line_id,
        // is the last that a list must reach.
        return json::record<R>(
            "ConfigRunRequest", json::lenient, json::field("codex_multi_agent", &R::codex_multi_agent),
            json::field("codex_cli_only", &R::codex_cli_only).defaulted(),
            json::field("target_tools", &R::target_tools), json::field("credential_ref", &R::credential_ref),
            json::field("model", &R::model), json::field("preferred_model", &R::preferred_model),
            json::field("relay_line_id", &R::relay_line_id),
            json::field("claude_models", &R::claude_models).defaulted(),
            json::field("make_default", &R::make_default).defaulted(),
            json::field("full_access", &R::full_access).defaulted(),
            json::field("expected_binding", &R::expected_binding).defaulted());
    }
    friend bool operator==(const ConfigRunRequest&, const ConfigRunRequest&) = default;
};

// The argument of additional_client_configure; the list form needs all five.
struct ConfigureRequest {
    std::optional<settings::CodexMultiAgent> codex_multi_agent;
    std::string tool;
    std::optional<settings::CredentialRef> credential_ref;
    std::optional<std::string> model;
    std::optional<std::string> relay_line_id;

    static auto json_record() {
        using R = ConfigureRequest;
        // No field is defaulted, so a list cannot stop early. Only tool is not an optional, so an
        // object must name it.
        return json::record<R>("ConfigureRequest", json::lenient,
                               json::field("codex_multi_agent", &R::codex_multi_agent), json::field("tool", &R::tool),
                               json::field("credential_ref", &R::credential_ref), json::field("model", &R::model),
                               json::field("relay_line_id", &R::relay_line_id));
    }
    friend bool operator==(const ConfigureRequest&, const ConfigureRequest&) = default;
};

// The argument of connect_agent. `full_access` absent or null: not given;
// `skip_smoke` refuses null.
struct ConnectRequest {
    std::string agent;
    std::optional<std::string> model;
    // Three states: none, false and true. A plain bool would make a caller who said nothing look
    // like one who refused full access.
    std::optional<bool> full_access;
    std::optional<settings::ClaudeModels> claude_models;
    bool skip_smoke = false;

    static auto json_record() {
        using R = ConnectRequest;
        // Only agent has to be given: a list of one value is enough, and skip_smoke then stays
        // false.
        return json::record<R>("ConnectRequest", json::lenient, json::field("agent", &R::agent),
                               json::field("model", &R::model).defaulted(),
                               json::field("full_access", &R::full_access).defaulted(),
                               json::field("claude_models", &R::claude_models).defaulted(),
                               json::field("skip_smoke", &R::skip_smoke).defaulted());
    }
    friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

// The readers of the command arguments, from the value found under `req`.
json::Expected<ConfigRequest> read_config_request(const json::Value& v);
json::Expected<ConfigRunRequest> read_config_run_request(const json::Value& v);
json::Expected<ConfigureRequest> read_configure_request(const json::Value& v);
json::Expected<ConnectRequest> read_connect_request(const json::Value& v);

}  // namespace kavex::agents
