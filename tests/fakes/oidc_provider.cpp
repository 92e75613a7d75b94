/*
 * Runs an OpenID Connect provider in the test process and signs its tokens with OpenSSL keys.
 * handle() sends a request by path and method to discovery, the key set, authorize, token or
 * revoke. An authorization leaves a grant in codes_, the token endpoint turns it into tokens, and
 * a refresh token works while it is in live_refresh_. mutex_ guards the settings, grants and
 * records that tests and requests share. It is not recursive, so new_token, id_token_for and
 * discovery_json_locked expect the caller to hold it, while issue_code takes it itself.
 */
#include "fakes/oidc_provider.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/url.hpp"

namespace kavex::fakes {

namespace {

// Lets unique_ptr release a key through OpenSSL's own free function; the EVP_PKEY must not go
// through delete.
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Reads one big-number parameter of the key as big-endian bytes. With width 0 the result has the
// number's own length, without leading zeros, as a JWK wants for the RSA n and e. With a width it
// is padded on the left, as EC coordinates need: a P-256 x that happens to fit in 31 bytes still
// gives 32. A parameter the key does not have gives an empty string.
std::string bn_bytes(EVP_PKEY* key, const char* name, int width = 0) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    std::string out(width ? width : BN_num_bytes(bn), '\0');
    if (width) BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width);
    else BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    // EVP_PKEY_get_bn_param allocated the number, so it is freed here.
    BN_free(bn);
    return out;
}

// Signs in one shot, which Ed25519 requires: it has no streaming update and takes a null digest. A
// failure at any step gives an empty string.
std::string sign_with(EVP_PKEY* key, const char* digest, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string out;
    std::size_t len = 0;
    auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    // The call without an output buffer only asks for the largest signature size.
    if (EVP_DigestSignInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, msg, message.size()) == 1) {
        out.assign(len, '\0');
        // The second call writes the true length to len. A DER ECDSA signature is often shorter
        // than the maximum, so the buffer is cut to it.
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, msg, message.size()) == 1)
            out.resize(len);
        else out.clear();
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

// DER ECDSA as JWS writes it: r and s at the curve's width.
std::string ecdsa_raw(std::string_view der, int width) {
    // d2i_ECDSA_SIG moves the pointer it is given, hence the separate variable.
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    // Also reached when signing failed and der is empty; the signature is then empty as well.
    if (!sig) return {};
    // Both halves have a fixed width, so a verifier can split them in the middle: 64 bytes for
    // ES256, 96 for ES384. Smaller numbers are padded with zeros on the left.
    std::string out(2 * width, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), width);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + width, width);
    ECDSA_SIG_free(sig);
    return out;
}

// Returns the text escaped and with its quotes, so the format strings in this file put no quotes
// around a value that comes from here.
std::string json_string(std::string_view s) { return json::compact_text(json::Value(s)); }

// The text is twice as long as the byte count: 12 bytes give 24 hex digits.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    return encode_hex(raw);
}

// Without a '?', find returns npos and substr keeps the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// When a field is repeated, the last value wins.
std::map<std::string, std::string> form_of(std::string_view text) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : url::form_urldecode(text)) out.insert_or_assign(k, v);
    return out;
}

// A missing field and an empty one look the same to the callers.
std::string get(const std::map<std::string, std::string>& form, const std::string& key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
}

