#include <gtest/gtest.h>

#include "core/tests/temp_dir.hpp"
#include "proxy/api_format.hpp"
#include "proxy/config.hpp"
#include "proxy/gate.hpp"

using namespace kavex;
using namespace kavex::proxy;

namespace {
const std::string kToken(64, 'a');
}

TEST(AccessToken, Table) {
    std::string wrong = kToken;
    wrong.back() = 'b';
    struct Row {
        HeaderPairs headers;
        bool admitted;
    } rows[] = {
        {{{"Authorization", "Bearer " + kToken}}, true},
        {{{"authorization", "Bearer " + kToken}, {"Origin", "http://x"}}, false},
        {{{"authorization", "bearer " + kToken}}, false},
        {{{"authorization", "bearer " + kToken}, {"x-api-key", kToken}}, true},
        {{{"authorization", "Bearer " + wrong}, {"x-api-key", kToken}}, false},
        {{{"x-api-key", ""}, {"x-goog-api-key", kToken}}, false},
        {{{"x-api-key", "caf\xc3\xa9"}, {"x-goog-api-key", kToken}}, true},
        {{{"x-goog-api-key", kToken}}, true},
        {{{"authorization", "Bearer " + kToken + "\x01"}, {"x-api-key", kToken}}, true},
        // A byte that is not visible text anywhere in a long value passes the
        // check on to the next header; a tab is text.
        {{{"authorization", "Bearer " + kToken.substr(0, 30) + "\x7f" + kToken.substr(31)}, {"x-api-key", kToken}},
         true},
        {{{"authorization", "Bearer " + kToken.substr(0, 20) + "\xc3\xa9" + kToken.substr(22)}, {"x-api-key", kToken}},
         true},
        {{{"authorization", "Bearer " + kToken.substr(0, 9) + "\x1f" + kToken.substr(10)}, {"x-api-key", kToken}}, true},
        {{{"authorization", "Bearer " + kToken.substr(0, 40) + "\t" + kToken.substr(41)}, {"x-api-key", kToken}}, false},
        {{}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(check_access_token(r.headers, kToken), r.admitted);
}

TEST(AccessToken, ShortStoredTokenAdmitsNothing) {
    EXPECT_FALSE(check_access_token({{"authorization", "Bearer "}}, ""));
    EXPECT_FALSE(check_access_token({{"x-api-key", "short"}}, "short"));
}

TEST(AggregateModel, Resolution) {
    std::map<std::string, std::map<std::string, StackTarget>> stacks{
        {"codex", {{"kavex/p/m", StackTarget{"p", "m"}}}}};
    auto hit = resolve_aggregate_model(stacks, "codex", "kavex/p/m");
    ASSERT_TRUE(hit && *hit);
    EXPECT_EQ((*hit)->model, "m");
    EXPECT_EQ(resolve_aggregate_model(stacks, "codex", "").error().message(),
              "聚合模型已移除或未知，请在客户端重新选择；未回落到其他服务商。");
    EXPECT_EQ(resolve_aggregate_model(stacks, "claude", "kavex-claude-x").error().message(),
              "此模型只适用于聚合模式，请重新选择模型。");
    auto plain = resolve_aggregate_model(stacks, "claude", "gpt-5");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(*plain);
}

TEST(UpstreamUrl, ByDialect) {
    struct Row {
        const char* agent;
        const char* api_format;
        const char* base;
        const char* endpoint;
        const char* expected;  // "!" + message for a refusal
    } rows[] = {
        {"claude", "", "https://a.example/v1/", "/v1/messages", "https://a.example/v1/messages"},
        {"claude", "", "https://a.example", "/v1/messages/count_tokens", "https://a.example/v1/messages/count_tokens"},
        {"claude", "", "https://a.example", "/v1/responses", "!Anthropic 路由只接受 Messages 请求。"},
        {"gemini", "", "https://g.example/v1beta", "/v1beta/models/other:streamGenerateContent",
         "https://g.example/v1beta/models/m:streamGenerateContent"},
        {"gemini", "", "https://g.example", "/v1beta/models/other:generateContent",
         "https://g.example/v1beta/models/m:generateContent"},
        {"gemini", "", "https://g.example", "/v1beta/models/:generateContent", "!Gemini 请求路径不受支持。"},
        {"opencode", "", "https://o.example/v1", "/v1/chat/completions", "https://o.example/v1/chat/completions"},
        {"opencode", "", "https://o.example/v1", "/chat/completions", "https://o.example/v1/chat/completions"},
        {"opencode", "", "https://o.example/v1", "/v1/responses", "!请求与路由的 API 协议不匹配。"},
        {"codex", "", "https://c.example/v1", "/v1/responses/compact", "https://c.example/v1/responses/compact"},
        {"codex", "mystery", "https://c.example/v1", "/v1/responses", "!请求与路由的 API 协议不匹配。"},
        {"codex", "", "not a url", "/v1/responses", "!无法生成上游请求地址。"},
    };
    for (const auto& r : rows) {
        settings::LocalProvider p;
        p.agent = r.agent;
        p.api_format = r.api_format;
        p.base_url = r.base;
        p.model = "m";
        auto url = build_upstream_url(p, r.endpoint);
        // The URL prepared when the state is built is the one built per
        // request: for every endpoint the admission lets through, Gemini's
        // (whose path holds the model) apart.
        const auto prepared = prepare_upstream_urls(p.base_url, provider_api_format(p));
        const auto ready = prepared_upstream_url(prepared, r.endpoint);
        if (r.expected[0] == '!') {
            ASSERT_FALSE(url) << r.endpoint;
            EXPECT_EQ(url.error().message(), r.expected + 1);
            EXPECT_EQ(ready, nullptr) << r.endpoint;
        } else {
            ASSERT_TRUE(url) << r.endpoint;
            EXPECT_EQ(*url, r.expected);
            const bool admitted = dialect_for_endpoint(r.endpoint).has_value();
            EXPECT_EQ(ready != nullptr, admitted && std::string_view(r.agent) != "gemini") << r.endpoint;
            if (ready) {
                EXPECT_EQ(ready->href, r.expected);
                EXPECT_EQ(ready->url.href(), r.expected);
            }
        }
    }
}

TEST(ProxyError, BodyIsExact) {
    auto r = proxy_error_response(404, "x");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":{"type":"kavex_proxy_error","message":"x"}})");
    EXPECT_EQ(r.body.size(), 52u);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second, "application/json");
}

