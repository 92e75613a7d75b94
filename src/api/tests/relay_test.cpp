// The relay line checks against the fake relay: the model list, the streamed
// verification in every shape a relay answers with, the event rules, and
// where the key may and may not travel.

#include <gtest/gtest.h>

#include "api/relay.hpp"
#include "fakes/fake_platform.hpp"
#include "harness.hpp"

using namespace kavex;
using namespace kavex::api;
using fakes::Reply;
using fakes::Segment;
using fakes::sse_event;

namespace {

// Members are built in the order they are declared, and client needs both loop and relay, so it
// has to stay last. The constructor body runs after that, which is early enough because no request
// is sent before the test body. Registering the key puts it into the leak scan at the end of the
// run.
class Relay : public ::testing::Test {
protected:
    Relay() {
        relay.accept_key(key);
        apitest::register_secret(key);
    }
    // Goes through loop.run, which blocks until the coroutine is done and passes an error result
    // on to the leak scan. Each call is a new request and uses up one queued reply, if there is
    // one.
    Status verify(std::string model = "gpt-5.1") { return loop.run(verify_relay_responses(client, SecretString(key), model)); }

    const std::string key = "sk-relaytestkey0123456789abcdefXYZ";
    apitest::Loop loop;
    fakes::FakeRelay relay;
    // The issuer is only a loopback address to satisfy the constructor; these tests talk to the
    // relay line. The slash added to the relay's origin must not double up: ModelList sees the
    // target "/v1/models".
    ApiClient client = with_relay_base_url(loop.client("http://127.0.0.1:1"), relay.origin() + "/");
};

TEST_F(Relay, ModelList) {
    // Nothing is queued here, so the fake relay gives its own answer to the accepted key.
    auto models = loop.run(fetch_relay_model_list(client, SecretString(key)));
    ASSERT_TRUE(models) << models.error().to_json_text();
    EXPECT_EQ(*models, (std::vector<std::string>{"gpt-5.1", "claude-opus"}));
    auto req = relay.server().requests().back();
    EXPECT_EQ(req.target, "/v1/models");
    EXPECT_EQ(req.header("authorization"), "Bearer " + key);
    EXPECT_EQ(req.header("accept"), "application/json");

    struct Row {
        Reply reply;
        std::string expected;  // ids joined by "," or the error's JSON
    };
    fakes::FakeRelay other;
    // A missing "data" is an empty list, but an explicit null is an error. The columns point at
    // the last character of the offending value: in {"data":null} the null ends at column 12. In
    // the integer row the text before the 5 takes 65 characters, 34 of them the key, so the 5 is
    // at column 66, and a key of another length changes that number. The 500 row stays an error
    // although its body says success.
    std::vector<Row> rows = {
        {Reply::json(200, R"({"data":[]})"), ""},
        {Reply::json(200, R"({"object":"list"})"), ""},
        {Reply::json(200, R"({"data":null})"),
         R"({"code":"API_ERROR","message":"invalid type: null, expected a sequence at line 1 column 12"})"},
        {Reply::json(200, R"({"data":[{"id":")" + key + R"(","x":1},{"id":5}]})"),
         R"({"code":"API_ERROR","message":"invalid type: integer `5`, expected a string at line 1 column 66"})"},
        {Reply::json(401, R"({"error":{"message":"bad key )" + key + R"(","code":"invalid_api_key"}})"),
         R"({"code":"AUTH_FAILED","message":"bad key [REDACTED]","params":{"status":401,"code":"invalid_api_key"}})"},
        {Reply::json(500, R"({"success":true,"data":1})"), R"({"code":"API_ERROR","message":"unexpected"})"},
        {Reply::redirect(302, other.origin() + "/v1/models"),
         R"j({"code":"API_ERROR","message":"unexpected response (status 302)","params":{"status":302,"unexpected_response":true}})j"},
    };
    for (auto& row : rows) {
        relay.server().enqueue(row.reply);
        auto r = loop.run(fetch_relay_model_list(client, SecretString(key)));
        std::string got;
        if (r) {
            // An empty list leaves got empty, which is what the first two rows expect; an error
            // always gives JSON text, so the two outcomes can't be confused.
            for (const auto& id : *r) got += (got.empty() ? "" : ",") + id;
        } else {
            got = r.error().to_json_text();
        }
        EXPECT_EQ(got, row.expected);
    }
    // The redirect row pointed here. A count of zero shows that the bearer header did not go to
    // the second relay.
    EXPECT_EQ(other.server().request_count(), 0u);

    // The cap: exactly 4 MiB is read, one byte more is refused.
    std::string head = R"({"data":[]})";
    // Spaces after the JSON value are legal, so both bodies parse and only their size can decide.
    // head is 11 bytes long; limit - 11 spaces bring the body to exactly the limit, and the next
    // case adds one more.
    relay.server().enqueue(Reply::json(200, head + std::string(kRelayModelListLimit - head.size(), ' ')));
    EXPECT_TRUE(loop.run(fetch_relay_model_list(client, SecretString(key))));
    relay.server().enqueue(Reply::json(200, head + std::string(kRelayModelListLimit + 1 - head.size(), ' ')));
    EXPECT_EQ(loop.run(fetch_relay_model_list(client, SecretString(key))).error().message(), "relay model list exceeds the 4 MiB limit");
}

TEST_F(Relay, KeyIsNeverSentInClearToARemoteHost) {
    auto before = relay.server().request_count();
    // Setting the address does not fail by itself. The refusal comes out of each call as
    // API_ERROR, so both calls that carry the key are tried.
    auto remote = with_relay_base_url(client, "http://relay.example");
    EXPECT_EQ(loop.run(fetch_relay_model_list(remote, SecretString(key))).error().code(), ErrorCode::API_ERROR);
    EXPECT_EQ(loop.run(verify_relay_responses(remote, SecretString(key), "m")).error().code(), ErrorCode::API_ERROR);
    // The client was derived from one that points at the fake relay; the unchanged count shows
    // that the calls did not fall back to it.
    EXPECT_EQ(relay.server().request_count(), before);
}

TEST_F(Relay, VerificationSucceeds) {
    // The second verify() runs only if the first one fails, as part of the failure text, so a
    // passing test sends one request here.
    ASSERT_TRUE(verify()) << verify().error().to_json_text();
    auto req = relay.server().requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/responses");
    // The body is compared as text, so the order of its members matters as well as their values.
    EXPECT_EQ(req.body, R"({"model":"gpt-5.1","input":"Reply exactly: OK","stream":true})");
    EXPECT_EQ(req.header("accept"), "text/event-stream");
    EXPECT_EQ(req.header("content-type"), "application/json");

    // Whole-body path.
    relay.server().enqueue(Reply::json(200, R"({"id":"r","status":"completed","output_text":"OK"})"));
    EXPECT_TRUE(verify());
    // Mixed-case media type with a charset, unnamed events, CRLF and a BOM.
    Reply mixed = Reply::sse({{"\xEF\xBB\xBF" "data: {\"type\":\"response.created\"}\r\n\r\n"},
                              {"data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"status\":\"completed\",\"output_text\":\"OK\"}}\r\n\r\n"}});
    // Relies on Reply::sse putting the content type first among its headers; if another header
    // came first, this would overwrite the wrong one and the media type would go untested.
    mixed.headers[0].second = "Text/Event-Stream; charset=utf-8";
    relay.server().enqueue(mixed);
    EXPECT_TRUE(verify());
}

TEST_F(Relay, StopsReadingOnceCompleted) {
    // No end marker: the rest of the body never comes in time.
    auto events = fakes::completed_responses_events();
    // The delta is held back for 60 s, well past the 20 s bound below. Verification can pass in
    // time only by returning on the completed event instead of waiting for the body to end.
    events.push_back(Segment{sse_event("response.output_text.delta", R"({"type":"response.output_text.delta"})"),
                             fakes::Ms(60000)});
    relay.server().enqueue(Reply::sse(events));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(verify());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // A delta after completion in the same chunk fails.
    std::string one_chunk;
    // Joined into one segment, the late delta arrives together with the completed event. Stopping
    // early saves only the wait for more bytes: frames that have already been received are still
    // checked, so this one fails.
    for (const auto& event : fakes::completed_responses_events()) one_chunk += event.bytes;
    one_chunk += sse_event("", R"({"type":"response.output_text.delta"})");
    relay.server().enqueue(Reply::sse({{one_chunk}}));
    EXPECT_EQ(verify().error().message(), "Responses stream contains an event after its terminal response");
}

TEST_F(Relay, VerificationFailures) {
    struct Row {
        Reply reply;
        std::string expected;  // the error's JSON
    };
    auto stream = [](std::string body) { return Reply::sse({{std::move(body)}}); };
    // Builds the JSON of an error without params. The message is inserted unescaped, so it must
    // hold no quotes or backslashes.
    auto err = [](const char* m) { return std::string(R"({"code":"API_ERROR","message":")") + m + "\"}"; };
    // Error replies come in two shapes. {"error":{...}} yields status and code, with a null code
    // when it is absent, as in the 401 row; {"success":false,...} yields the status alone, as in
    // the 403 row. The 401 body is read as an error reply even with an event-stream content type.
    // In the "user is disabled" row the type and code say nothing and the status is 200, so the
    // message is what gives API_KEY_INVALID. An "error" that is a plain string is dropped whole,
    // and the key inside it goes too.
    std::vector<Row> rows = {
        {Reply::json(401, R"({"error":{"message":"invalid )" + key + R"("}})").with_header("Content-Type", "text/event-stream"),
         R"({"code":"API_KEY_INVALID","message":"invalid [REDACTED]","params":{"status":401,"code":null}})"},
        {Reply::json(403, R"({"success":false,"message":"no group is available"})"),
         R"({"code":"GROUP_OR_MODEL_UNAVAILABLE","message":"no group is available","params":{"status":403}})"},
        {Reply::json(500, R"({"success":true,"data":1})"), err("unexpected verification response")},
        {Reply::json(200, R"({"id":"r","status":"in_progress","output_text":"OK"})"),
         err("Responses API did not complete the verification response")},
        {Reply::json(200, std::string(kVerificationStreamLimit + 1, ' ')), err("verification response exceeded the size limit")},
        {stream(sse_event("", "[DONE]")), err("Responses stream ended without a completed verification response")},
        {stream(sse_event("", R"({"type":"response.created"})")),
         err("Responses stream ended before the verification response completed")},
        {stream("data: {\"type\":\"response.created\"}\n"), err("verification stream ended in an incomplete SSE frame")},
        {stream(sse_event("", R"({"type":"error","error":{"type":"x","message":"user is disabled","code":"c"}})")),
         R"({"code":"API_KEY_INVALID","message":"user is disabled","params":{"status":200,"code":"c"}})"},
        {stream(sse_event("", R"({"type":"response.failed","response":{"error":"boom )" + key + R"("}})")),
         R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"unexpected_response":true}})j"},
    };
    for (auto& row : rows) {
        relay.server().enqueue(row.reply);
        // Comparing the whole JSON also catches a param that is added, lost or moved, which a
        // check of code and message would miss.
        EXPECT_EQ(verify().error().to_json_text(), row.expected);
    }
}

