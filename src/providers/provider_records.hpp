#pragma once
// What the front end is shown of local providers and gateways: a provider
// entry with its state for its client, the outcome of a switch, and a legacy
// gateway. No record here carries a key: a provider shows its masked key only.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "providers/gateway_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers {

// A provider as shown: the record without its vault handle.
struct LocalProviderView {
    std::optional<settings::PlatformBinding> platform;  // written as null when none
    std::string api_format;
    std::string id;
    std::string revision;
    std::string agent;
    std::string name;
    std::string base_url;
    std::string model;
    std::string masked_key;

    static auto json_record() {
        using R = LocalProviderView;
        return json::record<R>("LocalProviderView", json::lenient, json::field("platform", &R::platform),
                               json::field("api_format", &R::api_format), json::field("id", &R::id),
                               json::field("revision", &R::revision), json::field("agent", &R::agent),
                               json::field("name", &R::name), json::field("base_url", &R::base_url),
                               json::field("model", &R::model), json::field("masked_key", &R::masked_key));
    }
    friend bool operator==(const LocalProviderView&, const LocalProviderView&) = default;
};

// A stored variable that would override the client's files.
struct EnvConflictSource {
    std::string var_name;
    std::string source;  // where it is stored

    static auto json_record() {
        using R = EnvConflictSource;
        return json::record<R>("EnvConflictSource", json::lenient, json::field("var_name", &R::var_name),
                               json::field("source", &R::source));
    }
    friend bool operator==(const EnvConflictSource&, const EnvConflictSource&) = default;
};

// One provider as listed, saved or switched, with its state for its client.
struct ProviderImportView {
    std::optional<std::string> gateway_id;  // null when no gateway names it
    LocalProviderView profile;
    std::vector<std::string> warnings;
    std::string status;  // "saved", "active", "pending", "changed" or "registered"
    std::string config_fingerprint;
    std::vector<std::string> config_paths;
    bool key_present = false;
    std::vector<EnvConflictSource> env_conflicts;

    static auto json_record() {
        using R = ProviderImportView;
        return json::record<R>("ProviderImportView", json::lenient, json::field("gateway_id", &R::gateway_id),
                               json::field("profile", &R::profile), json::field("warnings", &R::warnings),
                               json::field("status", &R::status),
                               json::field("config_fingerprint", &R::config_fingerprint),
                               json::field("config_paths", &R::config_paths),
                               json::field("key_present", &R::key_present),
                               json::field("env_conflicts", &R::env_conflicts));
    }
    friend bool operator==(const ProviderImportView&, const ProviderImportView&) = default;
};

// The outcome of switching a client to a provider.
struct ProviderSwitchResult {
    std::string agent;
    std::string name;
    std::string backup_id;  // empty when the switch kept no backup of its own
    std::vector<std::string> warnings;

    static auto json_record() {
        using R = ProviderSwitchResult;
        return json::record<R>("ProviderSwitchResult", json::lenient, json::field("agent", &R::agent),
                               json::field("name", &R::name), json::field("backup_id", &R::backup_id),
                               json::field("warnings", &R::warnings));
    }
    friend bool operator==(const ProviderSwitchResult&, const ProviderSwitchResult&) = default;
};

// A legacy gateway as listed.
struct GatewayView {
    std::string id;
    std::string revision;
    std::string name;
    std::map<std::string, ClientConfig> clients;   // by client id
    std::map<std::string, std::string> profiles;  // client id to provider id, as stored

    static auto json_record() {
        using R = GatewayView;
        return json::record<R>("GatewayView", json::lenient, json::field("id", &R::id),
                               json::field("revision", &R::revision), json::field("name", &R::name),
                               json::field("clients", &R::clients), json::field("profiles", &R::profiles));
    }
    friend bool operator==(const GatewayView&, const GatewayView&) = default;
};

// The provider without its vault handle.
LocalProviderView local_provider_view(settings::LocalProvider provider);

}  // namespace kavex::providers
