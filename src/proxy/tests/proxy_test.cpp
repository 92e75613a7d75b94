// The proxy end to end: the real server on loopback, the real HTTP client,
// a fake model provider, a temp data folder and a file vault.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/async/runtime.hpp"
#include "core/json/reader.hpp"
#include "core/tests/temp_dir.hpp"
#include "dialect/tests/wire_check.hpp"
#include "fakes/model_provider.hpp"
#include "fakes/official_auth.hpp"
#include "official/tokens.hpp"
#include "proxy/handler.hpp"
#include "official/account.hpp"
#include "proxy/manager.hpp"
#include "platform/resource_limits.hpp"

using namespace kavex;
using namespace kavex::proxy;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

settings::LocalProvider provider(std::string id, std::string agent, std::string base_url, std::string api_format = {}) {
    settings::LocalProvider p;
    p.id = id;
    p.agent = std::move(agent);
    p.api_format = std::move(api_format);
    p.base_url = std::move(base_url);
    p.model = "model-" + id;
    p.vault_handle = "key-" + id;
    return p;
}

struct Answer {
    int status = 0;
    std::string body;
    http::ResponseHead head;
    bool failed = false;
};

class ProxyTest : public ::testing::Test {
protected:
    // Goes after the runtime: a request still running there holds the usage writer, whose last flush writes here.
    test::TempDir tmp;
    async::Runtime rt{3, 2};
    std::shared_ptr<const Vault> vault = std::make_shared<Vault>(tmp / "vault.json", nullptr);
    fakes::FakeModelProvider a, b;
    Manager manager;
    ProxyLimits limits;
    ProviderTable providers;
    std::shared_ptr<UsageWriter> usage = std::make_shared<UsageWriter>(tmp / "local-proxy");
    std::uint16_t port = fakes::closed_port();
    std::optional<http::Client> client;

    ProxyTest() {
        limits.request_head = 2000ms;
        providers["a"] = provider("a", "codex", a.base_url());
        providers["b"] = provider("b", "codex", b.base_url());
        providers["chat"] = provider("chat", "opencode", a.base_url());
        providers["claude"] = provider("claude", "claude", a.base_url());
        for (const auto& [id, p] : providers) EXPECT_TRUE(vault_put(*vault, p.vault_handle, "secret-" + id));
        client = *http::Client::create(http::Network{rt.executor()}, http::ClientConfig{});
    }
    ~ProxyTest() override { rt.block_on(stop_local_proxy(manager)); }

    LocalProxyConfig config(std::map<std::string, std::vector<std::string>> routes) {
        LocalProxyConfig c = default_local_proxy_config();
        c.port = port;
        c.routes = std::move(routes);
        return c;
    }
    StartInputs inputs() {
        StartInputs in;
        in.local_providers = providers;
        in.vault = vault;
        in.network = http::Network{rt.executor()};
        in.usage_dir = tmp / "local-proxy";
        in.usage = usage;
        in.limits = limits;
        return in;
    }
    Status reconfigure(LocalProxyConfig c, CommitStep commit = {}) {
        PrepareState prepare = [this](LocalProxyConfig cfg) -> asio::awaitable<Result<std::shared_ptr<ProxyState>>> {
            co_return start_proxy_server(inputs(), std::move(cfg));
        };
        return rt.block_on(
            reconfigure_proxy(manager, ProxyRuntime{rt.executor(), &rt.blocking_pool()}, prepare, std::move(c), commit));
    }
    std::shared_ptr<ProxyState> running() {
        return rt.block_on([this]() -> asio::awaitable<std::shared_ptr<ProxyState>> {
            auto g = co_await manager.running.lock();
            co_return *g ? (*g)->state : nullptr;
        }());
    }
    std::string token() { return running()->in_force()->access_token.str(); }
    std::string url(std::string_view path) { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

    Answer post(std::string_view path, std::string body, http::HeaderList headers = {}, bool with_token = true) {
        auto req = http::Request::post_json(url(path), std::move(body));
        if (with_token) req.header("authorization", "Bearer " + token());
        for (auto& h : headers) req.header(h.name, h.value);
        auto r = client->fetch_sync(std::move(req));
        if (!r) return Answer{0, r.error().display(), {}, true};
        return Answer{r->status(), r->body, r->head, false};
    }
    std::string error_message(const Answer& an) {
        auto v = json::parse_json_value(an.body);
        return v ? std::string(json::pointer(*v, "/error/message")->as_str()) : an.body;
    }
    UsageTotals rows() {
        usage->flush();
        return *load_usage(tmp / "local-proxy");
    }
};

}  // namespace

TEST_F(ProxyTest, AdmissionRefusalsInOrder) {
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    struct Row {
        std::string method;
        std::string path;
        std::string body;
        http::HeaderList headers;
        bool token;
        int status;
        std::string message;
    } cases[] = {
        {"GET", "/codex/v1/responses", "", {}, false, 401, "本地代理访问令牌无效。"},
        {"GET", "/codex/v1/responses", "", {}, true, 405, "本地代理仅接受推理 POST 请求。"},
        {"GET", "/codex/v1/responses", "", {{"Upgrade", "WebSocket"}, {"connection", "Upgrade"}}, true, 426,
         "本地代理不提供 WebSocket 连接，请改用 HTTP。"},
        {"POST", "/codex/v1/responses", "{}", {{"origin", "http://page.example"}}, true, 401, "本地代理访问令牌无效。"},
        {"POST", "/codex", "{}", {}, true, 404, "未知客户端路由。"},
        {"POST", "/opencode/v1/chat/completions", "{}", {}, true, 404, "客户端路由未配置。"},
        {"POST", "///codex/v1/responses/?x=1", "[1]", {}, true, 400, "请求必须是 JSON 对象。"},
        {"POST", "/codex/v1/responses/", "{}", {}, true, 404, "代理端点不受支持。"},
        {"POST", "/codex/v1/chat/completions", "{}", {}, true, 400, "客户端与请求协议不匹配。"},
        {"POST", "/codex/v1/responses", "{\"model\":\"kavex/x/y\"}", {}, true, 400,
         "此模型只适用于聚合模式，请重新选择模型。"},
    };
    for (const auto& r : cases) {
        http::Request req;
        req.method = r.method == "GET" ? http::Method::Get : http::Method::Post;
        req.url = url(r.path);
        if (r.method == "POST") {
            req.body = r.body;
            req.content_type = "application/json";
        }
        if (r.token) req.header("authorization", "Bearer " + token());
        for (const auto& h : r.headers) req.header(h.name, h.value);
        auto got = client->fetch_sync(std::move(req));
        ASSERT_TRUE(got) << r.path;
        EXPECT_EQ(got->status(), r.status) << r.path;
        EXPECT_EQ(error_message(Answer{0, got->body, {}, false}), r.message) << r.path;
    }
    EXPECT_EQ(a.request_count(), 0u);
    EXPECT_EQ(rows().requests, 0u);
}

TEST_F(ProxyTest, BodyLimitIsExact) {
    limits.max_body = 4096;
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    std::string fits = R"({"input":")" + std::string(4096 - 12, 'x') + R"("})";
    ASSERT_EQ(fits.size(), 4096u);
    EXPECT_EQ(post("/codex/v1/responses", fits).status, 200);
    std::string over = R"({"input":")" + std::string(4096 - 11, 'x') + R"("})";
    auto refused = post("/codex/v1/responses", over);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(error_message(refused), "请求过大或读取失败。");
}

