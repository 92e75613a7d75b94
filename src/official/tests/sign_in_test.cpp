// Device sign-in against the fake OpenAI and GitHub services: starts, the
// throttled polls and the providers' answers, the one-time exchange, the
// Copilot check, the registry's bounds, cancels that do not wait for a poll,
// and the save into the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>

#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/tests/temp_dir.hpp"
#include "fakes/official_auth.hpp"
#include "official/device_flow.hpp"
#include "platform/memory_credential_store.hpp"

using namespace kavex;
using namespace kavex::official;
using namespace std::chrono_literals;

namespace {

constexpr const char* kGitHubClient = "Iv1.0123456789abcdef";
const fakes::ChatGptIdentity kMe{"user-1", "ws-1", "me@example.com"};

class SignIn : public ::testing::Test {
protected:
    test::TempDir tmp;
    fakes::FakeOfficialAuth auth{"client-1", kGitHubClient};
    ManualClock clock{make_utc_time(2026, 3, 1, 12, 0)};
    async::Runtime rt{2, 2};
    std::shared_ptr<Vault> vault =
        std::make_shared<Vault>(tmp / "vault.json", std::make_shared<platform::MemoryCredentialStore>());
    SignInManager manager;
    SignInEnv env;

    SignIn() {
        env.endpoints.openai_auth = auth.origin();
        env.endpoints.github_web = auth.origin();
        env.endpoints.github_api = auth.origin();
        env.endpoints.copilot_api = "https://api.copilot.test";
        env.endpoints.openai_client_id = "client-1";
        env.endpoints.github_client_id = kGitHubClient;
        env.network.executor = rt.executor();
        env.network.system_proxy_allowed = false;
        env.clock = &clock;
        env.store = AccountStore{vault, nullptr};
    }

    std::int64_t now() const { return now_unix_seconds(clock); }
    Result<DeviceLogin> start(std::string kind, SignInManager* m = nullptr) {
        return rt.block_on(start_official_auth(m ? *m : manager, env, std::move(kind)));
    }
    DeviceLogin started(std::string kind) {
        auto s = start(std::move(kind));
        EXPECT_TRUE(s) << s.error().display();
        return *s;
    }
    Result<OfficialAuthPoll> poll(const std::string& handle) {
        return rt.block_on(poll_official_auth(manager, env, handle));
    }
    // Waits out the flow's interval, then polls.
    Result<OfficialAuthPoll> poll_after(const std::string& handle, std::uint64_t seconds) {
        clock.advance(std::chrono::seconds(seconds));
        return poll(handle);
    }
    std::string message_of(const Result<OfficialAuthPoll>& r) { return r ? "(answered)" : r.error().message(); }
    OfficialAccounts stored() { return load_official_accounts(*vault).value(); }
    static std::string form_keys(std::string_view body) {
        std::string keys;
        while (!body.empty()) {
            const auto amp = body.find('&');
            const std::string_view pair = body.substr(0, amp);
            keys += (keys.empty() ? "" : " ") + std::string(pair.substr(0, pair.find('=')));
            body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        }
        return keys;
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : auth.requests()) out.push_back(r.target);
        return out;
    }
};

}  // namespace

