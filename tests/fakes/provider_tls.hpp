#pragma once
// A model provider's TLS and WebSocket endpoint on loopback, with a PKI made
// when it starts: a root (what the checks are told is the system's), an
// intermediate it signed, and leaf certificates for localhost and 127.0.0.1
// whose issuer address (AIA) points at the fake's plain HTTP side, which
// serves the intermediate.
//
// Each way a server can stand listens on its own port:
//   full        leaf and intermediate
//   leaf_only   the leaf alone (the intermediate only through AIA)
//   expired     an expired leaf with the intermediate
//   wrong_host  a leaf for "wrong.example" with the intermediate
//   rogue       a leaf alone, signed by a self-signed CA that its AIA serves
//   reset       takes the connection and resets it
//   hang        takes the connection and never answers
// The upgrade GET is answered by the path's first segment: a correct 101 for
// any other path, "bad-accept" (101, accept off by one character),
// "no-connection" (101 without Connection), "ok" (200) and "moved" (301).
// Nothing is sent after the answer's head; frames are never read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/pki.hpp"
#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

class ProviderTlsFake {
public:
    enum class Mode { full, leaf_only, expired, wrong_host, rogue, reset, hang };
    static constexpr std::string_view mode_name(Mode m) {
        constexpr std::string_view names[] = {"full", "leaf_only", "expired", "wrong_host", "rogue", "reset", "hang"};
        return names[static_cast<int>(m)];
    }
    static constexpr Mode kModes[] = {Mode::full,  Mode::leaf_only, Mode::expired, Mode::wrong_host,
                                      Mode::rogue, Mode::reset,     Mode::hang};

    ProviderTlsFake();
    ~ProviderTlsFake();
    ProviderTlsFake(const ProviderTlsFake&) = delete;
    ProviderTlsFake& operator=(const ProviderTlsFake&) = delete;

    [[nodiscard]] std::uint16_t port(Mode mode) const;
    // "https://127.0.0.1:PORT"
    [[nodiscard]] std::string origin(Mode mode) const;
    [[nodiscard]] std::uint16_t aia_port() const;
    [[nodiscard]] const TestCert& root() const;
    [[nodiscard]] const TestCert& intermediate() const;
    // The upgrade requests a TLS mode has read.
    [[nodiscard]] std::vector<RecordedRequest> requests(Mode mode) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Base64 of the SHA-1 of the key and RFC 6455's GUID.
std::string websocket_accept_of(std::string_view key);

}  // namespace kavex::fakes
