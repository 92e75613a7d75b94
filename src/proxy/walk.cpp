// The provider walk's steps (see walk.hpp).

#include <array>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "proxy/api_format.hpp"
#include "proxy/dialect_seam.hpp"
#include "proxy/gate.hpp"
#include "proxy/handler.hpp"
#include "proxy/relay.hpp"
#include "proxy/wait_limit.hpp"
#include "proxy/walk.hpp"

namespace kavex::proxy {

namespace {

constexpr std::string_view kPassedHeaders[] = {"accept", "anthropic-version", "anthropic-beta", "openai-beta"};

// The first value of each passed header, in one pass over the client's
// headers rather than one a name: a name of another length is passed over
// without a comparison.
std::array<std::optional<std::string_view>, std::size(kPassedHeaders)> passed_headers(
    std::span<const HeaderView> headers) noexcept {
    std::array<std::optional<std::string_view>, std::size(kPassedHeaders)> found;
    for (const auto& [name, value] : headers)
        for (std::size_t i = 0; i < found.size(); ++i)
            if (!found[i] && name.size() == kPassedHeaders[i].size() && ascii_iequals(name, kPassedHeaders[i])) {
                found[i] = value;
                break;
            }
    return found;
}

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
    fill_usage_row(w, client, entry, status, std::move(usage), price, complete);
    return w;
}

void fill_usage_row(UsageWrite& w, std::string_view client, const UpstreamEntry& entry, std::uint16_t status,
                    std::optional<TokenUsage>&& usage, const std::optional<Pricing>& price, bool complete) {
    w.client.assign(client);
    w.source = entry.usage;
    w.status = status;
    w.usage = std::move(usage);
    w.price = price;
    w.complete = complete;
}

// The attempt at route[index] up to its send: breaker admission and the body
// for the provider; an official account's upstream is resolved next.
Walk::Step Walk::begin() {
    ticket.reset();
    official.reset();
    prepared = nullptr;
    url.reset();
    converted_body = json::Value();
    const std::string& id = route[index];
    entry = &state().upstreams.at(id);
    const settings::LocalProvider& provider = entry->provider;

    if (provider.platform && state().session_epoch && state().session_epoch->changed())
        return answer_with(proxy_error_response(401, "平台账户授权已变化，请重新应用接入配置。"));
    model = a.aggregate ? std::string_view(a.aggregate->model) : std::string_view(provider.model);

    // An aggregate request has a breaker of its own (its ticket shares it):
    // it never finds the provider refused by others and leaves nothing behind.
    std::optional<CircuitBreaker> own;
    if (a.aggregate) own.emplace(state().config.circuit, state().now);
    const CircuitBreaker& breaker = a.aggregate ? *own : state().breakers.at(id);
    auto admitted = breaker.allow_request();
    if (!admitted) return Step::Next;
    ticket.emplace(std::move(*admitted));

    // The text lent to an earlier attempt holds that attempt's edits and
    // may still be read by its transfer: this attempt starts from a copy
    // of the client's own text made from it.
    if (a.lent) {
        a.body_text = restore_request_body(a.lent->text, a.lent->edits);
        a.lent.reset();
    }
    provider_dialect = provider_api_format(provider);
    cross = provider_dialect != a.dialect;
    // A same-dialect body mostly has its edits (model, stream_options)
    // written into the client's own text. Otherwise it is built and
    // edited in place: the edits are the same for every same-dialect
    // attempt, and a later cross-dialect attempt takes its model apart.
    edit_text = !cross && !entry->is_official && a.outline.editable;
    BodyFault fault = BodyFault::NotObject;
    json::Value* built = edit_text ? nullptr : built_body(a, fault);
    if (!edit_text && !built) return answer_with(proxy_error_response(400, body_fault_message(fault)));
    if (cross) {
        if (a.endpoint.ends_with("count_tokens") || a.endpoint.ends_with(":countTokens") ||
            a.endpoint.ends_with("/compact"))
            return answer_with(proxy_error_response(400, "计数和压缩端点需要相同协议的服务商。"));
        auto converted = convert_request(a.dialect, provider_dialect, *built, model);
        if (!converted) return answer_with(proxy_error_response(400, converted.error().message()));
        converted_body = std::move(*converted);
    }
    upstream_endpoint = cross ? cross_endpoint(provider_dialect) : std::string_view(a.endpoint);
    return entry->is_official ? Step::Official : Step::Send;
}

Task<bool> resolve_official(Walk& w) {
    auto resolved =
        co_await resolve_official_upstream(w.state(), w.route[w.index], w.cross, w.a.stream, w.a.endpoint);
    if (auto* refused = std::get_if<ProxyResponse>(&resolved)) {
        w.answer.emplace(std::move(*refused));
        co_return false;
    }
    w.official = std::make_unique<OfficialUpstream>(std::move(std::get<OfficialUpstream>(resolved)));
    co_return true;
}

// The attempt's upstream URL, its request to be sent at once.
Walk::Step Walk::prepare_request() {
    const bool sse_query = !cross && a.stream && provider_dialect == kGeminiNative;
    prepared = official ? nullptr : prepared_upstream_url(entry->urls, upstream_endpoint);
    if (!prepared) {
        auto built = build_upstream_url(official ? std::string_view(official->base_url)
                                                 : std::string_view(entry->provider.base_url),
                                        provider_dialect, model, upstream_endpoint, sse_query ? "?alt=sse" : "");
        if (!built) return answer_with(proxy_error_response(400, built.error().message()));
        url = std::make_unique<url::Url>(std::move(*built));
    }
    return Step::Send;
}

// The request, made where its send takes it: its headers and parsed URL are
// not moved again.
http::Request Walk::make_request() {
    json::Value* outgoing = cross ? &converted_body : (edit_text ? nullptr : &a.body);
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

    const bool lend = edit_text && !last();
    if (lend) a.lent = std::make_shared<const AdmittedRequest::LentBody>(std::move(text), std::move(edits));
    http::Request req = prepared ? http::Request::post_json(std::move(prepared), std::move(text))
                                 : http::Request::post_json(std::move(*url), std::move(text));
    if (lend) {
        req.body.reset();
        req.shared_body = std::shared_ptr<const std::string>(a.lent, &a.lent->text);
    }
    req.headers.reserve(4);
    const auto passed = passed_headers(a.headers);
    for (std::size_t i = 0; i < passed.size(); ++i)
        if (passed[i]) req.header(std::string(kPassedHeaders[i]), std::string(*passed[i]));
    if (official) add_official_headers(*official, *outgoing, req);
    const std::string& key = official ? official->token.str() : entry->key.str();
    if (provider_dialect == kGeminiNative) {
        req.header("x-goog-api-key", key);
    } else if (provider_dialect == kAnthropic) {
        req.header("x-api-key", key);
        static_assert(kPassedHeaders[1] == "anthropic-version");
        if (!passed[1]) req.header("anthropic-version", "2023-06-01");
    } else {
        req.header("authorization", "Bearer " + key);
    }
    return req;
}

// What the attempt's send came to: the answer, the next attempt, or a
// cross-dialect answer to read and convert. Only a request that never reached
// the provider (a failed connect), or a configured 429/502/503/504, moves on.
Walk::Step Walk::after_send(http::Expected<http::Response>& sent, WaitLimit& limit) {
    const bool gone = limit.abandoned();
    const bool late = limit.disarm();

    if (gone)
        return answer_with(client_left(a, *entry, sent ? std::optional<int>(sent->status()) : std::nullopt, *ticket));
    // An answer that came in as the limit ran out is taken all the same.
    if (!sent) {
        ticket->failure();
        state().usage->submit(usage_row(a.client, *entry, 502, std::nullopt, std::nullopt, false));
        bool connect_failed = !late && sent.error().is_connect_failure();
        if (connect_failed && !last()) return Step::Next;
        return answer_with(proxy_error_response(502, "上游连接中断或超时；结果未确认，未自动重放请求。"));
    }
    const int s = sent->status();
    if (state().config.fallback_on_http_error && (s == 429 || s == 502 || s == 503 || s == 504) && !last()) {
        ticket->failure();
        state().usage->submit(
            usage_row(a.client, *entry, static_cast<std::uint16_t>(s), std::nullopt, std::nullopt, false));
        return Step::Next;
    }
    if (!cross) return answer_with(relay_same_dialect(a, *entry, std::move(*sent), std::move(*ticket), limit));
    if (s >= 200 && s <= 299) {
        cross_answer.emplace(answer_cross(std::move(*sent), limit));
        return Step::Cross;
    }
    if (s == 429 || s >= 500) ticket->failure();
    else ticket->release();
    state().usage->submit(usage_row(a.client, *entry, static_cast<std::uint16_t>(s), std::nullopt, std::nullopt, true));
    return answer_with(proxy_error_response(s >= 100 && s <= 999 ? static_cast<std::uint16_t>(s) : 502,
                                            "跨协议上游返回错误，请检查服务商配置与额度。"));
}

// Made by after_send, for the connection to await.
Task<ProxyResponse> Walk::answer_cross(http::Response&& upstream, WaitLimit& limit) {
    return answer_cross_dialect(a, *entry, std::string(provider_dialect), std::string(model), std::move(upstream),
                                std::move(*ticket), limit);
}

Task<bool> read_body(Walk& w, const IncomingRequest& request) {
    std::optional<std::string> body =
        co_await request.body->read_body(w.state().limits.max_body, w.state().limits.body_read);
    co_return w.admit_body(body);
}

ProxyResponse route_exhausted() { return proxy_error_response(503, "该路由的服务商均在熔断或不可用状态。"); }

}  // namespace kavex::proxy
