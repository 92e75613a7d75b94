/*
 * Turns an S3 error document into a refusal that names its cause. s3_error_code() cuts the code
 * out of the body, and s3_refusal() matches it, case included, to a text and a reason. A code
 * without a match gives none, so the caller has to word that refusal itself.
 */
#include "backup/remote_refusal.hpp"

#include <fmt/format.h>

namespace kavex::backup {

std::optional<std::string> s3_error_code(std::string_view body) {
    const auto error = body.find("<Error>");
    if (error == std::string_view::npos) return std::nullopt;
    constexpr std::string_view open = "<Code>";
    const auto start = body.find(open, error);
    if (start == std::string_view::npos) return std::nullopt;
    const auto end = body.find("</Code>", start);
    if (end == std::string_view::npos) return std::nullopt;
    // For "<Error><Code>NoSuchBucket</Code>", start is 7 and end is 25, so 12 characters are taken
    // from 13. The length cannot go below zero, as "</Code>" is found only after the whole opening
    // tag.
    std::string_view code = body.substr(start + open.size(), end - start - open.size());
    // S3's codes are words; anything else is not S3 speaking.
    if (code.empty() || code.size() > 64) return std::nullopt;
    for (char c : code)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    return std::string(code);
}

KavexError remote_refusal(std::string message, int status, RefusalReason reason) {
    return ambiguous_error(std::move(message))
        .with_param("status", json::Value::from_i64(status))
        .with_reason(reason);
}

std::optional<KavexError> s3_refusal(std::string_view code, int status, std::string_view bucket) {
    if (code == "SignatureDoesNotMatch") return remote_refusal(std::string(kS3SecretRefused), status, RefusalReason::remote_auth_refused);
    if (code == "InvalidAccessKeyId") return remote_refusal(std::string(kS3KeyIdUnknown), status, RefusalReason::remote_auth_refused);
    // These codes share one text, and the code is put into it so that the user sees which one
    // came. fmt::runtime skips the compile-time check, so a text with more placeholders than
    // arguments would throw here.
    if (code == "ExpiredToken" || code == "InvalidToken" || code == "TokenRefreshRequired")
        return remote_refusal(fmt::format(fmt::runtime(kS3TokenRefused), code), status, RefusalReason::remote_auth_refused);
    if (code == "RequestTimeTooSkewed") return remote_refusal(std::string(kS3ClockSkewed), status, RefusalReason::remote_clock_skewed);
    if (code == "NoSuchBucket")
        return remote_refusal(fmt::format(fmt::runtime(kS3NoSuchBucket), bucket), status, RefusalReason::bucket_missing);
    return std::nullopt;
}

}  // namespace kavex::backup
