#pragma once
// The credentials of every request the remote backup sends: HTTP Basic for
// WebDAV, AWS Signature Version 4 ("AWS4-HMAC-SHA256", service "s3", the
// payload always hashed) for S3. The signature is our own code; a server
// checks it byte for byte, so its steps are exposed for the known-answer
// tests.

#include <string>
#include <string_view>

#include "backup/remote_records.hpp"
#include "core/error.hpp"
#include "core/http/types.hpp"
#include "core/time.hpp"
#include "core/url.hpp"

namespace kavex::backup {

inline constexpr std::string_view kS3SessionTokenInvalid = "S3 会话令牌无效。";
inline constexpr std::string_view kS3SignatureFieldInvalid = "S3 签名字段无效。";

// Every byte a tab, or at least 0x20 and not 0x7F.
bool valid_header_value(std::string_view value) noexcept;

// What a Signature V4 computes, in the order it computes them.
struct SigV4 {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;
    std::string authorization;  // the header value
};

// Signs a request whose headers (lower-case names) already hold host,
// x-amz-date and x-amz-content-sha256 and whatever else is to be signed.
SigV4 sign_v4(std::string_view method, const url::Url& url, const http::HeaderList& headers,
              std::string_view payload_hash, std::string_view request_date, std::string_view region,
              std::string_view access_key_id, std::string_view secret_access_key);

// The request to send to `url` with the remote's credentials added to the
// caller's headers (lower-case names). The body is hashed, not attached.
Result<http::Request> build_remote_request(const Remote& remote, http::Method method, const url::Url& url,
                                           std::string_view body, http::HeaderList headers,
                                           const Clock& clock = real_clock());

}  // namespace kavex::backup