TEST_F(ProxyTest, RequestBodiesArriveWithTheHeadLateChunkedOrPipelined) {
    // The provider takes a moment, so a request sent ahead arrives while the
    // one before it waits (and the client is watched).
    a.set_knobs({.head_delay = 250ms});
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    const std::string auth = "Authorization: Bearer " + token() + "\r\n";
    auto head = [&](std::string_view framing, bool close) {
        return "POST /codex/v1/responses HTTP/1.1\r\nHost: x\r\n" + auth + std::string(framing) +
               (close ? "Connection: close\r\n" : "") + "\r\n";
    };
    auto sized = [&](std::string_view body, bool close) {
        return head("Content-Length: " + std::to_string(body.size()) + "\r\n", close) + std::string(body);
    };
    struct Case {
        const char* name;
        // Sent in turn with a pause between; an empty write waits for the 100 Continue.
        std::vector<std::string> parts;
        std::vector<std::string> inputs;  // what the provider must receive, in order
    };
    const std::string late = R"({"input":"late"})";
    std::string trailers;
    for (int i = 0; i < 40; ++i) trailers += "X-Trailer-" + std::to_string(i) + ": t\r\n";
    const Case cases[] = {
        {"two requests in one write", {sized(R"({"input":"one"})", false) + sized(R"({"input":"two"})", true)},
         {"one", "two"}},
        {"the next request while the first waits",
         {sized(R"({"input":"one"})", false), sized(R"({"input":"two"})", false), sized(R"({"input":"three"})", true)},
         {"one", "two", "three"}},
        {"body after the head", {head("Content-Length: 16\r\n", true), late.substr(0, 5), late.substr(5)}, {"late"}},
        {"chunked body",
         {head("Transfer-Encoding: chunked\r\n", true) + "6\r\n{\"inpu\r\n", "d\r\nt\":\"chunked\"}\r\n0\r\n\r\n"},
         {"chunked"}},
        {"body after 100 Continue", {head("Content-Length: 16\r\nExpect: 100-continue\r\n", true), "", late},
         {"late"}},
        // Trailer fields after the head's, more than its list has room for.
        {"chunked body with trailers",
         {head("Transfer-Encoding: chunked\r\nopenai-beta: b\r\n", true) + "11\r\n{\"input\":\"trail\"}\r\n0\r\n",
          trailers + "\r\n"},
         {"trail"}},
    };
    for (const auto& c : cases) {
        const std::size_t before = a.request_count();
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        std::string answer;
        for (const auto& part : c.parts) {
            if (part.empty()) {
                asio::read_until(s, asio::dynamic_buffer(answer), "\r\n\r\n");
                EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n")) << c.name;
                answer.clear();
                continue;
            }
            std::this_thread::sleep_for(20ms);
            asio::write(s, asio::buffer(part));
        }
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(answer), ec);
        EXPECT_EQ(ec, asio::error::eof) << c.name;
        std::size_t answered = 0;
        for (auto at = answer.find("HTTP/1.1 200 "); at != std::string::npos; at = answer.find("HTTP/1.1 200 ", at + 1))
            ++answered;
        EXPECT_EQ(answered, c.inputs.size()) << c.name << "\n" << answer;
        const auto seen = a.requests();
        ASSERT_EQ(seen.size(), before + c.inputs.size()) << c.name;
        for (std::size_t i = 0; i < c.inputs.size(); ++i)
            EXPECT_EQ((*json::parse_json_value(seen[before + i].body))["input"].as_str(), c.inputs[i]) << c.name;
    }
}

TEST_F(ProxyTest, RequestHeadsAreReadAsSent) {
    // What the head's fields say: the first of a repeated name counts, values
    // lose the blanks around them, and the first Connection field and the
    // version decide whether the connection stays for the request sent after.
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    const std::string body = R"({"input":"hi"})";
    auto request = [&](std::string_view version, std::string_view fields) {
        return "POST /codex/v1/responses " + std::string(version) + "\r\nHost: x\r\nAuthorization: Bearer " + token() +
               "\r\n" + std::string(fields) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* version;
        const char* fields;
        const char* beta;  // the openai-beta the provider receives
        bool kept;         // the connection serves the next request
    } cases[] = {
        {"HTTP/1.1", "openai-beta: one\r\nX-Other: o\r\nOpenAI-Beta: two\r\n", "one", true},
        {"HTTP/1.1", "X-Other: o\r\nopenai-beta: \t padded \t\r\n", "padded", true},
        {"HTTP/1.1", "Connection: close\r\nopenai-beta: b\r\n", "b", false},
        {"HTTP/1.1", "Connection: keep-alive\r\nopenai-beta: b\r\nConnection: close\r\n", "b", true},
        {"HTTP/1.1", "Connection: Upgrade, CLOSE\r\nopenai-beta: b\r\n", "b", false},
        {"HTTP/1.0", "openai-beta: b\r\n", "b", false},
        {"HTTP/1.0", "Connection: keep-alive\r\nopenai-beta: b\r\n", "b", true},
    };
    for (const auto& c : cases) {
        const std::size_t before = a.request_count();
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(s, asio::buffer(request(c.version, c.fields) + request("HTTP/1.1", "Connection: close\r\n")));
        std::string answer;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(answer), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << c.fields << ec.message();
        const std::string first_head = answer.substr(0, answer.find("\r\n\r\n"));
        EXPECT_EQ(first_head.find("connection: close") == std::string::npos, c.kept) << c.fields << "\n" << first_head;
        std::size_t answered = 0;
        for (auto at = answer.find("HTTP/1.1 200 "); at != std::string::npos; at = answer.find("HTTP/1.1 200 ", at + 1))
            ++answered;
        EXPECT_EQ(answered, c.kept ? 2u : 1u) << c.version << " " << c.fields << "\n" << answer;
        const auto seen = a.requests();
        ASSERT_GT(seen.size(), before) << c.fields;
        EXPECT_EQ(seen[before].header("openai-beta"), c.beta) << c.fields;
    }
}

