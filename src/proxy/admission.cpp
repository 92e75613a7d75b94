// Admission: state in force, token, method, path, route, permit, body, JSON,
// aggregate model, stream flag, dialect. The order is what a client sees: a
// bad token is reported before a wrong method, an unsupported endpoint only
// after the permit was taken and the body read.

#include "core/text.hpp"
#include "proxy/api_format.hpp"
#include "proxy/gate.hpp"
#include "proxy/handler.hpp"
#include "proxy/request_body.hpp"

namespace kavex::proxy {

std::optional<ProxyResponse> admit_head(const ProxyState& base, const IncomingRequest& request, AdmittedRequest& a) {
    a.state = base.in_force();
    const ProxyState& state = *a.state;

    if (!check_access_token(request.headers, state.access_token.view()))
        return proxy_error_response(401, "本地代理访问令牌无效。");
    if (request.method != "POST") {
        // Codex opens its Responses stream over a WebSocket when it may: 426 has
        // it stream over HTTP at once, where any other refusal costs it five
        // retries (six seconds) at the start of every session.
        auto upgrade = first_header(request.headers, "upgrade");
        if (upgrade && ascii_iequals(*upgrade, "websocket"))
            return proxy_error_response(426, "本地代理不提供 WebSocket 连接，请改用 HTTP。");
        return proxy_error_response(405, "本地代理仅接受推理 POST 请求。");
    }

    std::string_view path = request.target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    while (path.starts_with('/')) path.remove_prefix(1);
    auto slash = path.find('/');
    if (slash == std::string_view::npos) return proxy_error_response(404, "未知客户端路由。");
    a.client = std::string(path.substr(0, slash));
    a.endpoint = path.substr(slash);

    auto route = state.config.routes.find(a.client);
    if (route == state.config.routes.end()) return proxy_error_response(404, "客户端路由未配置。");
    a.route = route->second;

    auto permit = state.requests->try_acquire();
    if (!permit) return proxy_error_response(429, "本地代理并发已满，请稍后重试。");
    a.permit = std::move(*permit);
    a.headers = request.headers;
    return std::nullopt;
}

std::optional<ProxyResponse> admit_body(AdmittedRequest& a, std::optional<std::string> body) {
    if (!body) return proxy_error_response(413, "请求过大或读取失败。");
    BodyFault fault{};
    auto outline = outline_request_body(*body, &fault);
    if (!outline) return proxy_error_response(400, body_fault_message(fault));
    a.body_text = std::move(*body);
    a.outline = std::move(*outline);

    auto aggregate = resolve_aggregate_model(a.state->config.stacks, a.client, a.outline.model);
    if (!aggregate) return proxy_error_response(400, aggregate.error().message());
    // An aggregate model goes to its one provider (see the walk).
    if (*aggregate) a.aggregate = std::move(**aggregate);

    a.stream = a.outline.stream || a.endpoint.find(":streamGenerateContent") != std::string_view::npos;

    auto dialect = dialect_for_endpoint(a.endpoint);
    if (!dialect) return proxy_error_response(404, "代理端点不受支持。");
    a.dialect = *dialect;
    if (auto fixed = fixed_client_dialect(a.client); fixed && *fixed != a.dialect)
        return proxy_error_response(400, "客户端与请求协议不匹配。");
    return std::nullopt;
}

}  // namespace kavex::proxy