Reply oauth_error(int status, std::string_view error, std::string_view description) {
    return Reply::json(status, fmt::format(R"({{"error":{},"error_description":{}}})", json_string(error),
                                           json_string(description)));
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The RSA key serves RS256, RS384 and RS512, since only the digest differs; each EC algorithm
// needs the key on its own curve.
struct SigningKeys::Impl {
    Key rsa{EVP_RSA_gen(2048)};
    Key p256{EVP_EC_gen("P-256")};
    Key p384{EVP_EC_gen("P-384")};
    Key ed{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};
};

SigningKeys::SigningKeys() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can destroy Impl only where Impl is a complete type.
SigningKeys::~SigningKeys() = default;

// Any name not listed, including the RS family, maps to the RSA key's kid. The values must stay
// equal to the kids in jwks_json, or a client cannot find the key that a token's header names.
std::string_view SigningKeys::kid_for(std::string_view alg) {
    if (alg == "ES256") return "ec-256";
    if (alg == "ES384") return "ec-384";
    if (alg == "EdDSA") return "ed-1";
    return "rsa-1";
}

// The kid comes from the caller, so a test can publish a key under a kid other than the one
// kid_for gives. An alg that is neither ES256, ES384 nor EdDSA yields the RSA key. No "alg" member
// is written, which lets the one RSA entry stand for all three RS algorithms.
std::string SigningKeys::jwk_json(std::string_view alg, std::string_view kid) const {
    auto ec = [&](EVP_PKEY* key, std::string_view crv, int width) {
        return fmt::format(R"({{"kty":"EC","kid":{},"use":"sig","crv":"{}","x":"{}","y":"{}"}})", json_string(kid), crv,
                           base64url_encode(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_X, width)),
                           base64url_encode(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, width)));
    };
    if (alg == "ES256") return ec(impl_->p256.get(), "P-256", 32);
    if (alg == "ES384") return ec(impl_->p384.get(), "P-384", 48);
    if (alg == "EdDSA") {
        // An Ed25519 public key is 32 raw bytes; there is no y coordinate.
        std::string x(32, '\0');
        std::size_t len = x.size();
        EVP_PKEY_get_raw_public_key(impl_->ed.get(), reinterpret_cast<unsigned char*>(x.data()), &len);
        return fmt::format(R"({{"kty":"OKP","kid":{},"use":"sig","crv":"Ed25519","x":"{}"}})", json_string(kid),
                           base64url_encode(x));
    }
    return fmt::format(R"({{"kty":"RSA","kid":{},"use":"sig","n":"{}","e":"{}"}})", json_string(kid),
                       base64url_encode(bn_bytes(impl_->rsa.get(), OSSL_PKEY_PARAM_RSA_N)),
                       base64url_encode(bn_bytes(impl_->rsa.get(), OSSL_PKEY_PARAM_RSA_E)));
}

std::string SigningKeys::jwks_json() const {
    return fmt::format(R"({{"keys":[{},{},{},{}]}})", jwk_json("RS256", "rsa-1"), jwk_json("ES256", "ec-256"),
                       jwk_json("ES384", "ec-384"), jwk_json("EdDSA", "ed-1"));
}

std::string SigningKeys::sign_compact(std::string_view alg, std::string_view header_json,
                                      std::string_view payload_json) const {
    // The signature covers the encoded text with its dot, not the JSON itself. The header is taken
    // as given and not compared with alg, so a caller can make the two disagree.
    std::string input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
    std::string signature;
    if (alg == "RS256") signature = sign_with(impl_->rsa.get(), "SHA256", input);
    else if (alg == "RS384") signature = sign_with(impl_->rsa.get(), "SHA384", input);
    else if (alg == "RS512") signature = sign_with(impl_->rsa.get(), "SHA512", input);
    else if (alg == "ES256") signature = ecdsa_raw(sign_with(impl_->p256.get(), "SHA256", input), 32);
    else if (alg == "ES384") signature = ecdsa_raw(sign_with(impl_->p384.get(), "SHA384", input), 48);
    else if (alg == "EdDSA") signature = sign_with(impl_->ed.get(), nullptr, input);
    else signature = "not-a-signature";
    return input + "." + base64url_encode(signature);
}

// The static is made on the first call, and the language makes threads that arrive meanwhile wait
// for it.
const SigningKeys& signing_keys() {
    static const SigningKeys keys;
    return keys;
}

// ---------------------------------------------------------------------------

FakeOidcProvider::FakeOidcProvider() : FakeOidcProvider(ScriptedServer::Options{}) {}

// Makes the keys before any request can arrive, so that their slow generation does not count
// against a client's timeout. The issuer is set before the handler is installed, because handle()
// reads it. The handler captures this, so the object has to stay at its address.
FakeOidcProvider::FakeOidcProvider(ScriptedServer::Options options) : server_(std::move(options)) {
    (void)signing_keys();
    issuer_ = server_.origin();
    server_.set_handler([this](const RecordedRequest& req) { return handle(req); });
}