TEST_F(ProxyTest, SameDialectAnswerIsRelayedWithProviderCredentials) {
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    auto got = post("/codex/v1/responses", R"({"model":"whatever","input":"hi","stream":"true"})",
                    {{"x-api-key", "client-secret"}, {"x-goog-api-key", "client-secret"}, {"openai-beta", "b1"},
                     {"user-agent", "client/1"}, {"x-custom", "1"}});
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_NE(got.body.find("你好，世界"), std::string::npos);
    EXPECT_EQ(got.head.header("x-request-id"), "req-fake-1");
    EXPECT_FALSE(got.head.header("set-cookie"));

    ASSERT_EQ(a.request_count(), 1u);
    auto seen = a.requests()[0];
    EXPECT_EQ(seen.target, "/v1/responses");
    EXPECT_EQ(seen.header("authorization"), "Bearer secret-a");
    EXPECT_EQ(seen.header("openai-beta"), "b1");
    for (const char* dropped : {"x-api-key", "x-goog-api-key", "user-agent", "x-custom", "origin"})
        EXPECT_FALSE(seen.has_header(dropped)) << dropped;
    auto body = *json::parse_json_value(seen.body);
    EXPECT_EQ(body["model"].as_str(), "model-a");
    EXPECT_FALSE(body.get("stream_options"));

    auto totals = rows();
    ASSERT_EQ(totals.requests, 1u);
    EXPECT_EQ(totals.recent[0].input_tokens, 11u);
    EXPECT_EQ(totals.recent[0].output_tokens, 7u);
    EXPECT_TRUE(totals.recent[0].complete);
    EXPECT_EQ(totals.recent[0].model, "model-a");

    // A whole answer of announced length keeps it, however it was cut up on the way.
    fakes::ProviderKnobs big;
    big.pad_bytes = 3 * 1024 * 1024 + 7;
    a.set_knobs(big);
    got = post("/codex/v1/responses", R"({"input":"hi"})");
    ASSERT_EQ(got.status, 200);
    EXPECT_GE(got.body.size(), big.pad_bytes);
    EXPECT_EQ(got.head.header("content-length"), std::to_string(got.body.size()));
    EXPECT_FALSE(got.head.header("transfer-encoding"));
    EXPECT_TRUE(json::parse_json_value(got.body));
    EXPECT_EQ(rows().requests, 2u);

    // Heads larger than the room a connection keeps for them, between small
    // ones on the same kept-alive connection, pass whole.
    a.set_knobs({});
    for (std::size_t size : {std::size_t{3000}, std::size_t{2}, std::size_t{20'000}, std::size_t{5}}) {
        const std::string beta(size, 'b');
        got = post("/codex/v1/responses", R"({"input":"hi"})", {{"openai-beta", beta}});
        ASSERT_EQ(got.status, 200) << size;
        EXPECT_EQ(a.requests().back().header("openai-beta"), beta);
    }
}

// An upstream head names its headers in any case, with blanks around their
// values, repeats and names one letter off (at the start, in the middle, at
// the end) standing first: the client gets the first value of each name
// passed on, and the body the length announced by the real Content-Length.
TEST_F(ProxyTest, AnswerHeadersPassOnByNameWhateverTheirCase) {
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    const std::string body = R"({"id":"resp-1","model":"m","usage":{"input_tokens":3,"output_tokens":2}})";
    fakes::Reply r;
    r.raw_head = "HTTP/1.1 200 OK\r\n"
                 "y-request-id: not-this\r\n"
                 "X-Request-Ie: not-this\r\n"
                 "X-Reqwest-Id: not-this\r\n"
                 "X-REQUEST-ID: \t first-id \t\r\n"
                 "x-request-id: second\r\n"
                 "Content-Typo: text/plain\r\n"
                 "CONTENT-type:application/json\r\n"
                 "Retry_After: 9\r\n"
                 "rEtRy-AfTeR: 7\r\n"
                 "Request-ID: r-1\r\n"
                 "Content-Lengtx: 1\r\n"
                 "content-LENGTH: " +
                 std::to_string(body.size()) + "\r\n\r\n";
    r.body = {{body, 0ms}};
    a.enqueue(std::move(r));
    auto got = post("/codex/v1/responses", R"({"input":"hi"})");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.head.header("x-request-id"), "first-id");
    EXPECT_EQ(got.head.header("content-type"), "application/json");
    EXPECT_EQ(got.head.header("retry-after"), "7");
    EXPECT_EQ(got.head.header("request-id"), "r-1");
    EXPECT_EQ(got.head.header("content-length"), std::to_string(body.size()));
    EXPECT_FALSE(got.head.header("transfer-encoding"));
    auto totals = rows();
    ASSERT_EQ(totals.requests, 1u);
    EXPECT_EQ(totals.recent[0].input_tokens, 3u);
    EXPECT_TRUE(totals.recent[0].complete);
}

TEST_F(ProxyTest, StreamsPassThroughSplitChunksAndReadUsage) {
    fakes::ProviderKnobs knobs;
    knobs.split_events = true;
    knobs.content_type_suffix = "; charset=utf-8";
    a.set_knobs(knobs);
    ASSERT_TRUE(reconfigure(config({{"opencode", {"chat"}}, {"claude", {"claude"}}})));
    auto chat = post("/opencode/v1/chat/completions", R"({"model":"m","stream":true,"stream_options":{"x":1}})");
    ASSERT_EQ(chat.status, 200);
    EXPECT_EQ(chat.head.header("content-type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(chat.head.header("transfer-encoding"), "chunked");
    EXPECT_NE(chat.body.find("你好，世界"), std::string::npos);
    EXPECT_TRUE(chat.body.ends_with("data: [DONE]\n\n"));
    auto sent = *json::parse_json_value(a.requests()[0].body);
    EXPECT_EQ(json::compact_text(sent["stream_options"]), R"({"include_usage":true})");

    auto claude = post("/claude/v1/messages", R"({"model":"m","stream":true})", {}, false);
    EXPECT_EQ(claude.status, 401);
    http::HeaderList key{{"x-api-key", token()}, {"anthropic-version", "2024-01-01"}};
    claude = post("/claude/v1/messages", R"({"model":"m","stream":true})", key, false);
    ASSERT_EQ(claude.status, 200);
    auto seen = a.requests()[1];
    EXPECT_EQ(seen.header("x-api-key"), "secret-claude");
    EXPECT_EQ(seen.header("anthropic-version"), "2024-01-01");
    EXPECT_FALSE(seen.has_header("authorization"));

    auto totals = rows();
    ASSERT_EQ(totals.requests, 2u);
    for (const auto& r : totals.recent) {
        EXPECT_EQ(r.input_tokens, 11u) << r.provider;
        EXPECT_EQ(r.output_tokens, 7u) << r.provider;
        EXPECT_TRUE(r.complete);
    }
}

TEST_F(ProxyTest, FallbackOnlyBeforeAnythingWasSent) {
    providers["dead"] = provider("dead", "codex", "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1");
    fakes::SilentListener silent;
    providers["silent"] = provider("silent", "codex", "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1");
    for (auto id : {"dead", "silent"}) ASSERT_TRUE(vault_put(*vault, providers[id].vault_handle, "k"));
    limits.response_head = 300ms;
    ASSERT_TRUE(reconfigure(config({{"codex", {"dead", "a"}}, {"opencode", {"silent", "b"}}})));

    EXPECT_EQ(post("/codex/v1/responses", "{}").status, 200);
    auto stalled = post("/opencode/v1/responses", "{}");
    EXPECT_EQ(stalled.status, 502);
    EXPECT_EQ(error_message(stalled), "上游连接中断或超时；结果未确认，未自动重放请求。");
    EXPECT_EQ(b.request_count(), 0u);

    auto totals = rows();
    ASSERT_EQ(totals.requests, 3u);
    int incomplete_502 = 0;
    for (const auto& r : totals.recent) incomplete_502 += r.status == 502 && !r.complete;
    EXPECT_EQ(incomplete_502, 2);
    auto circuits = running()->breakers;
    EXPECT_EQ(circuits.at("dead").snapshot().failed_requests, 1u);
    EXPECT_EQ(circuits.at("a").snapshot().total_requests, 1u);
}

TEST_F(ProxyTest, HttpErrorsFallBackOnlyWhenConfigured) {
    fakes::ProviderKnobs busy;
    busy.status = 503;
    busy.retry_after = "7";
    a.set_knobs(busy);
    auto c = config({{"codex", {"a", "b"}}});
    ASSERT_TRUE(reconfigure(c));
    auto relayed = post("/codex/v1/responses", "{}");
    EXPECT_EQ(relayed.status, 503);
    EXPECT_EQ(relayed.head.header("retry-after"), "7");
    EXPECT_EQ(b.request_count(), 0u);

    c.fallback_on_http_error = true;
    ASSERT_TRUE(reconfigure(c));
    // Each provider gets the client's own bytes with only its model changed.
    const std::string sent = R"({ "model" : "client", "input" : [ {"k":1.50} ] })";
    EXPECT_EQ(post("/codex/v1/responses", sent).status, 200);
    ASSERT_EQ(b.request_count(), 1u);
    EXPECT_EQ(a.requests().back().body, R"({ "model" : "model-a", "input" : [ {"k":1.50} ] })");
    EXPECT_EQ(b.requests().back().body, R"({ "model" : "model-b", "input" : [ {"k":1.50} ] })");

    busy.status = 500;
    a.set_knobs(busy);
    EXPECT_EQ(post("/codex/v1/responses", "{}").status, 500);  // 500 never falls back
    EXPECT_EQ(b.request_count(), 1u);
}

TEST_F(ProxyTest, OpenBreakersAnswer503AndWhatCannotCrossDialectsIsRefusedClearly) {
    auto c = config({{"codex", {"a"}}, {"opencode", {"a"}}});
    c.circuit.failure_threshold = 1;
    fakes::ProviderKnobs down;
    down.status = 500;
    a.set_knobs(down);
    ASSERT_TRUE(reconfigure(c));
    EXPECT_EQ(post("/codex/v1/responses", "{}").status, 500);
    auto refused = post("/codex/v1/responses", "{}");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(error_message(refused), "该路由的服务商均在熔断或不可用状态。");
    EXPECT_EQ(a.request_count(), 1u);

    a.set_knobs({});
    ASSERT_TRUE(reconfigure(c));  // a new state: fresh breakers
    auto cross = post("/opencode/v1/messages/count_tokens", "{}");
    EXPECT_EQ(cross.status, 400);
    EXPECT_EQ(error_message(cross), "计数和压缩端点需要相同协议的服务商。");
    cross = post("/opencode/v1/chat/completions", R"({"messages":[],"n":2})");
    EXPECT_EQ(cross.status, 400);
    EXPECT_EQ(error_message(cross), "该请求含暂不支持跨协议转换的内容，请使用相同协议的服务商。");
    // A body nested this deep goes to a same-dialect provider as it stands;
    // a conversion cannot build it.
    std::string deep = R"({"messages":[],"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    cross = post("/opencode/v1/chat/completions", deep);
    EXPECT_EQ(cross.status, 400);
    EXPECT_EQ(error_message(cross), "请求的 JSON 嵌套超过 127 层，代理无法改写或转换此请求；请减少嵌套层数。");
    EXPECT_EQ(post("/codex/v1/responses", deep).status, 200);
}

TEST_F(ProxyTest, StalledStreamIsCutOffAndCounted) {
    limits.chunk_idle = 200ms;
    fakes::ProviderKnobs slow;
    slow.event_delay = 2000ms;
    a.set_knobs(slow);
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    auto got = post("/codex/v1/responses", R"({"stream":true})");
    EXPECT_TRUE(got.failed) << got.body;
    auto totals = rows();
    ASSERT_EQ(totals.requests, 1u);
    EXPECT_FALSE(totals.recent[0].complete);
    EXPECT_EQ(running()->breakers.at("a").snapshot().failed_requests, 1u);
    EXPECT_EQ(running()->requests->available(), static_cast<int>(limits.max_requests));

    // The limit is on each pause: a stream whose pauses all stay under it
    // passes whole, however much longer than the limit it lasts.
    slow.event_delay = 120ms;
    a.set_knobs(slow);
    got = post("/codex/v1/responses", R"({"stream":true})");
    ASSERT_FALSE(got.failed) << got.body;
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("response.completed"), std::string::npos) << got.body;
    EXPECT_EQ(rows().requests, 2u);
}

TEST_F(ProxyTest, AClientThatLeavesMidStreamLeavesOneUnfinishedRow) {
    fakes::ProviderKnobs slow;
    slow.event_delay = 100ms;
    a.set_knobs(slow);
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    auto req = http::Request::post_json(url("/codex/v1/responses"), R"({"stream":true})");
    req.header("authorization", "Bearer " + token());
    auto left = client->stream_sync(std::move(req), {}, [](std::string_view) { return false; });
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_TRUE(left->stopped);

    // The proxy finds the client gone at its next write, then gives the permit back.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running()->requests->available() != static_cast<int>(limits.max_requests) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(running()->requests->available(), static_cast<int>(limits.max_requests));
    auto totals = rows();
    ASSERT_EQ(totals.requests, 1u);
    EXPECT_FALSE(totals.recent[0].complete);
}

namespace {

// A client on a socket of its own: sends one request, reads until `until`
// has come (nothing: reads nothing), waits for `ready` and closes its connection.
void leave_after(std::uint16_t port, const std::string& token, std::string_view path, std::string_view body,
                 std::string_view until, const std::function<void()>& ready) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    asio::write(s, asio::buffer(request));
    std::string got;
    boost::system::error_code ec;
    while (!until.empty() && got.find(until) == std::string::npos && !ec) {
        char chunk[4096];
        got.append(chunk, s.read_some(asio::buffer(chunk), ec));
    }
    ready();
    s.close();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

TEST_F(ProxyTest, AClientThatLeavesWhileTheProviderIsSilentIsLetGoAtOnce) {
    // The limits stay at 90 s: only the client's leaving can end these
    // requests within the 10 s waited for below.
    limits.max_requests = 2;
    providers["bchat"] = provider("bchat", "opencode", b.base_url());
    ASSERT_TRUE(vault_put(*vault, providers["bchat"].vault_handle, "secret-bchat"));
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}, {"claude", {"bchat"}}})));
    const std::string claude_body = R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
    struct Case {
        const char* name;
        std::function<void()> silence;  // makes the provider go quiet
        std::string path, body;
        std::string until;            // what the client reads before it leaves
        std::chrono::milliseconds linger;  // how long it stays after the provider has the request
        std::string provider;
        fakes::FakeModelProvider* fake;
        int row_status;
    } cases[] = {
        {"before the head", [&] { a.set_knobs({.hang = true}); }, "/codex/v1/responses", "{}", "", 0ms, "a", &a,
         kClientClosedStatus},
        {"between stream events", [&] { a.set_knobs({.event_delay = 60s}); }, "/codex/v1/responses",
         R"({"stream":true})", "response.created", 0ms, "a", &a, 200},
        // A cross-dialect answer is read whole before the client gets a byte.
        {"inside a cross-dialect body",
         [&] {
             fakes::Reply r;
             r.headers = {{"content-type", "application/json"}};
             r.framing = fakes::Reply::Framing::Chunked;
             r.body = {{R"({"id":"x",)", 0ms}, {R"("choices":[]})", 60s}};
             b.enqueue(std::move(r));
         },
         // Time for the provider's head and first bytes to reach the proxy.
         "/claude/v1/messages", claude_body, "", 1000ms, "bchat", &b, 200},
    };
    std::size_t written = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.silence();
        const std::size_t seen = c.fake->request_count();
        leave_after(port, token(), c.path, c.body, c.until, [&] {
            EXPECT_TRUE(c.fake->wait_for_requests(seen + 1));
            std::this_thread::sleep_for(c.linger);
        });
        auto state = running();
        EXPECT_TRUE(eventually([&] { return state->requests->available() == 2; }));
        auto totals = rows();
        ASSERT_EQ(totals.requests, ++written);
        EXPECT_FALSE(totals.recent[0].complete);
        EXPECT_EQ(totals.recent[0].status, c.row_status);
        EXPECT_EQ(totals.recent[0].provider, c.provider);
        // Not the provider's fault: its breaker heard nothing.
        const auto breaker = state->breakers.at(c.provider).snapshot();
        EXPECT_EQ(breaker.total_requests, 0u);
        EXPECT_EQ(breaker.failed_requests, 0u);
        // And the provider request is gone with the client.
        if (c.row_status == kClientClosedStatus) {
            EXPECT_TRUE(a.wait_for_open_connections(0));
        }
    }
    a.set_knobs({});
    EXPECT_EQ(post("/codex/v1/responses", "{}").status, 200);
}

