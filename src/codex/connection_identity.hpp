#pragma once
// Identity strings of Codex's effective connection: the SHA-256 of a small,
// canonical JSON snapshot of what decides where and how Codex connects
// (provider, endpoint, credential, login mode), behind a prefix naming the
// form. Comments, key order, quoting and unrelated keys never change them.
// Also the check whether Codex's files route to a given relay with a given key,
// and the choice of the provider id the system manages.

#include <optional>
#include <string>
#include <string_view>

#include "clients/manifest.hpp"
#include "core/error.hpp"
#include "core/toml/document.hpp"
#include "settings/settings_records.hpp"

namespace kavex::codex {

std::optional<std::string> codex_config_identity(std::string_view config_bytes);
// The same of `config_bytes` read already as `parsed`.
std::optional<std::string> codex_config_identity(std::string_view config_bytes, const toml::Document& parsed);
// `auth_bytes` none: auth.json does not exist.
std::optional<std::string> codex_auth_identity(const std::optional<std::string_view>& auth_bytes);
std::optional<std::string> codex_connection_fingerprint(std::string_view config_bytes,
                                                        const std::optional<std::string_view>& auth_bytes);

// The earlier forms, still computed to compare values recorded in them.
std::optional<std::string> codex_config_digest_v1(std::string_view config_bytes);
std::optional<std::string> codex_auth_digest_v1(std::string_view auth_bytes);
std::optional<std::string> codex_connection_fingerprint_v1(std::string_view config_bytes, std::string_view auth_bytes);

bool codex_config_uses_relay(std::string_view config_bytes, const std::optional<std::string_view>& auth_bytes,
                             std::string_view provider_id, std::string_view relay_url, std::string_view api_key);
bool codex_config_routes_to(std::string_view config_bytes, const std::optional<std::string_view>& auth_bytes,
                            std::string_view provider_id, std::string_view expected_base_url,
                            std::string_view api_key);
// Equal as WHATWG URLs once trailing slashes are gone; never with credentials,
// query or fragment.
bool same_base_url(std::string_view a, std::string_view b);

// The identities of the agents' records of Codex's files, by scope.
clients::ConnectionIdentities codex_connection_identities();

// The id of the Codex provider entry the system manages: the applied
// binding's, else the one the manifest recorded, else the site's. The caller
// copies the Codex agent state and the two site ids under their own locks.
std::string resolve_codex_provider_id(const std::optional<settings::AgentState>& codex_state,
                                      const clients::Manifest& manifest, std::string_view compiled_site_provider_id,
                                      std::string_view site_record_provider_id);

}  // namespace kavex::codex
