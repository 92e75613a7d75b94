#include "api/envelope.hpp"

namespace kavex::api {

namespace {

constexpr std::size_t kBodyExcerpt = 300;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = at(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The maximal well-formed prefix becomes one replacement when cut short.
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k, ++j) {
            unsigned char lower = k == 1 ? lo : 0x80, upper = k == 1 ? hi : 0xBF;
            if (j >= n || at(j) < lower || at(j) > upper) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(bytes.substr(i, len));
        else out += kReplacement;
        i = j;
    }
    return out;
}

KavexError unreadable_reply_error(std::uint16_t status, std::string_view body) {
    if (body.empty() && status == 404) {
        return std::move(new_error(ErrorCode::AUTH_FAILED, "empty 404: credential rejected or feature disabled"))
            .with_param_u64("status", status);
    }
    if (status == 429) return std::move(new_error(ErrorCode::RATE_LIMITED, "rate limited")).with_param_u64("status", 429);
    KavexError e(ErrorCode::API_ERROR, "unexpected response (status " + std::to_string(status) + ")");
    e.with_param("status", json::Value::from_u64(status));
    e.with_param("body", json::Value(utf8_lossy(body.substr(0, kBodyExcerpt))));
    return e;
}

std::optional<KavexError> openai_error_outcome(std::uint16_t status, std::string_view body) {
    auto parsed = json::parse_text<OpenAiErrorBody>(body);
    if (!parsed) return std::nullopt;
    KavexError e = classify_upstream_error(status, parsed->error.message);
    e.with_param("code", std::move(parsed->error.code));
    return e;
}

}  // namespace kavex::api