TEST_F(ProxyTest, StopLetsGoOfRequestsWaitingForTheirProvider) {
    a.set_knobs({.hang = true});
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    auto state = running();
    const std::string bearer = token();
    Answer got;
    std::thread waiting([&] { got = post("/codex/v1/responses", "{}", {{"authorization", "Bearer " + bearer}}, false); });
    ASSERT_TRUE(a.wait_for_requests(1));
    const auto stopping = std::chrono::steady_clock::now();
    rt.block_on(stop_local_proxy(manager));
    waiting.join();
    EXPECT_TRUE(got.failed) << got.status;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
    EXPECT_TRUE(a.wait_for_open_connections(0));
    EXPECT_TRUE(eventually([&] { return state->requests->available() == static_cast<int>(limits.max_requests); }));
    EXPECT_EQ(state->breakers.at("a").snapshot().total_requests, 0u);
    auto totals = rows();
    ASSERT_EQ(totals.requests, 1u);
    EXPECT_EQ(totals.recent[0].status, kClientClosedStatus);
    EXPECT_FALSE(totals.recent[0].complete);
}

TEST_F(ProxyTest, PermitsAndConnectionSlotsRefuseAtOnce) {
    limits.max_requests = 2;
    limits.max_connections = 3;
    fakes::ProviderKnobs hang;
    hang.hang = true;
    a.set_knobs(hang);
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    std::vector<std::thread> held;
    for (int i = 0; i < 2; ++i) held.emplace_back([&] { post("/codex/v1/responses", "{}"); });
    ASSERT_TRUE(a.wait_for_requests(2));
    auto third = post("/codex/v1/responses", "{}");
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(error_message(third), "本地代理并发已满，请稍后重试。");

    // Three connections are open (two held, the client's kept-alive one);
    // a fourth is closed without a byte.
    asio::io_context io;
    asio::ip::tcp::socket extra(io);
    extra.connect({asio::ip::make_address("127.0.0.1"), port});
    char byte;
    boost::system::error_code ec;
    asio::read(extra, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    a.set_knobs({});
    rt.block_on(stop_local_proxy(manager));
    for (auto& t : held) t.join();
}

TEST_F(ProxyTest, SilentConnectionIsClosedAfterTheHeadTimeout) {
    limits.request_head = 150ms;
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    asio::io_context io;
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::make_address("127.0.0.1"), port});
    auto started = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    asio::read(idle, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

namespace {

// Captures what the default logger writes while it lives.
class DefaultLogCapture : public spdlog::sinks::base_sink<std::mutex> {
public:
    static std::shared_ptr<DefaultLogCapture> install() {
        auto sink = std::make_shared<DefaultLogCapture>();
        sink->previous_ = spdlog::default_logger();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
        return sink;
    }
    ~DefaultLogCapture() override = default;
    void restore() { spdlog::set_default_logger(previous_); }
    std::vector<std::string> lines() {
        std::lock_guard g(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& m) override { lines_.emplace_back(m.payload.data(), m.payload.size()); }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    std::shared_ptr<spdlog::logger> previous_;
};

int highest_open_descriptor() {
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    return highest;
}

}  // namespace

TEST_F(ProxyTest, AcceptFailuresAreLoggedAndRetriedUntilDescriptorsAreFree) {
    // The logger is swapped while no thread of the proxy runs: before the
    // start, and back after the stop.
    auto log = DefaultLogCapture::install();
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    auto server = rt.block_on([this]() -> asio::awaitable<std::shared_ptr<ProxyServer>> {
        auto g = co_await manager.running.lock();
        co_return (*g)->server;
    }());
    const auto limit = platform::open_file_limit();
    ASSERT_TRUE(limit);
    // Formats one line while descriptors are plenty: a sanitizer's first
    // check of the formatter's types needs a descriptor of its own.
    const int highest = highest_open_descriptor();
    spdlog::info("open descriptors up to {} of {}", highest, limit->soft);

    // Every descriptor below the lowered limit is taken but one, which the
    // client's socket takes: the proxy's accept fails with "too many open files".
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    ASSERT_TRUE(platform::set_open_file_limit(static_cast<std::uint64_t>(highest) + 4));
    std::vector<std::FILE*> fillers;
    while (std::FILE* f = std::fopen("/dev/null", "r")) fillers.push_back(f);
    ASSERT_FALSE(fillers.empty());
    std::fclose(fillers.back());
    fillers.pop_back();
    client.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(client, asio::buffer(std::string_view("GET /codex/v1/responses HTTP/1.1\r\nHost: x\r\n\r\n")));

    auto failures = [&] {
        std::size_t n = 0;
        for (const auto& line : log->lines()) n += line.starts_with("local proxy accept failed") ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 200 && failures() < 3; ++i) std::this_thread::sleep_for(10ms);
    for (std::FILE* f : fillers) std::fclose(f);
    ASSERT_TRUE(platform::set_open_file_limit(limit->soft));
    EXPECT_GE(failures(), 3u);  // logged, and retried after a pause each time
    EXPECT_FALSE(server->finished());

    // With descriptors free again the waiting connection is taken and answered.
    std::string answer;
    boost::system::error_code read_error;
    asio::async_read_until(client, asio::dynamic_buffer(answer), "\r\n\r\n",
                           [&](boost::system::error_code ec, std::size_t) { read_error = ec; });
    io.run_for(10s);
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
    rt.block_on(stop_local_proxy(manager));
    log->restore();
}

TEST_F(ProxyTest, StartReplaceStopAndRestartOnTheSamePort) {
    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    const std::string first_token = token();

    // Requests of 8 clients keep flowing while the state is replaced in
    // place; every answered attempt leaves exactly one row with its counts.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, served{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 8; ++t)
        load.emplace_back([&] {
            while (!done) {
                auto r = post("/codex/v1/responses", "{}");
                (r.status == 200 ? served : failures)++;
            }
        });
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(reconfigure(config({{"codex", {i % 2 ? "a" : "b"}}})));
        std::this_thread::sleep_for(20ms);
    }
    done = true;
    for (auto& t : load) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(served, 0);
    auto totals = rows();
    EXPECT_EQ(totals.requests, static_cast<std::uint64_t>(served));
    EXPECT_EQ(totals.input_tokens, 11u * served);
    EXPECT_EQ(totals.output_tokens, 7u * served);
    EXPECT_EQ(token(), first_token);  // kept in the vault

    auto moved = config({{"codex", {"a"}}});
    moved.port = fakes::closed_port();
    EXPECT_EQ(reconfigure(moved).error().message(), "其他客户端仍在使用代理，不能变更端口。");
    bool committed = false;
    ASSERT_TRUE(reconfigure(config({}), [&]() -> Status {
        committed = true;
        return {};
    }));
    EXPECT_TRUE(committed);
    EXPECT_FALSE(running());
    EXPECT_TRUE(post("/codex/v1/responses", "{}", {}, false).failed);  // nothing listens

    ASSERT_TRUE(reconfigure(config({{"codex", {"a"}}})));
    EXPECT_EQ(post("/codex/v1/responses", "{}").status, 200);

    // A port taken by someone else, and a commit step that fails, change nothing.
    rt.block_on(stop_local_proxy(manager));
    fakes::SilentListener other;
    auto busy = config({{"codex", {"a"}}});
    busy.port = other.port();
    const auto taken = reconfigure(busy);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(), "代理端口被占用或无法监听，请修改端口。");
    // Said as what it is (busy), not as a configuration file that cannot be read.
    EXPECT_EQ(taken.error().reason(), "busy");
    EXPECT_FALSE(reconfigure(config({{"codex", {"a"}}}), [] { return Status(std::unexpected(internal_error("x"))); }));
    EXPECT_FALSE(running());
}

