/*
 * Feeds pairs of HTTP status and upstream text to classify_upstream_error and checks the code
 * chosen for each, along with the untouched message and the one "status" parameter on the
 * resulting KavexError. The last check pins the JSON text built from such an error.
 */
#include <gtest/gtest.h>

#include "core/upstream_error.hpp"

using namespace kavex;

TEST(UpstreamError, TableOrderDecides) {
    struct Row {
        std::uint16_t status;
        const char* text;
        ErrorCode code;
    };
    // Neighbouring rows share a text or a status to show which rule wins. "insufficient scope" is
    // a quota error at 400 but asks for consent again at 403, and the quota text at 401 stays
    // AUTH_FAILED while at 402 it becomes QUOTA_INSUFFICIENT.
    const Row rows[] = {
        {400, "the scope is required here", ErrorCode::SCOPE_RECONSENT_REQUIRED},
        {403, "missing Scope keys:write", ErrorCode::SCOPE_RECONSENT_REQUIRED},
        {400, "missing Scope keys:write", ErrorCode::API_ERROR},
        {400, "insufficient scope", ErrorCode::QUOTA_INSUFFICIENT},
        {403, "insufficient scope", ErrorCode::SCOPE_RECONSENT_REQUIRED},
        {403, "only Trusted Native apps", ErrorCode::SCOPE_RECONSENT_REQUIRED},
        {403, "user key management disabled", ErrorCode::SCOPE_RECONSENT_REQUIRED},
        {403, "application unavailable", ErrorCode::SCOPE_RECONSENT_REQUIRED},
        {403, "forbidden", ErrorCode::API_ERROR},
        {200, "No group is available", ErrorCode::GROUP_UNAVAILABLE},
        {400, "bad X-NewAPI-Group header", ErrorCode::GROUP_UNAVAILABLE},
        {429, "当前分组负载已饱和", ErrorCode::GROUP_UNAVAILABLE},
        {400, "USER IS DISABLED", ErrorCode::AUTH_FAILED},
        {400, "access_token_invalid", ErrorCode::AUTH_FAILED},
        {400, "not_logged_in", ErrorCode::AUTH_FAILED},
        {400, "token invalid or expired", ErrorCode::AUTH_FAILED},
        {401, "用户额度不足", ErrorCode::AUTH_FAILED},
        {402, "用户额度不足", ErrorCode::QUOTA_INSUFFICIENT},
        {429, "slow down", ErrorCode::RATE_LIMITED},
        {429, "Insufficient balance", ErrorCode::QUOTA_INSUFFICIENT},
        {500, "", ErrorCode::API_ERROR},
    };
    for (const auto& row : rows) {
        KavexError e = classify_upstream_error(row.status, row.text);
        EXPECT_EQ(e.code(), row.code) << row.status << " " << row.text;
        EXPECT_EQ(e.message(), row.text);
        EXPECT_EQ(e.params().size(), 1u);
        EXPECT_EQ(e.param("status")->as_u64(), row.status);
    }
    // An empty message is still written out, and the status is a JSON number, not a string.
    EXPECT_EQ(classify_upstream_error(500, "").to_json_text(), R"({"code":"API_ERROR","message":"","params":{"status":500}})");
}
