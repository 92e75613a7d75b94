/*
 * Maps a failed reply to one error code by testing its lower-cased text and its status in a fixed
 * order, where the first rule that matches decides, and attaches the untouched text.
 */
#include "core/upstream_error.hpp"

#include <string>

namespace kavex {

namespace {

ErrorCode classify(std::uint16_t status, std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };

    if (has("scope is required")) return ErrorCode::SCOPE_RECONSENT_REQUIRED;
    // The bare word "scope" counts only with a 403; with another status the later rules decide.
    if (status == 403 && (has("scope") || has("trusted native") || has("user key management") ||
                          has("application unavailable")))
        return ErrorCode::SCOPE_RECONSENT_REQUIRED;
    if (has("no group is available") || has("x-newapi-group") || has("分组")) return ErrorCode::GROUP_UNAVAILABLE;
    if (has("user is disabled") || has("access_token_invalid") || has("not_logged_in") || has("invalid or expired") ||
        status == 401)
        return ErrorCode::AUTH_FAILED;
    if (has("额度不足") || has("insufficient")) return ErrorCode::QUOTA_INSUFFICIENT;
    // Tested after the quota words, so a 429 whose text says "insufficient" becomes
    // QUOTA_INSUFFICIENT.
    if (status == 429) return ErrorCode::RATE_LIMITED;
    return ErrorCode::API_ERROR;
}

}  // namespace

KavexError classify_upstream_error(std::uint16_t status, std::string_view text) {
    return new_error(classify(status, text), std::string(text)).with_param_u64("status", status);
}

}  // namespace kavex
