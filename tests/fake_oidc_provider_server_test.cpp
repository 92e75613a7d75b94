// The standalone fake OpenID Connect provider: it announces its issuer,
// answers an authorization request with the redirect a signed-in user would
// cause, redeems the code and refreshes for the real client, and ends when
// its input closes.

#include <gtest/gtest.h>

#include <boost/process.hpp>

#include "api/api_client.hpp"
#include "auth/discovery.hpp"
#include "auth/pkce.hpp"
#include "auth/token.hpp"
#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "core/url.hpp"
#include "support/build_tree.hpp"

namespace bp = boost::process;
using namespace kavex;

TEST(FakeOidcProviderServer, SignsInTheRealClient) {
    bp::ipstream out;
    bp::opstream in;
    bp::child server(kavex::test::built(KAVEX_FAKE_OIDC_SERVER), "--sub", "u-77", "--username", "zed", "--id-alg",
                     "EdDSA", "--stop-on-stdin-eof", bp::std_out > out, bp::std_in < in);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    auto ready = json::parse_json_value(line).value();
    const std::string issuer(ready["issuer"].as_str());
    EXPECT_EQ(ready["client_id"].as_str(), "kavex-desktop");

    async::Runtime runtime{2, 1};
    http::Network network{runtime.executor(), {}, {}, false};
    {
        auto client = api::new_api_client(network, issuer, "https://relay.example").value();
        auto discovery = runtime.block_on(auth::fetch_discovery(client));
        ASSERT_TRUE(discovery) << discovery.error().display();

        // The authorization endpoint redirects at once with a code and the state.
        std::string verifier = auth::new_code_verifier().value();
        std::string redirect = "http://127.0.0.1:1/oauth/callback";
        std::string authorize =
            discovery->authorization_endpoint + "?" +
            url::form_urlencode_pairs({{"response_type", "code"}, {"client_id", "kavex-desktop"},
                                       {"redirect_uri", redirect}, {"state", "st-1"}, {"nonce", "n-1"},
                                       {"code_challenge", auth::code_challenge_s256(verifier)},
                                       {"code_challenge_method", "S256"}});
        auto http = http::Client::create(network, auth::token_http_config()).value();
        auto answer = runtime.block_on(http.fetch(http::Request::get(authorize)));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status(), 302);
        std::string location(answer->header("location").value_or(""));
        ASSERT_TRUE(location.starts_with(redirect + "?")) << location;
        std::map<std::string, std::string> query;
        for (auto& [k, v] : url::form_urldecode(location.substr(redirect.size() + 1))) query[k] = v;
        EXPECT_EQ(query["state"], "st-1");

        auto signed_in = runtime.block_on(
            auth::exchange_code(network, {query["code"], "kavex-desktop", redirect, SecretString(verifier), "n-1"}, *discovery));
        ASSERT_TRUE(signed_in) << signed_in.error().display();
        EXPECT_EQ(signed_in->session.sub, "u-77");
        EXPECT_EQ(signed_in->session.username, "zed");

        auto token_client = auth::new_token_http_client(network).value();
        auto refreshed = runtime.block_on(auth::refresh_tokens(token_client, discovery->token_endpoint, "kavex-desktop",
                                                               signed_in->session.refresh_token));
        ASSERT_TRUE(refreshed) << refreshed.error().display();
        EXPECT_TRUE(refreshed->refresh_token);
    }

    in.close();
    in.pipe().close();
    server.wait();
    EXPECT_EQ(server.exit_code(), 0);
}
