#pragma once
// Where a remote backup object lives: the checks every remote operation runs
// on the Remote record before it touches the network, and the object's URL.
// WebDAV resolves the key below its endpoint; S3 uses the bucket's
// virtual-hosted Amazon endpoint when no endpoint is given (path style there
// for a bucket with a dot in its name), the bucket in the host for the
// vendors that address buckets that way, and path style for any other
// endpoint.

#include <array>
#include <string>
#include <string_view>

#include "backup/remote_records.hpp"
#include "core/error.hpp"
#include "core/url.hpp"

namespace kavex::backup {

inline constexpr std::string_view kRemoteKindOrKeyInvalid = "请选择 WebDAV 或 S3，并填写普通的远端对象路径。";
inline constexpr std::string_view kRemoteCredentialsInvalid = "远端凭据格式无效。";
inline constexpr std::string_view kRemoteS3FieldsInvalid = "请填写有效的 S3 Bucket、Region 和访问凭据。";
inline constexpr std::string_view kRemoteEndpointUnparsed = "远端地址无效，请填写完整 HTTP(S) 地址。";
inline constexpr std::string_view kRemoteEndpointNotPlain = "远端地址应为不含凭据和查询参数的 HTTP(S) 地址。";
inline constexpr std::string_view kRemoteBucketHostInvalid = "S3 Bucket 或远端地址无效。";
inline constexpr std::string_view kRemoteEndpointNoPath = "远端地址不能附加路径。";

inline constexpr std::size_t kObjectKeyMaxBytes = 1000;
inline constexpr std::size_t kCredentialMaxBytes = 8192;

// The refusal of an object key of `bytes` bytes, over kObjectKeyMaxBytes:
// the limit and the key's length named.
std::string object_key_too_long(std::size_t bytes);

// The public object-storage domains whose buckets are addressed in the host
// (Alibaba Cloud OSS, Tencent Cloud COS, Huawei Cloud OBS).
inline constexpr std::array<std::string_view, 3> kVirtualHostedS3Suffixes{".aliyuncs.com", ".myqcloud.com",
                                                                         ".myhuaweicloud.com"};

// The Amazon S3 endpoint of a bucket in a region: virtual-hosted, or the
// regional service endpoint (path style, the bucket in the path) for a bucket
// with a dot in its name, which Amazon's one-label wildcard certificate
// ("*.s3.<region>.amazonaws.com") does not cover as a host.
std::string default_s3_endpoint(std::string_view bucket, std::string_view region);
bool default_endpoint_is_path_style(std::string_view bucket);

// The absolute http(s) URL of the object, without credentials, query or
// fragment; the first failed check's message otherwise. Pure.
Result<url::Url> validate_remote_target(const Remote& remote);

}  // namespace kavex::backup
