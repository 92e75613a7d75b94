#pragma once
// A completed browser sign-in against the fake provider, committed to the
// App's session the way the sign-in flow does it: discovery, the code the
// authorization endpoint would have redirected with, the code exchange.

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/session_setup.hpp"
#include "auth/pkce.hpp"
#include "auth/token.hpp"
#include "core/async/runtime.hpp"
#include "fakes/oidc_provider.hpp"

namespace kavex::test {

inline void sign_in_through_fake(app::App& app, fakes::FakeOidcProvider& provider, async::Runtime& runtime) {
    auto discovery = runtime.block_on(app::oidc_discovery(app));
    ASSERT_TRUE(discovery) << discovery.error().display();
    std::string verifier = auth::new_code_verifier().value();
    std::string redirect = "http://127.0.0.1:1/oauth/callback";
    std::string code = provider.issue_code("kavex-desktop", redirect, auth::code_challenge_s256(verifier), "n");
    http::Network net{runtime.executor(), {}, {}, false};
    auto result = runtime.block_on(auth::exchange_code(net, {code, "kavex-desktop", redirect, SecretString(verifier), "n"}, *discovery));
    ASSERT_TRUE(result) << result.error().display();
    auto committed = runtime.block_on(app.sessions->commit_sign_in(result->session, result->access_token,
                                                                    result->expires_in, discovery->token_endpoint));
    ASSERT_TRUE(committed) << committed.error().display();
}

}  // namespace kavex::test