TEST_F(ProxyTest, StartRefusals) {
    auto c = config({});
    EXPECT_EQ(start_proxy_server(inputs(), c).error().message(), "请先保存至少一条客户端路由。");
    ASSERT_TRUE(vault_put(*vault, "key-a", ""));
    EXPECT_EQ(start_proxy_server(inputs(), config({{"codex", {"a"}}})).error().message(), "路由服务商的密钥缺失。");
    ASSERT_TRUE(vault_put(*vault, "key-a", "secret-a"));
    // A stored token too short to be one is replaced by a fresh one.
    ASSERT_TRUE(vault_put(*vault, std::string(kAccessTokenEntry), "short"));
    auto state = start_proxy_server(inputs(), config({{"codex", {"a"}}, {"opencode", {"a"}}}));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->access_token.size(), 64u);
    EXPECT_EQ((*state)->upstreams.size(), 1u);
    EXPECT_EQ((*state)->breakers.size(), 1u);
    auto in = inputs();
    in.official_providers = [] { return Result<ProviderTable>(ProviderTable{{"a", settings::LocalProvider{}}}); };
    EXPECT_EQ(start_proxy_server(in, config({{"codex", {"a"}}})).error().message(), "官方账户与本地服务商标识冲突。");
}

namespace {

const fakes::ChatGptIdentity kMe{"user-1", "ws-1", "me@example.com"};

// A ChatGPT account as a device sign-in stores it: formed from the fake's
// tokens, so its id is the identity's.
official::Account chatgpt_account(const fakes::ChatGptIdentity& who, std::int64_t expires, std::string refresh) {
    json::Object tokens{{"access_token", fakes::fake_access_token(expires)},
                        {"refresh_token", refresh},
                        {"id_token", fakes::fake_id_token(who)}};
    auto acc = official::account_from_tokens(json::Value(std::move(tokens)));
    EXPECT_TRUE(acc) << acc.error().display();
    acc->model = "gpt-x";
    return *acc;
}

official::Account copilot_account(std::string id, std::string github_token) {
    official::Account acc;
    acc.id = std::move(id);
    acc.kind = "copilot";
    acc.label = "me";
    acc.access = SecretString(std::move(github_token));
    acc.expires = std::numeric_limits<std::int64_t>::max();
    acc.updated = "2026-01-01T00:00:00+00:00";
    acc.model = "gpt-x";
    return acc;
}

}  // namespace

