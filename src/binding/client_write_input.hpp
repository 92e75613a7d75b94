#pragma once
// The values of one binding as the client writers receive them: built when a
// binding is applied or previewed, handed to the writers of each client's own
// files, which read it and never change it.

#include <optional>
#include <string>
#include <vector>

#include "settings/settings_records.hpp"

namespace kavex::binding {

struct ClientWriteInput {
    std::string provider_id;     // Codex: model_provider and the key of its entry in model_providers
    std::string provider_name;
    std::string relay_base_url;  // the line's URL, without "/v1"
    std::string api_key;         // a secret: never logged or written outside the vault and the client's file
    std::string model;
    std::optional<std::string> model_reasoning_effort;
    std::optional<std::string> service_tier;
    std::optional<std::string> windows_sandbox;
    settings::ClaudeModels claude_models;  // each equal to `model` when the binding names none
    std::optional<settings::CodexMultiAgent> codex_multi_agent;
    bool full_access = false;
    // The base URLs the site is reached at (its lines, the relays a binding
    // named): a Codex file holding the site's entry at one of them, with no
    // record of the program's, was connected by an older release.
    std::vector<std::string> site_relays;
};

}  // namespace kavex::binding