TEST(ApiFormat, EndpointsAndClients) {
    EXPECT_EQ(dialect_for_endpoint("/v1/messages"), kAnthropic);
    EXPECT_EQ(dialect_for_endpoint("/v1beta/models/m:streamGenerateContent"), kGeminiNative);
    EXPECT_EQ(dialect_for_endpoint("/v1beta/models/"), kGeminiNative);
    EXPECT_EQ(dialect_for_endpoint("/v1/responses/compact"), kOpenAiResponses);
    EXPECT_FALSE(dialect_for_endpoint("/v1/messages/"));
    EXPECT_FALSE(dialect_for_endpoint("/v1//chat/completions"));
    settings::LocalProvider p;
    p.agent = "opencode";
    EXPECT_EQ(provider_api_format(p), kOpenAiChat);
}

namespace {

ProviderTable providers_with(std::string base_url, bool bound = false) {
    settings::LocalProvider p;
    p.id = "p";
    p.agent = "codex";
    p.base_url = std::move(base_url);
    if (bound) {
        p.platform.emplace();
        p.platform->models = {"m"};
    }
    return {{"p", p}};
}

LocalProxyConfig routed(std::string client = "codex") {
    LocalProxyConfig c = default_local_proxy_config();
    c.routes[client] = {"p"};
    return c;
}

}  // namespace

