#include "official/sign_in_steps.hpp"

#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "official/auth_client.hpp"
#include "official/tokens.hpp"

namespace kavex::official {

namespace {

using Failure = std::unexpected<KavexError>;

bool ok_status(int status) { return status >= 200 && status <= 299; }

std::string with_status(std::string_view before, int status, std::string_view after) {
    return std::string(before) + std::to_string(status) + std::string(after);
}

std::string json_body(json::Object members) { return json::compact_text(json::Value(std::move(members))); }

}  // namespace

http::Request openai_device_code_request(const OfficialEndpoints& endpoints) {
    return http::Request::post_json(endpoints.openai_auth + "/api/accounts/deviceauth/usercode",
                                    json_body(json::Object{{"client_id", endpoints.openai_client_id}}));
}

http::Request github_device_code_request(const OfficialEndpoints& endpoints) {
    auto req = http::Request::post_form(endpoints.github_web + "/login/device/code",
                                        {{"client_id", endpoints.github_client_id}, {"scope", "read:user"}});
    req.header("accept", "application/json");
    return req;
}

// The OpenAI sign-in: poll for the one-time code, then exchange it (once,
// never again whatever the outcome) for the account's tokens.
async::Task<StepOutcome> poll_openai_step(DeviceFlow& flow, const http::Client& client, const SignInEnv& env) {
    if (flow.exchange_started)
        co_return Failure(refusal_error("令牌换取结果未确认，请取消后重新授权；不会重放一次性授权码。",
                                        RefusalReason::authorization_failed));
    const OfficialEndpoints& at = env.endpoints;
    auto poll = http::Request::post_json(
        at.openai_auth + "/api/accounts/deviceauth/token",
        json_body(json::Object{{"device_auth_id", flow.device_code.str()}, {"user_code", flow.user_code}}));
    auto polled = co_await client.send(std::move(poll));
    if (!polled)
        co_return Failure(refusal_error("设备授权状态查询失败，请检查网络。", RefusalReason::source_unreachable));
    const int status = polled->status();
    if (status == 403 || status == 404) co_return std::nullopt;
    if (status == 429) {
        flow.interval = slower(flow.interval);
        co_return std::nullopt;
    }
    if (!ok_status(status))
        co_return Failure(refusal_error(with_status("设备授权失败（HTTP ", status, "），请重新开始。"),
                                        RefusalReason::authorization_failed));
    auto answer = co_await read_official_secret_json(*polled);
    if (!answer) co_return Failure(std::move(answer.error()));
    const json::Value* code = (*answer)->get("authorization_code");
    if (!code || !code->is_string())
        co_return Failure(refusal_error("设备授权结果缺少 code。", RefusalReason::authorization_failed));
    const json::Value* verifier = (*answer)->get("code_verifier");
    if (!verifier || !verifier->is_string())
        co_return Failure(refusal_error("设备授权结果缺少 verifier。", RefusalReason::authorization_failed));

    flow.exchange_started = true;
    auto exchange = http::Request::post_form(at.openai_auth + "/oauth/token",
                                             {{"grant_type", "authorization_code"},
                                              {"client_id", at.openai_client_id},
                                              {"code", std::string(code->as_str())},
                                              {"code_verifier", std::string(verifier->as_str())},
                                              {"redirect_uri", at.openai_auth + "/deviceauth/callback"}});
    auto exchanged = co_await client.send(std::move(exchange));
    if (!exchanged)
        co_return Failure(refusal_error("官方授权换取令牌请求失败，请重新授权。", RefusalReason::authorization_failed));
    if (!ok_status(exchanged->status()))
        co_return Failure(
            refusal_error(with_status("官方授权换取令牌失败（HTTP ", exchanged->status(), "），请重新授权。"),
                          RefusalReason::authorization_failed));
    auto tokens = co_await read_official_secret_json(*exchanged);
    if (!tokens) co_return Failure(std::move(tokens.error()));
    auto account = account_from_tokens(**tokens, *env.clock);
    if (!account) co_return Failure(std::move(account.error()));
    co_return std::move(*account);
}

// The GitHub web sign-in: poll for the user's GitHub token (kept in the flow
// once it came), then read the user and check the Copilot subscription by
// fetching a Copilot token with its API address.
async::Task<StepOutcome> poll_github_step(DeviceFlow& flow, const http::Client& client, const SignInEnv& env) {
    const OfficialEndpoints& at = env.endpoints;
    if (!flow.github_token) {
        auto poll = http::Request::post_form(at.github_web + "/login/oauth/access_token",
                                             {{"client_id", at.github_client_id},
                                              {"device_code", flow.device_code.str()},
                                              {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
        poll.header("accept", "application/json");
        auto polled = co_await client.send(std::move(poll));
        if (!polled) co_return Failure(refusal_error("GitHub 授权状态查询失败。", RefusalReason::source_unreachable));
        // GitHub's answer says what happened whatever its status.
        auto answer = co_await read_official_secret_json(*polled);
        if (!answer) co_return Failure(std::move(answer.error()));
        if (const json::Value* error = (*answer)->get("error"); error && error->is_string()) {
            if (error->as_str() == "slow_down") {
                flow.interval = slower(flow.interval);
                flow.next_poll_at = now_unix_seconds(*env.clock) + static_cast<std::int64_t>(flow.interval);
                co_return std::nullopt;
            }
            if (error->as_str() == "authorization_pending") co_return std::nullopt;
            co_return Failure(
                refusal_error("GitHub 授权被拒绝或已过期，请重新开始。", RefusalReason::authorization_failed));
        }
        const json::Value* token = (*answer)->get("access_token");
        if (!token || !token->is_string())
            co_return Failure(refusal_error("GitHub 授权结果缺少令牌。", RefusalReason::authorization_failed));
        flow.github_token = SecretString(token->as_str());
    }
    const SecretString& github_token = *flow.github_token;

    auto user_request = http::Request::get(at.github_api + "/user");
    user_request.header("authorization", "Bearer " + github_token.str());
    user_request.header("accept", "application/json");
    auto user_answer = co_await client.send(std::move(user_request));
    if (!user_answer || !ok_status(user_answer->status()))
        co_return Failure(refusal_error("GitHub 账户信息查询失败。", RefusalReason::authorization_failed));
    auto user = co_await read_official_json(*user_answer);
    if (!user) co_return Failure(std::move(user.error()));
    const json::Value* id = user->get("id");
    const std::optional<std::uint64_t> user_id = id ? id->as_u64() : std::nullopt;
    if (!user_id) co_return Failure(refusal_error("GitHub 身份编号缺失。", RefusalReason::authorization_failed));
    const json::Value* login = user->get("login");
    const std::string label = take_chars(login && login->is_string() ? login->as_str() : "GitHub 账户", 180);

    const std::int64_t now = now_unix_seconds(*env.clock);
    auto copilot = co_await fetch_copilot_token(client, at, github_token, now);
    if (!copilot) co_return Failure(std::move(copilot.error()));

    Account account;
    account.id = "official-copilot-" + std::to_string(*user_id);
    account.kind = "copilot";
    account.label = label;
    account.access = github_token;
    account.expires = std::numeric_limits<std::int64_t>::max();
    account.updated = env.clock->rfc3339_utc_now(UtcStyle::numeric);
    account.copilot = std::move(*copilot);
    co_return std::move(account);
}

}  // namespace kavex::official
