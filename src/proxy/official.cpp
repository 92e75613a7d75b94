#include "proxy/official.hpp"

#include <chrono>

#include <openssl/crypto.h>

#include "core/json/reader.hpp"
#include "core/url.hpp"
#include "proxy/state.hpp"

namespace kavex::proxy {

namespace {

constexpr std::size_t kAuthAnswerLimit = 1'048'576;

std::int64_t now_seconds(const OfficialServices& s) {
    if (s.now_unix_seconds) return s.now_unix_seconds();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool valid_for_use(std::int64_t expires, std::int64_t now) { return expires > now + 60; }

// The body of a 2xx authorisation answer as JSON, at most 1 MiB, the bytes
// wiped whatever the outcome.
boost::asio::awaitable<Result<json::Value>> read_official_auth_json(http::Response& response) {
    if (auto length = response.head().content_length(); length && *length > kAuthAnswerLimit)
        co_return std::unexpected(proxy_refusal("官方授权响应超过大小限制。"));
    std::string body;
    auto wipe = [&] { OPENSSL_cleanse(body.data(), body.size()); };
    while (true) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) {
            wipe();
            co_return std::unexpected(proxy_refusal("官方授权响应读取中断。"));
        }
        if (chunk->empty()) break;
        if (body.size() + chunk->size() > kAuthAnswerLimit) {
            OPENSSL_cleanse(chunk->data(), chunk->size());
            wipe();
            co_return std::unexpected(proxy_refusal("官方授权响应超过大小限制。"));
        }
        body += *chunk;
        OPENSSL_cleanse(chunk->data(), chunk->size());
    }
    auto parsed = json::parse_json_value(body);
    wipe();
    if (!parsed) co_return std::unexpected(proxy_refusal("官方授权响应格式无效。"));
    co_return std::move(*parsed);
}

using Failure = std::unexpected<KavexError>;

boost::asio::awaitable<Result<OfficialUpstream>> copilot_upstream(const ProxyState& state, http::Client& auth,
                                                                  official::Account& account) {
    const auto& ep = state.official_endpoints;
    const auto now = now_seconds(state.official_services);
    if (!account.copilot || !valid_for_use(account.copilot->expires, now)) {
        http::Request req = http::Request::get(ep.github_api + "/copilot_internal/v2/token");
        req.header("authorization", "token " + account.access.str());
        req.header("editor-version", "vscode/1.110.1");
        req.header("editor-plugin-version", "copilot-chat/0.38.2");
        req.header("user-agent", "GitHubCopilotChat/0.38.2");
        req.header("x-github-api-version", "2025-10-01");
        req.header("accept", "application/json");
        auto sent = co_await auth.send(std::move(req));
        if (!sent) co_return Failure(proxy_refusal("Copilot 订阅验证网络失败。"));
        if (sent->status() < 200 || sent->status() > 299)
            co_return Failure(
                proxy_refusal("Copilot 订阅验证失败（HTTP " + std::to_string(sent->status()) + "），请检查账户订阅。"));
        auto answer = co_await read_official_auth_json(*sent);
        if (!answer) co_return Failure(std::move(answer.error()));
        const json::Value* token = answer->get("token");
        if (!token || !token->is_string()) co_return Failure(proxy_refusal("Copilot 响应缺少访问令牌。"));
        const json::Value* api = json::pointer(*answer, "/endpoints/api");
        std::string endpoint_text = api && api->is_string() ? std::string(api->as_str()) : ep.copilot_api;
        auto endpoint = check_copilot_endpoint(endpoint_text, ep.copilot_domain);
        if (!endpoint) co_return Failure(std::move(endpoint.error()));
        std::int64_t expires = now + 600;
        if (const json::Value* at = answer->get("expires_at"); at && at->as_i64()) expires = *at->as_i64();
        account.copilot = official::Copilot{SecretString(std::string(token->as_str())), std::move(*endpoint), expires};
    }
    co_return OfficialUpstream{account.kind, account.copilot->token, account.copilot->endpoint, std::nullopt};
}

boost::asio::awaitable<Result<OfficialUpstream>> chatgpt_upstream(const ProxyState& state, http::Client& auth,
                                                                  official::Account& account) {
    const auto& svc = state.official_services;
    const auto now = now_seconds(svc);
    if (account.imported) {
        if (!svc.read_codex_cli_login) co_return Failure(proxy_refusal("无法读取 Codex CLI 登录。"));
        auto login = svc.read_codex_cli_login();
        if (!login) co_return Failure(std::move(login.error()));
        if (login->id != account.id)
            co_return Failure(proxy_refusal("Codex CLI 已切换账户，请重新导入或使用独立设备授权。"));
        if (!valid_for_use(login->expires, now))
            co_return Failure(proxy_refusal(
                "导入的 Codex 凭据已过期，请先在 Codex CLI 登录刷新，或使用独立设备授权。Kavex 不轮换 CLI 的令牌。"));
        std::string model = account.model;
        account = std::move(*login);
        account.model = std::move(model);
    } else if (!valid_for_use(account.expires, now)) {
        if (!account.refresh) co_return Failure(proxy_refusal("官方账户缺少刷新令牌，请重新授权。"));
        auto req = http::Request::post_form(state.official_endpoints.openai_auth + "/oauth/token",
                                            {{"grant_type", "refresh_token"},
                                             {"client_id", state.official_endpoints.openai_client_id},
                                             {"refresh_token", account.refresh->str()}});
        auto sent = co_await auth.send(std::move(req));
        if (!sent) co_return Failure(proxy_refusal("官方账户刷新网络请求失败。"));
        if (sent->status() < 200 || sent->status() > 299)
            co_return Failure(proxy_refusal("官方账户刷新失败，请重新授权。"));
        auto answer = co_await read_official_auth_json(*sent);
        if (!answer) co_return Failure(std::move(answer.error()));
        if (!answer->is_object()) co_return Failure(proxy_refusal("官方授权响应格式无效。"));
        auto& members = answer->as_object_mut();
        if (!members.contains("refresh_token")) members.insert_or_assign("refresh_token", account.refresh->str());
        if (!members.contains("id_token"))
            members.insert_or_assign("id_token", account.id_token ? account.id_token->str() : std::string());
        if (!svc.account_from_token_response) co_return Failure(proxy_refusal("官方账户刷新失败，请重新授权。"));
        auto renewed = svc.account_from_token_response(*answer);
        if (!renewed) co_return Failure(std::move(renewed.error()));
        if (renewed->id != account.id) co_return Failure(proxy_refusal("刷新后官方身份不匹配，请重新授权。"));
        renewed->model = account.model;
        account = std::move(*renewed);
    }
    co_return OfficialUpstream{account.kind, account.access, state.official_endpoints.chatgpt_codex,
                               account.workspace};
}

}  // namespace

