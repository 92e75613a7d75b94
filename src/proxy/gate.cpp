#include "proxy/gate.hpp"

#include <cstdint>
#include <cstring>

#include "core/constant_time.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "proxy/api_format.hpp"
#include "proxy/relay.hpp"

namespace kavex::proxy {

namespace {

bool visible_text(std::string_view v) noexcept {
    // Eight bytes at a time while none is below 0x20 (a tab included) or
    // above 0x7e; from a word that has one on, byte by byte.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x80 * kOnes;
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, v.data() + i, sizeof w);
        if ((((w - 0x20 * kOnes) & ~w) | w | (w + kOnes)) & kHighs) break;
    }
    for (; i < v.size(); ++i) {
        const auto c = static_cast<unsigned char>(v[i]);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

template <class Headers>
std::optional<std::string_view> first_of(const Headers& headers, std::string_view name) noexcept {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

template <class Headers>
bool carries_token(const Headers& headers, std::string_view token) noexcept {
    // The first of each name that matters, found in one pass.
    std::optional<std::string_view> authorization, api_key, goog_key;
    // The names differ in length: a name of any other length is passed
    // over without a comparison.
    for (const auto& [n, v] : headers) {
        const std::string_view name(n);
        switch (name.size()) {
            case 6:
                if (ascii_iequals(name, "origin")) return false;
                break;
            case 13:
                if (!authorization && ascii_iequals(name, "authorization")) authorization = std::string_view(v);
                break;
            case 9:
                if (!api_key && ascii_iequals(name, "x-api-key")) api_key = std::string_view(v);
                break;
            case 14:
                if (!goog_key && ascii_iequals(name, "x-goog-api-key")) goog_key = std::string_view(v);
                break;
            default:
                break;
        }
    }
    std::optional<std::string_view> candidate;
    if (authorization && visible_text(*authorization) && authorization->starts_with("Bearer "))
        candidate = authorization->substr(7);
    else if (api_key && visible_text(*api_key))
        candidate = *api_key;
    else if (goog_key && visible_text(*goog_key))
        candidate = *goog_key;
    if (!candidate || token.size() < kMinAccessTokenLength) return false;
    return compare_bytes_constant_time(*candidate, token);
}

}  // namespace

std::optional<std::string_view> first_header(const HeaderPairs& headers, std::string_view name) noexcept {
    return first_of(headers, name);
}
std::optional<std::string_view> first_header(std::span<const HeaderView> headers, std::string_view name) noexcept {
    return first_of(headers, name);
}

ProxyResponse::ProxyResponse() = default;
ProxyResponse::ProxyResponse(std::uint16_t s, HeaderPairs h, std::string b)
    : status(s), headers(std::move(h)), body(std::move(b)) {}
ProxyResponse::ProxyResponse(ProxyResponse&&) noexcept = default;
ProxyResponse& ProxyResponse::operator=(ProxyResponse&&) noexcept = default;
ProxyResponse::~ProxyResponse() = default;

ProxyResponse proxy_error_response(std::uint16_t status, std::string_view message) {
    std::string body = R"({"error":{"type":"kavex_proxy_error","message":)";
    json::append_quoted(body, message);
    body += "}}";
    return ProxyResponse(status, {{"content-type", "application/json"}}, std::move(body));
}

bool check_access_token(const HeaderPairs& headers, std::string_view token) noexcept {
    return carries_token(headers, token);
}
bool check_access_token(std::span<const HeaderView> headers, std::string_view token) noexcept {
    return carries_token(headers, token);
}

Result<std::optional<StackTarget>> resolve_aggregate_model(
    const std::map<std::string, std::map<std::string, StackTarget>>& stacks, std::string_view client,
    std::string_view model) {
    if (auto table = stacks.find(std::string(client)); table != stacks.end()) {
        if (auto t = table->second.find(std::string(model)); t != table->second.end())
            return std::optional<StackTarget>(t->second);
        return std::unexpected(refusal_error("聚合模型已移除或未知，请在客户端重新选择；未回落到其他服务商。", RefusalReason::not_found));
    }
    if (model.starts_with("kavex/") || model.starts_with("kavex-claude-"))
        return std::unexpected(refusal_error("此模型只适用于聚合模式，请重新选择模型。", RefusalReason::input_invalid));
    return std::optional<StackTarget>();
}

Result<std::string> build_upstream_url(const settings::LocalProvider& provider, std::string_view endpoint) {
    auto u = build_upstream_url(provider.base_url, provider_api_format(provider), provider.model, endpoint);
    if (!u) return std::unexpected(std::move(u.error()));
    return u->href();
}

Result<url::Url> build_upstream_url(std::string_view base, std::string_view dialect, std::string_view model,
                                    std::string_view endpoint, std::string_view suffix) {
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string path;
    if (dialect == kAnthropic) {
        if (endpoint != "/v1/messages" && endpoint != "/v1/messages/count_tokens")
            return std::unexpected(refusal_error("Anthropic 路由只接受 Messages 请求。", RefusalReason::unsupported));
        path = base.ends_with("/v1") ? endpoint.substr(3) : endpoint;
    } else if (dialect == kGeminiNative) {
        constexpr std::string_view prefix = "/v1beta/models/";
        auto colon = endpoint.rfind(':');
        bool ok = endpoint.starts_with(prefix) && colon != std::string_view::npos && colon > prefix.size();
        std::string_view method = ok ? endpoint.substr(colon + 1) : std::string_view();
        if (!ok || (method != "generateContent" && method != "streamGenerateContent" && method != "countTokens"))
            return std::unexpected(refusal_error("Gemini 请求路径不受支持。", RefusalReason::unsupported));
        path = base.ends_with("/v1beta") ? "" : "/v1beta";
        path += "/models/";
        path += model;
        path += ':';
        path += method;
    } else {
        std::string_view rest = endpoint.starts_with("/v1") ? endpoint.substr(3) : endpoint;
        bool ok = (dialect == kOpenAiChat && rest == "/chat/completions") ||
                  (dialect == kOpenAiResponses && (rest == "/responses" || rest == "/responses/compact"));
        if (!ok) return std::unexpected(refusal_error("请求与路由的 API 协议不匹配。", RefusalReason::unsupported));
        path = rest;
    }
    std::string text(base);
    text += path;
    text += suffix;
    auto u = url::Url::parse(text);
    if (!u) return std::unexpected(refusal_error("无法生成上游请求地址。", RefusalReason::input_invalid));
    return std::move(*u);
}

PreparedUrls prepare_upstream_urls(std::string_view base_url, std::string_view dialect) {
    // The endpoints the admission accepts outside Gemini's, which are also
    // the ones a converted request goes to.
    static constexpr std::string_view kEndpoints[] = {"/v1/chat/completions", "/v1/responses", "/v1/responses/compact",
                                                      "/v1/messages", "/v1/messages/count_tokens"};
    PreparedUrls out;
    if (dialect == kGeminiNative) return out;
    for (auto endpoint : kEndpoints)
        if (auto u = build_upstream_url(base_url, dialect, {}, endpoint))
            out.push_back(std::make_shared<const PreparedUrl>(endpoint, std::move(*u)));
    return out;
}

std::shared_ptr<const PreparedUrl> prepared_upstream_url(const PreparedUrls& urls, std::string_view endpoint) noexcept {
    for (const auto& p : urls)
        if (p->endpoint == endpoint) return p;
    return nullptr;
}

}  // namespace kavex::proxy
