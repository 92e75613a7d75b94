#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "api/api_client.hpp"
#include "api/build_settings.hpp"

using namespace kavex;
using namespace kavex::api;

namespace {

// The trust rules send nothing: the clients sit on a loop no thread runs.
struct Unrun {
    boost::asio::io_context io;
    const http::Network network{io.get_executor()};
    Result<ApiClient> client(std::string_view issuer, std::string_view relay) const {
        return new_api_client(network, issuer, relay);
    }
};

}  // namespace

TEST(ApiClient, BuildsFromTrimmedIssuerAndRelay) {
    Unrun loop;
    auto c = loop.client("https://www.morvane.example/", "https://hk.morvane.example/v1//").value();
    EXPECT_EQ(c.issuer, "https://www.morvane.example");
    EXPECT_EQ(c.account_origin, c.issuer);
    EXPECT_EQ(c.relay_base_url, "https://hk.morvane.example/v1");
    EXPECT_EQ(discovery_url(c), "https://www.morvane.example/.well-known/openid-configuration");
    EXPECT_EQ(loop.client("http://evil.example", "").error().message(), "issuer must be https");
    EXPECT_EQ(with_relay_base_url(c, "x//").relay_base_url, "x");
}

TEST(ApiClient, AccountOriginTrust) {
    Unrun loop;
    auto main = loop.client(build::main_site_issuer, "").value();
    auto loopback = loop.client("http://127.0.0.1:8080", "").value();
    auto local = loop.client("http://localhost:8080", "").value();
    struct Row {
        const ApiClient* client;
        const char* origin;
        const char* expected;  // the new origin, or the refusal
    };
    const Row rows[] = {
        {&main, "https://www.morvane.example/", "https://www.morvane.example"},
        {&main, build::trusted_mirror_origins[0].data(), build::trusted_mirror_origins[0].data()},
        {&main, "https://WWW.morvane.example", "invalid account origin"},
        {&main, "https://www.morvane.example:443", "invalid account origin"},
        {&main, "https://other.example", "account origin is not trusted for this issuer"},
        {&loopback, "http://127.0.0.1:9999", "http://127.0.0.1:9999"},
        {&loopback, "http://localhost:8080", "account origin is not trusted for this issuer"},
        {&local, "http://localhost:8080", "http://localhost:8080"},
        {&local, "http://127.0.0.1:8080", "account origin is not trusted for this issuer"},
    };
    for (const auto& r : rows) {
        auto out = with_account_origin(*r.client, r.origin);
        EXPECT_EQ(out ? out->account_origin : out.error().message(), r.expected) << r.origin;
    }
    // Every sign-in line of the main site is an account origin of its issuer.
    for (const auto& line : build::sign_in_lines) {
        auto out = with_account_origin(main, line.origin);
        EXPECT_EQ(out ? out->account_origin : out.error().message(), line.origin) << line.route;
    }
}