std::string FakeOidcProvider::issuer() const {
    std::lock_guard lock(mutex_);
    return issuer_;
}
void FakeOidcProvider::set_issuer(std::string issuer) {
    std::lock_guard lock(mutex_);
    issuer_ = std::move(issuer);
}
// The list shows up twice: in the discovery document and, joined by spaces, as the "scope" of each
// token answer.
void FakeOidcProvider::set_scopes_supported(std::vector<std::string> scopes) {
    std::lock_guard lock(mutex_);
    scopes_ = std::move(scopes);
}
// While set, the reply is served for every discovery request; nullopt brings back the generated
// document. The token and key set replacements work the same way.
void FakeOidcProvider::set_discovery_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    discovery_reply_ = std::move(reply);
}
void FakeOidcProvider::set_token_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    token_reply_ = std::move(reply);
}
void FakeOidcProvider::set_jwks_reply(std::optional<Reply> reply) {
    std::lock_guard lock(mutex_);
    jwks_reply_ = std::move(reply);
}
void FakeOidcProvider::set_revocation_status(int status) {
    std::lock_guard lock(mutex_);
    revocation_status_ = status;
}
void FakeOidcProvider::set_account(FakeOidcAccount account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}
// The token and revocation endpoints compare the request's client_id with this value, and ID
// tokens carry it as "aud". A code issued for the earlier client can no longer be redeemed after a
// change.
void FakeOidcProvider::set_client_id(std::string client_id) {
    std::lock_guard lock(mutex_);
    client_id_ = std::move(client_id);
}
void FakeOidcProvider::set_access_ttl(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    access_ttl_ = seconds;
}
void FakeOidcProvider::set_refresh_rotation(RefreshRotation rotation) {
    std::lock_guard lock(mutex_);
    rotation_ = rotation;
}
void FakeOidcProvider::set_id_token_alg(std::string alg) {
    std::lock_guard lock(mutex_);
    id_alg_ = std::move(alg);
}
void FakeOidcProvider::set_id_token_on_refresh(bool include) {
    std::lock_guard lock(mutex_);
    id_on_refresh_ = include;
}
void FakeOidcProvider::set_id_token_claims_editor(std::function<void(json::Object&)> edit) {
    std::lock_guard lock(mutex_);
    claims_editor_ = std::move(edit);
}
void FakeOidcProvider::set_token_delay(Ms delay) {
    std::lock_guard lock(mutex_);
    token_delay_ = delay;
}
void FakeOidcProvider::set_issue_refresh_token(bool issue) {
    std::lock_guard lock(mutex_);
    issue_refresh_ = issue;
}
// Authorization codes not yet redeemed stay usable, and redeeming one still hands out a live
// refresh token.
void FakeOidcProvider::revoke_all_refresh_tokens() {
    std::lock_guard lock(mutex_);
    live_refresh_.clear();
}

// Does not check the values; they are stored and compared when the code is redeemed. Takes mutex_,
// so it must not be called with the lock held.
std::string FakeOidcProvider::issue_code(std::string client_id, std::string redirect_uri, std::string code_challenge,
                                         std::string nonce) {
    std::lock_guard lock(mutex_);
    std::string code = new_token("code-");
    codes_.insert_or_assign(code, CodeGrant{std::move(client_id), std::move(redirect_uri),
                                            std::move(code_challenge), std::move(nonce)});
    return code;
}

// Counts requests by the grant_type text they sent, including those that were refused or got a
// replaced reply. A type not seen yet gives 0.
std::size_t FakeOidcProvider::token_requests(std::string_view grant_type) const {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(std::string(grant_type));
    return it == grants_.end() ? 0 : it->second;
}
std::vector<std::string> FakeOidcProvider::revoked_tokens() const {
    std::lock_guard lock(mutex_);
    return revoked_;
}
std::vector<std::string> FakeOidcProvider::issued_tokens() const {
    std::lock_guard lock(mutex_);
    return issued_;
}
std::set<std::string> FakeOidcProvider::live_refresh_tokens() const {
    std::lock_guard lock(mutex_);
    return live_refresh_;
}

std::string FakeOidcProvider::discovery_json() const {
    std::lock_guard lock(mutex_);
    return discovery_json_locked();
}

// The endpoints are built from the server's real origin and only "issuer" follows set_issuer. A
// test can therefore announce a foreign issuer while the endpoints stay reachable. The caller
// holds mutex_.
std::string FakeOidcProvider::discovery_json_locked() const {
    std::string base = server_.origin();
    json::Array scopes;
    for (const auto& s : scopes_) scopes.emplace_back(s);
    return fmt::format(
        R"({{"issuer":{},"authorization_endpoint":"{}/connect/authorize","token_endpoint":"{}/connect/token",)"
        R"("jwks_uri":"{}/connect/jwks.json","userinfo_endpoint":"{}/connect/userinfo",)"
        R"("revocation_endpoint":"{}/connect/revoke","end_session_endpoint":"{}/connect/logout",)"
        R"("scopes_supported":{},"code_challenge_methods_supported":["S256"],)"
        R"("response_types_supported":["code"],"grant_types_supported":["authorization_code","refresh_token"]}})",
        json_string(issuer_), base, base, base, base, base, base, json::compact_text(json::Value(std::move(scopes))));
}

