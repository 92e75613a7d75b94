#pragma once
// What the line switching and probe commands exchange with the front end:
// the preview of a line switch and the argument of start_line_probe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/codec.hpp"
#include "settings/desktop_config_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::lines {

// One tool that a line switch would rebind.
struct LineSwitchTarget {
    std::string agent;
    std::optional<std::string> model;
    std::optional<settings::CredentialRef> credential_ref;
    std::optional<std::string> relay_base_url;

    static auto json_record() {
        using R = LineSwitchTarget;
        return json::record<R>("LineSwitchTarget", json::lenient, json::field("agent", &R::agent),
                               json::field("model", &R::model), json::field("credential_ref", &R::credential_ref),
                               json::field("relay_base_url", &R::relay_base_url));
    }
};

// The result of preview_line_switch.
struct LineSwitchPreview {
    settings::DesktopConfigVersion desktop_config;
    std::string line_id;
    std::string relay_base_url;
    std::string scope_fingerprint;
    std::vector<LineSwitchTarget> targets;

    static auto json_record() {
        using R = LineSwitchPreview;
        return json::record<R>("LineSwitchPreview", json::lenient, json::field("desktop_config", &R::desktop_config),
                               json::field("line_id", &R::line_id), json::field("relay_base_url", &R::relay_base_url),
                               json::field("scope_fingerprint", &R::scope_fingerprint),
                               json::field("targets", &R::targets));
    }
};

inline constexpr std::uint64_t kDefaultProbeSeconds = 20;

// The argument of start_line_probe; every member may be missing.
struct StartLineProbeRequest {
    std::uint64_t duration_seconds = kDefaultProbeSeconds;
    std::vector<std::string> line_ids;
    bool include_catalog = false;
    std::string expected_scope;
    std::optional<settings::CredentialRef> credential_ref;

    static auto json_record() {
        using R = StartLineProbeRequest;
        return json::record<R>(
            "StartLineProbeRequest", json::lenient,
            json::field("duration_seconds", &R::duration_seconds).defaulted([] { return kDefaultProbeSeconds; }),
            json::field("line_ids", &R::line_ids).defaulted(),
            json::field("include_catalog", &R::include_catalog).defaulted(),
            json::field("expected_scope", &R::expected_scope).defaulted(),
            json::field("credential_ref", &R::credential_ref).defaulted());
    }
    friend bool operator==(const StartLineProbeRequest&, const StartLineProbeRequest&) = default;
};

// The reader of start_line_probe's `req`.
json::Expected<StartLineProbeRequest> read_start_line_probe_request(const json::Value& v);

}  // namespace kavex::lines
