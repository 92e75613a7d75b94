/*
 * Checks a published desktop configuration and rewrites it in place into a normal form, stopping
 * at the first failure. A reply body is bounded in size, parsed as an envelope, and its data then
 * goes through the text, identifier and URL checks field by field. These checks take references,
 * so the duplicate and default-line tests at the end compare trimmed and normalised strings.
 * Whether the Codex values are known to this version is a separate check that parsing does not
 * run.
 */
#include "settings/desktop_config_validate.hpp"

#include <set>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url.hpp"

namespace kavex::settings {

namespace {

KavexError invalid(std::string message) { return new_error(ErrorCode::DESKTOP_CONFIG_INVALID, std::move(message)); }

// Tab and newline fall in the first range, so configuration text is always a single line; the
// second range is DEL and the C1 controls.
bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The unsigned parameter matters: bytes of non-ASCII characters arrive as 0x80 or more and miss
// every range.
bool is_identifier_byte(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// None passes, but a value that is present and blank fails, because the identifier check needs at
// least one byte.
Status check_optional_identifier(std::optional<std::string>& value, std::string_view label) {
    if (value) return check_config_identifier(*value, label);
    return {};
}

// The line's base URL parsed, checked and rewritten in its normal form.
Status normalise_relay_url(std::string& base_url) {
    auto parsed = url::parse(base_url);
    if (!parsed) return fail(invalid("invalid relay URL"));
    const url::Url& u = *parsed;
    if (u.scheme() != "https" || !u.has_host() || u.host().empty() || !u.username().empty() ||
        !u.password().empty() || u.query() || u.fragment())
        return fail(invalid("relay URL must be HTTPS without credentials, query, or fragment"));
    // Slashes are trimmed before the suffix test, so a path of "/v1/" becomes "/v1" and is refused
    // too. The normal form is also what the duplicate test relies on.
    base_url = std::string(url::trim_trailing_slashes(u.href()));
    if (base_url.ends_with("/v1")) return fail(invalid("relay base URL must not end in /v1"));
    return {};
}

bool is_one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (value == a) return true;
    return false;
}

}  // namespace

Status check_config_text(std::string& value, std::string_view label, std::size_t max_bytes) {
    // Runs before trimming, so a trailing newline is an error and is not quietly removed.
    // utf8_next moves `i` forward, which is why the loop header has no increment.
    for (std::size_t i = 0; i < value.size();) {
        if (is_control(utf8_next(value, i))) return fail(invalid(std::string(label) + " contains control characters"));
    }
    // The limit counts bytes after trimming, not characters: 50 characters of three bytes each
    // make 150 bytes and fail a limit of 128. The trimmed text is stored even when the length is
    // then refused.
    value = std::string(trim_unicode_space(value));
    if (value.empty() || value.size() > max_bytes)
        return fail(invalid(std::string(label) + " must contain 1\u2013" + std::to_string(max_bytes) + " bytes"));
    return {};
}

Status check_config_identifier(std::string& value, std::string_view label) {
    // Trimming happens here first, so " fast " passes as "fast", while a space inside the value
    // fails below.
    TRY(check_config_text(value, label, 64));
    for (unsigned char c : value)
        if (!is_identifier_byte(c)) return fail(invalid(std::string(label) + " is not a valid identifier"));
    return {};
}

Status validate_published_desktop_config(PublishedDesktopConfig& config) {
    if (config.product != kDesktopConfigProduct)
        return fail(invalid("desktop configuration is for a different product"));
    if (config.schema_version != 1) {
        return fail(new_error(ErrorCode::DESKTOP_CONFIG_UNSUPPORTED,
                              "this desktop configuration schema requires a newer application")
                        .with_param_u64("schema_version", config.schema_version));
    }
    // Beyond this bound, a reader that holds numbers as doubles can confuse neighbours: 2^53 + 1
    // rounds to 2^53.
    if (config.config_version < 1 || config.config_version > kMaxSafeInteger)
        return fail(invalid("desktop configuration version is not a positive safe integer"));
    // An offset time is rewritten in UTC, for example 10:00:00+02:00 as 08:00:00Z.
    auto published = rfc3339_in_utc(config.published_at, UtcStyle::zulu);
    if (!published) return fail(invalid("desktop configuration publication time must be RFC3339"));
    config.published_at = std::move(*published);

    CodexDefaults& codex = config.config.codex;
    TRY(check_config_text(codex.default_model, "codex.default_model", 256));
    TRY(check_config_text(config.config.claude.default_model, "claude.default_model", 256));
    TRY(check_config_identifier(codex.provider_id, "codex.provider_id"));
    TRY(check_config_text(codex.provider_name, "codex.provider_name", 128));
    TRY(check_optional_identifier(codex.model_reasoning_effort, "codex.model_reasoning_effort"));
    TRY(check_optional_identifier(codex.service_tier, "codex.service_tier"));
    TRY(check_optional_identifier(codex.windows.sandbox, "codex.windows.sandbox"));

    RelayDefaults& relay = config.config.relay;
    TRY(check_config_identifier(relay.default_line_id, "relay.default_line_id"));
    if (relay.lines.empty() || relay.lines.size() > 16)
        return fail(invalid("desktop configuration must contain 1\u201316 relay lines"));
    // Both sets hold values already normalised by the loop, so entries must be inserted only after
    // their checks.
    std::set<std::string> ids;
    std::set<std::string> urls;
    for (DesktopRelayLine& line : relay.lines) {
        TRY(check_config_identifier(line.id, "relay line ID"));
        TRY(check_config_text(line.display_name, "relay line display name", 128));
        TRY(check_config_text(line.base_url, "relay line base URL", 2048));
        TRY(normalise_relay_url(line.base_url));
        // A repeat of either the ID or the URL is enough to fail. Two URLs that differ only in
        // trailing slashes count as the same.
        if (!ids.insert(line.id).second || !urls.insert(line.base_url).second)
            return fail(invalid("desktop configuration contains duplicate relay lines"));
    }
    // Needs the complete set, so it follows the loop. The match is exact and case-sensitive.
    if (!ids.contains(relay.default_line_id)) return fail(invalid("default relay line does not exist"));
    return {};
}

Status check_supported_codex_defaults(const CodexDefaults& codex) {
    auto unsupported = [](std::string_view label) {
        return fail(new_error(ErrorCode::DESKTOP_CONFIG_UNSUPPORTED,
                              "unsupported Codex " + std::string(label) + "; update the app or the published defaults")
                        .with_param_str("field", label));
    };
    // An absent value passes. The comparison is case-sensitive, so "High" is a valid identifier in
    // validation but unsupported here; a new published value must be added to its list to be
    // accepted.
    if (codex.model_reasoning_effort &&
        !is_one_of(*codex.model_reasoning_effort, {"none", "minimal", "low", "medium", "high", "xhigh"}))
        return unsupported("model_reasoning_effort");
    if (codex.service_tier && !is_one_of(*codex.service_tier, {"fast", "flex"})) return unsupported("service_tier");
    if (codex.windows.sandbox && !is_one_of(*codex.windows.sandbox, {"elevated", "unelevated"}))
        return unsupported("windows.sandbox");
    return {};
}

Result<PublishedDesktopConfig> parse_desktop_config_response(std::string_view body) {
    // Tested before parsing so that an oversized body costs no parse; exactly 262144 bytes still
    // passes.
    if (body.size() > kDesktopConfigBodyLimit) return fail(invalid("desktop configuration exceeds 256 KiB"));
    auto envelope = json::parse_text<DesktopConfigEnvelope>(body);
    if (!envelope) return fail(invalid("invalid desktop configuration response: " + envelope.error().display()));
    if (!envelope->success) return fail(invalid("desktop configuration response was not successful"));
    TRY(validate_published_desktop_config(envelope->data));
    // A member of a local is not moved implicitly, so without std::move the configuration would be
    // copied.
    return std::move(envelope->data);
}

// The backend URL is stored as given, without the normalisation that relay URLs receive.
DesktopConfigVersion desktop_config_version_of(std::string_view backend_url, const PublishedDesktopConfig& config) {
    return DesktopConfigVersion{std::string(backend_url), config.schema_version, config.config_version};
}

// The double quotes are part of the tag: version 7 gives "desktop-config-7" with its quotes.
std::string expected_desktop_config_etag(std::uint64_t config_version) {
    return "\"desktop-config-" + std::to_string(config_version) + "\"";
}

// The result is a view into the argument and must not outlive its text. The prefix match is
// case-sensitive, so "w/" stays.
std::string_view strip_weak_etag(std::string_view tag) noexcept {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

}  // namespace kavex::settings
