#pragma once
// A fake OpenID Connect provider on the scripted server: discovery document,
// authorization (answers with the redirect at once, as if the user had
// signed in), token endpoint (authorization_code with the PKCE check,
// refresh_token with or without rotation), key set with RSA, EC and Ed25519
// keys, ID tokens it signs, and revocation. Every reply the sign-in code
// must survive can be switched on: a reply enqueued on server() answers the
// next request instead of the fake's own logic, and the setters below
// replace one endpoint's answer for as long as they are set.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

// The provider's signing keys, made when first used; the private halves never
// leave the process.
class SigningKeys {
public:
    SigningKeys();
    ~SigningKeys();
    SigningKeys(const SigningKeys&) = delete;
    SigningKeys& operator=(const SigningKeys&) = delete;

    // The kids of the keys: "rsa-1" (RS256/384/512), "ec-256" (ES256),
    // "ec-384" (ES384), "ed-1" (EdDSA).
    static std::string_view kid_for(std::string_view alg);
    // {"keys":[...]} with all four public keys.
    [[nodiscard]] std::string jwks_json() const;
    // One key's JWK text under the given kid.
    [[nodiscard]] std::string jwk_json(std::string_view alg, std::string_view kid) const;
    // A compact JWS of the two JSON texts, signed as `alg` says; any other alg
    // name gets a signature that verifies nowhere.
    [[nodiscard]] std::string sign_compact(std::string_view alg, std::string_view header_json,
                                           std::string_view payload_json) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's one set of keys (slow to make, so shared by every fake).
const SigningKeys& signing_keys();

struct FakeOidcAccount {
    std::string sub = "user-1";
    std::optional<std::string> preferred_username = "ann";
    std::optional<std::string> name = "Ann Example";
};

// How a refresh answers.
enum class RefreshRotation : std::uint8_t {
    Rotate,  // a new refresh token; the old one is refused from then on
    Same,    // the same refresh token again
    Absent,  // no refresh_token member
    Empty,   // "refresh_token":""
};

class FakeOidcProvider {
public:
    FakeOidcProvider();
    explicit FakeOidcProvider(ScriptedServer::Options options);
    FakeOidcProvider(const FakeOidcProvider&) = delete;
    FakeOidcProvider& operator=(const FakeOidcProvider&) = delete;

    ScriptedServer& server() { return server_; }
    [[nodiscard]] std::string origin() const { return server_.origin(); }
    // The issuer the documents and tokens name (the origin unless set).
    [[nodiscard]] std::string issuer() const;
    void set_issuer(std::string issuer);
    // The discovery document the fake serves when nothing replaces it.
    [[nodiscard]] std::string discovery_json() const;
    void set_scopes_supported(std::vector<std::string> scopes);

    // Replacements of one endpoint's answer (none: the fake's own).
    void set_discovery_reply(std::optional<Reply> reply);
    void set_token_reply(std::optional<Reply> reply);
    void set_jwks_reply(std::optional<Reply> reply);
    void set_revocation_status(int status);

    // Who signs in, for which client, and how the tokens look.
    void set_account(FakeOidcAccount account);
    void set_client_id(std::string client_id);
    void set_access_ttl(std::int64_t seconds);              // expires_in; negative: member left out
    void set_refresh_rotation(RefreshRotation rotation);
    void set_id_token_alg(std::string alg);                 // RS256 (default), ES256, ES384, EdDSA, ...
    void set_id_token_on_refresh(bool include);             // default true
    // Changes the claims of every ID token before it is signed (a past exp,
    // another aud or iss, no nonce, ...).
    void set_id_token_claims_editor(std::function<void(json::Object& claims)> edit);
    void set_token_delay(Ms delay);                         // before every token answer
    void set_issue_refresh_token(bool issue);               // authorization_code: with a refresh token
    // Every refresh token handed out so far is refused from now on.
    void revoke_all_refresh_tokens();

    // Lets a client sign in without a browser: the code the authorization
    // endpoint would have sent to the redirect URI for these values.
    std::string issue_code(std::string client_id, std::string redirect_uri, std::string code_challenge,
                           std::string nonce);

    // What happened.
    [[nodiscard]] std::size_t token_requests(std::string_view grant_type) const;
    [[nodiscard]] std::vector<std::string> revoked_tokens() const;
    // Every token the provider handed out (access, refresh and ID tokens), for
    // tests that look for leaks.
    [[nodiscard]] std::vector<std::string> issued_tokens() const;
    // The refresh tokens the provider would still accept.
    [[nodiscard]] std::set<std::string> live_refresh_tokens() const;

private:
    struct CodeGrant {
        std::string client_id, redirect_uri, code_challenge, nonce;
    };
    Reply handle(const RecordedRequest& req);
    Reply authorize(const RecordedRequest& req);
    Reply token(const RecordedRequest& req);
    Reply revoke(const RecordedRequest& req);
    std::string new_token(std::string_view prefix);
    std::string id_token_for(std::string_view nonce, std::int64_t now);
    std::string discovery_json_locked() const;

    mutable std::mutex mutex_;
    std::string issuer_;
    std::vector<std::string> scopes_ = {"openid", "profile", "offline_access", "keys.read", "keys.write"};
    std::optional<Reply> discovery_reply_, token_reply_, jwks_reply_;
    int revocation_status_ = 200;
    FakeOidcAccount account_;
    std::string client_id_ = "kavex-desktop";
    std::int64_t access_ttl_ = 3600;
    RefreshRotation rotation_ = RefreshRotation::Rotate;
    std::string id_alg_ = "RS256";
    std::function<void(json::Object&)> claims_editor_;
    bool id_on_refresh_ = true;
    bool issue_refresh_ = true;
    Ms token_delay_{0};
    std::map<std::string, CodeGrant> codes_;
    std::set<std::string> live_refresh_;
    std::map<std::string, std::size_t> grants_;
    std::vector<std::string> revoked_;
    std::vector<std::string> issued_;
    std::uint64_t counter_ = 0;
    // Last, so that it stops answering before what it answers from goes.
    ScriptedServer server_;
};

}  // namespace kavex::fakes
