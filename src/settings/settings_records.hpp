#pragma once
// The settings record of settings.json and the records nested in it, each
// declared once: the declaration drives reading from text (settings.json, with
// positions) and from parsed values (command arguments), and the compact,
// pretty and value writers.
//
// All of them are lenient: unknown keys are skipped and not kept. An optional
// field reads null as none and is written as null; the only member ever left
// out is `platform` of LocalProvider. In the list form a field marked
// `.defaulted()` takes its default when the list ends before it; any other
// field ends the read there with "invalid length".
//
// Reading from a parsed value is json::from_value<T> (the pieces call it
// deserialize_<record>_from_value, and deserialize_credential_ref_value for
// CredentialRef); an optional record argument is json::from_value<std::optional<T>>.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "settings/desktop_config_records.hpp"

namespace kavex::settings {

// A reference to a credential; its secret lives in the vault.
struct CredentialRef {
    std::string source;
    std::string issuer;
    std::string subject;
    std::optional<std::int64_t> id;            // the key's number on the platform
    std::optional<std::string> local_handle;  // vault handle of a locally stored credential

    static auto json_record() {
        using R = CredentialRef;
        return json::record<R>("CredentialRef", json::lenient, json::field("source", &R::source),
                               json::field("issuer", &R::issuer), json::field("subject", &R::subject),
                               json::field("id", &R::id).defaulted(),
                               json::field("local_handle", &R::local_handle).defaulted());
    }
    friend bool operator==(const CredentialRef&, const CredentialRef&) = default;
};

// The model names written for the Claude clients.
struct ClaudeModels {
    std::string default_model;  // key "default"
    std::string opus;
    std::string sonnet;
    std::string haiku;

    static auto json_record() {
        using R = ClaudeModels;
        return json::record<R>("ClaudeModels", json::lenient, json::field("default", &R::default_model),
                               json::field("opus", &R::opus), json::field("sonnet", &R::sonnet),
                               json::field("haiku", &R::haiku));
    }
    friend bool operator==(const ClaudeModels&, const ClaudeModels&) = default;
};

struct CodexMultiAgent {
    bool enabled = false;
    std::uint32_t max_threads = 8;  // 0 reads; validate_max_threads refuses it where it is applied

    static auto json_record() {
        using R = CodexMultiAgent;
        return json::record<R>("CodexMultiAgent", json::lenient, json::field("enabled", &R::enabled).defaulted(),
                               json::field("max_threads", &R::max_threads).defaulted([] { return std::uint32_t{8}; }));
    }
    friend bool operator==(const CodexMultiAgent&, const CodexMultiAgent&) = default;
};

// CONFIG_AMBIGUOUS when max_threads is 0.
Status validate_max_threads(const CodexMultiAgent& multi_agent);

// The low-balance notification state. Both leading fields are required inside
// a `notify` object; only a missing `notify` takes default_notify_settings().
struct NotifySettings {
    std::int64_t threshold_raw_units = 0;
    bool enabled = false;
    std::optional<std::string> last_band;
    std::optional<std::string> last_notified_at;

    static auto json_record() {
        using R = NotifySettings;
        return json::record<R>("NotifySettings", json::lenient,
                               json::field("threshold_raw_units", &R::threshold_raw_units),
                               json::field("enabled", &R::enabled), json::field("last_band", &R::last_band).defaulted(),
                               json::field("last_notified_at", &R::last_notified_at).defaulted());
    }
    friend bool operator==(const NotifySettings&, const NotifySettings&) = default;
};

// threshold 2500000 raw units, enabled, nothing notified yet.
NotifySettings default_notify_settings();

// Advanced options of a provider, carried unchanged into the clients' files.
struct ProviderAdvanced {
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> review_model;
    std::optional<std::string> approval_policy;
    std::optional<std::string> sandbox_mode;
    std::optional<std::int64_t> model_context_window;
    std::optional<std::int64_t> model_auto_compact_token_limit;
    std::optional<std::string> claude_opus_model;
    std::optional<std::string> claude_sonnet_model;
    std::optional<std::string> claude_haiku_model;
    std::optional<std::string> claude_permission_mode;