class OfficialProxyTest : public ProxyTest {
protected:
    fakes::FakeOfficialAuth auth{"client-1"};
    official::OfficialAccounts accounts;
    ManualClock clock{std::chrono::system_clock::now()};
    std::optional<std::string> codex_home_before;

    OfficialProxyTest() {
        if (const char* h = std::getenv("CODEX_HOME")) codex_home_before = h;
        ::setenv("CODEX_HOME", (tmp / "codex").c_str(), 1);
        std::filesystem::create_directories(tmp / "codex");
    }
    ~OfficialProxyTest() override {
        if (codex_home_before) ::setenv("CODEX_HOME", codex_home_before->c_str(), 1);
        else ::unsetenv("CODEX_HOME");
    }
    std::int64_t now() const { return now_unix_seconds(clock); }
    void add(const official::Account& acc) {
        const bool codex = acc.kind == "codex";
        settings::LocalProvider p = provider(acc.id, codex ? "codex" : "opencode", "https://official.invalid/v1",
                                             codex ? "openai_responses" : "openai_chat");
        p.vault_handle.clear();
        providers[acc.id] = p;
        accounts[acc.id] = acc;
        ASSERT_TRUE(official::save_official_accounts(*vault, accounts));
    }
    official::Account stored(const std::string& id) { return official::load_official_accounts(*vault)->at(id); }
    StartInputs official_inputs() {
        StartInputs in = inputs();
        in.official_endpoints.chatgpt_codex = a.origin() + "/backend-api/codex";
        in.official_endpoints.github_api = auth.origin();
        in.official_endpoints.openai_auth = auth.origin();
        in.official_endpoints.copilot_api = "https://api.copilot.test";
        in.official_endpoints.openai_client_id = "client-1";
        in.official_services.clock = &clock;
        in.blocking = &rt.blocking_pool();
        // The Copilot API hosts lead to a closed loopback port, never outside.
        in.network.host_overrides = {http::PinnedHost{"api.copilot.test", 443, {"127.0.0.1"}},
                                     http::PinnedHost{"api.individual.copilot.test", 443, {"127.0.0.1"}}};
        return in;
    }
    Status start(LocalProxyConfig c) {
        PrepareState prepare = [this](LocalProxyConfig cfg) -> asio::awaitable<Result<std::shared_ptr<ProxyState>>> {
            co_return start_proxy_server(official_inputs(), std::move(cfg));
        };
        return rt.block_on(reconfigure_proxy(manager, ProxyRuntime{rt.executor(), &rt.blocking_pool()}, prepare, c));
    }
    Answer responses_stream() { return post("/codex/v1/responses", R"({"input":"hi","stream":true})"); }
    void write_codex_login(const fakes::ChatGptIdentity& who, std::int64_t expires) {
        std::ofstream(tmp / "codex" / "auth.json")
            << R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"access_token":")"
            << fakes::fake_access_token(expires) << R"(","refresh_token":"cli-refresh","id_token":")"
            << fakes::fake_id_token(who) << R"("}})";
    }
};

TEST_F(OfficialProxyTest, ExpiredChatGptTokenIsRefreshedOnceForConcurrentRequests) {
    auth.add_refresh_token("refresh-1", kMe);
    fakes::OfficialAuthKnobs slow;
    slow.delay = 150ms;  // the other requests arrive while the refresh runs
    slow.rotate_refresh = false;
    auth.set_knobs(slow);
    auto acc = chatgpt_account(kMe, now() + 60, "refresh-1");  // not valid for use: refreshed
    add(acc);
    ASSERT_TRUE(start(config({{"codex", {acc.id}}})));

    auto refused = post("/codex/v1/responses", R"({"input":"hi"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_message(refused),
              "ChatGPT 会员目前仅支持原生 Responses 流式端点，请选择 Codex 原生请求或其他 API 服务商。");
    EXPECT_EQ(auth.request_count(), 0u);

    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] { served += responses_stream().status == 200 ? 1 : 0; });
    for (auto& t : clients) t.join();
    EXPECT_EQ(served.load(), 3);
    ASSERT_EQ(auth.request_count(), 1u);  // the others waited for the lock and found the new token valid
    EXPECT_EQ(auth.requests()[0].body, "grant_type=refresh_token&client_id=client-1&refresh_token=refresh-1");
    EXPECT_EQ(auth.requests()[0].header("user-agent"), "Kavex-Desktop-Official-Auth");

    const auto renewed = stored(acc.id);
    EXPECT_NE(renewed.access, acc.access);
    EXPECT_GT(renewed.expires, now() + 3000);
    EXPECT_EQ(renewed.refresh, SecretString("refresh-1"));  // the answer had none: the old one is kept
    EXPECT_EQ(renewed.model, "gpt-x");
    ASSERT_EQ(a.request_count(), 3u);
    auto seen = a.requests().at(0);
    EXPECT_EQ(seen.target, "/backend-api/codex/responses");
    EXPECT_EQ(seen.header("authorization"), "Bearer " + renewed.access.str());
    EXPECT_EQ(seen.header("originator"), "codex_cli_rs");
    EXPECT_EQ(seen.header("chatgpt-account-id"), "ws-1");
    auto body = *json::parse_json_value(seen.body);
    EXPECT_EQ(body["store"], json::Value(false));
    EXPECT_EQ(body["instructions"].as_str(), "");

    // 61 seconds of life left is enough: no refresh.
    accounts[acc.id] = chatgpt_account(kMe, now() + 61, "refresh-1");
    ASSERT_TRUE(official::save_official_accounts(*vault, accounts));
    EXPECT_EQ(responses_stream().status, 200);
    EXPECT_EQ(auth.request_count(), 1u);
}

