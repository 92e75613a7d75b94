#pragma once
// What the binding commands hand to the front end (the preview of a binding
// and the outcome of applying it), and the argument of the connection-mode
// commands.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "settings/desktop_config_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::binding {

// One client file as a binding would change it. The texts hold the managed,
// non-secret content only.
struct FilePreview {
    std::filesystem::path path;
    std::string before;
    std::string after;
    bool creates_file = false;

    static auto json_record() {
        using R = FilePreview;
        return json::record<R>("FilePreview", json::lenient, json::field("path", &R::path),
                               json::field("before", &R::before), json::field("after", &R::after),
                               json::field("creates_file", &R::creates_file));
    }
};

// The files of one target tool.
struct AgentFilesPreview {
    std::string agent;
    std::vector<FilePreview> files;

    static auto json_record() {
        using R = AgentFilesPreview;
        return json::record<R>("AgentFilesPreview", json::lenient, json::field("agent", &R::agent),
                               json::field("files", &R::files));
    }
};

// What binding tools to a line and a credential would write, before anything
// is written; apply_agent_config takes `preview_id` back.
struct BindingPreview {
    settings::DesktopConfigVersion desktop_config;
    std::string preview_id;
    std::vector<AgentFilesPreview> targets;
    settings::CredentialRef credential_ref;
    std::string model;
    std::string relay_base_url;
    std::string expires_at;
    std::vector<std::string> warnings;

    static auto json_record() {
        using R = BindingPreview;
        return json::record<R>("BindingPreview", json::lenient, json::field("desktop_config", &R::desktop_config),
                               json::field("preview_id", &R::preview_id), json::field("targets", &R::targets),
                               json::field("credential_ref", &R::credential_ref), json::field("model", &R::model),
                               json::field("relay_base_url", &R::relay_base_url),
                               json::field("expires_at", &R::expires_at), json::field("warnings", &R::warnings));
    }
};

// The outcome of one tool. The three trailing members are always written,
// null when there is nothing to report.
struct AgentApplyResult {
    std::optional<settings::DesktopConfigVersion> applied_config;
    std::string agent;
    std::string status;
    bool configuration_written = false;
    bool verified = false;
    std::string rollback;
    std::optional<std::string> backup_id;
    std::optional<KavexError> error;
    std::optional<std::string> diagnostics_report;

    static auto json_record() {
        using R = AgentApplyResult;
        return json::record<R>("AgentApplyResult", json::lenient, json::field("applied_config", &R::applied_config),
                               json::field("agent", &R::agent), json::field("status", &R::status),
                               json::field("configuration_written", &R::configuration_written),
                               json::field("verified", &R::verified), json::field("rollback", &R::rollback),
                               json::field("backup_id", &R::backup_id), json::field("error", &R::error),
                               json::field("diagnostics_report", &R::diagnostics_report));
    }
};

// The result of apply_agent_config and of switch_line.
struct ApplyResult {
    std::string operation_id;
    std::vector<AgentApplyResult> targets;
    bool default_updated = false;

    static auto json_record() {
        using R = ApplyResult;
        return json::record<R>("ApplyResult", json::lenient, json::field("operation_id", &R::operation_id),
                               json::field("targets", &R::targets),
                               json::field("default_updated", &R::default_updated));
    }
};

// The argument of apply_connection_mode, preview_connection_mode and
// restore_connection_mode. The list form must reach `expected_state`.
struct ConnectionModeRequest {
    std::string client;
    std::string mode;
    std::string default_provider;
    std::vector<std::string> members;
    std::string expected_config;
    std::string expected_state;
    bool accept_conflicts = false;

    static auto json_record() {
        using R = ConnectionModeRequest;
        return json::record<R>("Request", json::lenient, json::field("client", &R::client),
                               json::field("mode", &R::mode), json::field("default_provider", &R::default_provider),
                               json::field("members", &R::members),
                               json::field("expected_config", &R::expected_config),
                               json::field("expected_state", &R::expected_state),
                               json::field("accept_conflicts", &R::accept_conflicts).defaulted());
    }
    friend bool operator==(const ConnectionModeRequest&, const ConnectionModeRequest&) = default;
};

// Where one client stands with respect to connection modes: the answer of
// connection_mode_view, apply_connection_mode and restore_connection_mode.
// The two fingerprints come back as the request's expected values.
struct ConnectionModeStatus {
    std::string client;
    std::string mode;
    std::string status;  // changed, pending, active, stopped or saved
    std::optional<std::string> default_provider;
    std::vector<std::string> members;
    std::string config_fingerprint;
    std::string state_fingerprint;
    bool running = false;

    static auto json_record() {
        using R = ConnectionModeStatus;
        return json::record<R>("ConnectionModeStatus", json::lenient, json::field("client", &R::client),
                               json::field("mode", &R::mode), json::field("status", &R::status),
                               json::field("default_provider", &R::default_provider),
                               json::field("members", &R::members),
                               json::field("config_fingerprint", &R::config_fingerprint),
                               json::field("state_fingerprint", &R::state_fingerprint),
                               json::field("running", &R::running));
    }
    friend bool operator==(const ConnectionModeStatus&, const ConnectionModeStatus&) = default;
};

// What a connection mode would write, before anything is written.
struct ConnectionModePreview {
    std::vector<FilePreview> files;
    std::vector<json::Value> models;
    std::vector<std::string> warnings;

    static auto json_record() {
        using R = ConnectionModePreview;
        return json::record<R>("ConnectionModePreview", json::lenient, json::field("files", &R::files),
                               json::field("models", &R::models), json::field("warnings", &R::warnings));
    }
};

}  // namespace kavex::binding