    static auto json_record() {
        using R = ProviderAdvanced;
        return json::record<R>(
            "ProviderAdvanced", json::lenient, json::field("reasoning_effort", &R::reasoning_effort).defaulted(),
            json::field("review_model", &R::review_model).defaulted(),
            json::field("approval_policy", &R::approval_policy).defaulted(),
            json::field("sandbox_mode", &R::sandbox_mode).defaulted(),
            json::field("model_context_window", &R::model_context_window).defaulted(),
            json::field("model_auto_compact_token_limit", &R::model_auto_compact_token_limit).defaulted(),
            json::field("claude_opus_model", &R::claude_opus_model).defaulted(),
            json::field("claude_sonnet_model", &R::claude_sonnet_model).defaulted(),
            json::field("claude_haiku_model", &R::claude_haiku_model).defaulted(),
            json::field("claude_permission_mode", &R::claude_permission_mode).defaulted());
    }
    friend bool operator==(const ProviderAdvanced&, const ProviderAdvanced&) = default;
};

// Binding of a user's provider to the platform.
struct PlatformBinding {
    std::optional<std::string> line_base_url;
    ProviderAdvanced advanced;  // never null; absent gives every option none
    std::string issuer;
    std::string subject;
    std::int64_t key_id = 0;
    std::string line_id;
    std::vector<std::string> models;
    std::string notes;
    std::string website;

    static auto json_record() {
        using R = PlatformBinding;
        return json::record<R>("PlatformBinding", json::lenient,
                               json::field("line_base_url", &R::line_base_url).defaulted(),
                               json::field("advanced", &R::advanced).defaulted(), json::field("issuer", &R::issuer),
                               json::field("subject", &R::subject), json::field("key_id", &R::key_id),
                               json::field("line_id", &R::line_id), json::field("models", &R::models),
                               json::field("notes", &R::notes).defaulted(), json::field("website", &R::website));
    }
    friend bool operator==(const PlatformBinding&, const PlatformBinding&) = default;
};

// How a client is connected: "direct" or "route" (through the local proxy);
// older files may hold "stack". Any text reads; the mode operations judge it.
struct ConnectionMode {
    std::string mode;
    std::string default_provider;
    std::vector<std::string> members;
    std::string fingerprint;
    std::map<std::string, std::string> member_revisions;
    std::string proxy_fingerprint;
    std::string backup_id;
    std::optional<std::string> catalog_before;
    std::optional<json::Value> claude_picker_before;  // never holds a JSON null: null reads as none

    static auto json_record() {
        using R = ConnectionMode;
        return json::record<R>("ConnectionMode", json::lenient, json::field("mode", &R::mode),
                               json::field("default_provider", &R::default_provider),
                               json::field("members", &R::members), json::field("fingerprint", &R::fingerprint).defaulted(),
                               json::field("member_revisions", &R::member_revisions).defaulted(),
                               json::field("proxy_fingerprint", &R::proxy_fingerprint).defaulted(),
                               json::field("backup_id", &R::backup_id).defaulted(),
                               json::field("catalog_before", &R::catalog_before).defaulted(),
                               json::field("claude_picker_before", &R::claude_picker_before).defaulted());
    }
    friend bool operator==(const ConnectionMode&, const ConnectionMode&) = default;
};

// A provider the user defined for one client.
struct LocalProvider {
    std::optional<PlatformBinding> platform;  // left out of the written form when none
    std::string api_format;                   // empty: follows from `agent` (local_provider_api_format)
    std::string id;
    std::string revision;
    std::string agent;
    std::string name;
    std::string base_url;
    std::string model;
    std::string masked_key;
    std::string vault_handle;

