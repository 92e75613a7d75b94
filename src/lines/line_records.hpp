#pragma once
// What the line switching and probe commands exchange with the front end
// (the preview of a line switch and the argument of start_line_probe), and
// what a line answers when asked for its probe capability.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The synthetic probe profile a line announces; the `_ms` members are milliseconds.
struct CapabilityProfile {
    std::string id;
    std::string model;
    std::uint64_t target_first_delta_ms = 0;
    std::uint64_t delta_interval_ms = 0;
    std::uint64_t delta_count = 0;
    std::uint64_t completion_target_ms = 0;

    static auto json_record() {
        using R = CapabilityProfile;
        return json::record<R>("CapabilityProfile", json::lenient, json::field("id", &R::id),
                               json::field("model", &R::model),
                               json::field("target_first_delta_ms", &R::target_first_delta_ms).defaulted(),
                               json::field("delta_interval_ms", &R::delta_interval_ms).defaulted(),
                               json::field("delta_count", &R::delta_count).defaulted(),
                               json::field("completion_target_ms", &R::completion_target_ms).defaulted());
    }
    friend bool operator==(const CapabilityProfile&, const CapabilityProfile&) = default;
};

// A line's reply to the probe capability request. Every member may be missing;
// a null `profile` means the line offers none.
struct LineProbeCapability {
    std::string object;
    std::uint32_t protocol_version = 0;
    bool enabled = false;
    std::optional<CapabilityProfile> profile;

    static auto json_record() {
        using R = LineProbeCapability;
        return json::record<R>("LineProbeCapability", json::lenient, json::field("object", &R::object).defaulted(),
                               json::field("protocol_version", &R::protocol_version).defaulted(),
                               json::field("enabled", &R::enabled).defaulted(),
                               json::field("profile", &R::profile).defaulted());
    }
    friend bool operator==(const LineProbeCapability&, const LineProbeCapability&) = default;
};

// Reads the whole body of a capability reply; only whitespace may follow the value.
json::Expected<LineProbeCapability> read_line_probe_capability(std::string_view body);

}  // namespace kavex::lines
