// The Claude Messages check of a line against a scripted loopback server:
// the request it sends, the status table, the event-stream test, and a
// redirect answered as a failure without following it.

#include <gtest/gtest.h>

#include "agents/claude_verify.hpp"
#include "api/api_client.hpp"
#include "core/async/runtime.hpp"
#include "fakes/model_provider.hpp"
#include "fakes/scripted_server.hpp"

namespace kavex::agents {
namespace {

using fakes::Reply;

// Also searched for in the error text below, so it has to be a string no message would contain by
// chance.
constexpr std::string_view kVerifyKey = "sk-claudeverify0123456789abcdef";

class ClaudeVerify : public ::testing::Test {
protected:
    // Runs one whole check and blocks until its result is there. The fixture and the address go in
    // as parameters because a coroutine copies those into its frame, while captures would stay in
    // the closure object. The client lives in that frame too, so it outlasts the awaited call.
    Status verify(std::string base) {
        return runtime_.block_on([](ClaudeVerify* self, std::string b) -> async::Task<Status> {
            http::Network network;
            network.executor = self->runtime_.executor();
            network.system_proxy_allowed = false;
            auto follow = api::platform_http_config(true);
            auto no_redirect = api::platform_http_config(false);
            // Together with system_proxy_allowed, this keeps proxy settings of the machine from
            // diverting requests meant for the loopback servers.
            follow.proxy = no_redirect.proxy = {};
            auto client = api::new_api_client(network, "http://127.0.0.1:1", b, follow, no_redirect).value();
            co_return co_await verify_claude_messages(client, b, std::string(kVerifyKey), "claude-opus");
        }(this, std::move(base)));
    }
    // Gets a complete event stream by handing the fake provider a request made by hand; nothing
    // goes over the network here. The reply is queued on server_ afterwards.
    Reply stream() {
        fakes::RecordedRequest req;
        req.method = "POST";
        req.target = "/v1/messages";
        req.body = R"({"model":"claude-opus","stream":true,"messages":[]})";
        return fakes::model_provider_reply(req, fakes::Persona{}, fakes::ProviderKnobs{});
    }
    // Shuts the runtime down while both servers still exist; members are destroyed only after this
    // body, runtime_ last.
    ~ClaudeVerify() override { runtime_.shutdown(); }

    async::Runtime runtime_{1, 1};
    fakes::ScriptedServer server_;
    fakes::ScriptedServer elsewhere_;
};

TEST_F(ClaudeVerify, CompleteStreamPasses) {
    server_.enqueue(stream());
    // The two extra slashes must not reach the request: the target below is exactly /v1/messages.
    auto ok = verify(server_.origin() + "//");
    ASSERT_TRUE(ok) << ok.error().display();
    auto req = server_.requests().at(0);
    EXPECT_EQ(req.target, "/v1/messages");
    EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kVerifyKey));
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.header("accept"), "text/event-stream");
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(req.body,
              R"({"model":"claude-opus","max_tokens":32,"stream":true,"messages":[{"role":"user","content":"Reply OK"}]})");
}

TEST_F(ClaudeVerify, StatusesStreamsAndRedirects) {
    struct Case {
        Reply reply;
        ErrorCode code;
        std::string message;
    };
    // Status 200 alone is not enough: a JSON body fails for not being an event stream, and a
    // stream that ends after message_start fails for being incomplete.
    std::vector<Case> cases = {
        {Reply::json(401, "{}"), ErrorCode::API_KEY_INVALID, "Claude Messages 验证失败（HTTP 401）"},
        {Reply::json(402, "{}"), ErrorCode::QUOTA_INSUFFICIENT, "Claude Messages 验证失败（HTTP 402）"},
        {Reply::json(429, "{}"), ErrorCode::RATE_LIMITED, "Claude Messages 验证失败（HTTP 429）"},
        {Reply::json(500, "{}"), ErrorCode::API_ERROR, "Claude Messages 验证失败（HTTP 500）"},
        {Reply::json(200, "{}"), ErrorCode::API_ERROR,
         "网关未返回 Claude 流式响应（text/event-stream），请检查线路或上游协议。"},
        {Reply::sse({{"event: message_start\ndata: {\"type\":\"message_start\"}\n\n", {}}}), ErrorCode::API_ERROR,
         "Claude Messages 未返回完整有效的流式文字回复，尚不能确认模型可用。"},
        {Reply::redirect(307, elsewhere_.origin() + "/v1/messages"), ErrorCode::API_ERROR,
         "Claude Messages 验证失败（HTTP 307）"},
    };
    for (auto& c : cases) {
        // One reply is queued for each check. Only the reply is moved from, so the code and
        // message of the case stay usable below.
        server_.enqueue(std::move(c.reply));
        auto r = verify(server_.origin());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), c.code) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        // Looks through the whole serialised error, not just its message, for the key.
        EXPECT_EQ(r.error().to_json_text().find(kVerifyKey), std::string::npos);
    }
    // Counted after the loop, so it covers the 307 case, whose target is this second server.
    EXPECT_EQ(elsewhere_.request_count(), 0u);
    // Relies on nothing listening on port 1, so there is no HTTP status to report and the message
    // differs from those above.
    auto down = verify("http://127.0.0.1:1");
    EXPECT_EQ(down.error().message(), "Claude Messages 验证请求无法连接");
}

}  // namespace
}  // namespace kavex::agents
