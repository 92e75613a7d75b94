#include <gtest/gtest.h>

#include "auth/line_trust.hpp"

using namespace kavex;
using namespace kavex::auth;

namespace {

const SignInSite kSite{"https://www.site.example",
                       {{"hk", "https://hk.site.example"}, {"cdn", "https://cdn.site.example"},
                        {"us", "https://us.site.example"}}};
constexpr std::string_view kSiteIssuer = "https://www.site.example";
constexpr std::string_view kAuthorize = "https://www.site.example/connect/authorize";

// The fields the checks read, as the discovery document holds them.
struct Doc {
    std::string issuer;
    std::string authorization_endpoint, token_endpoint, jwks_uri;
    std::optional<std::string> userinfo_endpoint, revocation_endpoint, end_session_endpoint;
    std::vector<std::string> scopes_supported{"openid", "profile"};
    std::vector<std::string> code_challenge_methods_supported{"plain", "S256"};
};

Doc standard(std::string base) {
    return Doc{base, base + "/connect/authorize", base + "/connect/token", base + "/connect/jwks.json",
               base + "/connect/userinfo", base + "/connect/revoke", base + "/connect/logout"};
}

std::string message_of(const Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? "" : r.error().message();
}

}  // namespace

TEST(LineTrust, MainRouteKeepsTheAddressWhateverTheIssuer) {
    for (std::optional<std::string_view> route : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                  std::optional<std::string_view>("main")}) {
        auto r = check_login_line_origin("https://elsewhere.example/", "https://x.example/any?q", route, kSite);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "https://x.example/any?q");
    }
}

TEST(LineTrust, LineRoutesAndTheirRefusals) {
    struct Case {
        std::string issuer, authorize, route, want_url, want_error;
    };
    const std::vector<Case> cases{
        {std::string(kSiteIssuer), std::string(kAuthorize), "cdn", "https://cdn.site.example/connect/authorize", ""},
        {std::string(kSiteIssuer) + "//", std::string(kAuthorize), "hk", "https://hk.site.example/connect/authorize", ""},
        {std::string(kSiteIssuer), std::string(kAuthorize), "Main", "", std::string(kLineNotOfSite)},
        {std::string(kSiteIssuer), std::string(kAuthorize), "HK", "", std::string(kLineNotOfSite)},
        {std::string(kSiteIssuer), std::string(kAuthorize), "cf", "", std::string(kLineNotOfSite)},
        {"https://other.example", "https://other.example/connect/authorize", "nope", "", std::string(kLineNotOfSite)},
        {"/", std::string(kAuthorize), "hk", "", std::string(kLineNotOfSite)},
        {std::string(kSiteIssuer), std::string(kAuthorize) + "/", "hk", "", std::string(kAuthorizeMismatch)},
        {std::string(kSiteIssuer), "https://WWW.site.example/connect/authorize", "hk", "", std::string(kAuthorizeMismatch)},
    };
    for (const auto& c : cases) {
        auto r = check_login_line_origin(c.issuer, c.authorize, c.route, kSite);
        SCOPED_TRACE(c.issuer + " " + c.route);
        if (c.want_error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.want_url);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), ErrorCode::ISSUER_REJECTED);
            EXPECT_EQ(r.error().message(), c.want_error);
            EXPECT_TRUE(r.error().params().empty());
        }
    }
}

TEST(LineTrust, DefaultAuthorizeUrlAndLineBase) {
    EXPECT_EQ(default_authorize_url("https://a.example///"), "https://a.example/connect/authorize");
    EXPECT_EQ(default_authorize_url(""), "/connect/authorize");
    EXPECT_EQ(default_authorize_url("//"), "/connect/authorize");
    EXPECT_EQ(default_authorize_url("https://a.example\\ "), "https://a.example\\ /connect/authorize");
    EXPECT_EQ(line_base_of("https://hk.site.example/connect/authorize").value(), "https://hk.site.example");
    EXPECT_EQ(message_of(line_base_of("https://hk.site.example/connect/authorize/")), kLineInvalid);
}