TEST_F(OfficialProxyTest, FailedRefreshesEndTheRequestAndKeepTheStoredAccount) {
    auth.add_refresh_token("refresh-ok", kMe);
    auth.add_refresh_token("refresh-other", {"user-2", "ws-1", "other@example.com"});
    struct Case {
        std::optional<std::string> refresh;
        int status;
        std::string message;
    } cases[] = {
        {std::nullopt, 200, "官方账户缺少刷新令牌，请重新授权。"},
        {"refresh-unknown", 200, "官方账户刷新失败，请重新授权。"},
        {"refresh-ok", 503, "官方账户刷新失败，请重新授权。"},
        {"refresh-other", 200, "刷新后官方身份不匹配，请重新授权。"},
    };
    auto acc = chatgpt_account(kMe, 1, "x");
    add(acc);
    ASSERT_TRUE(start(config({{"codex", {acc.id}}})));
    for (const auto& c : cases) {
        acc.refresh = c.refresh ? std::optional(SecretString(*c.refresh)) : std::nullopt;
        accounts[acc.id] = acc;
        ASSERT_TRUE(official::save_official_accounts(*vault, accounts));
        fakes::OfficialAuthKnobs knobs;
        knobs.token_status = c.status;
        auth.set_knobs(knobs);
        auto answer = responses_stream();
        EXPECT_EQ(answer.status, 502) << c.message;
        EXPECT_EQ(error_message(answer), c.message);
        EXPECT_EQ(stored(acc.id), acc) << c.message;
    }
    EXPECT_EQ(a.request_count(), 0u);
    EXPECT_EQ(running()->breakers.at(acc.id).snapshot().total_requests, 0u);
    // An account removed while the proxy runs.
    ASSERT_TRUE(official::save_official_accounts(*vault, {}));
    EXPECT_EQ(error_message(responses_stream()), "官方账户已移除，请重新授权。");
}

TEST_F(OfficialProxyTest, ImportedAccountFollowsTheCodexLogin) {
    auto acc = chatgpt_account(kMe, now() + 3600, "x");
    acc.refresh.reset();
    acc.id_token.reset();
    acc.imported = true;
    add(acc);
    ASSERT_TRUE(start(config({{"codex", {acc.id}}})));

    write_codex_login(kMe, now() + 7200);
    EXPECT_EQ(responses_stream().status, 200);
    const auto followed = stored(acc.id);
    EXPECT_EQ(followed.expires, now() + 7200);
    EXPECT_TRUE(followed.imported);
    EXPECT_FALSE(followed.refresh);  // the CLI's refresh token is never kept
    EXPECT_EQ(followed.model, "gpt-x");
    EXPECT_EQ(a.requests().at(0).header("authorization"), "Bearer " + followed.access.str());

    // Another account in the CLI counts even while the stored token is valid.
    write_codex_login({"user-9", "ws-1", "x@example.com"}, now() + 7200);
    EXPECT_EQ(error_message(responses_stream()), "Codex CLI 已切换账户，请重新导入或使用独立设备授权。");
    write_codex_login(kMe, now() + 60);
    EXPECT_EQ(error_message(responses_stream()),
              "导入的 Codex 凭据已过期，请先在 Codex CLI 登录刷新，或使用独立设备授权。Kavex 不轮换 CLI 的令牌。");
    std::filesystem::remove(tmp / "codex" / "auth.json");
    EXPECT_EQ(responses_stream().status, 502);
    EXPECT_EQ(auth.request_count(), 0u);  // an imported account is never refreshed by the proxy
    EXPECT_EQ(stored(acc.id), followed);
}

TEST_F(OfficialProxyTest, CopilotTokensAreCachedUntilAMinuteBeforeExpiry) {
    auth.add_github_token("gh-1");
    auto cached = copilot_account("official-copilot-7", "gh-1");
    cached.copilot = official::Copilot{SecretString("cp-token"), a.origin(), now() + 61};
    add(cached);
    ASSERT_TRUE(start(config({{"opencode", {"official-copilot-7"}}})));

    EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})").status, 200);
    auto seen = a.requests().at(0);
    EXPECT_EQ(seen.target, "/chat/completions");
    EXPECT_EQ(seen.header("authorization"), "Bearer cp-token");
    EXPECT_EQ(seen.header("x-initiator"), "user");
    EXPECT_EQ(seen.header("copilot-integration-id"), "vscode-chat");
    EXPECT_EQ(auth.request_count(), 0u);

    // A minute later the token is within 60 s of expiry: a new one is fetched
    // and stored before the upstream is called (here a closed port).
    clock.advance(1s);
    fakes::OfficialAuthKnobs knobs;
    knobs.copilot_api = "https://api.individual.copilot.test//";
    auth.set_knobs(knobs);
    EXPECT_EQ(post("/opencode/v1/chat/completions", R"({"messages":[{"role":"assistant","content":"x"}]})").status,
              502);
    ASSERT_EQ(auth.request_count(), 1u);
    auto fetch = auth.requests()[0];
    EXPECT_EQ(fetch.target, "/copilot_internal/v2/token");
    EXPECT_EQ(fetch.header("authorization"), "token gh-1");
    EXPECT_EQ(fetch.header("editor-version"), "vscode/1.110.1");
    EXPECT_EQ(fetch.header("accept"), "application/json");
    auto renewed = stored("official-copilot-7").copilot;
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->token.str().starts_with("copilot-"));
    EXPECT_EQ(renewed->endpoint, "https://api.individual.copilot.test");
    EXPECT_EQ(renewed->expires, now() + 600);  // no "expires_at" in the answer
}

TEST_F(OfficialProxyTest, CopilotTokenFetchFailuresEndTheRequest) {
    auth.add_github_token("gh-1");
    add(copilot_account("official-copilot-8", "gh-1"));
    ASSERT_TRUE(start(config({{"opencode", {"official-copilot-8"}}})));
    struct Case {
        std::optional<std::string> api;
        int status;
        std::string message;
    } cases[] = {
        {std::nullopt, 403, "Copilot 订阅验证失败（HTTP 403），请检查账户订阅。"},
        {"http://api.copilot.test", 200, "Copilot 返回了不受支持的 API 地址。"},
        {"https://api.copilot.test:8443", 200, "Copilot 返回了不受支持的 API 地址。"},
        {"https://copilot.test", 200, "Copilot 返回了不受支持的 API 地址。"},
        {"https://api.copilot.test.evil.example", 200, "Copilot 返回了不受支持的 API 地址。"},
        {"https://api.copilot.test/?x=1", 200, "Copilot 返回了不受支持的 API 地址。"},
        {"https://u:p@api.copilot.test", 200, "Copilot 返回了不受支持的 API 地址。"},
        {"::", 200, "Copilot API 地址无效。"},
    };
    for (const auto& c : cases) {
        fakes::OfficialAuthKnobs knobs;
        knobs.copilot_status = c.status;
        knobs.copilot_api = c.api;
        auth.set_knobs(knobs);
        auto answer = post("/opencode/v1/chat/completions", "{}");
        EXPECT_EQ(answer.status, 502) << c.message;
        EXPECT_EQ(error_message(answer), c.message);
    }
    accounts["official-copilot-8"].access = SecretString("gh-revoked");
    ASSERT_TRUE(official::save_official_accounts(*vault, accounts));
    auth.set_knobs({});
    EXPECT_EQ(error_message(post("/opencode/v1/chat/completions", "{}")),
              "Copilot 订阅验证失败（HTTP 401），请检查账户订阅。");
    EXPECT_FALSE(stored("official-copilot-8").copilot);
    EXPECT_EQ(a.request_count(), 0u);
    EXPECT_EQ(running()->breakers.at("official-copilot-8").snapshot().total_requests, 0u);
}

