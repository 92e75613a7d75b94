// A request from its admission to the upstream's head, in one coroutine.
// The provider walk: breaker admission, the body for the provider (copied or
// converted), model, headers and credential, the send with a deadline for the
// response head, and the decision: fall back, relay, convert or refuse. Only
// a request that never reached a provider (a failed connect), or a configured
// 429/502/503/504, moves on; nothing that may have been received is resent.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "proxy/api_format.hpp"
#include "proxy/dialect_seam.hpp"
#include "proxy/gate.hpp"
#include "proxy/handler.hpp"
#include "proxy/relay.hpp"
#include "proxy/wait_limit.hpp"

namespace kavex::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPassedHeaders[] = {"accept", "anthropic-version", "anthropic-beta", "openai-beta"};

std::string_view cross_endpoint(std::string_view provider_dialect) {
    if (provider_dialect == kGeminiNative) return "/v1beta/models/bridge:generateContent";
    if (provider_dialect == kOpenAiChat) return "/v1/chat/completions";
    if (provider_dialect == kAnthropic) return "/v1/messages";
    return "/v1/responses";
}

// The body built from the client's text, once; the fault when it cannot be.
json::Value* built_body(AdmittedRequest& a, BodyFault& fault) {
    if (a.body.is_null()) {
        auto parsed = json::parse_json_value(a.body_text);
        if (!parsed) fault = build_fault(parsed.error());
        if (!parsed || !parsed->is_object()) return nullptr;
        a.body = std::move(*parsed);
    }
    return &a.body;
}

}  // namespace

ProxyResponse client_left(const AdmittedRequest& a, const UpstreamEntry& entry, std::optional<int> status,
                          BreakerTicket& ticket) {
    // Not the provider's doing: its breaker hears nothing (a probe slot is
    // freed), and the row says the attempt did not finish.
    ticket.release();
    const std::uint16_t row_status =
        status && *status >= 0 && *status <= 65535 ? static_cast<std::uint16_t>(*status) : kClientClosedStatus;
    a.state->usage->submit(usage_row(a.client, entry, row_status, std::nullopt, std::nullopt, false));
    return proxy_error_response(kClientClosedStatus, "客户端已断开连接。");
}

UsageWrite usage_row(std::string_view client, const UpstreamEntry& entry, std::uint16_t status,
                     std::optional<TokenUsage> usage, std::optional<Pricing> price, bool complete) {
    UsageWrite w;
    w.client = std::string(client);
    w.source = entry.usage;
    w.status = status;
    w.usage = std::move(usage);
    w.price = std::move(price);
    w.complete = complete;
    return w;
}

