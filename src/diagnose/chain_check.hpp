#pragma once
// The system's certificate-chain check of the provider endpoint. Unlike the
// strict check it completes a chain the server left short: the intermediates
// named by the certificates' issuer addresses (AIA) are fetched. Nothing it
// fetched counts until the whole chain verifies to an existing system root
// with the host name and the validity times checked; only the intermediates
// of that verified chain are reported. Revocation is not checked here.
//
// It runs as a child process of this program (the switch below), hidden and
// bounded to 25 s, and reports one JSON object on its standard output:
// status, intermediates_pem, roots_pem, message. Every member is a required
// string; members it does not know are skipped, a member given twice is refused.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "diagnose/tls_trust.hpp"

namespace kavex::diagnose {

using namespace std::chrono_literals;

struct Chain {
    std::string status;  // "valid", "hostname_mismatch", "expired", "unknown_issuer", "tls_error"
    std::string intermediates_pem;
    std::string roots_pem;
    std::string message;

    static auto json_record() {
        using C = Chain;
        return json::record<C>("Chain", json::lenient, json::field("status", &C::status),
                               json::field("intermediates_pem", &C::intermediates_pem),
                               json::field("roots_pem", &C::roots_pem), json::field("message", &C::message));
    }
    friend bool operator==(const Chain&, const Chain&) = default;
};

// The child's text read as the record; the caller turns a failure into its own error.
inline json::Expected<Chain> read_chain(std::string_view text) { return json::parse_text<Chain>(text); }

struct ChainCheckEnv {
    // The program started with the switch; none: this program.
    std::optional<std::filesystem::path> program;
    TrustRoots roots;
    std::chrono::milliseconds time_limit = 25s;  // the whole child
    std::chrono::milliseconds connect_timeout = 5s;
    std::chrono::milliseconds deadline = 19s;  // connection and handshake, from the check's start
};

// The certificates a CA issuer address (AIA) answered with: one in DER, PEM
// certificates or a PKCS #7 bundle; none when the body is none of these.
std::vector<X509Ptr> issuer_certificates(std::string_view body);

inline constexpr std::string_view kChainInspectorSwitch = "--kavex-chain-inspector";

// Blocking: runs the child and reads its report.
Result<Chain> check_system_certificate_chain(const std::string& host, std::uint16_t port, const ChainCheckEnv& env);

// In the child (the switch as first argument): inspects KAVEX_TLS_HOST and
// KAVEX_TLS_PORT, prints the report and ends the process with status 0.
void maybe_run_chain_inspector(const std::vector<std::string>& args);
// The report's text for the endpoint the variables name.
std::string run_chain_inspector();

}  // namespace kavex::diagnose
