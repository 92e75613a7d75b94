#pragma once
// The desktop configuration the platform publishes, the identity a binding
// records of it, and the cache file record. Every record here is strict: every
// key is required (three of them may hold null), unknown keys are refused.
// The readers check shapes and JSON types only; what values are acceptable is
// decided by validation, after reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace kavex::settings {

struct WindowsDefaults {
    std::optional<std::string> sandbox;

    static auto json_record() {
        return json::record<WindowsDefaults>("WindowsDefaults", json::strict,
                                             json::field("sandbox", &WindowsDefaults::sandbox).required());
    }
    friend bool operator==(const WindowsDefaults&, const WindowsDefaults&) = default;
};

struct CodexDefaults {
    std::string default_model;
    std::optional<std::string> model_reasoning_effort;
    std::optional<std::string> service_tier;
    std::string provider_id;
    std::string provider_name;
    WindowsDefaults windows;

    static auto json_record() {
        using R = CodexDefaults;
        return json::record<R>("CodexDefaults", json::strict, json::field("default_model", &R::default_model),
                               json::field("model_reasoning_effort", &R::model_reasoning_effort).required(),
                               json::field("service_tier", &R::service_tier).required(),
                               json::field("provider_id", &R::provider_id),
                               json::field("provider_name", &R::provider_name), json::field("windows", &R::windows));
    }
    friend bool operator==(const CodexDefaults&, const CodexDefaults&) = default;
};

struct ClaudeDefaults {
    std::string default_model;

    static auto json_record() {
        return json::record<ClaudeDefaults>("ClaudeDefaults", json::strict,
                                            json::field("default_model", &ClaudeDefaults::default_model));
    }
    friend bool operator==(const ClaudeDefaults&, const ClaudeDefaults&) = default;
};

struct DesktopRelayLine {
    std::string id;
    std::string display_name;
    std::string base_url;

    static auto json_record() {
        using R = DesktopRelayLine;
        return json::record<R>("DesktopRelayLine", json::strict, json::field("id", &R::id),
                               json::field("display_name", &R::display_name), json::field("base_url", &R::base_url));
    }
    friend bool operator==(const DesktopRelayLine&, const DesktopRelayLine&) = default;
};

struct RelayDefaults {
    std::string default_line_id;
    std::vector<DesktopRelayLine> lines;  // in the platform's order; validation bounds and dedupes them

    static auto json_record() {
        using R = RelayDefaults;
        return json::record<R>("RelayDefaults", json::strict, json::field("default_line_id", &R::default_line_id),
                               json::field("lines", &R::lines));
    }
    friend bool operator==(const RelayDefaults&, const RelayDefaults&) = default;
};

struct DesktopConfig {
    CodexDefaults codex;
    ClaudeDefaults claude;
    RelayDefaults relay;

    static auto json_record() {
        using R = DesktopConfig;
        return json::record<R>("DesktopConfig", json::strict, json::field("codex", &R::codex),
                               json::field("claude", &R::claude), json::field("relay", &R::relay));
    }
    friend bool operator==(const DesktopConfig&, const DesktopConfig&) = default;
};

struct PublishedDesktopConfig {
    std::string product;
    std::uint32_t schema_version = 0;
    std::uint64_t config_version = 0;
    std::string published_at;
    DesktopConfig config;

    static auto json_record() {
        using R = PublishedDesktopConfig;
        return json::record<R>("PublishedDesktopConfig", json::strict, json::field("product", &R::product),
                               json::field("schema_version", &R::schema_version),
                               json::field("config_version", &R::config_version),
                               json::field("published_at", &R::published_at), json::field("config", &R::config));
    }
    friend bool operator==(const PublishedDesktopConfig&, const PublishedDesktopConfig&) = default;
};

// The body of the desktop-configuration endpoint's reply; read only. Every key
// is required and none may be null, so a body that reads carries a whole
// configuration whatever `success` says.
struct DesktopConfigEnvelope {
    bool success = false;
    std::string message;
    PublishedDesktopConfig data;

    static auto json_record() {
        using R = DesktopConfigEnvelope;
        return json::record<R>("DesktopConfigEnvelope", json::strict, json::field("success", &R::success),
                               json::field("message", &R::message), json::field("data", &R::data));
    }
};

// Which published configuration a binding was made under.
struct DesktopConfigVersion {
    std::string backend_url;
    std::uint32_t schema_version = 0;
    std::uint64_t config_version = 0;

    static auto json_record() {
        using R = DesktopConfigVersion;
        return json::record<R>("DesktopConfigVersion", json::strict, json::field("backend_url", &R::backend_url),
                               json::field("schema_version", &R::schema_version),
                               json::field("config_version", &R::config_version));
    }
    friend bool operator==(const DesktopConfigVersion&, const DesktopConfigVersion&) = default;
};

// The content of the desktop-configuration cache file of one backend.
struct CachedConfig {
    std::uint32_t format_version = 1;
    std::string backend_url;
    PublishedDesktopConfig published;
    std::optional<std::string> etag;  // exactly as the platform sent it ("W/" kept)
    std::string fetched_at;

    static auto json_record() {
        using R = CachedConfig;
        // `etag` may be missing in an object, but holds its place (null or text) in the list form.
        return json::record<R>("CachedConfig", json::strict, json::field("format_version", &R::format_version),
                               json::field("backend_url", &R::backend_url),
                               json::field("published", &R::published), json::field("etag", &R::etag),
                               json::field("fetched_at", &R::fetched_at));
    }
    friend bool operator==(const CachedConfig&, const CachedConfig&) = default;
};

// Reads the cache file's bytes (also called parse_cached_desktop_config_json).
json::Expected<CachedConfig> parse_cached_config_json(std::string_view bytes);
// The cache file's bytes: compact, keys in declaration order, `etag` null when absent.
std::string write_cached_config(const CachedConfig& cached);

}  // namespace kavex::settings
