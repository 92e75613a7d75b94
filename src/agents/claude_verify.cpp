#include "agents/claude_verify.hpp"

#include "api/request.hpp"
#include "api/sse_reader.hpp"
#include "binding/model_choice.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace kavex::agents {

namespace {

constexpr std::string_view kNotStream = "网关未返回 Claude 流式响应（text/event-stream），请检查线路或上游协议。";

KavexError unreachable(std::string message) { return new_error(ErrorCode::NETWORK_UNREACHABLE, std::move(message)); }

ErrorCode code_for_status(int status) {
    switch (status) {
        case 401:
        case 403: return ErrorCode::API_KEY_INVALID;
        case 402: return ErrorCode::QUOTA_INSUFFICIENT;
        case 429: return ErrorCode::RATE_LIMITED;
        default: return ErrorCode::API_ERROR;
    }
}

// Visible ASCII or tabs, and the media type (before ";", trimmed) is
// text/event-stream in any letter case.
bool is_event_stream(std::optional<std::string_view> value) {
    if (!value) return false;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    std::string_view media = value->substr(0, value->find(';'));
    return ascii_iequals(trim_unicode_space(media), "text/event-stream");
}

std::string request_body(std::string_view model) {
    json::Object message;
    message.insert_or_assign("role", json::Value("user"));
    message.insert_or_assign("content", json::Value("Reply OK"));
    json::Array messages;
    messages.emplace_back(std::move(message));
    json::Object body;
    body.insert_or_assign("model", json::Value(model));
    body.insert_or_assign("max_tokens", json::Value(std::int64_t{32}));
    body.insert_or_assign("stream", json::Value(true));
    body.insert_or_assign("messages", json::Value(std::move(messages)));
    return json::compact_text(json::Value(std::move(body)));
}

Status check_frames(binding::ClaudeMessagesStreamState& state, const std::vector<api::SseFrame>& frames) {
    for (const auto& frame : frames) TRY(binding::read_claude_messages_event(state, {frame.data, frame.event}));
    return {};
}

}  // namespace

boost::asio::awaitable<Status> verify_claude_messages(const api::ApiClient& client, std::string relay_base_url,
                                                      std::string key, std::string model) {
    std::string_view base = relay_base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    http::Request request;
    request.method = http::Method::Post;
    request.url = std::string(base) + "/v1/messages";
    request.header("authorization", "Bearer " + key);
    request.header("anthropic-version", "2023-06-01");
    request.header("accept", "text/event-stream");
    request.body = request_body(model);
    request.content_type = "application/json";
    // The handle that hands a 3xx back: a redirect never carries the key on.
    auto sent = co_await client.http_no_redirect.send(std::move(request));
    if (!sent) co_return fail(unreachable("Claude Messages 验证请求无法连接"));
    http::Response& reply = *sent;
    const int status = reply.status();
    if (status < 200 || status > 299) {
        reply.stop();
        co_return fail(code_for_status(status), "Claude Messages 验证失败（HTTP " + std::to_string(status) + "）");
    }
    if (!is_event_stream(reply.header("content-type"))) {
        reply.stop();
        co_return fail(ErrorCode::API_ERROR, std::string(kNotStream));
    }
    api::VerificationStreamReader reader;
    binding::ClaudeMessagesStreamState state;
    std::vector<api::SseFrame> frames;
    while (true) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return fail(unreachable("Claude Messages 验证响应读取失败"));
        if (chunk->empty()) break;
        frames.clear();
        CO_TRY(reader.read_into(*chunk, frames));
        CO_TRY(check_frames(state, frames));
        if (state.done) {
            reply.stop();
            co_return binding::finish_claude_messages_stream(state);
        }
    }
    CO_TRY(reader.finish());
    co_return binding::finish_claude_messages_stream(state);
}

}  // namespace kavex::agents
