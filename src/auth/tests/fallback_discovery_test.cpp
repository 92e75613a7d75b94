// The fallback login entry against a TLS line on loopback: when it is asked
// at all, which answers it takes, and its size limits.
#include <gtest/gtest.h>

#include "auth/fallback_discovery.hpp"
#include "core/async/runtime.hpp"
#include "fakes/scripted_server.hpp"

using namespace kavex;
using namespace kavex::auth;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMain = "https://www.site.example";

std::string document(std::string_view base) {
    const std::string b(base);
    return R"({"issuer":")" + b + R"(","authorization_endpoint":")" + b + R"(/connect/authorize","token_endpoint":")" +
           b + R"(/connect/token","jwks_uri":")" + b +
           R"(/connect/jwks.json","scopes_supported":["openid"],"code_challenge_methods_supported":["S256"]})";
}

class FallbackDiscovery : public ::testing::Test {
protected:
    FallbackDiscovery()
        : line_(fakes::ScriptedServer::Options{true, fakes::make_test_pki({"hk.site.example"})}) {
        site_.main_issuer = std::string(kMain);
        line_origin_ = "https://hk.site.example:" + std::to_string(line_.port());
        site_.lines = {{"hk", line_origin_}};
        network_.executor = rt_.executor();
        network_.ca_bundle_pem = line_.pki().ca_cert_pem;
        network_.host_overrides = {http::PinnedHost{"hk.site.example", line_.port(), {"127.0.0.1"}}};
        network_.system_proxy_allowed = false;
    }
    ~FallbackDiscovery() override { rt_.shutdown(); }

    Result<Discovery> fetch(std::string issuer, std::optional<std::string> route) {
        return rt_.block_on(fetch_fallback_discovery(network_, std::move(issuer), std::move(route), site_));
    }
    std::string refusal(std::string issuer = std::string(kMain), std::optional<std::string> route = "hk") {
        auto r = fetch(std::move(issuer), std::move(route));
        if (r) return "accepted";
        return std::string(error_code_name(r.error().code())) + " " + r.error().message();
    }

    async::Runtime rt_{2, 1};
    fakes::ScriptedServer line_;
    SignInSite site_;
    std::string line_origin_;
    http::Network network_;
};

}  // namespace

TEST_F(FallbackDiscovery, AskedOnlyForALineOfTheMainSite) {
    EXPECT_EQ(refusal(std::string(kMain), std::nullopt), "NETWORK_UNREACHABLE 主站授权服务暂不可用。");
    EXPECT_EQ(refusal(std::string(kMain), ""), "NETWORK_UNREACHABLE 主站授权服务暂不可用。");
    EXPECT_EQ(refusal(std::string(kMain), "main"), "NETWORK_UNREACHABLE 主站授权服务暂不可用。");
    EXPECT_EQ(refusal(std::string(kMain) + "/"), "NETWORK_UNREACHABLE 主站授权服务暂不可用。");
    EXPECT_EQ(refusal(std::string(kMain), "MAIN"), "ISSUER_REJECTED 登录线路不属于当前站点。");
    EXPECT_EQ(line_.request_count(), 0u);
}

TEST_F(FallbackDiscovery, TakesTheMainSitesDocumentFromTheLine) {
    line_.enqueue(fakes::Reply::json(200, document(kMain)));
    auto got = fetch(std::string(kMain), "hk");
    ASSERT_TRUE(got) << got.error().display();
    // Returned as read: the endpoints still name the main site.
    EXPECT_EQ(got->token_endpoint, std::string(kMain) + "/connect/token");
    ASSERT_EQ(line_.request_count(), 1u);
    EXPECT_EQ(line_.requests()[0].target, "/.well-known/openid-configuration");

    line_.enqueue(fakes::Reply::json(299, document(kMain)));
    EXPECT_EQ(refusal(), "accepted");
}

TEST_F(FallbackDiscovery, RefusesWhatIsNotTheMainSitesDocument) {
    struct Case {
        fakes::Reply reply;
        std::string want;
    };
    fakes::Reply declared_too_big = fakes::Reply::json(200, document(kMain));
    declared_too_big.content_length = "65537";
    fakes::Reply cut = fakes::Reply::json(200, document(kMain) + std::string(100, ' '));
    cut.drop_after = 50;
    std::vector<Case> cases{
        {fakes::Reply::json(300, document(kMain)), "ISSUER_REJECTED 备用登录入口的授权配置不可用。"},
        {fakes::Reply::redirect(302, std::string(kMain) + "/.well-known/openid-configuration"),
         "ISSUER_REJECTED 备用登录入口的授权配置不可用。"},
        {declared_too_big, "ISSUER_REJECTED 备用登录入口的授权配置不可用。"},
        {fakes::Reply::json(200, ""), "ISSUER_REJECTED 备用授权配置无效。"},
        {fakes::Reply::json(200, document(line_origin_)), "ISSUER_REJECTED 备用登录入口的授权配置与主站不一致。"},
        {cut, "NETWORK_UNREACHABLE 备用登录入口读取中断。"},
    };
    for (auto& c : cases) {
        line_.enqueue(std::move(c.reply));
        EXPECT_EQ(refusal(), c.want);
    }
}

TEST_F(FallbackDiscovery, CountsTheBodyAsItArrives) {
    const std::string doc = document(kMain);
    auto chunked = [&](std::size_t total) {
        fakes::Reply r = fakes::Reply::json(200, "");
        r.framing = fakes::Reply::Framing::Chunked;
        r.body = {fakes::Segment{doc}, fakes::Segment{std::string(total - doc.size(), ' ')}};
        return r;
    };
    line_.enqueue(chunked(65536));
    EXPECT_EQ(refusal(), "accepted");
    line_.enqueue(chunked(65537));
    EXPECT_EQ(refusal(), "ISSUER_REJECTED 备用授权配置过大。");
}

TEST_F(FallbackDiscovery, UnreachableLine) {
    const std::uint16_t port = fakes::closed_port();
    site_.lines = {{"hk", "https://hk.site.example:" + std::to_string(port)}};
    network_.host_overrides = {http::PinnedHost{"hk.site.example", port, {"127.0.0.1"}}};
    EXPECT_EQ(refusal(), "NETWORK_UNREACHABLE 备用登录入口不可用。");
}
