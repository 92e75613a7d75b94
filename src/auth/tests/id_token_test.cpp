// ID token checks against keys made when the test starts and tokens signed in
// the test; the key set fetch against a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "auth/id_token.hpp"
#include "core/base64.hpp"
#include "fakes/scripted_server.hpp"

using namespace kavex;
using namespace kavex::auth;
namespace asio = boost::asio;
using kavex::fakes::Reply;
using kavex::fakes::ScriptedServer;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kIssuer = "https://id.example";
constexpr std::string_view kClient = "kavex-desktop";
constexpr std::string_view kNonce = "n-Abc";

struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::string bn_bytes(EVP_PKEY* key, const char* name, int width = 0) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    std::string out(width ? width : BN_num_bytes(bn), '\0');
    if (width) BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width);
    else BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

std::string b64(std::string_view s) { return base64url_encode(s); }

// The four keys of every test and their JWK texts.
struct Keys {
    Key rsa{EVP_RSA_gen(2048)};
    Key p256{EVP_EC_gen("P-256")};
    Key p384{EVP_EC_gen("P-384")};
    Key ed{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};

    std::string rsa_jwk(std::string_view kid) const {
        return fmt::format(R"({{"kty":"RSA","kid":"{}","use":"sig","n":"{}","e":"{}"}})", kid,
                           b64(bn_bytes(rsa.get(), OSSL_PKEY_PARAM_RSA_N)),
                           b64(bn_bytes(rsa.get(), OSSL_PKEY_PARAM_RSA_E)));
    }
    static std::string ec_jwk(EVP_PKEY* key, std::string_view crv, int width, std::string_view kid) {
        return fmt::format(R"({{"kty":"EC","kid":"{}","crv":"{}","x":"{}","y":"{}"}})", kid, crv,
                           b64(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_X, width)),
                           b64(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, width)));
    }
    std::string p256_jwk(std::string_view kid) const { return ec_jwk(p256.get(), "P-256", 32, kid); }
    std::string p384_jwk(std::string_view kid) const { return ec_jwk(p384.get(), "P-384", 48, kid); }
    std::string ed_jwk(std::string_view kid) const {
        std::string x(32, '\0');
        std::size_t len = x.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(ed.get(), reinterpret_cast<unsigned char*>(x.data()), &len), 1);
        return fmt::format(R"({{"kty":"OKP","kid":"{}","crv":"Ed25519","x":"{}"}})", kid, b64(x));
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

std::string sign(EVP_PKEY* key, const char* digest, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr), 1);
    std::size_t len = 0;
    auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, msg, message.size()), 1);
    std::string out(len, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, msg, message.size()), 1);
    EVP_MD_CTX_free(ctx);
    out.resize(len);
    return out;
}

// DER ECDSA as JWS writes it: r and s at the curve's width.
std::string ecdsa_raw(std::string_view der, int width) {
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    std::string out(2 * width, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), width);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + width, width);
    ECDSA_SIG_free(sig);
    return out;
}

// A compact JWS over the header and payload texts, signed as `alg` says.
std::string mint(std::string_view alg, std::string_view header_json, std::string_view payload_json) {
    std::string input = b64(header_json) + "." + b64(payload_json);
    const Keys& k = keys();
    std::string signature;
    if (alg == "RS256") signature = sign(k.rsa.get(), "SHA256", input);
    else if (alg == "RS384") signature = sign(k.rsa.get(), "SHA384", input);
    else if (alg == "RS512") signature = sign(k.rsa.get(), "SHA512", input);
    else if (alg == "ES256") signature = ecdsa_raw(sign(k.p256.get(), "SHA256", input), 32);
    else if (alg == "ES384") signature = ecdsa_raw(sign(k.p384.get(), "SHA384", input), 48);
    else if (alg == "EdDSA") signature = sign(k.ed.get(), nullptr, input);
    else signature = "not-a-signature";
    return input + "." + b64(signature);
}

std::string header(std::string_view alg, std::string_view kid) {
    return fmt::format(R"({{"alg":"{}","typ":"JWT","kid":"{}"}})", alg, kid);
}

