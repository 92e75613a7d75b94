#pragma once
// Switching Codex between the site's relay provider and its built-in
// "openai" provider with ChatGPT sign-in: the rules that decide what an
// official endpoint is, what points at one of the site's relay lines, which
// profile is active and which settings would route Codex elsewhere behind the
// system's back; and the three planners that compute the new config.toml of
// such a switch. Text in, text out, through the format-preserving editor:
// nothing here touches a file. The project-configuration check of a switch is
// check_project_connection_overrides (project_checks.hpp).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/client_write_input.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/toml/document.hpp"
#include "core/url.hpp"

namespace kavex::codex {

// The official hosts: ChatGPT's web hosts, and the OpenAI API host with its
// United States and European regional hosts.
inline constexpr std::array<std::string_view, 2> kChatGptHosts{"chatgpt.com", "chat.openai.com"};
inline constexpr std::array<std::string_view, 3> kOpenAiApiHosts{"api.openai.com", "us.api.openai.com",
                                                                 "eu.api.openai.com"};

// OFFICIAL_AUTH_FALLBACK_REFUSED "Codex migration is blocked by an incompatible {name} override".
KavexError migration_blocked_error(std::string_view name);

// An https URL on an official host, port 443, without credentials, query or
// fragment, whose path is empty or "/backend-api" (chatgpt) or "/v1" (API).
bool is_official_openai_url(std::string_view text, bool chatgpt);

// A string item whose URL has the origin of one of the relays; with `realtime`
// a wss URL counts as its https twin.
bool points_at_relay_origin(const toml::Item* item, const std::vector<url::Origin>& relays, bool realtime);

// The active profile's name, or none without one; a profile that is not one
// of the document's own tables, or that reroutes again, is refused.
Result<std::optional<std::string>> resolve_active_profile(const toml::Document& doc);

// The routing keys of the top level or of a profile table.
Status check_route_overrides(const toml::Table& table, bool official_target);
// model_providers.openai may not redefine the built-in provider.
Status check_official_provider_entry(const toml::Document& doc);
// The process environment (name, value) in the platform's order.
Status read_codex_env_overrides(bool official_target, const std::vector<std::pair<std::string, std::string>>& env);

// Codex to the site's provider: active at the top level and in the active
// profile with API-key sign-in, its provider entry written.
Result<std::string> plan_codex_site_migration(std::string_view config_text, const binding::ClientWriteInput& input);
// Codex away from the site: the site's provider entry and everything that
// points at its relay lines taken out, depending profiles reset, then the
// official provider made active.
Result<std::string> check_codex_site_cleanup(std::string_view config_text, std::string_view site_provider_id,
                                             const std::vector<std::string>& relay_urls);
// Whose model lines a switch to the official provider finds: the program's
// (a binding or a connection mode wrote them for a provider the official one
// may not match: they go) or the user's own (they stay as they are).
enum class OfficialModelLines { Removed, Kept };

// Codex to the official provider with ChatGPT sign-in and the system proxy respected.
Result<std::string> inspect_codex_openai_provider(std::string_view config_text,
                                                  OfficialModelLines lines = OfficialModelLines::Removed);

// One setting a switch to the official provider decides, at the top level or
// in the active profile ("profiles.<name>.<key>"), as TOML text before and
// after (none: absent).
struct RouteSetting {
    std::string key;
    std::optional<std::string> before;
    std::optional<std::string> after;

    static auto json_record() {
        using R = RouteSetting;
        return json::record<R>("RouteSetting", json::lenient, json::field("key", &R::key),
                               json::field("before", &R::before), json::field("after", &R::after));
    }
    friend bool operator==(const RouteSetting&, const RouteSetting&) = default;
};
// The settings of both texts that the switch decides, present in either.
std::vector<RouteSetting> official_switch_settings(std::string_view before, std::string_view after);

}  // namespace kavex::codex