    static auto json_record() {
        using R = LocalProvider;
        return json::record<R>("LocalProvider", json::lenient,
                               json::field("platform", &R::platform).defaulted().omit_when_none(),
                               json::field("api_format", &R::api_format).defaulted(), json::field("id", &R::id),
                               json::field("revision", &R::revision), json::field("agent", &R::agent),
                               json::field("name", &R::name), json::field("base_url", &R::base_url),
                               json::field("model", &R::model), json::field("masked_key", &R::masked_key),
                               json::field("vault_handle", &R::vault_handle));
    }
    friend bool operator==(const LocalProvider&, const LocalProvider&) = default;
};

// The provider's dialect: `api_format` when set, else the dialect of its client:
// "codex" → "openai_responses", "claude" → "anthropic", "gemini" → "gemini_native",
// any other → "openai_chat".
std::string_view local_provider_api_format(const LocalProvider& provider);

struct ProviderGateway {
    std::string id;
    std::string revision;
    std::string name;
    std::map<std::string, std::string> profiles;

    static auto json_record() {
        using R = ProviderGateway;
        return json::record<R>("ProviderGateway", json::lenient, json::field("id", &R::id),
                               json::field("revision", &R::revision), json::field("name", &R::name),
                               json::field("profiles", &R::profiles));
    }
    friend bool operator==(const ProviderGateway&, const ProviderGateway&) = default;
};

// What the system last wrote into a client.
struct AppliedBinding {
    std::optional<DesktopConfigVersion> desktop_config;
    std::optional<std::string> codex_provider_id;
    CredentialRef credential_ref;
    std::optional<ClaudeModels> claude_models;
    std::string vault_handle;
    std::string model;
    std::string relay_base_url;
    std::string applied_at;
    std::optional<std::string> verified_at;  // may be left out of an object, but not out of the list form
    std::string verification;
    std::string configuration_fingerprint;

    static auto json_record() {
        using R = AppliedBinding;
        return json::record<R>("AppliedBinding", json::lenient,
                               json::field("desktop_config", &R::desktop_config).defaulted(),
                               json::field("codex_provider_id", &R::codex_provider_id).defaulted(),
                               json::field("credential_ref", &R::credential_ref),
                               json::field("claude_models", &R::claude_models).defaulted(),
                               json::field("vault_handle", &R::vault_handle), json::field("model", &R::model),
                               json::field("relay_base_url", &R::relay_base_url),
                               json::field("applied_at", &R::applied_at), json::field("verified_at", &R::verified_at),
                               json::field("verification", &R::verification),
                               json::field("configuration_fingerprint", &R::configuration_fingerprint));
    }
    friend bool operator==(const AppliedBinding&, const AppliedBinding&) = default;
};

// The state kept for one client.
struct AgentState {
    std::optional<AppliedBinding> applied_binding;
    bool connected = false;
    bool unmanaged_after_migration = false;
    bool full_access = false;
    std::optional<CodexMultiAgent> codex_multi_agent;
    std::optional<std::string> model;

    static auto json_record() {
        using R = AgentState;
        return json::record<R>("AgentState", json::lenient,
                               json::field("applied_binding", &R::applied_binding).defaulted(),
                               json::field("connected", &R::connected),
                               json::field("unmanaged_after_migration", &R::unmanaged_after_migration).defaulted(),
                               json::field("full_access", &R::full_access).defaulted(),
                               json::field("codex_multi_agent", &R::codex_multi_agent).defaulted(),
                               json::field("model", &R::model).defaulted());
    }
    friend bool operator==(const AgentState&, const AgentState&) = default;
};

// "light": the theme of a settings document that names none.
std::string default_theme();

// The user's settings and the record of what the system set up (settings.json).
// It holds no secret: keys live in the vault, the record keeps handles and masked forms.
struct Settings {
    std::uint32_t schema_version = 0;  // carried unchanged; nothing interprets it
    std::string language;
    std::string theme;
    std::string issuer;
    std::string client_id;
    std::string relay_base_url;
    std::optional<std::string> selection_group;
    std::optional<std::string> selection_model;
    std::map<std::string, AgentState> agents;
    std::map<std::string, CredentialRef> configuration_keys;
    std::map<std::string, LocalProvider> local_providers;
    std::map<std::string, ConnectionMode> connection_modes;
    std::map<std::string, ProviderGateway> provider_gateways;
    std::vector<std::string> pending_local_credential_cleanup;
    NotifySettings notify;
    std::int64_t quota_per_unit = 0;  // raw quota units per US dollar
    bool close_to_tray = false;
    bool autostart = false;
    bool telemetry_opted_in = false;
    std::string lines_mode;
    std::optional<std::string> pinned_line;
    std::optional<std::int64_t> cli_key_id;
    std::optional<std::string> cli_key_masked;
    std::optional<std::string> cli_key_source;
    std::optional<std::string> cli_key_issuer;
    std::optional<std::string> cli_key_subject;
    bool disclosure_accepted = false;