TEST(LineTrust, DiscoveryPredicatesAreExact) {
    EXPECT_TRUE(scopes_include_openid({"a", "openid"}));
    EXPECT_FALSE(scopes_include_openid({"OpenID", " openid"}));
    EXPECT_FALSE(scopes_include_openid({}));
    EXPECT_TRUE(challenge_methods_include_s256({"plain", "S256"}));
    EXPECT_FALSE(challenge_methods_include_s256({"plain", "s256"}));
    EXPECT_TRUE(endpoint_matches_base_path("https://a/", "/x", "https://a//x"));
    EXPECT_FALSE(endpoint_matches_base_path("https://a", "/x", "https://a/x/"));
    EXPECT_FALSE(endpoint_matches_base_path("https://a", "/x", "https://A/x"));
}

TEST(LineTrust, FallbackLayoutCheck) {
    const std::string base(kSiteIssuer);
    EXPECT_TRUE(check_fallback_oidc_endpoints(standard(base), base));
    Doc without = standard(base);
    without.userinfo_endpoint.reset();
    without.revocation_endpoint.reset();
    without.end_session_endpoint.reset();
    EXPECT_TRUE(check_fallback_oidc_endpoints(without, base));

    std::vector<std::function<void(Doc&)>> breaks{
        [](Doc& d) { d.issuer += "/"; },
        [](Doc& d) { d.token_endpoint = "https://hk.site.example/connect/token"; },
        [](Doc& d) { d.userinfo_endpoint = "https://elsewhere.example/connect/userinfo"; },
        [](Doc& d) { d.end_session_endpoint = *d.end_session_endpoint + "/"; },
        [](Doc& d) { d.scopes_supported.clear(); },
        [](Doc& d) { d.code_challenge_methods_supported = {"plain"}; },
    };
    for (const auto& change : breaks) {
        Doc doc = standard(base);
        change(doc);
        EXPECT_EQ(message_of(check_fallback_oidc_endpoints(doc, base)), kFallbackLayoutMismatch);
    }
}

TEST(LineTrust, ResolveMovesEndpointsOntoTheLine) {
    Doc doc = standard(std::string(kSiteIssuer));
    doc.revocation_endpoint.reset();
    ASSERT_TRUE(resolve_login_line(doc, "us", kSite));
    EXPECT_EQ(doc.issuer, kSiteIssuer);
    EXPECT_EQ(doc.authorization_endpoint, "https://us.site.example/connect/authorize");
    EXPECT_EQ(doc.token_endpoint, "https://us.site.example/connect/token");
    EXPECT_EQ(doc.jwks_uri, "https://us.site.example/connect/jwks.json");
    EXPECT_EQ(doc.userinfo_endpoint, "https://us.site.example/connect/userinfo");
    EXPECT_FALSE(doc.revocation_endpoint);
    EXPECT_EQ(doc.end_session_endpoint, "https://us.site.example/connect/logout");

    Doc main = standard("https://anything.example");
    const Doc before = main;
    ASSERT_TRUE(resolve_login_line(main, "main", kSite));
    EXPECT_EQ(main.token_endpoint, before.token_endpoint);

    Doc bad = standard(std::string(kSiteIssuer));
    bad.code_challenge_methods_supported.clear();
    EXPECT_EQ(message_of(resolve_login_line(bad, "hk", kSite)), kFallbackLayoutMismatch);
    EXPECT_EQ(bad.authorization_endpoint, std::string(kAuthorize));
    Doc foreign = standard("https://other.example");
    EXPECT_EQ(message_of(resolve_login_line(foreign, "hk", kSite)), kLineNotOfSite);
    EXPECT_EQ(foreign.token_endpoint, "https://other.example/connect/token");
}

TEST(LineTrust, CompiledLinesAreHttpsOrigins) {
    const SignInSite& site = sign_in_site();
    EXPECT_FALSE(site.main_issuer.empty());
    std::vector<std::string> keys;
    for (const auto& [key, origin] : site.lines) {
        keys.push_back(key);
        EXPECT_TRUE(origin.starts_with("https://")) << origin;
        EXPECT_FALSE(origin.ends_with("/")) << origin;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"hk", "us", "cf", "cdn", "strandvault"}));
}
