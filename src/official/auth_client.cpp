#include "official/auth_client.hpp"

#include <openssl/crypto.h>

#include "core/json/reader.hpp"
#include "core/json/wipe.hpp"
#include "core/url.hpp"

namespace kavex::official {

namespace {

// Wipes the filled bytes and then the whole capacity.
void wipe(std::string& s) {
    s.resize(s.capacity());
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

Result<http::Client> official_auth_client(const http::Network& network) {
    http::ClientConfig cc;
    cc.user_agent = "Kavex-Desktop-Official-Auth";
    cc.total_timeout = std::chrono::seconds(30);
    cc.redirects = http::RedirectPolicy::none();
    auto client = http::Client::create(network, cc);
    if (!client) return refuse("无法初始化官方授权客户端。", RefusalReason::system_unavailable);
    return std::move(*client);
}

boost::asio::awaitable<Result<json::Value>> read_official_json(http::Response& response) {
    if (auto length = response.head().content_length(); length && *length > kOfficialAnswerLimit)
        co_return refuse("官方授权响应超过大小限制。", RefusalReason::remote_failed);
    std::string body;
    while (true) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) {
            wipe(body);
            co_return refuse("官方授权响应读取中断。", RefusalReason::remote_failed);
        }
        if (chunk->empty()) break;
        const bool over = body.size() + chunk->size() > kOfficialAnswerLimit;
        if (!over) body += *chunk;
        wipe(*chunk);
        if (over) {
            wipe(body);
            co_return refuse("官方授权响应超过大小限制。", RefusalReason::remote_failed);
        }
    }
    auto parsed = json::parse_json_value(body);
    wipe(body);
    if (!parsed) co_return refuse("官方授权响应格式无效。", RefusalReason::remote_failed);
    co_return std::move(*parsed);
}

WipedJson::~WipedJson() { json::wipe_value(v_); }

boost::asio::awaitable<Result<WipedJson>> read_official_secret_json(http::Response& response) {
    auto value = co_await read_official_json(response);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return WipedJson(std::move(*value));
}

Result<std::string> check_copilot_endpoint(std::string_view text, std::string_view default_base) {
    auto u = url::Url::parse(text);
    if (!u) return refuse("Copilot API 地址无效。", RefusalReason::remote_failed);
    auto base = url::Url::parse(default_base);
    const std::string default_host = base ? base->host() : std::string();
    const auto dot = default_host.find('.');
    const std::string_view domain =
        dot == std::string::npos ? std::string_view() : std::string_view(default_host).substr(dot + 1);
    const std::string& host = u->host();
    const bool allowed_host = (!default_host.empty() && host == default_host) ||
                              (!domain.empty() && host.size() > domain.size() + 1 && host.ends_with(domain) &&
                               host[host.size() - domain.size() - 1] == '.');
    if (u->scheme() != "https" || u->port_or_known_default() != 443 || !allowed_host || u->has_credentials() ||
        u->query() || u->fragment())
        return refuse("Copilot 返回了不受支持的 API 地址。", RefusalReason::remote_failed);
    return std::string(url::trim_trailing_slashes(text));
}

boost::asio::awaitable<Result<Copilot>> fetch_copilot_token(const http::Client& client,
                                                            const OfficialEndpoints& endpoints,
                                                            const SecretString& github_token, std::int64_t now) {
    http::Request req = http::Request::get(endpoints.github_api + "/copilot_internal/v2/token");
    req.header("authorization", "token " + github_token.str());
    req.header("editor-version", "vscode/1.110.1");
    req.header("editor-plugin-version", "copilot-chat/0.38.2");
    req.header("user-agent", "GitHubCopilotChat/0.38.2");
    req.header("x-github-api-version", "2025-10-01");
    req.header("accept", "application/json");
    auto sent = co_await client.send(std::move(req));
    if (!sent) co_return refuse("Copilot 订阅验证网络失败。", RefusalReason::source_unreachable);
    if (sent->status() < 200 || sent->status() > 299)
        co_return refuse("Copilot 订阅验证失败（HTTP " + std::to_string(sent->status()) + "），请检查账户订阅。",
                         RefusalReason::authorization_failed);
    auto answer = co_await read_official_secret_json(*sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const json::Value* token = (*answer)->get("token");
    if (!token || !token->is_string())
        co_return refuse("Copilot 响应缺少访问令牌。", RefusalReason::authorization_failed);
    const json::Value* api = json::pointer(**answer, "/endpoints/api");
    const std::string endpoint_text = api && api->is_string() ? std::string(api->as_str()) : endpoints.copilot_api;
    auto endpoint = check_copilot_endpoint(endpoint_text, endpoints.copilot_api);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    std::int64_t expires = now + 600;
    if (const json::Value* at = (*answer)->get("expires_at"); at && at->as_i64()) expires = *at->as_i64();
    co_return Copilot{SecretString(std::string(token->as_str())), std::move(*endpoint), expires};
}

}  // namespace kavex::official
