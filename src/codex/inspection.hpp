#pragma once
// Two read-only views of Codex's config.toml: what Codex will connect to
// (ConfigState, with auth.json's login mode), and the projection of the file
// onto the keys that make up the connection, in a normal form without
// comments, layout, secrets or unrelated keys.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::codex {

struct ConfigState {
    bool exists = false;
    std::optional<std::string> model_provider;
    std::optional<std::string> model;
    std::optional<std::string> provider_base_url;
    bool provider_has_bearer = false;
    bool provider_requires_openai_auth = false;
    bool installer_provisioned = false;
    bool chatgpt_leak_risk = false;
    bool credential_missing = false;
    std::optional<std::string> parse_error;

    static auto json_record() {
        using R = ConfigState;
        return json::record<R>(
            "ConfigState", json::lenient, json::field("exists", &R::exists),
            json::field("model_provider", &R::model_provider), json::field("model", &R::model),
            json::field("provider_base_url", &R::provider_base_url),
            json::field("provider_has_bearer", &R::provider_has_bearer),
            json::field("provider_requires_openai_auth", &R::provider_requires_openai_auth),
            json::field("installer_provisioned", &R::installer_provisioned),
            json::field("chatgpt_leak_risk", &R::chatgpt_leak_risk),
            json::field("credential_missing", &R::credential_missing), json::field("parse_error", &R::parse_error));
    }
    friend bool operator==(const ConfigState&, const ConfigState&) = default;
};

// Reads config.toml and auth.json of the Codex home; fails only on a read error.
Result<ConfigState> inspect_codex_connection(std::string_view expected_provider_id, std::string_view expected_relay_url);
// The state of a given text (none: no file) and login mode.
ConfigState codex_config_state(const std::optional<std::string>& config_text, std::string_view expected_provider_id,
                               std::string_view expected_relay_url, const std::optional<std::string>& auth_mode);

// None when the text does not parse or its multi-agent keys cannot be read.
std::optional<std::string> codex_connection_projection(std::string_view config_text, std::string_view provider_id);

}  // namespace kavex::codex
