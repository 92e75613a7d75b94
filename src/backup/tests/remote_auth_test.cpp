// The credentials of remote requests: Basic for WebDAV, Signature V4 for S3,
// against AWS's published examples and npm's aws4 on the same inputs.
#include <gtest/gtest.h>

#include "backup/remote_auth.hpp"
#include "backup/remote_target.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "support/remote_peers.hpp"

namespace kavex::backup {
namespace {

constexpr const char* kAwsKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kEmptyHash = sha256_hex("");

std::optional<std::string> header(const http::Request& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (http::header_name_equals(h.name, name)) return h.value;
    return std::nullopt;
}

url::Url must_url(std::string_view text) { return url::Url::parse(text).value(); }

Remote aws_remote() {
    Remote r;
    r.kind = "s3";
    r.region = "us-east-1";
    r.bucket = "examplebucket";
    r.access_key_id = kAwsKeyId;
    r.secret_access_key = SecretString(kAwsSecret);
    return r;
}

TEST(RemoteAuth, BasicHeaderForms) {
    struct Case {
        std::string user, password;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"", "secret", std::nullopt},
        {"u", "", "Basic " + base64_encode("u:")},
        {"user", "pa:ss wörd", "Basic " + base64_encode("user:pa:ss wörd")},
    };
    for (const auto& c : cases) {
        Remote r;
        r.kind = "webdav";
        r.username = c.user;
        r.password = SecretString(c.password);
        auto req = build_remote_request(r, http::Method::Put, must_url("https://dav.example/k"), "body",
                                        {{"if-none-match", "*"}});
        ASSERT_TRUE(req);
        EXPECT_EQ(header(*req, "authorization"), c.want) << c.user;
        EXPECT_EQ(header(*req, "if-none-match"), "*");
        EXPECT_FALSE(req->body_bytes());  // the caller attaches the body
        EXPECT_TRUE(req->holds_secrets);
    }
}

// AWS's published S3 examples (header-based, payload in one chunk).
TEST(RemoteAuth, AwsPublishedExamples) {
    struct Case {
        std::string name, method, url;
        http::HeaderList headers;
        std::string payload_hash, want_canonical, want_signature;
    };
    const std::string put_hash = sha256_hex("Welcome to Amazon S3.");
    const std::vector<Case> cases = {
        {"GET object",
         "GET",
         "https://examplebucket.s3.amazonaws.com/test.txt",
         {{"host", "examplebucket.s3.amazonaws.com"},
          {"range", "bytes=0-9"},
          {"x-amz-content-sha256", kEmptyHash},
          {"x-amz-date", "20130524T000000Z"}},
         kEmptyHash,
         "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" + kEmptyHash +
             "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" + kEmptyHash,
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
         "PUT",
         "https://examplebucket.s3.amazonaws.com/test$file.text",
         {{"host", "examplebucket.s3.amazonaws.com"},
          {"date", "Fri, 24 May 2013 00:00:00 GMT"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
          {"x-amz-content-sha256", put_hash}},
         put_hash,
         "PUT\n/test%24file.text\n\ndate:Fri, 24 May 2013 00:00:00 GMT\nhost:examplebucket.s3.amazonaws.com\n"
         "x-amz-content-sha256:" +
             put_hash + "\nx-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n\n"
                        "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class\n" + put_hash,
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle",
         "GET",
         "https://examplebucket.s3.amazonaws.com/?lifecycle",
         {{"host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-content-sha256", kEmptyHash}},
         kEmptyHash,
         "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + kEmptyHash +
             "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + kEmptyHash,
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket (list objects)",
         "GET",
         "https://examplebucket.s3.amazonaws.com/?prefix=J&max-keys=2",
         {{"host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-content-sha256", kEmptyHash}},
         kEmptyHash,
         "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\nx-amz-content-sha256:" + kEmptyHash +
             "\nx-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + kEmptyHash,
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        SigV4 s = sign_v4(c.method, must_url(c.url), c.headers, c.payload_hash, "20130524T000000Z", "us-east-1",
                          kAwsKeyId, kAwsSecret);
        EXPECT_EQ(s.canonical_request, c.want_canonical) << c.name;
        EXPECT_EQ(s.signature, c.want_signature) << c.name;
    }
}

TEST(RemoteAuth, SignedRequestFromTheOneTimeReading) {
    // The GET example again, through the request builder with a clock at the example's instant.
    ManualClock clock(make_utc_time(2013, 5, 24));
    auto req = build_remote_request(aws_remote(), http::Method::Get,
                                    must_url("https://examplebucket.s3.amazonaws.com/test.txt"), "",
                                    {{"range", "bytes=0-9"}}, clock);
    ASSERT_TRUE(req);
    EXPECT_EQ(header(*req, "authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(header(*req, "x-amz-content-sha256"), kEmptyHash);  // never an unsigned-payload marker

    // One reading of the clock, a second before midnight: the scope and x-amz-date agree.
    clock.set(make_utc_time(2024, 2, 29, 23, 59, 59, 999'000'000));
    auto late = build_remote_request(aws_remote(), http::Method::Get, must_url("https://h.example:9000/b/k"), "", {},
                                     clock);
    ASSERT_TRUE(late);
    EXPECT_EQ(header(*late, "x-amz-date"), "20240229T235959Z");
    EXPECT_NE(header(*late, "authorization")->find("/20240229/us-east-1/s3/aws4_request"), std::string::npos);
    EXPECT_EQ(header(*late, "host"), "h.example:9000");
    // A default port written out is dropped by the URL, so not signed.
    auto plain = build_remote_request(aws_remote(), http::Method::Get, must_url("https://h.example:443/b/k"), "", {},
                                      clock);
    EXPECT_EQ(header(*plain, "host"), "h.example");
}

TEST(RemoteAuth, SessionTokenAndRefusals) {
    ManualClock clock(make_utc_time(2026, 1, 2));
    Remote r = aws_remote();
    r.session_token = SecretString("token/with+chars=");
    auto req = build_remote_request(r, http::Method::Put, must_url("https://h.example/b/k"), "x",
                                    {{"if-none-match", "*"}, {"content-type", "application/octet-stream"}}, clock);
    ASSERT_TRUE(req);
    EXPECT_EQ(header(*req, "x-amz-security-token"), "token/with+chars=");
    EXPECT_NE(header(*req, "authorization")
                  ->find("SignedHeaders=content-type;host;if-none-match;x-amz-content-sha256;x-amz-date;"
                         "x-amz-security-token,"),
              std::string::npos);
    EXPECT_EQ(header(*req, "x-amz-content-sha256"), sha256_hex("x"));

    r.session_token = SecretString("bad\x7ftoken");
    auto bad = build_remote_request(r, http::Method::Get, must_url("https://h.example/b/k"), "", {}, clock);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), kS3SessionTokenInvalid);
    EXPECT_EQ(bad.error().code(), ErrorCode::CONFIG_AMBIGUOUS);

    Remote odd = aws_remote();
    odd.access_key_id = "key\x7f";
    auto unsigned_ = build_remote_request(odd, http::Method::Get, must_url("https://h.example/b/k"), "", {}, clock);
    ASSERT_FALSE(unsigned_);
    EXPECT_EQ(unsigned_.error().message(), kS3SignatureFieldInvalid);
}

// The same requests signed by npm's aws4: object keys with a space, a
// sub-delimiter, "$" and a non-ASCII letter, a session token and the
// conditional headers of an upload.
TEST(RemoteAuth, AgreesWithAws4) {
    if (auto missing = test::remote_peers::npm_status(); !missing.empty()) GTEST_SKIP() << missing;
    struct Case {
        std::string method, key, body, token;
        http::HeaderList extra;
    };
    const std::vector<Case> cases = {
        {"GET", "backups/2024 resources.kavex-backup", "", "", {}},
        {"PUT",
         "a(b)/c$d/é.bin",
         "payload bytes",
         "session/token=",
         {{"if-none-match", "*"}, {"content-type", "application/octet-stream"}}},
        {"PUT", "k", "x", "", {{"if-match", "\"5-59b08c1fa4000\""}, {"content-type", "application/octet-stream"}}},
    };
    for (const auto& c : cases) {
        Remote r = aws_remote();
        r.bucket = "bk";
        r.region = "eu-central-1";
        r.endpoint = "http://127.0.0.1:4568";
        r.object_key = c.key;
        const url::Url url = validate_remote_target(r).value();
        http::HeaderList headers = c.extra;
        headers.push_back({"host", "127.0.0.1:4568"});
        headers.push_back({"x-amz-date", "20261219T101112Z"});
        headers.push_back({"x-amz-content-sha256", sha256_hex(c.body)});
        if (!c.token.empty()) headers.push_back({"x-amz-security-token", c.token});
        // aws4 signs the length of a body it is given.
        if (!c.body.empty()) headers.push_back({"content-length", std::to_string(c.body.size())});
        const SigV4 ours = sign_v4(c.method, url, headers, sha256_hex(c.body), "20261219T101112Z", "eu-central-1",
                                   kAwsKeyId, kAwsSecret);

        json::Object hs;
        for (const auto& h : headers) hs.insert_or_assign(h.name, json::Value(h.value));
        json::Object request;
        request.insert_or_assign("host", json::Value("127.0.0.1:4568"));
        request.insert_or_assign("path", json::Value(url.path()));
        request.insert_or_assign("method", json::Value(c.method));
        request.insert_or_assign("service", json::Value("s3"));
        request.insert_or_assign("region", json::Value("eu-central-1"));
        request.insert_or_assign("headers", json::Value(std::move(hs)));
        if (!c.body.empty()) request.insert_or_assign("body", json::Value(c.body));
        json::Object creds;
        creds.insert_or_assign("accessKeyId", json::Value(kAwsKeyId));
        creds.insert_or_assign("secretAccessKey", json::Value(kAwsSecret));
        EXPECT_EQ(test::remote_peers::aws4_authorization(json::compact_text(json::Value(std::move(request))),
                                                         json::compact_text(json::Value(std::move(creds)))),
                  ours.authorization)
            << c.key << "\n" << ours.canonical_request;
    }
}

}  // namespace
}  // namespace kavex::backup