// The counter keeps tokens distinct even if the random parts were equal: with prefix "at-" the
// third token is "at-3" followed by 24 hex digits. Authorization codes are made here too, so they
// also appear in issued_tokens(). The caller holds mutex_.
std::string FakeOidcProvider::new_token(std::string_view prefix) {
    ++counter_;
    std::string token = fmt::format("{}{}{}", prefix, counter_, random_hex(12));
    issued_.push_back(token);
    return token;
}

std::string FakeOidcProvider::id_token_for(std::string_view nonce, std::int64_t now) {
    json::Object claims;
    claims.insert_or_assign("iss", json::Value(issuer_));
    claims.insert_or_assign("sub", json::Value(account_.sub));
    claims.insert_or_assign("aud", json::Value(client_id_));
    // Valid for ten minutes from now, whatever access_ttl_ says.
    claims.insert_or_assign("exp", json::Value(static_cast<long long>(now + 600)));
    claims.insert_or_assign("iat", json::Value(static_cast<long long>(now)));
    // The nonce is left out when the authorization request had none, and on a refresh, which
    // passes an empty one.
    if (!nonce.empty()) claims.insert_or_assign("nonce", json::Value(nonce));
    if (account_.preferred_username)
        claims.insert_or_assign("preferred_username", json::Value(*account_.preferred_username));
    if (account_.name) claims.insert_or_assign("name", json::Value(*account_.name));
    // Runs after the standard claims are in place, so it can replace or erase any of them. It is
    // called with mutex_ held: an edit that calls this provider's setters or getters would
    // deadlock.
    if (claims_editor_) claims_editor_(claims);
    std::string header = fmt::format(R"({{"alg":{},"typ":"JWT","kid":{}}})", json_string(id_alg_),
                                     json_string(SigningKeys::kid_for(id_alg_)));
    std::string token = signing_keys().sign_compact(id_alg_, header, json::compact_text(json::Value(std::move(claims))));
    issued_.push_back(token);
    return token;
}

// A known path with another method falls through to the 404 as well. authorize, token and revoke
// are called without the lock, because each takes it itself.
Reply FakeOidcProvider::handle(const RecordedRequest& req) {
    std::string_view path = path_of(req.target);
    if (path == "/.well-known/openid-configuration" && req.method == "GET") {
        std::lock_guard lock(mutex_);
        if (discovery_reply_) return *discovery_reply_;
        return Reply::json(200, discovery_json_locked());
    }
    if (path == "/connect/jwks.json" && req.method == "GET") {
        std::lock_guard lock(mutex_);
        if (jwks_reply_) return *jwks_reply_;
        return Reply::json(200, signing_keys().jwks_json());
    }
    if (path == "/connect/authorize" && req.method == "GET") return authorize(req);
    if (path == "/connect/token" && req.method == "POST") return token(req);
    if (path == "/connect/revoke" && req.method == "POST") return revoke(req);
    return Reply::empty(404);
}

Reply FakeOidcProvider::authorize(const RecordedRequest& req) {
    auto q = req.target.find('?');
    // A target without a query gives an empty form, which the next check refuses.
    auto query = form_of(q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1));
    if (get(query, "response_type") != "code" || get(query, "code_challenge_method") != "S256")
        return Reply::text(400, "unsupported authorization request");
    std::string redirect_uri = get(query, "redirect_uri");
    // mutex_ is not held here, as issue_code locks it.
    std::string code =
        issue_code(get(query, "client_id"), redirect_uri, get(query, "code_challenge"), get(query, "nonce"));
    // A redirect URI that already has a query is extended with '&', so "?a=1" becomes
    // "?a=1&code=...". The state goes back as received, which lets the client match the answer to
    // its request.
    std::string location = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                           url::form_urlencode_pairs({{"code", code}, {"state", get(query, "state")}});
    return Reply::redirect(302, location);
}

