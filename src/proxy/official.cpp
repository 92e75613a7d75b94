#include "proxy/official.hpp"

#include "core/async/runtime.hpp"
#include "official/auth_client.hpp"
#include "official/codex_login.hpp"
#include "official/tokens.hpp"
#include "proxy/state.hpp"

namespace kavex::proxy {

namespace {

bool valid_for_use(std::int64_t expires, std::int64_t now) { return expires > now + 60; }

// Vault and file work off the connection's thread when the state has a pool:
// a keychain call can take long enough to stall every stream beside it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> off_thread(const ProxyState& state, F f) {
    if (!state.blocking) co_return f();
    co_return co_await async::run_blocking(*state.blocking, std::move(f));
}

using Failure = std::unexpected<KavexError>;

boost::asio::awaitable<Result<OfficialUpstream>> copilot_upstream(const ProxyState& state, http::Client& auth,
                                                                  official::Account& account) {
    const auto now = now_unix_seconds(*state.official_services.clock);
    if (!account.copilot || !valid_for_use(account.copilot->expires, now)) {
        auto fetched = co_await official::fetch_copilot_token(auth, state.official_endpoints, account.access, now);
        if (!fetched) co_return Failure(std::move(fetched.error()));
        account.copilot = std::move(*fetched);
    }
    co_return OfficialUpstream{account.kind, account.copilot->token, account.copilot->endpoint, std::nullopt};
}

boost::asio::awaitable<Result<OfficialUpstream>> chatgpt_upstream(const ProxyState& state, http::Client& auth,
                                                                  official::Account& account) {
    const Clock& clock = *state.official_services.clock;
    const auto now = now_unix_seconds(clock);
    if (account.imported) {
        // The CLI rotates its own tokens; the proxy only follows its login.
        auto login = co_await off_thread(state, [&clock] { return official::import_codex_login(clock); });
        if (!login) co_return Failure(std::move(login.error()));
        if (login->id != account.id)
            co_return Failure(refusal_error("Codex CLI 已切换账户，请重新导入或使用独立设备授权。", RefusalReason::authorization_failed));
        if (!valid_for_use(login->expires, now))
            co_return Failure(refusal_error(
                "导入的 Codex 凭据已过期，请先在 Codex CLI 登录刷新，或使用独立设备授权。Kavex 不轮换 CLI 的令牌。", RefusalReason::authorization_failed));
        std::string model = account.model;
        account = std::move(*login);
        account.model = std::move(model);
    } else if (!valid_for_use(account.expires, now)) {
        if (!account.refresh) co_return Failure(refusal_error("官方账户缺少刷新令牌，请重新授权。", RefusalReason::authorization_failed));
        auto req = http::Request::post_form(state.official_endpoints.openai_auth + "/oauth/token",
                                            {{"grant_type", "refresh_token"},
                                             {"client_id", state.official_endpoints.openai_client_id},
                                             {"refresh_token", account.refresh->str()}});
        auto sent = co_await auth.send(std::move(req));
        if (!sent) co_return Failure(refusal_error("官方账户刷新网络请求失败。", RefusalReason::source_unreachable));
        if (sent->status() < 200 || sent->status() > 299)
            co_return Failure(refusal_error("官方账户刷新失败，请重新授权。", RefusalReason::authorization_failed));
        auto answer = co_await official::read_official_json(*sent);
        if (!answer) co_return Failure(std::move(answer.error()));
        if (!answer->is_object()) co_return Failure(refusal_error("官方授权响应格式无效。", RefusalReason::remote_failed));
        auto& members = answer->as_object_mut();
        if (!members.contains("refresh_token")) members.insert_or_assign("refresh_token", account.refresh->str());
        if (!members.contains("id_token"))
            members.insert_or_assign("id_token", account.id_token ? account.id_token->str() : std::string());
        auto renewed = official::account_from_tokens(*answer, clock);
        if (!renewed) co_return Failure(std::move(renewed.error()));
        if (renewed->id != account.id) co_return Failure(refusal_error("刷新后官方身份不匹配，请重新授权。", RefusalReason::authorization_failed));
        renewed->model = account.model;
        account = std::move(*renewed);
    }
    co_return OfficialUpstream{account.kind, account.access, state.official_endpoints.chatgpt_codex,
                               account.workspace};
}

}  // namespace

boost::asio::awaitable<std::variant<OfficialUpstream, ProxyResponse>> resolve_official_upstream(
    const ProxyState& state, const std::string& provider_id, bool cross, bool stream, std::string_view endpoint) {
    using Out = std::variant<OfficialUpstream, ProxyResponse>;
    if (provider_id.starts_with("official-codex-") && (cross || !stream || endpoint != "/v1/responses"))
        co_return Out(proxy_error_response(
            400, "ChatGPT 会员目前仅支持原生 Responses 流式端点，请选择 Codex 原生请求或其他 API 服务商。"));
    if (!state.vault) co_return Out(proxy_error_response(500, "官方账户保管库不可用。"));

    auto held = co_await official::official_accounts_lock().lock();
    auto accounts = co_await off_thread(state, [&state] { return official::load_official_accounts(*state.vault); });
    if (!accounts) co_return Out(proxy_error_response(502, accounts.error().message()));
    auto found = accounts->end();
    for (auto it = accounts->begin(); it != accounts->end(); ++it)
        if (it->second.id == provider_id) found = it;
    if (found == accounts->end()) co_return Out(proxy_error_response(502, "官方账户已移除，请重新授权。"));

    auto auth = official::official_auth_client(state.official_network);
    if (!auth) co_return Out(proxy_error_response(502, auth.error().message()));

    official::Account& account = found->second;
    Result<OfficialUpstream> upstream = std::unexpected(proxy_refusal(""));
    if (account.kind == "codex") upstream = co_await chatgpt_upstream(state, *auth, account);
    else upstream = co_await copilot_upstream(state, *auth, account);
    if (!upstream) co_return Out(proxy_error_response(502, upstream.error().message()));
    auto saved = co_await off_thread(state, [&] { return official::save_official_accounts(*state.vault, *accounts); });
    if (!saved) co_return Out(proxy_error_response(502, saved.error().message()));
    co_return Out(std::move(*upstream));
}

void apply_official_body_edits(const OfficialUpstream& upstream, json::Value& body) {
    if (upstream.kind != "codex") return;
    auto& o = body.as_object_mut();
    o.insert_or_assign("store", false);
    if (!o.contains("instructions")) o.insert_or_assign("instructions", "");
}

void add_official_headers(const OfficialUpstream& upstream, const json::Value& body, http::Request& request) {
    if (upstream.kind == "codex") {
        request.header("originator", "codex_cli_rs");
        request.header("version", "0.159.0");
        request.header("user-agent", "codex_cli_rs/0.159.0");
        if (upstream.account_id) request.header("chatgpt-account-id", *upstream.account_id);
        return;
    }
    const json::Value* messages = body.get("messages");
    bool user = false;
    if (messages && messages->is_array() && !messages->if_array()->empty())
        user = messages->if_array()->back()["role"].as_str() == "user" &&
               messages->if_array()->back()["role"].is_string();
    request.header("editor-version", "vscode/1.110.1");
    request.header("editor-plugin-version", "copilot-chat/0.38.2");
    request.header("copilot-integration-id", "vscode-chat");
    request.header("user-agent", "GitHubCopilotChat/0.38.2");
    request.header("x-github-api-version", "2025-10-01");
    request.header("openai-intent", "conversation-agent");
    request.header("x-initiator", user ? "user" : "agent");
    request.header("x-interaction-type", "conversation-agent");
}

}  // namespace kavex::proxy