// Feeds frames straight into the event checker, with no server or client, so that rules which
// depend on the order of events can be tried one at a time.
TEST(ResponsesEvents, Rules) {
    // Takes the event name first for readable rows, while SseFrame holds the data first. An empty
    // optional is a frame without an event line, which is not the same as one named "message".
    auto frame = [](std::optional<std::string> event, std::string data) { return SseFrame{std::move(data), std::move(event)}; };
    auto completed = R"({"type":"response.completed","response":{"id":"r","status":"completed","output_text":"OK"}})";
    struct Row {
        const char* name;
        std::vector<SseFrame> frames;
        std::string expected;  // "ok", or the last error's message (with event_type)
    };
    // All 81 characters are plain letters, so the length alone makes this type invalid; the row
    // after it is short and fails for its space instead.
    const std::string long_type(81, 'a');
    std::vector<Row> rows = {
        {"done after completed", {frame({}, completed), frame({}, " [DONE] ")}, "ok"},
        {"second done", {frame({}, completed), frame({}, "[DONE]"), frame({}, "[DONE]")},
         "Responses stream ended without a completed verification response"},
        {"invalid json", {frame({}, "{")}, "Responses stream returned invalid JSON"},
        {"not an object", {frame({}, "[]")}, "Responses stream returned an invalid event"},
        {"message name", {frame("message", R"({"type":"response.created"})")}, "ok"},
        {"name mismatch", {frame("response.created", R"({"type":"response.in_progress"})")},
         "Responses stream event type does not match its data"},
        {"name as type", {frame("response.created", "{}")}, "ok"},
        {"unknown ping", {frame("ping", "{}")}, "Responses stream returned an unknown event (ping) ping"},
        {"missing type", {frame({}, "{}")}, "Responses stream returned an unknown event (<missing>) <missing>"},
        {"long type", {frame({}, R"({"type":")" + long_type + R"("})")},
         "Responses stream returned an unknown event (<invalid>) <invalid>"},
        {"type with space", {frame({}, R"({"type":"a b"})")}, "Responses stream returned an unknown event (<invalid>) <invalid>"},
        {"secret type", {frame({}, R"({"type":"sk-abcdefghijklmnop"})")},
         "Responses stream returned an unknown event (<redacted>) <redacted>"},
        {"metadata", {frame({}, completed), frame({}, R"({"type":"codex.rate_limits","limits":{}})")}, "ok"},
        {"metadata with payload", {frame({}, R"({"type":"codex.rate_limits","status":null})")},
         "Responses stream metadata contains a response payload"},
        {"id changes", {frame({}, R"({"type":"response.created","response":{"id":"a"}})"),
                        frame({}, R"({"type":"response.in_progress","response":{"id":"b"}})")},
         "Responses stream changed its response id"},
        {"completed without response", {frame({}, R"({"type":"response.completed"})")},
         "Responses stream completed without a response"},
        {"completed null response", {frame({}, R"({"type":"response.completed","response":null})")},
         "Responses API returned an invalid result"},
        {"unfinished output", {frame({}, R"({"type":"response.completed","response":{"id":"r","status":"completed","output_text":"OK","output":[{"status":"in_progress"}]}})")},
         "Responses API contains unfinished output"},
        {"blank text", {frame({}, R"({"type":"response.completed","response":{"id":"r","status":"completed","output_text":" \u3000 "}})")},
         "Responses API completed without verification text"},
        {"assistant text", {frame({}, R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"OK"}]}]}})")},
         "ok"},
        {"cancelled", {frame({}, R"({"type":"response.cancelled"})")}, "Responses API did not complete the verification response"},
    };
    for (const auto& row : rows) {
        // Each row starts from a fresh state. Within a row the state carries the response id and
        // the completion from frame to frame, which "id changes" and "second done" depend on.
        ResponsesStreamState state;
        std::string got = "ok";
        for (const auto& f : row.frames) {
            auto s = check_responses_event(state, f);
            if (!s) {
                got = s.error().message();
                // Appends the reported type to the message, which is why the unknown-event rows
                // show it twice, as in "(ping) ping". For types that are missing, invalid or look
                // like a secret, both places must hold the placeholder.
                if (auto* t = s.error().param("event_type")) got += " " + std::string(t->as_str());
                // The first refused frame ends the row, so got holds its message and later frames
                // are not fed in.
                break;
            }
        }
        EXPECT_EQ(got, row.expected) << row.name;
    }
    EXPECT_EQ(check_final_response("nope").error().message(), "Responses API returned invalid JSON");
    // An id of blanks only is treated like no id at all.
    EXPECT_EQ(check_final_response(R"({"id":" ","status":"completed","output_text":"OK"})").error().message(),
              "Responses API returned an invalid result");
    // The presence of incomplete_details is enough to fail, even as an empty object beside the
    // status "completed".
    EXPECT_EQ(check_final_response(R"({"id":"r","status":"completed","incomplete_details":{},"output_text":"OK"})").error().message(),
              "Responses API did not complete the verification response");
}