// Order matters: delay, count, replaced reply, client check, then the grant. A replaced reply
// therefore leaves codes and refresh tokens untouched, yet the request is still counted.
Reply FakeOidcProvider::token(const RecordedRequest& req) {
    Ms delay{0};
    {
        std::lock_guard lock(mutex_);
        delay = token_delay_;
    }
    // Sleeps without the lock, so that setters and the other endpoints go on working during the
    // delay.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    auto form = form_of(req.body);
    std::string grant = get(form, "grant_type");
    std::lock_guard lock(mutex_);
    ++grants_[grant];
    if (token_reply_) return *token_reply_;
    if (get(form, "client_id") != client_id_) return oauth_error(400, "invalid_client", "unknown client");

    const std::int64_t now = unix_now();
    // Builds the success answer and makes the access token; mutex_ is already held. A nullopt
    // leaves its member out, while an empty string is written as "", which is how Absent and Empty
    // differ. An access_ttl_ of 0 still writes "expires_in":0; only a negative one drops it.
    auto answer = [&](std::optional<std::string> refresh, std::optional<std::string> id_token) {
        json::Object o;
        o.insert_or_assign("access_token", json::Value(new_token("at-")));
        o.insert_or_assign("token_type", json::Value("Bearer"));
        if (access_ttl_ >= 0) o.insert_or_assign("expires_in", json::Value(static_cast<long long>(access_ttl_)));
        if (refresh) o.insert_or_assign("refresh_token", json::Value(*refresh));
        if (id_token) o.insert_or_assign("id_token", json::Value(*id_token));
        std::string scope;
        // Joins with single spaces and none in front: {"openid","profile"} becomes "openid
        // profile".
        for (const auto& s : scopes_) scope += (scope.empty() ? "" : " ") + s;
        o.insert_or_assign("scope", json::Value(scope));
        return Reply::json(200, json::compact_text(json::Value(std::move(o))));
    };

    if (grant == "authorization_code") {
        auto it = codes_.find(get(form, "code"));
        if (it == codes_.end()) return oauth_error(400, "invalid_grant", "unknown or used code");
        // Copied, because the erase below destroys the entry that the iterator points to.
        CodeGrant g = it->second;
        // Erased before the checks, so an attempt with a wrong redirect or verifier uses the code
        // up too.
        codes_.erase(it);  // a code is good once
        if (g.client_id != get(form, "client_id") || g.redirect_uri != get(form, "redirect_uri"))
            return oauth_error(400, "invalid_grant", "code was issued for another client or redirect");
        std::string verifier = get(form, "code_verifier");
        // The S256 rule: the base64url text of the verifier's SHA-256 must equal the stored
        // challenge. The digest is 32 raw bytes, and the temporary that holds them lives until the
        // whole condition is evaluated.
        if (base64url_encode(std::string_view(reinterpret_cast<const char*>(sha256_digest(verifier).data()), 32)) !=
            g.code_challenge)
            return oauth_error(400, "invalid_grant", "PKCE verification failed");
        std::optional<std::string> refresh;
        if (issue_refresh_) {
            refresh = new_token("rt-");
            live_refresh_.insert(*refresh);
        }
        // The nonce from the authorization request goes into the ID token, so the client can tie
        // the token to its own sign-in.
        return answer(refresh, id_token_for(g.nonce, now));
    }
    if (grant == "refresh_token") {
        std::string presented = get(form, "refresh_token");
        // Unknown, rotated-out and revoked tokens all end here, since each is simply not in the
        // set.
        if (!live_refresh_.contains(presented)) return oauth_error(400, "invalid_grant", "refresh token is not valid");
        std::optional<std::string> next;
        switch (rotation_) {
            case RefreshRotation::Rotate:
                // Only Rotate takes the presented token out of the set; in the other modes it can
                // be used again. A second refresh with the old token then gets invalid_grant.
                live_refresh_.erase(presented);
                next = new_token("rt-");
                live_refresh_.insert(*next);
                break;
            case RefreshRotation::Same: next = presented; break;
            case RefreshRotation::Absent: break;
            case RefreshRotation::Empty: next = std::string(); break;
        }
        return answer(next, id_on_refresh_ ? std::optional<std::string>(id_token_for({}, now)) : std::nullopt);
    }
    return oauth_error(400, "unsupported_grant_type", "");
}

// The configured status is returned in every case. A request from another client changes nothing,
// and one from the right client is recorded and takes effect even when the status is an error.
Reply FakeOidcProvider::revoke(const RecordedRequest& req) {
    auto form = form_of(req.body);
    std::lock_guard lock(mutex_);
    std::string token = get(form, "token");
    if (get(form, "client_id") == client_id_) {
        revoked_.push_back(token);
        // For an access token or an unknown one this does nothing, though the token is still
        // listed in revoked_.
        live_refresh_.erase(token);
    }
    return Reply::empty(revocation_status_);
}

}  // namespace kavex::fakes
