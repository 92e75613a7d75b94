// The checks and the object URL of a remote backup target.
#include <gtest/gtest.h>

#include "backup/remote_target.hpp"

namespace kavex::backup {
namespace {

// Username, password and the S3 fields stay empty, so each accepted case built from this shows
// that a WebDAV target needs none of them.
Remote webdav(std::string endpoint, std::string key) {
    Remote r;
    r.kind = "webdav";
    r.endpoint = std::move(endpoint);
    r.object_key = std::move(key);
    return r;
}

// Fills in what the S3 checks ask for, so a case that spoils one field is refused for that field
// alone. The default bucket "b" turns up in the expected URLs, as a path segment or a host label.
Remote s3(std::string endpoint, std::string key, std::string bucket = "b") {
    Remote r;
    r.kind = "s3";
    r.endpoint = std::move(endpoint);
    r.object_key = std::move(key);
    r.bucket = std::move(bucket);
    r.region = "us-east-1";
    r.access_key_id = "AK";
    r.secret_access_key = SecretString("SK");
    return r;
}

// Folds both results into one string, the URL if accepted and the error text if refused, so one
// table can mix the two and a failed comparison shows what came instead.
std::string outcome(const Remote& r) {
    auto url = validate_remote_target(r);
    return url ? url->href() : url.error().message();
}

TEST(RemoteTarget, ObjectUrls) {
    struct Case {
        Remote remote;
        std::string want;
    };
    // The endpoint is trimmed, its host lowercased and a default port dropped (":443" goes,
    // ":8080" stays). One slash joins it to the key, whether or not it ends in one. In the key "/"
    // still separates, "%" becomes "%25" and "é" its two UTF-8 bytes. A bucket in the path goes
    // between the endpoint's path and the key: "/base/", "b", "x" give "/base/b/x". A host that
    // already begins with the bucket does not get it twice.
    const std::vector<Case> cases = {
        {webdav("https://dav.example/dav", "a/b"), "https://dav.example/dav/a/b"},
        {webdav("https://dav.example/dav/", "a/b"), "https://dav.example/dav/a/b"},
        {webdav("https://dav.example/", "k"), "https://dav.example/k"},
        {webdav("  http://NAS.local:8080/share \n", "k"), "http://nas.local:8080/share/k"},
        {webdav("https://dav.example:443/", "backups/2024 resources.bin"),
         "https://dav.example/backups/2024%20resources.bin"},
        {webdav("https://dav.example/", "100%(+^|)é"), "https://dav.example/100%25(+^|)%C3%A9"},
        {s3("http://127.0.0.1:9000", "x/y"), "http://127.0.0.1:9000/b/x/y"},
        {s3("https://minio.example/base/", "x"), "https://minio.example/base/b/x"},
        {s3("", "x/y", "my-bucket"), "https://my-bucket.s3.us-east-1.amazonaws.com/x/y"},
        // A dot in the bucket: Amazon's wildcard certificate covers one label, so the path holds the bucket.
        {s3("", "x/y", "my.bucket"), "https://s3.us-east-1.amazonaws.com/my.bucket/x/y"},
        {s3("https://oss-cn-hangzhou.aliyuncs.com", "k", "bk"), "https://bk.oss-cn-hangzhou.aliyuncs.com/k"},
        {s3("https://bk.cos.ap-guangzhou.myqcloud.com/", "k", "bk"), "https://bk.cos.ap-guangzhou.myqcloud.com/k"},
        {s3("https://obs.cn-north-4.myhuaweicloud.com:8443/p", "k", "bk"),
         "https://bk.obs.cn-north-4.myhuaweicloud.com:8443/p/k"},
        // Only a host below the vendor's domain is virtual-hosted.
        {s3("https://aliyuncs.com.evil.example", "k", "bk"), "https://aliyuncs.com.evil.example/bk/k"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.remote), c.want) << c.remote.endpoint << " " << c.remote.object_key;
}

// Limits are tried from both sides, the longest accepted value beside the first refused one. Apart
// from the cases with kind "ftp", a refused remote has a single fault, so its message shows which
// check caught it.
TEST(RemoteTarget, RefusalsInTheirOrder) {
    const std::string M1(kRemoteKindOrKeyInvalid), M2(kRemoteCredentialsInvalid), M3(kRemoteS3FieldsInvalid),
        M4(kRemoteEndpointUnparsed), M5(kRemoteEndpointNotPlain);
    // Works on its own copy and returns it, so a changed remote can be written inside the table.
    auto with = [](Remote r, auto&& change) {
        change(r);
        return r;
    };
    struct Case {
        Remote remote;
        std::string want;
    };
    const std::string key1000(1000, 'k');
    // The kind is compared exactly: "WebDAV" and "S3" are refused although only their case
    // differs.
    std::vector<Case> cases = {
        {with(webdav("https://d.example", "k"), [](Remote& r) { r.kind = "WebDAV"; }), M1},
        {with(s3("", "k"), [](Remote& r) { r.kind = "S3"; }), M1},
        {webdav("https://d.example", ""), M1},
        {webdav("https://d.example", std::string(1001, 'k')),
         "远端对象路径有 1001 字节（按 UTF-8 计），超过了 1000 字节的上限。请改用更短的对象路径。"},
        // Bytes, not characters: "backups/" and 331 of "备" are 1001 bytes in 339 characters.
        {s3("", std::string("backups/") + [] {
             std::string k;
             // "备" is three bytes in UTF-8: 331 * 3 = 993, and the 8 of "backups/" make 1001.
             for (int i = 0; i < 331; ++i) k += "备";
             return k;
         }(), "b"),
         "远端对象路径有 1001 字节（按 UTF-8 计），超过了 1000 字节的上限。请改用更短的对象路径。"},
        // The kind is named before the key's length.
        {with(webdav("https://d.example", std::string(1001, 'k')), [](Remote& r) { r.kind = "ftp"; }), M1},
        {webdav("https://d.example", key1000), "https://d.example/" + key1000},
    };
    // These keys would not survive as a URL path: empty segments, "." and ".." that a parser
    // resolves ("a/../b" would name "b"), "?" and "#" that end the path, a backslash read as a
    // slash, and control characters, the last being U+0085 in UTF-8.
    for (const char* key : {"/a", "a/", "a//b", "./a", "a/../b", "a?b", "a#b", "a\\b", "a\x01", "a\xC2\x85"})
        cases.push_back({webdav("https://d.example", key), M1});
    // The S3 secret is checked on a WebDAV remote too.
    cases.push_back({with(webdav("https://d.example", "k"), [](Remote& r) { r.secret_access_key = SecretString("a\nb"); }), M2});
    cases.push_back({with(webdav("https://d.example", "k"), [](Remote& r) { r.username = std::string(8193, 'u'); }), M2});
    cases.push_back({with(webdav("https://d.example", "k"), [](Remote& r) { r.username = std::string(8192, 'u'); }),
                     "https://d.example/k"});
    // The credential check comes before the key's: a bad kind still wins.
    cases.push_back({with(webdav("https://d.example", "k"), [](Remote& r) {
                         r.kind = "ftp";
                         r.password = SecretString("\t");
                     }),
                     M1});
    // S3 bucket names have no capitals and at most 63 characters.
    cases.push_back({s3("", "k", "My-Bucket"), M3});
    cases.push_back({s3("", "k", std::string(64, 'b')), M3});
    // Without an endpoint the region becomes part of the host name.
    cases.push_back({with(s3("", "k"), [](Remote& r) { r.region = "us_east_1"; }), M3});
    cases.push_back({with(s3("", "k"), [](Remote& r) { r.access_key_id.clear(); }), M3});
    // An empty session token counts as none, while an empty key id is refused.
    cases.push_back({with(s3("", "k"), [](Remote& r) { r.session_token = SecretString(""); }),
                     "https://b.s3.us-east-1.amazonaws.com/k"});
    // Blanks are not an empty endpoint: "" selects Amazon's host, "   " is refused as unparsable.
    cases.push_back({s3("   ", "k"), M4});
    cases.push_back({webdav("dav.example/share", "k"), M4});
    // Unlike "dav.example/share", which has no scheme, these parse as URLs and are refused for
    // what they contain: another scheme, a user and password, a query or a fragment.
    for (const char* endpoint : {"ftp://d.example/", "https://u:p@d.example/", "https://d.example/?a=1",
                                 "https://d.example/#f", "file:///srv/dav"})
        cases.push_back({webdav(endpoint, "k"), M5});
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.remote), c.want) << c.remote.kind << " " << c.remote.endpoint << " " << c.remote.object_key;
}

}  // namespace
}  // namespace kavex::backup