std::string payload(std::string_view extra = {}, std::int64_t exp = kNow + 300, std::string_view iss = kIssuer) {
    return fmt::format(
        R"({{"iss":"{}","sub":"u-1","aud":"{}","exp":{},"iat":{},"nonce":"{}","preferred_username":"ada",)"
        R"("name":"Ada"{}}})",
        iss, kClient, exp, kNow, kNonce, extra);
}

JwkSet standard_set() {
    const Keys& k = keys();
    std::string text = "{\"keys\":[" + k.rsa_jwk("rsa") + "," + k.p256_jwk("p256") + "," + k.p384_jwk("p384") +
                       "," + k.ed_jwk("ed") + "]}";
    return parse_jwks(text).value();
}

class IdToken : public ::testing::Test {
protected:
    Result<IdClaims> verify(std::string_view token, const JwkSet& set, std::string_view issuer = kIssuer) {
        return verify_id_token(token, set, issuer, kClient, kNonce, clock);
    }
    ManualClock clock{SystemTime(std::chrono::seconds(kNow))};
};

TEST_F(IdToken, EachAcceptedAlgorithmVerifiesWithItsKey) {
    JwkSet set = standard_set();
    const std::pair<const char*, const char*> rows[] = {{"RS256", "rsa"},  {"RS384", "rsa"},  {"RS512", "rsa"},
                                                        {"ES256", "p256"}, {"ES384", "p384"}, {"EdDSA", "ed"}};
    for (auto [alg, kid] : rows) {
        auto claims = verify(mint(alg, header(alg, kid), payload()), set);
        ASSERT_TRUE(claims) << alg << ": " << claims.error().message();
        EXPECT_EQ(claims->iss, kIssuer);
        EXPECT_EQ(claims->sub, "u-1");
        EXPECT_EQ(claims->exp, kNow + 300);
        EXPECT_EQ(claims->nonce, std::string(kNonce));
        EXPECT_EQ(claims->preferred_username, "ada");
        EXPECT_EQ(claims->name, "Ada");
        EXPECT_EQ(claims->email, std::nullopt);
    }
}