TEST_F(SignIn, StartReadsTheServiceAnswerWithinItsBounds) {
    struct Case {
        std::string kind;
        fakes::Reply reply;
        std::string error;  // empty: started
        std::uint64_t interval = 5;
        std::int64_t lifetime = 900;
    } cases[] = {
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","interval":7})"), "", 7},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","interval":"7"})"), "", 7},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","interval":"+7"})"), "", 7},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","interval":0})"), "", 5},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","interval":3})"), "", 5},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","interval":100})"), "", 60},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","interval":-3})"), "", 5},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","interval":5.5})"), "", 5},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","expires_in":10})"), "", 5, 30},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","expires_in":5000})"), "", 5, 1800},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U","expires_in":"600"})"), "", 5, 900},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"","user_code":")" + std::string(79, 'u') + "\"}"), ""},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":")" + std::string(80, 'u') + "\"}"),
         "设备授权未返回用户码。"},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":""})"), "设备授权未返回用户码。"},
        {"codex", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":1234})"), "设备授权未返回用户码。"},
        {"codex", fakes::Reply::json(200, R"({"device_code":"d","user_code":"U"})"), "设备授权未返回流程标识。"},
        {"copilot", fakes::Reply::json(200, R"({"device_auth_id":"d","user_code":"U"})"), "设备授权未返回流程标识。"},
        {"copilot", fakes::Reply::json(200, R"({"device_code":"d","user_code":"U","interval":5})"), ""},
        {"codex", fakes::Reply::json(500, R"({"device_auth_id":"d","user_code":"U"})"), "设备授权启动失败（HTTP 500）。"},
        {"codex", fakes::Reply::json(200, "not json"), "官方授权响应格式无效。"},
        {"codex", fakes::Reply::json(200, "[]"), "设备授权未返回用户码。"},
        {"codex", fakes::Reply::hanging_up(), "设备授权启动请求失败，请检查网络。"},
    };
    // A declared length above the cap is refused before the body is read.
    fakes::Reply oversized = fakes::Reply::json(200, "{}");
    oversized.content_length = "1048577";
    for (auto& c : cases) {
        SignInManager fresh;
        auth.enqueue(c.reply);
        auto s = start(c.kind, &fresh);
        if (!c.error.empty()) {
            ASSERT_FALSE(s) << c.error;
            EXPECT_EQ(s.error().message(), c.error);
            EXPECT_EQ(s.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
            continue;
        }
        ASSERT_TRUE(s) << s.error().display();
        EXPECT_EQ(s->interval, c.interval);
        EXPECT_EQ(s->expires_at, now() + c.lifetime);
        EXPECT_EQ(s->kind, c.kind);
        EXPECT_EQ(s->verification_url, auth.origin() + (c.kind == "codex" ? "/codex/device" : "/login/device"));
        EXPECT_EQ(s->handle.size(), 32u);
        EXPECT_EQ(s->handle.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    auth.enqueue(oversized);
    EXPECT_EQ(start("codex").error().message(), "官方授权响应超过大小限制。");

    const auto sent = auth.request_count();
    EXPECT_EQ(start("gemini").error().message(), "不支持的官方授权类型。");
    EXPECT_EQ(auth.request_count(), sent);
    env.random = [](unsigned char*, std::size_t) { return false; };
    EXPECT_EQ(start("codex").error().message(), "无法生成授权流程标识。");
}

TEST_F(SignIn, ChatGptAccountSignsInThroughPendingAndSlowedPolls) {
    const DeviceLogin login = started("codex");
    EXPECT_EQ(auth.requests().at(0).body, R"({"client_id":"client-1"})");
    EXPECT_EQ(auth.requests().at(0).header("user-agent"), "Kavex-Desktop-Official-Auth");

    // Too early: the remaining seconds, and nothing is sent.
    clock.advance(2s);
    EXPECT_EQ(poll(login.handle)->interval, 3u);
    EXPECT_EQ(auth.request_count(), 1u);

    // The user has not confirmed yet (403), the service asks to slow down
    // (429), it fails once (500): the flow stays each time.
    auto pending = poll_after(login.handle, 3);
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_FALSE(pending->account);
    EXPECT_EQ(pending->interval, 5u);
    EXPECT_EQ(auth.requests().at(1).target, "/api/accounts/deviceauth/token");
    EXPECT_EQ(auth.requests().at(1).body, R"({"device_auth_id":"deviceauth_1","user_code":"CODX-0001"})");
    auth.enqueue(fakes::Reply::json(429, "{}"));
    EXPECT_EQ(poll_after(login.handle, 5)->interval, 10u);
    auth.enqueue(fakes::Reply::json(500, "{}"));
    EXPECT_EQ(message_of(poll_after(login.handle, 10)), "设备授权失败（HTTP 500），请重新开始。");

    ASSERT_TRUE(auth.approve(login.user_code, kMe));
    auto done = poll_after(login.handle, 10);
    ASSERT_TRUE(done) << done.error().display();
    ASSERT_TRUE(done->account);
    EXPECT_EQ(done->interval, 5u);
    const std::string id = "official-codex-" + sha256_hex("user-1:ws-1");
    EXPECT_EQ(done->account->id, id);
    EXPECT_EQ(done->account->label, "me@example.com");
    EXPECT_EQ(done->account->workspace, "ws-1");
    EXPECT_FALSE(done->account->imported);

    auto exchange = auth.requests().back();
    EXPECT_EQ(exchange.target, "/oauth/token");
    EXPECT_EQ(exchange.header("content-type"), "application/x-www-form-urlencoded");
    // The fake accepted code, verifier and redirect address; the fields come in this order.
    EXPECT_EQ(form_keys(exchange.body), "grant_type client_id code code_verifier redirect_uri");
    EXPECT_TRUE(exchange.body.starts_with("grant_type=authorization_code&client_id=client-1&code=authcode-"));

    const Account saved = stored().at(id);
    EXPECT_TRUE(saved.refresh);
    EXPECT_TRUE(saved.id_token);
    // What the front end gets carries no token.
    const std::string shown = json::to_compact(*done).value();
    for (const char* member : {"access", "refresh", "id_token", "copilot"})
        EXPECT_EQ(shown.find(std::string("\"") + member + "\""), std::string::npos) << shown;
    EXPECT_EQ(shown.find(saved.access.str()), std::string::npos);

    // The flow ended with the save.
    EXPECT_EQ(message_of(poll_after(login.handle, 5)), "授权流程已取消，请重新开始。");
}

TEST_F(SignIn, TheOneTimeCodeIsNeverSentTwice) {
    // A code answer without its verifier: nothing is exchanged and the next poll asks again.
    const DeviceLogin first = started("codex");
    auth.enqueue(fakes::Reply::json(200, R"({"authorization_code":""})"));
    EXPECT_EQ(message_of(poll_after(first.handle, 5)), "设备授权结果缺少 verifier。");
    auth.enqueue(fakes::Reply::json(200, R"({"code_verifier":"v"})"));
    EXPECT_EQ(message_of(poll_after(first.handle, 5)), "设备授权结果缺少 code。");

    // The exchange fails: the code is spent, later polls send nothing.
    ASSERT_TRUE(auth.approve(first.user_code, kMe));
    fakes::OfficialAuthKnobs failing;
    failing.token_status = 503;
    auth.set_knobs(failing);
    EXPECT_EQ(message_of(poll_after(first.handle, 5)), "官方授权换取令牌失败（HTTP 503），请重新授权。");
    EXPECT_EQ(targets().back(), "/oauth/token");
    const auto sent = auth.request_count();
    EXPECT_EQ(message_of(poll_after(first.handle, 5)), "令牌换取结果未确认，请取消后重新授权；不会重放一次性授权码。");
    EXPECT_EQ(auth.request_count(), sent);

    // An exchange that got no answer is spent the same way; a new flow works.
    const DeviceLogin second = started("codex");
    ASSERT_TRUE(auth.approve(second.user_code, kMe));
    auth.set_knobs({});
    // (On a connection of its own: a reused one would be tried again.)
    fakes::Reply code = fakes::Reply::json(200, R"({"authorization_code":"c","code_verifier":"v"})");
    code.close = true;
    auth.enqueue(code);
    auth.enqueue(fakes::Reply::hanging_up());
    EXPECT_EQ(message_of(poll_after(second.handle, 5)), "官方授权换取令牌请求失败，请重新授权。");
    EXPECT_EQ(message_of(poll_after(second.handle, 5)), "令牌换取结果未确认，请取消后重新授权；不会重放一次性授权码。");
    rt.block_on(cancel_official_auth(manager, second.handle));
    rt.block_on(cancel_official_auth(manager, second.handle));  // a handle of no flow is no error
    const DeviceLogin third = started("codex");
    ASSERT_TRUE(auth.approve(third.user_code, kMe));
    EXPECT_TRUE(poll_after(third.handle, 5)->account);
}

TEST_F(SignIn, CopilotAccountSignsInAfterTheSubscriptionCheck) {
    const DeviceLogin login = started("copilot");
    EXPECT_EQ(login.verification_url, auth.origin() + "/login/device");
    auto first = auth.requests().at(0);
    EXPECT_EQ(first.target, "/login/device/code");
    EXPECT_EQ(first.body, std::string("client_id=") + kGitHubClient + "&scope=read%3Auser");
    EXPECT_EQ(first.header("accept"), "application/json");

    EXPECT_FALSE(poll_after(login.handle, 5)->account);  // authorization_pending
    auto token_poll = auth.requests().at(1);
    EXPECT_EQ(token_poll.target, "/login/oauth/access_token");
    EXPECT_EQ(form_keys(token_poll.body), "client_id device_code grant_type");
    // slow_down: 5 s more, and the wait starts again from now.
    auth.enqueue(fakes::Reply::json(200, R"({"error":"slow_down"})"));
    EXPECT_EQ(poll_after(login.handle, 5)->interval, 10u);
    clock.advance(9s);
    EXPECT_EQ(poll(login.handle)->interval, 1u);

    // The token arrives; the user and the subscription checks fail, and each
    // later poll starts again at the user, never with the token poll.
    ASSERT_TRUE(auth.approve(login.user_code, fakes::GitHubUser{42, "octo"}));
    fakes::OfficialAuthKnobs knobs;
    knobs.user_status = 502;
    auth.set_knobs(knobs);
    EXPECT_EQ(message_of(poll_after(login.handle, 1)), "GitHub 账户信息查询失败。");
    struct Case {
        std::string user;
        std::string message;
    } users[] = {
        {R"({"id":"42","login":"octo"})", "GitHub 身份编号缺失。"},
        {R"({"id":-1,"login":"octo"})", "GitHub 身份编号缺失。"},
        {R"({"id":4.5,"login":"octo"})", "GitHub 身份编号缺失。"},
    };
    for (const auto& c : users) {
        auth.enqueue(fakes::Reply::json(200, c.user));
        EXPECT_EQ(message_of(poll_after(login.handle, 10)), c.message) << c.user;
    }
    knobs.user_status = 200;
    knobs.copilot_status = 403;
    auth.set_knobs(knobs);
    EXPECT_EQ(message_of(poll_after(login.handle, 10)), "Copilot 订阅验证失败（HTTP 403），请检查账户订阅。");
    knobs.copilot_status = 200;
    knobs.copilot_api = "http://api.copilot.test";
    auth.set_knobs(knobs);
    EXPECT_EQ(message_of(poll_after(login.handle, 10)), "Copilot 返回了不受支持的 API 地址。");
    knobs.copilot_api.reset();  // no address: the default Copilot API
    auth.set_knobs(knobs);
    const auto before = targets();
    const auto token_polls_before = std::count(before.begin(), before.end(), "/login/oauth/access_token");

    auto done = poll_after(login.handle, 10);
    ASSERT_TRUE(done) << done.error().display();
    ASSERT_TRUE(done->account);
    EXPECT_EQ(done->account->id, "official-copilot-42");
    EXPECT_EQ(done->account->label, "octo");
    EXPECT_EQ(done->account->workspace, std::nullopt);
    const auto all = targets();
    EXPECT_EQ(std::count(all.begin(), all.end(), "/login/oauth/access_token"), token_polls_before);
    const Account saved = stored().at("official-copilot-42");
    EXPECT_EQ(saved.kind, "copilot");
    EXPECT_TRUE(saved.access.str().starts_with("gho_fake"));
    EXPECT_EQ(saved.expires, std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(saved.refresh);
    ASSERT_TRUE(saved.copilot);
    EXPECT_EQ(saved.copilot->endpoint, "https://api.copilot.test");
    EXPECT_EQ(saved.copilot->expires, now() + 600);
    auto copilot_request = auth.requests().back();
    EXPECT_EQ(copilot_request.header("authorization"), "token " + saved.access.str());
    EXPECT_EQ(copilot_request.header("user-agent"), "GitHubCopilotChat/0.38.2");

    // Refused at GitHub: reported on every poll until the flow is cancelled.
    const DeviceLogin refused = started("copilot");
    ASSERT_TRUE(auth.deny(refused.user_code));
    EXPECT_EQ(message_of(poll_after(refused.handle, 5)), "GitHub 授权被拒绝或已过期，请重新开始。");
    EXPECT_EQ(message_of(poll_after(refused.handle, 5)), "GitHub 授权被拒绝或已过期，请重新开始。");
    // A user without a login is named "GitHub 账户".
    const DeviceLogin anonymous = started("copilot");
    auth.enqueue(fakes::Reply::json(200, R"({"access_token":"gho_x","error":7})"));  // a non-text error is no error
    auth.add_github_token("gho_x");
    auth.enqueue(fakes::Reply::json(200, R"({"id":43})"));
    EXPECT_EQ(poll_after(anonymous.handle, 5)->account->label, "GitHub 账户");
}

TEST_F(SignIn, AtMostFourFlowsLiveAndAnExpiredOneEnds) {
    std::vector<DeviceLogin> flows;
    for (int i = 0; i < 4; ++i) flows.push_back(started(i % 2 ? "copilot" : "codex"));
    EXPECT_EQ(start("codex").error().message(), "设备授权流程过多，请取消旧流程后重试。");
    rt.block_on(cancel_official_auth(manager, flows[0].handle));
    flows[0] = started("codex");

    // The GitHub flows live 899 s, the OpenAI ones 900 s.
    clock.advance(899s);
    EXPECT_EQ(message_of(poll(flows[1].handle)), "设备授权已过期，请重新开始。");
    EXPECT_EQ(message_of(poll(flows[1].handle)), "授权流程已取消，请重新开始。");
    // The other expired flow is removed silently by the next start.
    EXPECT_TRUE(start("codex"));
    EXPECT_EQ(message_of(poll(flows[3].handle)), "授权流程已取消，请重新开始。");
}

TEST_F(SignIn, CancelAndStartDoNotWaitForAPollAtTheProvider) {
    const DeviceLogin slow = started("codex");
    ASSERT_TRUE(auth.approve(slow.user_code, kMe));
    fakes::Reply late = fakes::Reply::json(403, "{}");
    late.head_delay = 1500ms;
    auth.enqueue(late);
    clock.advance(5s);
    std::promise<Result<OfficialAuthPoll>> answered;
    auto polled = answered.get_future();
    rt.spawn([](SignInManager* m, const SignInEnv* e, std::string handle,
                std::promise<Result<OfficialAuthPoll>>* out) -> async::Task<void> {
        out->set_value(co_await poll_official_auth(*m, *e, handle));
    }(&manager, &env, slow.handle, &answered));
    ASSERT_TRUE(auth.wait_for_requests(2));

    // Another poll of the same flow does not ask again; a start and a cancel answer now.
    EXPECT_FALSE(poll(slow.handle)->account);
    const DeviceLogin other = started("copilot");
    rt.block_on(cancel_official_auth(manager, slow.handle));
    EXPECT_EQ(polled.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(message_of(polled.get()), "授权流程已取消，请重新开始。");
    EXPECT_EQ(auth.request_count(), 3u);  // the start of the other flow only
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(poll_after(other.handle, 5)->account);
}

TEST_F(SignIn, AFullStoreIsRetriedBySaveOnlyAndARenewedAccountKeepsItsModel) {
    OfficialAccounts full;
    for (int i = 0; i < 30; ++i) {
        Account a;
        a.id = "official-codex-" + std::to_string(i);
        a.kind = "codex";
        a.access = SecretString("t");
        a.updated = "2026-01-01T00:00:00+00:00";
        full[a.id] = a;
    }
    ASSERT_TRUE(save_official_accounts(*vault, full));
    const DeviceLogin login = started("codex");
    ASSERT_TRUE(auth.approve(login.user_code, kMe));
    EXPECT_EQ(message_of(poll_after(login.handle, 5)), "最多保存 30 个官方账户。");
    const auto sent = auth.request_count();
    EXPECT_EQ(message_of(poll_after(login.handle, 5)), "最多保存 30 个官方账户。");
    EXPECT_EQ(auth.request_count(), sent);
    ASSERT_TRUE(rt.block_on(remove_official_account(env.store, "official-codex-0")));
    auto saved = poll_after(login.handle, 5);
    ASSERT_TRUE(saved && saved->account) << message_of(saved);
    EXPECT_EQ(auth.request_count(), sent);

    // Signing in again to the same account replaces its tokens, not its model.
    const std::string id = saved->account->id;
    ASSERT_TRUE(rt.block_on(set_official_account_model(env.store, id, "gpt-5.1")));
    const auto before = stored().at(id).refresh;
    clock.advance(1s);
    const DeviceLogin again = started("codex");
    ASSERT_TRUE(auth.approve(again.user_code, kMe));
    auto renewed = poll_after(again.handle, 5);
    ASSERT_TRUE(renewed && renewed->account) << message_of(renewed);
    EXPECT_EQ(renewed->account->model, "gpt-5.1");
    EXPECT_NE(stored().at(id).refresh, before);
    EXPECT_EQ(stored().size(), 30u);
}