Task<ProxyResponse> handle_proxy_request(std::shared_ptr<const ProxyState> base, IncomingRequest request) {
    AdmittedRequest a;
    if (auto refused = admit_head(*base, request, a)) co_return std::move(*refused);
    const ProxyState& state = *a.state;
    // Mostly the body came with the head and is taken as it stands.
    std::optional<std::string> body = request.body->take_buffered(state.limits.max_body);
    if (!body) body = co_await request.body->read_body(state.limits.max_body, state.limits.body_read);
    if (auto refused = admit_body(a, std::move(body))) co_return std::move(*refused);

    const std::span<const std::string> route =
        a.aggregate ? std::span<const std::string>(&a.aggregate->provider, 1) : a.route;
    const std::size_t count = route.size();
    for (std::size_t index = 0; index < count; ++index) {
        const std::string& id = route[index];
        const UpstreamEntry& entry = state.upstreams.at(id);
        const settings::LocalProvider& provider = entry.provider;

        if (provider.platform && state.session_epoch && state.session_epoch->changed())
            co_return proxy_error_response(401, "平台账户授权已变化，请重新应用接入配置。");
        std::string model = a.aggregate ? a.aggregate->model : provider.model;

        // An aggregate request has a breaker of its own: it never finds the
        // provider refused by others and leaves nothing behind.
        std::optional<CircuitBreaker> own;
        if (a.aggregate) own.emplace(state.config.circuit, state.now);
        const CircuitBreaker& breaker = a.aggregate ? *own : state.breakers.at(id);
        auto ticket = breaker.allow_request();
        if (!ticket) continue;

        // The text lent to an earlier attempt holds that attempt's edits and
        // may still be read by its transfer: this attempt starts from a copy
        // of the client's own text made from it.
        if (a.lent) {
            a.body_text = restore_request_body(*a.lent, a.lent_edits);
            a.lent.reset();
        }
        const std::string_view provider_dialect = provider_api_format(provider);
        const bool cross = provider_dialect != a.dialect;
        // A same-dialect body mostly has its edits (model, stream_options)
        // written into the client's own text. Otherwise it is built and
        // edited in place: the edits are the same for every same-dialect
        // attempt, and a later cross-dialect attempt takes its model apart.
        const bool edit_text = !cross && !entry.is_official && a.outline.editable;
        BodyFault fault = BodyFault::NotObject;
        json::Value* built = edit_text ? nullptr : built_body(a, fault);
        if (!edit_text && !built) co_return proxy_error_response(400, body_fault_message(fault));
        json::Value converted_body;
        if (cross) {
            if (a.endpoint.ends_with("count_tokens") || a.endpoint.ends_with(":countTokens") ||
                a.endpoint.ends_with("/compact"))
                co_return proxy_error_response(400, "计数和压缩端点需要相同协议的服务商。");
            auto converted = convert_request(a.dialect, provider_dialect, *built, model);
            if (!converted) co_return proxy_error_response(400, converted.error().message());
            converted_body = std::move(*converted);
        }
        json::Value* outgoing = cross ? &converted_body : built;
        std::string_view upstream_endpoint = cross ? cross_endpoint(provider_dialect) : std::string_view(a.endpoint);

        std::optional<OfficialUpstream> official;
        if (entry.is_official) {
            auto resolved = co_await resolve_official_upstream(state, id, cross, a.stream, a.endpoint);
            if (auto* refused = std::get_if<ProxyResponse>(&resolved)) co_return std::move(*refused);
            official = std::move(std::get<OfficialUpstream>(resolved));
        }

        const bool sse_query = !cross && a.stream && provider_dialect == kGeminiNative;
        const PreparedUrl* prepared = official ? nullptr : prepared_upstream_url(entry.urls, upstream_endpoint);
        std::optional<url::Url> url;
        if (!prepared) {
            auto built = build_upstream_url(official ? std::string_view(official->base_url) : std::string_view(provider.base_url),
                                            provider_dialect, model, upstream_endpoint, sse_query ? "?alt=sse" : "");
            if (!built) co_return proxy_error_response(400, built.error().message());
            url = std::move(*built);
        }

        const bool include_usage = !cross && a.stream && provider_dialect == kOpenAiChat;
        std::string text;
        BodyEdits edits;
        if (edit_text) {
            // Edited where it stands: a large body is held once. Where a
            // later provider may still need it, it is lent to the request
            // rather than given.
            edits = edit_request_body_in_place(
                a.body_text, a.outline,
                provider_dialect != kGeminiNative ? std::optional<std::string_view>(model) : std::nullopt,
                include_usage);
            text = std::move(a.body_text);
            a.body_text.clear();
        } else {
            if (provider_dialect != kGeminiNative)
                outgoing->as_object_mut().insert_or_assign("model", json::Value(model));
            if (include_usage)
                outgoing->as_object_mut().insert_or_assign("stream_options", json::Object{{"include_usage", true}});
            if (official) apply_official_body_edits(*official, *outgoing);
            text = json::compact_text(*outgoing);
        }

        const bool lend = edit_text && index + 1 < count;
        if (lend) {
            a.lent = std::make_shared<const std::string>(std::move(text));
            a.lent_edits = std::move(edits);
        }
        http::Request req = prepared ? http::Request::post_json(prepared->href, std::move(text))
                                     : http::Request::post_json(std::move(*url), std::move(text));
        if (lend) {
            req.body.reset();
            req.shared_body = a.lent;
        }
        if (prepared) req.parsed_url = prepared->url;
        req.headers.reserve(4);
        for (auto name : kPassedHeaders)
            if (auto v = first_header(a.headers, name)) req.header(std::string(name), std::string(*v));
        if (official) add_official_headers(*official, *outgoing, req);
        const std::string& key = official ? official->token.str() : entry.key.str();
        if (provider_dialect == kGeminiNative) {
            req.header("x-goog-api-key", key);
        } else if (provider_dialect == kAnthropic) {
            req.header("x-api-key", key);
            if (!first_header(a.headers, "anthropic-version")) req.header("anthropic-version", "2023-06-01");
        } else {
            req.header("authorization", "Bearer " + key);
        }

        WaitLimit& limit = *request.upstream_limit;
        auto slot = limit.arm(state.limits.response_head);
        auto sent = co_await state.http.async_send(std::move(req), asio::bind_cancellation_slot(slot, asio::use_awaitable));
        const bool gone = limit.abandoned();
        const bool late = limit.disarm();

        if (gone) co_return client_left(a, entry, sent ? std::optional<int>(sent->status()) : std::nullopt, *ticket);
        // An answer that came in as the limit ran out is taken all the same.
        if (!sent) {
            ticket->failure();
            state.usage->submit(usage_row(a.client, entry, 502, std::nullopt, std::nullopt, false));
            bool connect_failed = !late && sent.error().is_connect_failure();
            if (connect_failed && index + 1 < count) continue;
            co_return proxy_error_response(502, "上游连接中断或超时；结果未确认，未自动重放请求。");
        }
        http::Response response = std::move(*sent);
        const int s = response.status();
        if (state.config.fallback_on_http_error && (s == 429 || s == 502 || s == 503 || s == 504) &&
            index + 1 < count) {
            ticket->failure();
            state.usage->submit(usage_row(a.client, entry, static_cast<std::uint16_t>(s), std::nullopt,
                                          std::nullopt, false));
            continue;
        }
        if (!cross) co_return relay_same_dialect(a, entry, std::move(response), std::move(*ticket), limit);
        if (s >= 200 && s <= 299)
            co_return co_await answer_cross_dialect(a, entry, std::string(provider_dialect), model, std::move(response),
                                                    std::move(*ticket), limit);
        if (s == 429 || s >= 500) ticket->failure();
        else ticket->release();
        state.usage->submit(
            usage_row(a.client, entry, static_cast<std::uint16_t>(s), std::nullopt, std::nullopt, true));
        co_return proxy_error_response(s >= 100 && s <= 999 ? static_cast<std::uint16_t>(s) : 502,
                                       "跨协议上游返回错误，请检查服务商配置与额度。");
    }
    co_return proxy_error_response(503, "该路由的服务商均在熔断或不可用状态。");
}

}  // namespace kavex::proxy
