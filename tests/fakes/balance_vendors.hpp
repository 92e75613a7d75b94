#pragma once
// The balance endpoints of the provider vendors (Novita, OpenRouter,
// SiliconFlow on its two sites, StepFun, DeepSeek) on one loopback TLS port,
// with a certificate for every vendor host made at start. Clients reach the
// vendors' fixed https names on port 443 through a connect-to override
// (http::PinnedHost with connect_port). An endpoint answers the accepted key
// (as "authorization: Bearer KEY" with "accept: application/json") with its
// vendor's wallet document, anything else with 401; a test may script any
// endpoint's reply instead.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

class FakeBalanceVendors {
public:
    FakeBalanceVendors();

    // Every host name the certificate and the endpoints answer for.
    static const std::vector<std::string>& hosts();
    [[nodiscard]] std::uint16_t port() const { return server_.port(); }
    [[nodiscard]] const std::string& ca_pem() const { return server_.pki().ca_cert_pem; }

    void accept_key(std::string key);
    // The reply of "host/path" from now on (a later call replaces it).
    void set_reply(const std::string& host_and_path, Reply reply);
    // The default wallet document of "host/path".
    static std::string default_body(std::string_view host_and_path);

    [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
    [[nodiscard]] std::size_t request_count() const { return server_.request_count(); }

private:
    Reply answer(const RecordedRequest& r);

    mutable std::mutex lock_;
    std::set<std::string> keys_;
    std::map<std::string, Reply> replies_;
    ScriptedServer server_;
};

}  // namespace kavex::fakes
