// The strict TLS and WebSocket checks against the loopback provider fake:
// every certificate class with its hint, every upgrade verdict, what the
// request carries; the bundle parser and the header rules on small inputs;
// and the system chain check as the child process the program starts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "diagnose/pem_bundle.hpp"
#include "diagnose/tests/diagnose_harness.hpp"
#include "fakes/connect_proxy.hpp"

namespace kavex::diagnose {
namespace {

using namespace test;

TEST(StrictProbe, EachServerGetsItsClassVerdictAndHint) {
    struct Case {
        Mode mode;
        const char* path;
        const char* tls;
        const char* websocket;
        const char* message;
    } cases[] = {
        {Mode::full, "/v1/responses", "valid", "verified", "严格 TLS 与 WSS 握手通过；未发送内容，未验证旧聊天续聊。"},
        {Mode::leaf_only, "/v1/responses", "unknown_issuer", "not_checked", "证书链无法验证到可信根。"},
        {Mode::rogue, "/v1/responses", "unknown_issuer", "not_checked", "证书链无法验证到可信根。"},
        {Mode::expired, "/v1/responses", "expired", "not_checked", "证书已过期或尚未生效，不能通过追加 CA 修复。"},
        {Mode::wrong_host, "/v1/responses", "hostname_mismatch", "not_checked", "证书域名不匹配，需由站点修正证书。"},
        {Mode::reset, "/v1/responses", "connection_failed", "not_checked", "连接未通过，请检查网络、代理和站点状态。"},
        {Mode::hang, "/v1/responses", "connection_failed", "not_checked", "连接未通过，请检查网络、代理和站点状态。"},
        {Mode::full, "/bad-accept/responses", "valid", "http_101", "TLS 通过，WSS 握手未通过（HTTP 101）；未发送内容。"},
        {Mode::full, "/no-connection/responses", "valid", "http_101", "TLS 通过，WSS 握手未通过（HTTP 101）；未发送内容。"},
        {Mode::full, "/ok/responses", "valid", "http_200", "TLS 通过，WSS 握手未通过（HTTP 200）；未发送内容。"},
        {Mode::full, "/moved/responses", "valid", "http_301", "TLS 通过，WSS 握手未通过（HTTP 301）；未发送内容。"},
    };
    for (const auto& c : cases) {
        auto got = probe(target_of(c.mode, c.path));
        EXPECT_EQ(got, (StrictProbeResult{c.tls, c.websocket, c.message}))
            << ProviderTlsFake::mode_name(c.mode) << c.path << ": " << got.tls << " " << got.websocket;
    }
    // The missing intermediate, given as extra trust, completes the chain.
    EXPECT_EQ(probe(target_of(Mode::leaf_only), provider().intermediate().cert_pem).websocket, "verified");
    // An unresolvable name fails the connection, not a certificate.
    ProbeTarget nowhere;
    nowhere.endpoint = url::parse("https://nowhere.invalid/v1/responses").value();
    EXPECT_EQ(probe(nowhere).tls, "connection_failed");
}

TEST(StrictProbe, SendsTheProviderHeadersThenTheHandshakeAndNoBody) {
    auto target = target_of(Mode::full, "/v1/responses?api-version=1&x=a+b");
    ASSERT_TRUE(add_provider_header(target.headers, "OpenAI-Beta", "provider"));
    ASSERT_TRUE(add_provider_header(target.headers, "authorization", "Bearer sk-test-0123456789"));
    ASSERT_TRUE(add_provider_header(target.headers, "X-Extra", "1"));
    const auto before = provider().requests(Mode::full).size();
    EXPECT_EQ(probe(target).websocket, "verified");
    const auto requests = provider().requests(Mode::full);
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/v1/responses?api-version=1&x=a+b");
    EXPECT_EQ(r.body, "");
    std::vector<std::string> names;
    std::vector<std::string> betas;
    for (const auto& [name, value] : r.headers) {
        names.push_back(name);
        if (name == "openai-beta" || name == "OpenAI-Beta") betas.push_back(value);
    }
    EXPECT_EQ(betas, (std::vector<std::string>{"provider", "responses_websockets=2025-02-04"}));
    EXPECT_EQ(r.header("authorization"), "Bearer sk-test-0123456789");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(provider().port(Mode::full)));
    EXPECT_EQ(r.header("Sec-WebSocket-Version"), "13");
    const auto key = r.header("Sec-WebSocket-Key").value_or("");
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(base64_decode(key).value_or("").size(), 16u);
    // The handshake's own fields come after the provider's (a second OpenAI-Beta stays beside the first).
    const std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    // Every key is new.
    EXPECT_NE(make_websocket_key(), make_websocket_key());
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(StrictProbe, UpgradeAnswersAreJudgedByTheirFirstHeaders) {
    const std::string accept = websocket_accept("key");
    struct Case {
        int status;
        AnswerHeaders headers;
        bool verified;
    } cases[] = {
        {101, {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}, {"Sec-WebSocket-Accept", accept}}, true},
        {101, {{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", accept}}, true},
        {200, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}}, false},
        {101, {{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", accept}}, false},
        {101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, false},
        {101, {{"Upgrade", "websocket "}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}}, false},
        {101, {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}, {"Connection", "Upgrade"},
               {"Sec-WebSocket-Accept", accept}}, false},
        {101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept + "x"}}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(verify_websocket_upgrade(cases[i].status, cases[i].headers, accept), cases[i].verified) << i;
    EXPECT_FALSE(header_has_upgrade_token(""));
    EXPECT_TRUE(header_has_upgrade_token(" close ,\tUPGRADE "));
}

TEST(StrictProbe, ProviderHeadersKeepTheHandshakeItsOwn) {
    struct Case {
        const char* name;
        const char* value;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"Connection", "keep-alive", "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
        {"HOST", "x", "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
        {"sec-websocket-key", "x", "服务商自定义请求头覆盖了握手字段，无法安全检测。"},
        {"bad name", "x", "服务商请求头名称无效。"},
        {"", "x", "服务商请求头名称无效。"},
        {"x-a", "line\nfeed", "服务商请求头内容无效。"},
        {"x-a", "del\x7f", "服务商请求头内容无效。"},
        {"x-a", "中文\tok", nullptr},
        {"User-Agent", "mine", nullptr},
        {"OpenAI-Beta", "b", nullptr},
    };
    for (const auto& c : cases) {
        ProviderHeaders headers;
        auto added = add_provider_header(headers, c.name, c.value);
        if (c.refusal) {
            ASSERT_FALSE(added) << c.name;
            EXPECT_EQ(added.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
            EXPECT_EQ(added.error().message(), c.refusal) << c.name;
        } else {
            EXPECT_TRUE(added) << c.name;
        }
    }
    ProviderHeaders headers;
    ASSERT_TRUE(add_provider_header(headers, "X-Key", "first"));
    ASSERT_TRUE(add_provider_header(headers, "x-other", "o"));
    ASSERT_TRUE(add_provider_header(headers, "x-KEY", "second"));
    EXPECT_EQ(headers.entries, (std::vector<std::pair<std::string, std::string>>{{"x-key", "second"}, {"x-other", "o"}}));
}

TEST(StrictProbe, TunnelsThroughTheProxyCodexWouldUse) {
    using kavex::fakes::ConnectProxy;
    ConnectProxy tunnel;
    ConnectProxy refusing(ConnectProxy::Answer::refuse);
    ConnectProxy hanging_up(ConnectProxy::Answer::hang_up);
    auto at = [](const ConnectProxy& proxy) { return "127.0.0.1:" + std::to_string(proxy.port()); };
    const std::string authority = "127.0.0.1:" + std::to_string(provider().port(Mode::full));
    struct Case {
        const char* what;
        ProxyEnvironment env;
        const ConnectProxy* reached;  // null: no proxy is asked
        const char* tls;
        const char* websocket;
        std::optional<std::string> authorization;
    } cases[] = {
        {"credentials, percent-encoded", {"http://us%65r:p%40ss@" + at(tunnel), std::nullopt, std::nullopt}, &tunnel,
         "valid", "verified", "Basic " + base64_encode("user:p@ss")},
        {"ALL_PROXY without a scheme", {std::nullopt, at(tunnel), std::nullopt}, &tunnel, "valid", "verified",
         std::nullopt},
        {"HTTPS_PROXY before ALL_PROXY", {"http://" + at(tunnel), "http://" + at(refusing), std::nullopt}, &tunnel,
         "valid", "verified", std::nullopt},
        {"NO_PROXY names the host with a port", {"http://" + at(refusing), std::nullopt, "example.com, 127.0.0.1:9"},
         nullptr, "valid", "verified", std::nullopt},
        {"refused", {"http://" + at(refusing), std::nullopt, "example.com"}, &refusing, "connection_failed",
         "not_checked", std::nullopt},
        {"closed without an answer", {"http://" + at(hanging_up), std::nullopt, std::nullopt}, &hanging_up,
         "connection_failed", "not_checked", std::nullopt},
        {"not an HTTP proxy", {"socks5://" + at(tunnel), std::nullopt, std::nullopt}, nullptr, "connection_failed",
         "not_checked", std::nullopt},
    };
    auto asked = [&] { return tunnel.requests().size() + refusing.requests().size() + hanging_up.requests().size(); };
    for (const auto& c : cases) {
        ProbeTarget target = target_of(Mode::full);
        target.proxy = c.env;
        const std::size_t before = c.reached ? c.reached->requests().size() : 0;
        const std::size_t asked_before = asked();
        const std::size_t served_before = provider().requests(Mode::full).size();
        const StrictProbeResult got = probe(target);
        EXPECT_EQ(got.tls, c.tls) << c.what;
        EXPECT_EQ(got.websocket, c.websocket) << c.what;
        EXPECT_EQ(provider().requests(Mode::full).size(), served_before + (got.tls == "valid" ? 1 : 0)) << c.what;
        if (!c.reached) {
            EXPECT_EQ(asked(), asked_before) << c.what;
            continue;
        }
        const auto requests = c.reached->requests();
        ASSERT_EQ(requests.size(), before + 1) << c.what;
        EXPECT_EQ(asked(), asked_before + 1) << c.what;
        const auto& r = requests.back();
        EXPECT_EQ(r.method, "CONNECT") << c.what;
        EXPECT_EQ(r.target, authority) << c.what;
        EXPECT_EQ(r.version, "HTTP/1.1") << c.what;
        EXPECT_EQ(r.header("Host"), authority) << c.what;
        EXPECT_EQ(r.header("Proxy-Authorization"), c.authorization) << c.what;
    }
}

TEST(PemBundle, AcceptsPublicCertificatesOnlyInOneCanonicalForm) {
    const std::string cert = provider().intermediate().cert_pem;
    const auto der = provider().intermediate().cert_der;
    const std::string b64 = base64_encode(der);
    const std::string canonical = "-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----\n";
    std::string wrapped = "comment\r\n-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
    wrapped += "-----END CERTIFICATE-----\r\n";
    auto parsed = parse_pem_certificate_bundle(wrapped + cert);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, (std::vector<std::string>{canonical, canonical}));

    struct Refusal {
        std::string text;
        const char* message;
    } refusals[] = {
        {cert + "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
         "CA 包包含私钥，已停止；只接受公共证书。"},
        {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "CA 包没有公共证书。"},
        {"", "CA 包没有公共证书。"},
        {"-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n", "CA 包证书编码无效。"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "CA 包含无效证书。"},
        {std::string("\xff\xfe", 2) + cert, "CA 包不是有效 PEM。"},
    };
    for (const auto& r : refusals) {
        auto got = parse_pem_certificate_bundle(r.text);
        ASSERT_FALSE(got) << r.message;
        EXPECT_EQ(got.error().message(), r.message);
    }
    // A bundle's refusal is the strict client's.
    auto client = build_strict_tls_client(refusals[0].text, strict_env());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), refusals[0].message);
    auto env = strict_env();
    env.roots.file = env.roots.file->parent_path() / "missing.pem";
    EXPECT_EQ(build_strict_tls_client("", env).error().message(), "无法建立严格 TLS 检测客户端。");
}

TEST(PemBundle, FailuresFallIntoTheirClasses) {
    struct Case {
        std::vector<std::string> texts;
        const char* cls;
    } cases[] = {
        {{"invalid peer certificate: NotValidForName"}, "hostname_mismatch"},
        {{"x", "Hostname mismatch"}, "hostname_mismatch"},
        {{"invalid peer certificate: Expired"}, "expired"},
        {{"certificate NotValidYet"}, "expired"},
        {{"unable to get local issuer certificate"}, "unknown_issuer"},
        {{"UnknownIssuer"}, "unknown_issuer"},
        {{"connect error: Connection refused"}, "connection_failed"},
        {{"dns error: Host not found"}, "connection_failed"},
        {{}, "connection_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_tls_failure(c.texts), c.cls) << c.cls;
    EXPECT_EQ(certificate_class_hint("anything"), "连接未通过，请检查网络、代理和站点状态。");
}

TEST(SystemChainCheck, CompletesAShortChainOnlyUpToAnExistingRoot) {
    const std::string inter = provider().intermediate().cert_pem;
    const std::string root = provider().root().cert_pem;
    struct Case {
        Mode mode;
        Chain want;
    } cases[] = {
        {Mode::full, {"valid", inter, root, "Hostname and certificate chain verified against existing Windows trust."}},
        {Mode::leaf_only, {"valid", inter, root, "Hostname and certificate chain verified against existing Windows trust."}},
        // A self-signed "intermediate" from the issuer address is never taken for a root.
        {Mode::rogue, {"unknown_issuer", "", "", "The issuer chain cannot be verified to an existing trusted root."}},
        {Mode::expired, {"expired", "", "", "A certificate is expired or not yet valid."}},
        {Mode::wrong_host, {"hostname_mismatch", "", "", "The certificate does not cover the configured hostname."}},
        {Mode::reset, {"tls_error", "", "", "TLS certificate-chain inspection did not complete."}},
        {Mode::hang, {"tls_error", "", "", "Strict TLS certificate validation timed out."}},
    };
    for (const auto& c : cases) {
        auto got = check_system_certificate_chain("127.0.0.1", provider().port(c.mode), chain_env());
        ASSERT_TRUE(got) << ProviderTlsFake::mode_name(c.mode) << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << ProviderTlsFake::mode_name(c.mode) << ": " << got->message;
    }
    for (auto [host, port] : {std::pair<std::string, std::uint16_t>{"a/b", 443}, {"127.0.0.1", 0}}) {
        auto got = check_system_certificate_chain(host, port, chain_env());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (Chain{"tls_error", "", "", "The strict Windows TLS certificate inspector is unavailable."}));
    }
}

TEST(SystemChainCheck, ChildFailuresBecomeRefusals) {
    struct Case {
        const char* program;
        const char* message;
    } cases[] = {
        {"/bin/false", "系统证书链检查失败，未修改信任配置。"},
        {"/bin/echo", "系统证书链检查没有返回有效结果。"},
        {"/nonexistent/inspector", "系统证书链检查超时或无法运行。"},
    };
    for (const auto& c : cases) {
        auto env = chain_env();
        env.program = c.program;
        auto got = check_system_certificate_chain("127.0.0.1", 443, env);
        ASSERT_FALSE(got) << c.program;
        EXPECT_EQ(got.error().message(), c.message);
    }
}

}  // namespace
}  // namespace kavex::diagnose
