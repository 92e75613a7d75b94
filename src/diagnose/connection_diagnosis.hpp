#pragma once
// What Codex itself would use to reach its model provider from one Codex
// home: config.toml (profile, provider, address, headers, query parameters,
// credential sources), auth.json, the environment Codex sees and the CA file
// in effect, turned into one record that never changes. The network checks
// work only from this record; later steps compare its fingerprint with a
// fresh diagnosis before they act. The diagnosis writes nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/url.hpp"
#include "diagnose/strict_probe.hpp"
#include "platform/file.hpp"

namespace kavex::diagnose {

struct EnvironmentValue {
    std::string name;
    std::optional<std::string> value;  // none: unset or blank
    friend bool operator==(const EnvironmentValue&, const EnvironmentValue&) = default;
};

struct CodexConnectionDiagnosis {
    std::filesystem::path home;
    std::filesystem::path config_path;
    std::string config_bytes;
    std::optional<std::filesystem::path> auth_path;
    std::string auth_bytes;
    std::optional<std::string> user_ca_certificate;
    std::optional<std::filesystem::path> ca_path;
    std::string ca_bytes;
    // In reading order: the variables of env_http_headers, the env_key
    // variable, then CODEX_HOME, CODEX_CA_CERTIFICATE, SSL_CERT_FILE and the proxies.
    std::vector<EnvironmentValue> environment;
    std::vector<std::string> file_identities;  // config.toml, auth.json, the CA file (when read)
    url::Url endpoint;                         // the Responses endpoint with the provider's query
    ProviderHeaders headers;                   // the provider's headers and the authorization
    bool recovery_home_matches = false;

    // Facts for the user, outside the fingerprint.
    std::optional<std::string> profile;
    std::string provider_id;
    // "experimental_bearer_token", "env_key", "auth_json", or empty without a credential.
    std::string credential_source;

    // The environment's value of a fixed variable (none when unset).
    [[nodiscard]] std::optional<std::string> variable(std::string_view name) const;
    // What the probe is given: endpoint, headers, Codex's proxy settings.
    [[nodiscard]] ProbeTarget probe_target() const;
};

// Reads the home as Codex would; the first failure ends the diagnosis.
Result<CodexConnectionDiagnosis> diagnose_codex_connection(const std::filesystem::path& home);
// SHA-256 hex of the compact JSON array of home, paths, digests of the bytes,
// the user's CA variable, the environment and the identities.
Result<std::string> diagnosis_fingerprint(const CodexConnectionDiagnosis& diagnosis);
// Passes when a fresh diagnosis of `home` has the fingerprint of `previous`
// (and the recovery home, when it matched, still resolves to it).
Status recheck_codex_connection(const CodexConnectionDiagnosis& previous, const std::filesystem::path& home);
// Passes while config.toml, auth.json and the CA file the diagnosis read
// still hold the same bytes under the same identities: the check that stands
// in for a pin that keeps writers out (a shared lock here only stops writers
// that lock).
Status ensure_diagnosed_files_unchanged(const CodexConnectionDiagnosis& diagnosis);
// config.toml, auth.json and the CA file held open under shared locks, in that order.
Result<std::vector<platform::File>> protect_diagnosed_files(const CodexConnectionDiagnosis& diagnosis);
// The refusal for a provider without a usable address ("openai": the official
// endpoint, which callers show as a check that was not run).
KavexError missing_endpoint_error(std::string_view provider_id);
// Whether the error says the official endpoint has no explicit address.
bool is_official_endpoint_unavailable(const KavexError& error);
// Whether the error says the provider is on this machine over plain http,
// where TLS does not apply: like the above, a check that was not run.
inline constexpr std::string_view kLocalHttpEndpoint =
    "服务商地址是本机的 http:// 地址（例如本地代理），不经过 TLS，连接检查不适用。";
bool is_local_http_endpoint(const KavexError& error);

}  // namespace kavex::diagnose