    static auto json_record() {
        using R = Settings;
        return json::record<R>(
            "Settings", json::lenient, json::field("schema_version", &R::schema_version),
            json::field("language", &R::language), json::field("theme", &R::theme).defaulted(&default_theme),
            json::field("issuer", &R::issuer), json::field("client_id", &R::client_id),
            json::field("relay_base_url", &R::relay_base_url),
            json::field("selection_group", &R::selection_group).defaulted(),
            json::field("selection_model", &R::selection_model).defaulted(),
            json::field("agents", &R::agents).defaulted(),
            json::field("configuration_keys", &R::configuration_keys).defaulted(),
            json::field("local_providers", &R::local_providers).defaulted(),
            json::field("connection_modes", &R::connection_modes).defaulted(),
            json::field("provider_gateways", &R::provider_gateways).defaulted(),
            json::field("pending_local_credential_cleanup", &R::pending_local_credential_cleanup).defaulted(),
            json::field("notify", &R::notify).defaulted(&default_notify_settings),
            json::field("quota_per_unit", &R::quota_per_unit),
            json::field("close_to_tray", &R::close_to_tray).defaulted(),
            json::field("autostart", &R::autostart).defaulted(),
            json::field("telemetry_opted_in", &R::telemetry_opted_in).defaulted(),
            json::field("lines_mode", &R::lines_mode).defaulted(),
            json::field("pinned_line", &R::pinned_line).defaulted(),
            json::field("cli_key_id", &R::cli_key_id).defaulted(),
            json::field("cli_key_masked", &R::cli_key_masked).defaulted(),
            json::field("cli_key_source", &R::cli_key_source).defaulted(),
            json::field("cli_key_issuer", &R::cli_key_issuer).defaulted(),
            json::field("cli_key_subject", &R::cli_key_subject).defaulted(),
            json::field("disclosure_accepted", &R::disclosure_accepted).defaulted());
    }
    friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads a settings document (settings.json, a saved copy of it, the copy in a
// resource backup). Also called parse_settings and read_settings.
json::Expected<Settings> parse_settings_json(std::string_view bytes);

// The settings text in declaration order, two-space pretty form: what the
// connection-mode operations and the resource restore store through the
// client-file transaction (serialize_settings_pretty).
std::string settings_to_pretty_json(const Settings& settings);
// The compact form of the snapshot and of update_settings (serialize_settings).
std::string settings_to_compact_json(const Settings& settings);
// The value form of the support report (serialize_settings_to_value).
json::Value settings_to_value(const Settings& settings);

// Every object member, at every depth, in ascending byte order of its key;
// array elements keep their order.
json::Value sort_json_keys(json::Value value);
// The bytes save_settings writes: the value form with sorted keys, pretty.
std::string settings_file_text(const Settings& settings);
// Whether the settings name the vault entry anywhere (a binding's key, a
// provider's, one waiting to be cleaned up): a text equal to the handle at
// any depth.
bool settings_name_entry(const Settings& settings, std::string_view handle);

}  // namespace kavex::settings
