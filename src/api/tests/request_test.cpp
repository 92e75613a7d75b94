// The request frame against the fake platform: what is sent, retry hints,
// scrubbing of the token, 3xx not followed, the body cap and transport errors.

#include <gtest/gtest.h>

#include "api/account.hpp"
#include "api/request.hpp"
#include "api/retry_after.hpp"
#include "fakes/fake_platform.hpp"
#include "harness.hpp"

using namespace kavex;
using namespace kavex::api;
using fakes::Reply;

namespace {

// The token is signed in before each test body runs, so a request with no queued reply is answered
// as that user. client is built from loop and platform and has to be declared after them.
class Frame : public ::testing::Test {
protected:
    Frame() {
        platform.sign_in(token, "user-1");
        apitest::register_secret(token);
    }
    template <class T>
    Result<T> send(std::string path) {
        // T is the record that the reply's data is read into. Going through loop.run also hands an
        // error to the leak scan, where the registered token is searched for.
        return loop.run(send_platform_request<T>(client, Method::Get, std::move(path), SecretString(token)));
    }

    const std::string token = "tok-2f9c81e5d0a74b3c";
    apitest::Loop loop;
    fakes::FakePlatform platform;
    ApiClient client = loop.client(platform.origin());
};

TEST_F(Frame, SendsTheTokenAndUserAgentAndReadsTheRecord) {
    auto quota = loop.run(fetch_quota(client, SecretString(token)));
    ASSERT_TRUE(quota) << quota.error().to_json_text();
    EXPECT_EQ(quota->quota, 500000);
    auto req = platform.server().requests().back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/app-account/quota");
    EXPECT_EQ(req.header("authorization"), "Bearer " + token);
    EXPECT_EQ(req.header("user-agent"), "Kavex-Desktop/1.2.7");
    EXPECT_EQ(req.header("accept"), "application/json");
    // A GET carries no body, so it must not announce a type for one.
    EXPECT_FALSE(req.has_header("content-type"));

    // Another subject signs in: the old token is refused.
    platform.sign_in("tok-other-subject-77", "user-2");
    auto refused = loop.run(fetch_quota(client, SecretString(token)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::AUTH_FAILED);
}

TEST_F(Frame, RetryHintOnlyOnRateLimits) {
    struct Row {
        Reply reply;
        std::string expected;  // the error's JSON
    };
    auto limited = [](std::string value) { return Reply::empty(429).with_header("Retry-After", std::move(value)); };
    // Left open after the status on purpose: a row either closes it with "}}" or adds the hint
    // first.
    const std::string rl = R"({"code":"RATE_LIMITED","message":"rate limited","params":{"status":429)";
    // Whole seconds are clamped to the range 1 to 86400: 0 becomes 1 and 999999 becomes 86400. A
    // plus sign and outer blanks are tolerated, while negative and fractional values give no hint.
    // A date in the past also becomes 1, but the older form with the full weekday name is ignored.
    // The 401 row has a valid header and still gets no hint.
    std::vector<Row> rows = {
        {limited("0"), rl + R"(,"retry_after_seconds":1}})"},
        {limited("120"), rl + R"(,"retry_after_seconds":120}})"},
        {limited("999999"), rl + R"(,"retry_after_seconds":86400}})"},
        {limited("+5"), rl + R"(,"retry_after_seconds":5}})"},
        {limited("  7  "), rl + R"(,"retry_after_seconds":7}})"},
        {limited("-3"), rl + "}}"},
        {limited("1.5"), rl + "}}"},
        {limited("Wed, 21 Oct 2015 07:28:00 GMT"), rl + R"(,"retry_after_seconds":1}})"},
        {limited("Wednesday, 21-Oct-15 07:28:00 GMT"), rl + "}}"},
        {Reply::empty(429), rl + "}}"},
        {Reply::json(401, R"({"success":false,"message":"not_logged_in"})").with_header("Retry-After", "30"),
         R"({"code":"AUTH_FAILED","message":"not_logged_in","params":{"status":401}})"},
    };
    for (auto& row : rows) {
        platform.server().enqueue(row.reply);
        auto r = send<Quota>("/api/app-account/quota");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_json_text(), row.expected);
    }
    // A date 1.5 s ahead rounds up to 2.
    http::ResponseHead head;
    // Two headers are present, and the expected 2 comes from this first one; reading the second
    // would give 9.
    head.add_line("Retry-After: Wed, 21 Oct 2015 07:28:01 GMT");
    head.add_line("retry-after: 9");
    // The date text has whole seconds only, so the half second is added afterwards: from
    // 07:27:59.5 to 07:28:01 is 1.5 s.
    SystemTime now = parse_rfc2822_date("Wed, 21 Oct 2015 07:27:59 GMT").value() + std::chrono::milliseconds(500);
    EXPECT_EQ(retry_hint(head, now), 2u);
    head = http::ResponseHead();
    // The control character after the digit makes the whole value unusable; it is not cut down to
    // 5.
    head.add_line("Retry-After: 5\x01");
    EXPECT_EQ(retry_hint(head, now), std::nullopt);
}

TEST_F(Frame, ErrorsLeaveWithoutTheToken) {
    platform.server().enqueue(Reply::json(400, R"({"success":false,"message":"bad token )" + token + R"("})"));
    auto r = send<Quota>("/api/app-account/quota");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad token [REDACTED]");

    // A reply that is not JSON contributes only its status. Its text is left out altogether, so
    // there is nothing in it to scrub.
    platform.server().enqueue(Reply::text(502, "upstream said " + token, "text/html"));
    r = send<Quota>("/api/app-account/quota");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json_text(),
              R"j({"code":"API_ERROR","message":"unexpected response (status 502)","params":{"status":502,"unexpected_response":true}})j");

