#pragma once
// The arguments of the local-provider commands: saving a provider (the old
// form, refused once read, and the platform form), and switching a client to
// a saved provider or restoring it.

#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers {

// The `req` of save_local_provider.
struct SaveProvider {
    std::optional<std::string> api_format;
    std::optional<std::string> id;  // none for a new provider
    std::optional<std::string> expected_revision;
    std::string agent;
    std::string name;
    std::string base_url;
    std::string model;
    std::optional<SecretString> api_key;

    static auto json_record() {
        using R = SaveProvider;
        return json::record<R>("SaveProvider", json::lenient, json::field("api_format", &R::api_format),
                               json::field("id", &R::id), json::field("expected_revision", &R::expected_revision),
                               json::field("agent", &R::agent), json::field("name", &R::name),
                               json::field("base_url", &R::base_url), json::field("model", &R::model),
                               json::field("api_key", &R::api_key));
    }
    friend bool operator==(const SaveProvider&, const SaveProvider&) = default;
};

// The `req` of switch_local_provider and restore_local_client.
struct SwitchProvider {
    std::string id;
    std::string expected_revision;
    std::string expected_config;  // the client's configuration fingerprint
    // A restore that also puts back fields changed by hand since the switch.
    bool force = false;

    static auto json_record() {
        using R = SwitchProvider;
        return json::record<R>("SwitchProvider", json::lenient, json::field("id", &R::id),
                               json::field("expected_revision", &R::expected_revision),
                               json::field("expected_config", &R::expected_config),
                               json::field("force", &R::force).defaulted());
    }
    friend bool operator==(const SwitchProvider&, const SwitchProvider&) = default;
};

// The `req` of save_platform_provider: a provider bound to a personal platform key.
struct PlatformProviderRequest {
    std::optional<std::string> api_base_url;
    std::optional<std::string> api_format;
    settings::ProviderAdvanced advanced;
    std::optional<std::string> id;
    std::optional<std::string> expected_revision;
    std::string agent;
    std::string name;
    std::string notes;
    settings::CredentialRef credential;
    std::string line_id;
    std::vector<std::string> models;
    std::string default_model;

    static auto json_record() {
        using R = PlatformProviderRequest;
        return json::record<R>("Request", json::lenient, json::field("api_base_url", &R::api_base_url),
                               json::field("api_format", &R::api_format),
                               json::field("advanced", &R::advanced).defaulted(), json::field("id", &R::id),
                               json::field("expected_revision", &R::expected_revision),
                               json::field("agent", &R::agent), json::field("name", &R::name),
                               json::field("notes", &R::notes).defaulted(), json::field("credential", &R::credential),
                               json::field("line_id", &R::line_id), json::field("models", &R::models).defaulted(),
                               json::field("default_model", &R::default_model));
    }
    friend bool operator==(const PlatformProviderRequest&, const PlatformProviderRequest&) = default;
};

}  // namespace kavex::providers