TEST_F(ProxyTest, EveryClientDialectIsServedByEveryProviderDialect) {
    namespace d = kavex::dialect;
    const std::string_view dialects[] = {d::kResponses, d::kChat, d::kAnthropic, d::kGemini};
    for (std::string_view dialect : dialects) {
        std::string id = "as-" + std::string(dialect);
        // A Gemini base names no version: the upstream path adds /v1beta.
        providers[id] = provider(id, "opencode", dialect == d::kGemini ? a.origin() : a.base_url(), std::string(dialect));
        ASSERT_TRUE(vault_put(*vault, providers[id].vault_handle, "secret-" + id));
    }
    struct Client {
        std::string_view dialect;
        std::string endpoint;
        std::string stream_endpoint;
        std::string body;
    };
    const Client clients[] = {
        {d::kResponses, "/v1/responses", "/v1/responses",
         R"({"model":"m","instructions":"brief","input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],"tools":[{"type":"function","name":"f","parameters":{"type":"object"}},{"type":"web_search"}],"reasoning":{"summary":"auto"},"include":["reasoning.encrypted_content"]})"},
        {d::kChat, "/v1/chat/completions", "/v1/chat/completions",
         R"({"model":"m","messages":[{"role":"system","content":"brief"},{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}]})"},
        {d::kAnthropic, "/v1/messages", "/v1/messages",
         R"({"model":"m","max_tokens":100,"system":"brief","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"tools":[{"name":"f","input_schema":{"type":"object"}}],"thinking":{"type":"adaptive"}})"},
        {d::kGemini, "/v1beta/models/m:generateContent", "/v1beta/models/m:streamGenerateContent?alt=sse",
         R"({"systemInstruction":{"parts":[{"text":"brief"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}],"tools":[{"functionDeclarations":[{"name":"f"}]}]})"},
    };
    for (std::string_view provider_dialect : dialects) {
        ASSERT_TRUE(reconfigure(config({{"opencode", {"as-" + std::string(provider_dialect)}}})));
        for (const Client& c : clients) {
            for (bool stream : {false, true}) {
                const std::string label =
                    std::string(c.dialect) + " client, " + std::string(provider_dialect) + " provider" + (stream ? ", stream" : "");
                json::Value body = *json::parse_json_value(c.body);
                if (stream && c.dialect != d::kGemini) body.as_object_mut().insert_or_assign("stream", true);
                const std::size_t before = a.request_count();
                auto got = post("/opencode" + (stream ? c.stream_endpoint : c.endpoint), json::compact_text(body));
                ASSERT_EQ(got.status, 200) << label << "\n" << got.body;
                EXPECT_NE(got.body.find("你好，世界"), std::string::npos) << label;
                const bool cross = c.dialect != provider_dialect;
                if (stream) {
                    EXPECT_TRUE(got.head.header("content-type").value_or("").starts_with("text/event-stream")) << label;
                    // The fake's own streams pass through untouched; converted ones are checked whole.
                    if (cross) {
                        EXPECT_EQ(d::testing::check_client_stream(c.dialect, got.body), "") << label << "\n" << got.body;
                    }
                } else {
                    auto answer = json::parse_json_value(got.body);
                    ASSERT_TRUE(answer) << label;
                    if (cross) {
                        EXPECT_EQ(d::testing::check_client_answer(c.dialect, *answer), "") << label << "\n" << got.body;
                    }
                }
                ASSERT_EQ(a.request_count(), before + 1) << label;
                const auto seen = a.requests().back();
                auto sent = json::parse_json_value(seen.body);
                ASSERT_TRUE(sent) << label;
                if (cross) {
                    EXPECT_EQ(d::testing::check_provider_request(provider_dialect, *sent), "") << label << "\n" << seen.body;
                    EXPECT_EQ(seen.target.find("alt=sse"), std::string::npos) << label;
                }
            }
        }
    }
    // One row per attempt, whatever the dialects, with the answer's counts.
    auto totals = rows();
    EXPECT_EQ(totals.requests, 32u);
    EXPECT_EQ(totals.input_tokens, 32u * 11);
    EXPECT_EQ(totals.output_tokens, 32u * 7);
}

// The program serves the proxy on the runtime's one serving thread, where a
// connection's steps follow one another with no strand and its upstream
// transfers share that thread: each kind of exchange is served there as on
// the task threads. A provider that refuses connections is fallen back from;
// a whole answer and a stream split mid-event pass through; a cross-dialect
// answer is converted; bodies after their head, chunked or sent ahead with
// the next request arrive; a client that leaves while its provider is silent
// is let go at once.
TEST_F(ProxyTest, OnTheServingThreadEveryKindOfExchangeIsServedAlike) {
    providers["dead"] = provider("dead", "codex", "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/v1");
    ASSERT_TRUE(vault_put(*vault, providers["dead"].vault_handle, "k"));
    const ProxyServing serving = proxy_serving_of(rt);
    PrepareState prepare = [&](LocalProxyConfig cfg) -> asio::awaitable<Result<std::shared_ptr<ProxyState>>> {
        StartInputs in = inputs();
        in.network = serving.network;
        co_return start_proxy_server(std::move(in), std::move(cfg));
    };
    ASSERT_TRUE(rt.block_on(reconfigure_proxy(manager, serving.runtime, prepare,
                                              config({{"codex", {"dead", "a"}}, {"opencode", {"chat"}},
                                                      {"claude", {"chat"}}}))));

    // First, while the provider has no kept connection that could hide the
    // one the request holds.
    a.set_knobs({.hang = true});
    const std::size_t asked = a.request_count();
    leave_after(port, token(), "/codex/v1/responses", "{}", "", [&] { EXPECT_TRUE(a.wait_for_requests(asked + 1)); });
    auto state = running();
    EXPECT_TRUE(eventually([&] { return state->requests->available() == static_cast<int>(limits.max_requests); }));
    auto totals = rows();
    EXPECT_EQ(totals.recent[0].status, kClientClosedStatus);
    EXPECT_FALSE(totals.recent[0].complete);
    EXPECT_TRUE(a.wait_for_open_connections(0));
    a.set_knobs({});

    auto whole = post("/codex/v1/responses", R"({"input":"hi"})");
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_NE(whole.body.find("你好，世界"), std::string::npos);
    EXPECT_EQ(a.requests().back().header("authorization"), "Bearer secret-a");

    fakes::ProviderKnobs split;
    split.split_events = true;
    a.set_knobs(split);
    auto stream = post("/opencode/v1/chat/completions", R"({"model":"m","stream":true})");
    ASSERT_EQ(stream.status, 200);
    EXPECT_EQ(stream.head.header("transfer-encoding"), "chunked");
    EXPECT_TRUE(stream.body.ends_with("data: [DONE]\n\n"));
    a.set_knobs({});

    http::HeaderList key{{"x-api-key", token()}};
    auto cross = post("/claude/v1/messages", R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
                      key, false);
    ASSERT_EQ(cross.status, 200) << cross.body;
    EXPECT_EQ((*json::parse_json_value(cross.body))["type"].as_str(), "message");

    const std::string auth = "Authorization: Bearer " + token() + "\r\n";
    auto head = [&](std::string_view framing, bool close) {
        return "POST /codex/v1/responses HTTP/1.1\r\nHost: x\r\n" + auth + std::string(framing) +
               (close ? "Connection: close\r\n" : "") + "\r\n";
    };
    const std::string one = R"({"input":"one"})";
    const std::vector<std::string> parts = {
        head("Content-Length: 15\r\n", false) + one + head("Content-Length: 15\r\n", false) + one.substr(0, 4),
        one.substr(4),
        head("Transfer-Encoding: chunked\r\n", true) + "6\r\n{\"inpu\r\n",
        "d\r\nt\":\"chunked\"}\r\n0\r\n\r\n",
    };
    const std::size_t before = a.request_count();
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        for (const auto& part : parts) {
            std::this_thread::sleep_for(20ms);
            asio::write(s, asio::buffer(part));
        }
        std::string answer;
        boost::system::error_code ec;
        asio::read(s, asio::dynamic_buffer(answer), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
    const auto seen = a.requests();
    ASSERT_EQ(seen.size(), before + 3);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ((*json::parse_json_value(seen[before + i].body))["input"].as_str(), i < 2 ? "one" : "chunked");

}