TEST_F(IdToken, FailuresCarryTheirExactTexts) {
    JwkSet set = standard_set();
    std::string good = mint("RS256", header("RS256", "rsa"), payload());
    std::string tampered = good;
    tampered[good.find('.') + 3] ^= 1;
    auto rs = [&](std::string_view p) { return mint("RS256", header("RS256", "rsa"), p); };
    struct Row {
        const char* what;
        std::string token;
        std::string message;  // empty: accepted
    };
    const Row rows[] = {
        {"HS256 refused before any key", mint("HS256", header("HS256", "nokey"), payload()), "unacceptable alg HS256"},
        {"PS256 refused with an RSA key", mint("PS256", header("PS256", "rsa"), payload()), "unacceptable alg PS256"},
        {"unknown alg", mint("none", header("none", "rsa"), payload()),
         "JSON error: unknown variant `none`, expected one of `HS256`, `HS384`, `HS512`, `ES256`, `ES384`, `RS256`, "
         "`RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA`"},
        {"no kid", mint("RS256", R"({"alg":"RS256"})", payload()), "id_token has no kid"},
        {"two parts", "abc.def", "InvalidToken"},
        {"one part", "abc", "InvalidToken"},
        {"header not base64url", "e30=." + b64(payload()) + ".sig", "Base64 error: Invalid byte 61, offset 3."},
        {"payload altered", tampered, "InvalidSignature"},
        {"ES256 signature under the P-384 key", mint("ES256", header("ES256", "p384"), payload()),
         "InvalidSignature"},
        {"RS256 with an EC key", mint("RS256", header("RS256", "p256"), payload()), "InvalidAlgorithm"},
        {"EdDSA with an RSA key", mint("EdDSA", header("EdDSA", "rsa"), payload()), "InvalidAlgorithm"},
        {"exp 60 s past", rs(payload({}, kNow - 60)), ""},
        {"exp 61 s past", rs(payload({}, kNow - 61)), "ExpiredSignature"},
        {"nbf in the future ignored", rs(payload(fmt::format(R"(,"nbf":{})", kNow + 3600))), ""},
        {"iss with one slash", rs(payload({}, kNow + 300, "https://id.example/")), ""},
        {"iss with two slashes", rs(payload({}, kNow + 300, "https://id.example//")), "InvalidIssuer"},
        {"iss of another site", rs(payload({}, kNow + 300, "https://other.example")), "InvalidIssuer"},
        {"aud array holding the client",
         rs(R"({"iss":"https://id.example","sub":"u","aud":["x","kavex-desktop"],"exp":1800000100,"nonce":"n-Abc"})"),
         ""},
        {"aud of another client",
         rs(R"({"iss":"https://id.example","sub":"u","aud":["x"],"exp":1800000100,"nonce":"n-Abc"})"),
         "InvalidAudience"},
        {"aud absent", rs(R"({"iss":"https://id.example","sub":"u","exp":1800000100,"nonce":"n-Abc"})"),
         "Missing required claim: aud"},
        {"exp absent", rs(R"({"iss":"https://id.example","sub":"u","aud":"kavex-desktop","nonce":"n-Abc"})"),
         "Missing required claim: exp"},
        {"sub absent", rs(R"({"iss":"https://id.example","aud":"kavex-desktop","exp":1800000100,"nonce":"n-Abc"})"),
         "JSON error: missing field `sub` at line 1 column 83"},
        {"iss an array",
         rs(R"({"iss":["https://id.example"],"sub":"u","aud":"kavex-desktop","exp":1800000100,"nonce":"n-Abc"})"),
         "JSON error: invalid type: sequence, expected a string at line 1 column 7"},
        {"sub twice",
         rs(R"({"iss":"https://id.example","sub":"u","sub":"v","aud":"kavex-desktop","exp":1800000100,"nonce":"n"})"),
         "JSON error: duplicate field `sub` at line 1 column 43"},
        {"exp with a fraction",
         rs(R"({"iss":"https://id.example","sub":"u","aud":"kavex-desktop","exp":1800000100.5,"nonce":"n-Abc"})"),
         "JSON error: invalid type: floating point `1800000100.5`, expected i64 at line 1 column 78"},
        {"nonce absent", rs(R"({"iss":"https://id.example","sub":"u","aud":"kavex-desktop","exp":1800000100})"),
         "nonce mismatch"},
        {"nonce in other case",
         rs(R"({"iss":"https://id.example","sub":"u","aud":"kavex-desktop","exp":1800000100,"nonce":"N-ABC"})"),
         "nonce mismatch"},
    };
    for (const auto& row : rows) {
        auto claims = verify(row.token, set);
        if (row.message.empty()) {
            EXPECT_TRUE(claims) << row.what << ": " << claims.error().message();
            continue;
        }
        ASSERT_FALSE(claims) << row.what;
        EXPECT_EQ(claims.error().code(), ErrorCode::ID_TOKEN_INVALID) << row.what;
        EXPECT_EQ(claims.error().message(), row.message) << row.what;
        EXPECT_TRUE(claims.error().params().empty()) << row.what;
    }
}

TEST_F(IdToken, KeySelectionByKid) {
    const Keys& k = keys();
    // A lone key is not a fallback for a token without kid.
    JwkSet lone = parse_jwks("{\"keys\":[" + k.rsa_jwk("rsa") + "]}").value();
    EXPECT_EQ(verify(mint("RS256", R"({"alg":"RS256"})", payload()), lone).error().message(), "id_token has no kid");

    auto missing = verify(mint("RS256", header("RS256", "zzz"), payload()), lone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "kid not in jwks");
    EXPECT_EQ(missing.error().to_json_text(),
              R"({"code":"ID_TOKEN_INVALID","message":"kid not in jwks","params":{"kid":"zzz"}})");

    // The first key of a kid wins even when a later one would verify; keys
    // without kid never match.
    std::string rsa_without_kid = R"({"kty":"RSA",)" + k.rsa_jwk("x").substr(23);
    JwkSet twins =
        parse_jwks("{\"keys\":[" + rsa_without_kid + "," + k.p256_jwk("same") + "," + k.rsa_jwk("same") + "]}")
            .value();
    EXPECT_FALSE(twins.keys[0].kid);
    EXPECT_EQ(verify(mint("RS256", header("RS256", "same"), payload()), twins).error().message(), "InvalidAlgorithm");
    JwkSet ordered = parse_jwks("{\"keys\":[" + k.rsa_jwk("same") + "," + k.p256_jwk("same") + "]}").value();
    EXPECT_TRUE(verify(mint("RS256", header("RS256", "same"), payload()), ordered));

    // Key material that is not base64url.
    JwkSet broken = parse_jwks(R"({"keys":[{"kty":"RSA","kid":"b","n":"ab+c","e":"AQAB"}]})").value();
    EXPECT_EQ(verify(mint("RS256", header("RS256", "b"), payload()), broken).error().message(),
              "Base64 error: Invalid byte 43, offset 2.");
}

TEST(Jwks, ReadingRefusesWhatIsNotAKeySet) {
    const std::pair<const char*, const char*> rows[] = {
        {"<html>oops</html>", "jwks: expected value at line 1 column 1"},
        {R"({"keys":[{"kty":"RSA","kid":"a","n":"AQAB"}]})", "jwks: missing field `e`"},
        {R"({"keys":[{"kty":"RSB","kid":"a"}]})",
         "jwks: unknown variant `RSB`, expected one of `EC`, `RSA`, `OKP`, `oct`"},
        {R"({"nokeys":[]})", "jwks: missing field `keys` at line 1 column 13"},
    };
    for (auto [text, message] : rows) {
        auto set = parse_jwks(text);
        ASSERT_FALSE(set) << text;
        EXPECT_EQ(set.error().code(), ErrorCode::ID_TOKEN_INVALID);
        EXPECT_EQ(set.error().message(), message);
    }
}

class JwksFetch : public ::testing::Test {
protected:
    Result<JwkSet> fetch(std::string url) {
        http::Network network;
        network.executor = io.get_executor();
        network.system_proxy_allowed = false;
        auto client = http::Client::create(network, {}).value();
        std::optional<Result<JwkSet>> out;
        asio::co_spawn(io, fetch_jwks(client, std::move(url)), [&](std::exception_ptr e, Result<JwkSet> r) {
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(r));
        });
        io.restart();
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!out && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(50));
        io.restart();
        io.poll();
        return std::move(out).value();
    }
    asio::io_context io;
    ScriptedServer server;
};

TEST_F(JwksFetch, StatusIsNotLookedAtButTheBodyIs) {
    std::string set_text = "{\"keys\":[" + keys().ed_jwk("ed") + "]}";
    server.enqueue(Reply::json(500, set_text));
    auto ok = fetch(server.url("/connect/jwks.json"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->keys.size(), 1u);
    EXPECT_FALSE(server.requests().at(0).has_header("authorization"));

    server.enqueue(Reply::text(503, "<html>down</html>", "text/html"));
    auto html = fetch(server.url("/connect/jwks.json"));
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().code(), ErrorCode::ID_TOKEN_INVALID);
    EXPECT_TRUE(html.error().message().starts_with("jwks: ")) << html.error().message();

    // Bigger than any key set: refused without holding it.
    server.enqueue(Reply::json(200, std::string(kMaxJwksBytes + 1, ' ')));
    auto huge = fetch(server.url("/connect/jwks.json"));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().code(), ErrorCode::ID_TOKEN_INVALID);
    EXPECT_TRUE(huge.error().message().starts_with("jwks: ")) << huge.error().message();
}

TEST_F(JwksFetch, NoAnswerIsNetworkUnreachable) {
    auto down = fetch("http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/connect/jwks.json");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().code(), ErrorCode::NETWORK_UNREACHABLE);
    EXPECT_FALSE(down.error().message().empty());
}

}  // namespace
