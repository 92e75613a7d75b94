#pragma once
// The strict check of Codex's provider endpoint: one TLS connection that
// trusts only the system's roots and the given CA text (nothing the server did
// not send is fetched), and one HTTP/1.1 WebSocket upgrade request with the
// provider's own headers, judged by RFC 6455. No frame is ever sent; the
// answer's body is never read.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/url.hpp"
#include "diagnose/tls_trust.hpp"

namespace kavex::diagnose {

using namespace std::chrono_literals;

// The provider's request headers, names lower-cased, in the order first set.
struct ProviderHeaders {
    std::vector<std::pair<std::string, std::string>> entries;
    [[nodiscard]] const std::string* find(std::string_view name) const;
};
// Refuses names that are not HTTP tokens, the names the handshake itself
// needs, and values with control bytes; a name set again replaces its value.
Status add_provider_header(ProviderHeaders& headers, std::string_view name, std::string_view value);

// The proxy settings Codex would see (values of its environment).
struct ProxyEnvironment {
    std::optional<std::string> https_proxy;
    std::optional<std::string> all_proxy;
    std::optional<std::string> no_proxy;
};

struct ProbeTarget {
    url::Url endpoint;
    ProviderHeaders headers;
    ProxyEnvironment proxy;
};

struct StrictProbeResult {
    std::string tls;        // "valid" once any answer came, else the certificate class
    std::string websocket;  // "verified", "http_<status>" or "not_checked"
    std::string message;

    static auto json_record() {
        using R = StrictProbeResult;
        return json::record<R>("StrictProbeResult", json::lenient, json::field("tls", &R::tls),
                               json::field("websocket", &R::websocket), json::field("message", &R::message));
    }
    friend bool operator==(const StrictProbeResult&, const StrictProbeResult&) = default;
};

struct StrictTlsEnv {
    TrustRoots roots;
    std::chrono::milliseconds connect_timeout = 10s;
    std::chrono::milliseconds request_timeout = 20s;
};

// An HTTP/1.1-only TLS client that checks the chain and the host name itself
// against the system's roots and the bundle's certificates.
struct StrictTlsClient {
    std::shared_ptr<void> context;  // the OpenSSL context
    StrictTlsEnv env;
};
Result<StrictTlsClient> build_strict_tls_client(std::string_view bundle, const StrictTlsEnv& env);

// 16 random bytes in standard Base64 (24 characters).
std::string make_websocket_key();
// Base64 of the SHA-1 of the key and RFC 6455's GUID.
std::string websocket_accept(std::string_view key);
// The answer's headers as they came; only the first of each name counts.
using AnswerHeaders = std::vector<std::pair<std::string, std::string>>;
bool verify_websocket_upgrade(int status, const AnswerHeaders& headers, std::string_view expected_accept);
bool header_has_upgrade_token(std::string_view value);

// Runs on a strand of its own; fails only when the client cannot be built.
async::Task<Result<StrictProbeResult>> probe_strict_tls_websocket(const ProbeTarget& target, std::string extra_ca,
                                                                  const StrictTlsEnv& env);

}  // namespace kavex::diagnose