// A verification that is redirected is not followed at all (the request
// carries the key), and nothing goes from https down to http.
TEST(RelayRedirects, AuthorizationStaysBehind) {
    const std::string key = "sk-redirectkey0123456789abcdef";
    apitest::register_secret(key);
    apitest::Loop loop;
    // Both relays accept the key, so a redirect followed to /v1/responses would end in a
    // successful verification and trip the ASSERT_FALSE below.
    fakes::FakeRelay first, second;
    first.accept_key(key);
    second.accept_key(key);
    for (std::string_view path : {"/v1/responses", "/other"}) {
        // A 307 tells a client to repeat the same method and body, so following it would send the
        // whole POST again at the new address.
        first.server().enqueue(Reply::redirect(307, second.origin() + std::string(path)));
        auto client = with_relay_base_url(loop.client("http://127.0.0.1:1"), first.origin());
        auto r = loop.run(verify_relay_responses(client, SecretString(key), "m"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_json_text().find(key), std::string::npos);
    }
    // Same origin too: the redirect is answered, never replayed with the key.
    first.server().enqueue(Reply::redirect(307, first.origin() + "/v1/responses"));
    auto same = loop.run(verify_relay_responses(with_relay_base_url(loop.client("http://127.0.0.1:1"), first.origin()),
                                                SecretString(key), "m"));
    EXPECT_FALSE(same);
    // Two requests from the loop and one from the same-origin case. A replay of the last one would
    // have made it four.
    EXPECT_EQ(first.server().request_count(), 3u);
    EXPECT_EQ(second.server().request_count(), 0u);

    fakes::ScriptedServer tls(fakes::ScriptedServer::Options{true, {}});
    fakes::FakeRelay plain;
    tls.enqueue(Reply::redirect(307, plain.origin() + "/v1/responses"));
    http::Network network = loop.network();
    // The client must trust the test server's CA. Otherwise the handshake would fail and the call
    // would be refused for the wrong reason. network is a copy, so the loop's own settings stay as
    // they were.
    network.ca_bundle_pem = tls.pki().ca_cert_pem;
    auto secure = new_api_client(network, "https://127.0.0.1:1", tls.origin()).value();
    auto refused = loop.run(verify_relay_responses(secure, SecretString(key), "m"));
    ASSERT_FALSE(refused);
    // One request arrived, so the TLS connection worked and the refusal came from the redirect to
    // plain http.
    EXPECT_EQ(tls.request_count(), 1u);
    EXPECT_EQ(plain.server().request_count(), 0u);
}

}  // namespace
