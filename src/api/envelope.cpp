/*
 * Builds the errors for replies that hold no usable envelope: one from the status and raw body,
 * one from an OpenAI-style error body.
 */
#include "api/envelope.hpp"

#include "core/secret.hpp"

namespace kavex::api {

namespace {

// Counted in bytes, so the cut can fall inside a UTF-8 character; the excerpt therefore goes
// through a lossy conversion.
constexpr std::size_t kBodyExcerpt = 300;

}  // namespace

KavexError unreadable_reply_error(std::uint16_t status, std::string_view body) {
    // An empty 404 gets its own code, AUTH_FAILED; a 404 with a body falls through to API_ERROR.
    if (body.empty() && status == 404) {
        return std::move(new_error(ErrorCode::AUTH_FAILED, "empty 404: credential rejected or feature disabled"))
            .with_param_u64("status", status);
    }
    if (status == 429) return std::move(new_error(ErrorCode::RATE_LIMITED, "rate limited")).with_param_u64("status", 429);
    KavexError e(ErrorCode::API_ERROR, "unexpected response (status " + std::to_string(status) + ")");
    e.with_param("status", json::Value::from_u64(status));
    // The excerpt may hold what the reply carried; the copy made on the way is wiped.
    std::string excerpt = utf8_lossy(body.substr(0, kBodyExcerpt));
    e.with_param("body", json::Value(excerpt));
    wipe_string(excerpt);
    return e;
}

std::optional<KavexError> openai_error_outcome(std::uint16_t status, std::string_view body) {
    // A body without a readable `error` member gives none, and the caller falls back to
    // unreadable_reply_error.
    auto parsed = json::parse_text<OpenAiErrorBody>(body);
    if (!parsed) return std::nullopt;
    KavexError e = classify_upstream_error(status, parsed->error.message);
    e.with_param("code", std::move(parsed->error.code));
    return e;
}

}  // namespace kavex::api