TEST(ConfigValidation, FirstFailureInOrder) {
    auto ok = providers_with("https://api.example/v1");
    auto check = [](const LocalProxyConfig& c, const ProviderTable& t) -> std::string {
        auto s = validate_local_proxy_config(c, t);
        return s ? "ok" : s.error().message();
    };
    LocalProxyConfig c = routed();
    EXPECT_EQ(check(c, ok), "ok");
    c.port = 1023;
    EXPECT_EQ(check(c, ok), "代理端口或熔断参数无效。");
    c = routed();
    c.circuit.error_rate_threshold = 0.009;
    EXPECT_EQ(check(c, ok), "代理端口或熔断参数无效。");
    c = routed("claude_code");
    EXPECT_EQ(check(c, ok), "每个客户端请选择 1 至 6 个不同服务商。");
    c = routed();
    c.routes["codex"] = {"p", "p"};
    EXPECT_EQ(check(c, ok), "每个客户端请选择 1 至 6 个不同服务商。");
    c = routed("claude");
    c.routes["claude"] = {"official-codex-1"};
    EXPECT_EQ(check(c, ok), "ChatGPT 会员当前只支持 Codex 或 OpenCode 的原生 Responses 流式请求。");
    c = routed();
    c.routes["codex"] = {"gone"};
    EXPECT_EQ(check(c, ok), "路由服务商已被移除，请重新选择。");
    EXPECT_EQ(check(routed(), providers_with("::bad")), "服务商地址无效。");
    EXPECT_EQ(check(routed(), providers_with("https://api.example/v1?x=1")), "服务商地址不支持代理转发。");
    EXPECT_EQ(check(routed(), providers_with("https://u:p@api.example/v1")), "服务商地址不支持代理转发。");
    EXPECT_EQ(check(routed(), providers_with("ftp://api.example/v1")), "服务商地址不支持代理转发。");
    // Any loopback spelling on the proxy's own port is refused; another port or host is not.
    for (const char* self : {"http://127.0.0.1:15721/v1", "http://127.0.0.2:15721", "http://localhost:15721",
                             "http://[::1]:15721", "http://0.0.0.0:15721", "http://127.1:15721", "http://[::ffff:127.0.0.1]:15721"})
        EXPECT_EQ(check(routed(), providers_with(self)), "路由不能指向本地代理自身。") << self;
    for (const char* other : {"http://localhost/v1", "http://192.168.1.2:15721", "http://127.0.0.1:15722"})
        EXPECT_EQ(check(routed(), providers_with(other)), "ok") << other;
    c = routed();
    c.stacks["codex"]["kavex/p/m"] = StackTarget{"p", "m"};
    EXPECT_EQ(check(c, ok), "聚合模型没有有效的平台绑定。");
    EXPECT_EQ(check(c, providers_with("https://api.example/v1", true)), "ok");
    c.stacks["gemini"]["kavex/p/m"] = StackTarget{"p", "m"};
    EXPECT_EQ(check(c, providers_with("https://api.example/v1", true)), "聚合模型目录无效。");
    c = routed();
    c.prices["p"] = Pricing{1'000'000'000, 0, 0, 0};
    EXPECT_EQ(check(c, ok), "ok");
    c.prices["p"].output_micro_usd_per_million = 1'000'000'001;
    EXPECT_EQ(check(c, ok), "单价不能超过每百万 Token 1000 美元。");
}

TEST(ConfigFile, LoadAndSave) {
    test::TempDir tmp;
    auto file = tmp / "config.json";
    auto missing = load_local_proxy_config_from(file);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, default_local_proxy_config());
    EXPECT_FALSE(std::filesystem::exists(file));

    LocalProxyConfig c = routed();
    c.fallback_on_http_error = true;
    ASSERT_TRUE(save_local_proxy_config(file, c));
    auto text = *test::read_file(file);
    EXPECT_TRUE(text.starts_with("{\n  \"stacks\": {},\n  \"port\": 15721,"));
    EXPECT_FALSE(text.ends_with("\n"));
    auto back = load_local_proxy_config_from(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);

    test::write_file(file, "\xef\xbb\xbf{\"port\":1,\"routes\":{}}");
    EXPECT_EQ(load_local_proxy_config_from(file).error().message(), "代理配置格式无效。");
    test::write_file(file, std::string(1'048'577, ' '));
    EXPECT_EQ(load_local_proxy_config_from(file).error().message(), "代理配置不是大小受限的普通文件。");
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(load_local_proxy_config_from(file).error().message(), "代理配置不是大小受限的普通文件。");
}