Result<std::string> check_copilot_endpoint(std::string_view text, std::string_view domain) {
    auto u = url::Url::parse(text);
    if (!u) return std::unexpected(proxy_refusal("Copilot API 地址无效。"));
    const std::string& host = u->host();
    bool under = host.size() > domain.size() + 1 && host.ends_with(domain) &&
                 host[host.size() - domain.size() - 1] == '.';
    if (u->scheme() != "https" || u->port_or_known_default() != 443 || !under || u->has_credentials() ||
        u->query() || u->fragment())
        return std::unexpected(proxy_refusal("Copilot 返回了不受支持的 API 地址。"));
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

boost::asio::awaitable<std::variant<OfficialUpstream, ProxyResponse>> resolve_official_upstream(
    const ProxyState& state, const std::string& provider_id, bool cross, bool stream, std::string_view endpoint) {
    using Out = std::variant<OfficialUpstream, ProxyResponse>;
    if (provider_id.starts_with("official-codex-") && (cross || !stream || endpoint != "/v1/responses"))
        co_return Out(proxy_error_response(
            400, "ChatGPT 会员目前仅支持原生 Responses 流式端点，请选择 Codex 原生请求或其他 API 服务商。"));
    if (!state.vault) co_return Out(proxy_error_response(500, "官方账户保管库不可用。"));

    auto held = co_await official::official_accounts_lock().lock();
    auto accounts = official::load_official_accounts(*state.vault);
    if (!accounts) co_return Out(proxy_error_response(502, accounts.error().message()));
    auto found = accounts->end();
    for (auto it = accounts->begin(); it != accounts->end(); ++it)
        if (it->second.id == provider_id) found = it;
    if (found == accounts->end()) co_return Out(proxy_error_response(502, "官方账户已移除，请重新授权。"));

    http::ClientConfig cc;
    cc.user_agent = "Kavex-Desktop-Official-Auth";
    cc.total_timeout = std::chrono::seconds(30);
    cc.redirects = http::RedirectPolicy::none();
    auto auth = http::Client::create(state.official_network, cc);
    if (!auth) co_return Out(proxy_error_response(502, "无法初始化官方授权客户端。"));

    official::Account& account = found->second;
    Result<OfficialUpstream> upstream = std::unexpected(proxy_refusal(""));
    if (account.kind == "codex") upstream = co_await chatgpt_upstream(state, *auth, account);
    else upstream = co_await copilot_upstream(state, *auth, account);
    if (!upstream) co_return Out(proxy_error_response(502, upstream.error().message()));
    if (auto saved = official::save_official_accounts(*state.vault, *accounts); !saved)
        co_return Out(proxy_error_response(502, saved.error().message()));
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
