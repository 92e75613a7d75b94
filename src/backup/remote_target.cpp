/*
 * Turns a Remote record into the object's URL, stopping at the first check that fails.
 * validate_remote_target() tests the record's own fields first, then parses the endpoint, and last
 * settles where the bucket goes and appends the key. The helpers hold no state, so the order of
 * calls in that one function decides which message the user sees. Later steps lean on earlier
 * ones: the loop that appends the key counts on plain_key() having refused empty segments.
 */
#include "backup/remote_target.hpp"

#include <fmt/format.h>

#include <string>

#include "core/text.hpp"

namespace kavex::backup {

namespace {

// Goes through the key one slash-separated segment at a time. An empty segment is refused, so a
// leading, trailing or doubled slash fails: for "a/" the second round starts at 2, the key's end,
// and finds nothing.
bool plain_key(std::string_view key) {
    if (key.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = key.find('/', start);
        const std::string_view segment = key.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (segment.find_first_of("\\?#") != std::string_view::npos || has_control_character(segment)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Empty passes, since the fields of the kind not chosen are checked here too.
bool credential_text(std::string_view value) {
    return value.size() <= kCredentialMaxBytes && !has_control_character(value);
}

// True for empty text, so callers test for that first.
bool only_bytes(std::string_view text, std::string_view extra, bool upper) {
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (upper && c >= 'A' && c <= 'Z') ||
                        extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool usable_s3_fields(const Remote& r) {
    if (r.bucket.empty() || r.bucket.size() > 63 || !only_bytes(r.bucket, ".-", false)) return false;
    if (r.region.empty() || r.region.size() > 80 || !only_bytes(r.region, "-", true)) return false;
    return !r.access_key_id.empty() && !r.secret_access_key.empty();
}

// The host must be longer than the suffix, which starts with a dot: "oss.aliyuncs.com" matches,
// "aliyuncs.com" does not.
bool under_virtual_hosted_domain(std::string_view host) {
    for (std::string_view suffix : kVirtualHostedS3Suffixes) {
        if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
    }
    return false;
}

}  // namespace

std::string object_key_too_long(std::size_t bytes) {
    return fmt::format("远端对象路径有 {} 字节（按 UTF-8 计），超过了 {} 字节的上限。请改用更短的对象路径。", bytes,
                       kObjectKeyMaxBytes);
}

std::string default_s3_endpoint(std::string_view bucket, std::string_view region) {
    std::string out = "https://";
    if (!default_endpoint_is_path_style(bucket)) {
        out += bucket;
        out += ".";
    }
    out += "s3.";
    out += region;
    out += ".amazonaws.com";
    return out;
}

bool default_endpoint_is_path_style(std::string_view bucket) { return bucket.find('.') != std::string_view::npos; }

Result<url::Url> validate_remote_target(const Remote& remote) {
    const bool s3 = remote.kind == "s3";
    if (!s3 && remote.kind != "webdav") return refuse(kRemoteKindOrKeyInvalid, RefusalReason::input_invalid);
    // Comes before plain_key() so that an over-long key is answered with its length, not the
    // general message.
    if (remote.object_key.size() > kObjectKeyMaxBytes)
        return refuse(object_key_too_long(remote.object_key.size()), RefusalReason::input_invalid);
    if (!plain_key(remote.object_key)) return refuse(kRemoteKindOrKeyInvalid, RefusalReason::input_invalid);
    for (std::string_view value : {std::string_view(remote.username), remote.password.view(),
                                   std::string_view(remote.access_key_id), remote.secret_access_key.view(),
                                   remote.session_token.view()}) {
        if (!credential_text(value)) return refuse(kRemoteCredentialsInvalid, RefusalReason::input_invalid);
    }
    if (s3 && !usable_s3_fields(remote)) return refuse(kRemoteS3FieldsInvalid, RefusalReason::input_invalid);

    const std::string base = s3 && remote.endpoint.empty() ? default_s3_endpoint(remote.bucket, remote.region)
                                                           : std::string(trim_unicode_space(remote.endpoint));
    auto parsed = url::Url::parse(base);
    if (!parsed) return refuse(kRemoteEndpointUnparsed, RefusalReason::input_invalid);
    url::Url target = std::move(*parsed);
    if ((target.scheme() != "http" && target.scheme() != "https") || !target.has_host() ||
        target.host().empty() || target.has_credentials() || target.query() || target.fragment())
        return refuse(kRemoteEndpointNotPlain, RefusalReason::input_invalid);

    // Keeps the bucket from being named twice: once it is in the host, it is not pushed onto the
    // path below.
    bool bucket_in_host = s3 && remote.endpoint.empty() && !default_endpoint_is_path_style(remote.bucket);
    if (s3 && !remote.endpoint.empty() && under_virtual_hosted_domain(target.host())) {
        const std::string prefix = remote.bucket + ".";
        if (!target.host().starts_with(prefix)) {
            std::string host = prefix + target.host();
            if (target.port()) host += ":" + std::to_string(*target.port());
            if (!target.set_host(host)) return refuse(kRemoteBucketHostInvalid, RefusalReason::input_invalid);
        }
        bucket_in_host = true;
    }
    if (target.has_opaque_path()) return refuse(kRemoteEndpointNoPath, RefusalReason::input_invalid);
    // Without this, an endpoint path "/dav/" and the key "a" would give "/dav//a".
    target.pop_path_segment_if_empty();
    if (s3 && !bucket_in_host && !target.push_path_segment(remote.bucket))
        return refuse(kRemoteEndpointNoPath, RefusalReason::input_invalid);
    std::size_t start = 0;
    // The last segment sets start to size + 1, which ends the loop: for "a/bc" (4 bytes) start
    // goes 0, 2, 5.
    while (start <= remote.object_key.size()) {
        const std::size_t slash = remote.object_key.find('/', start);
        const std::size_t end = slash == std::string::npos ? remote.object_key.size() : slash;
        if (!target.push_path_segment(std::string_view(remote.object_key).substr(start, end - start)))
            return refuse(kRemoteEndpointNoPath, RefusalReason::input_invalid);
        start = end + 1;
    }
    return target;
}

}  // namespace kavex::backup