    // Nested strings and object keys of parameters are scrubbed too; a key
    // that collides after scrubbing keeps the earlier place.
    KavexError e(ErrorCode::API_ERROR, "x");
    json::Object inner;
    inner.insert_or_assign("[REDACTED]", json::Value(1));
    inner.insert_or_assign("a", json::Value(json::Array{json::Value("in " + token)}));
    // After scrubbing, this key equals the first one. The later value wins, so the result holds 2
    // and not 1, in the first position.
    inner.insert_or_assign(token, json::Value(2));
    e.with_param("body", json::Value("raw"));
    e.with_param("detail", json::Value(std::move(inner)));
    e.with_param("status", json::Value(400));
    // "body" is removed and "unexpected_response" is set in its stead, at the end. The order of
    // the rest changes as well: status was added last but comes out before detail, in the place
    // body had.
    EXPECT_EQ(redact_api_error(e, token).to_json_text(),
              R"({"code":"API_ERROR","message":"x","params":{"status":400,"detail":{"[REDACTED]":2,"a":["in [REDACTED]"]},"unexpected_response":true}})");
    // With no known secret to look for, the general patterns still apply, and the word "Bearer" is
    // replaced along with its token.
    EXPECT_EQ(redact_text("Bearer abcdefghijk and sk-abcdefghijkl", ""), "[REDACTED] and [REDACTED]");
}

TEST_F(Frame, RedirectsAreNotFollowed) {
    fakes::FakePlatform other;
    platform.server().enqueue(Reply::redirect(302, other.origin() + "/api/app-account/quota"));
    auto r = send<Quota>("/api/app-account/quota");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected response (status 302)");
    // The status in the message alone would not prove this: the other platform must not have been
    // contacted at all.
    EXPECT_EQ(other.server().request_count(), 0u);
}

TEST_F(Frame, BodyCapIsExact) {
    std::string data = R"({"success":true,"data":{"quota":3}})";
    // The JSON is 35 bytes long and is padded with spaces to exactly the cap of 16777216. The
    // padding is legal JSON, so the one extra space in the next case changes nothing but the size.
    std::string exact = data + std::string(kPlatformReplyLimit - data.size(), ' ');
    platform.server().enqueue(Reply::json(200, exact));
    EXPECT_TRUE(send<Quota>("/api/app-account/quota"));

    platform.server().enqueue(Reply::json(200, exact + " "));
    auto over = send<Quota>("/api/app-account/quota");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "platform reply exceeds the size limit of 16777216 bytes");

    // A Content-Length above the cap is refused before the body is read.
    Reply announced = Reply::json(200, "{}");
    // Announces one byte more than the cap while the body itself is two bytes, so only the header
    // is over the limit.
    announced.content_length = std::to_string(kPlatformReplyLimit + 1);
    announced.hang = false;
    platform.server().enqueue(announced);
    over = send<Quota>("/api/app-account/quota");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code(), ErrorCode::API_ERROR);
}

TEST(TransportErrors, CauseChainAndCodes) {
    // Of the five causes two remain: the empty one, the one that repeats the message and the
    // second "Connection refused" are skipped. The reset error below maps to API_ERROR, and its
    // cause is left out of the message.
    http::TransportError refused{http::ErrorKind::Connect, "connect failed", {"Connection refused", "", "connect failed", "Connection refused", "os error 111"}, true};
    EXPECT_EQ(map_transport_error(refused).to_json_text(),
              R"({"code":"NETWORK_UNREACHABLE","message":"connect failed; cause: Connection refused; cause: os error 111"})");
    http::TransportError reset{http::ErrorKind::Reset, "connection reset", {"peer closed"}, false};
    EXPECT_EQ(map_transport_error(reset).to_json_text(), R"({"code":"API_ERROR","message":"connection reset"})");

    apitest::Loop loop;
    // Nothing listens on this port, so the refusal comes from a real connection attempt and not
    // from a hand-made error.
    auto client = loop.client("http://127.0.0.1:" + std::to_string(fakes::closed_port()));
    auto r = loop.run(fetch_quota(client, SecretString("t")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::NETWORK_UNREACHABLE);
    // No reply arrived, so there is no status to report.
    EXPECT_TRUE(r.error().params().empty());

    fakes::SilentListener silent;
    // The total timeout of 200 ms replaces the default of 10 s, so the test does not wait long for
    // an answer that never comes. Running out of time gives the same code as a refused connection.
    auto slow = loop.client("http://127.0.0.1:" + std::to_string(silent.port()), "", http::Milliseconds(200));
    r = loop.run(fetch_quota(slow, SecretString("t")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::NETWORK_UNREACHABLE);
}

TEST(RelayBaseUrl, OnlyHttpsOrLoopbackHttp) {
    const char* accepted[] = {"https://relay.example/v1", "http://127.0.0.1:8080", "http://localhost:1",
                              "http://[::1]:9", "http://127.9.9.9"};
    for (const char* u : accepted) EXPECT_TRUE(check_relay_base_url(u)) << u;
    const char* refused[] = {"http://relay.example", "http://10.0.0.1", "ftp://relay.example", "", "relay.example"};
    for (const char* u : refused) EXPECT_FALSE(check_relay_base_url(u)) << u;
}

}  // namespace
