// The synthetic probe protocol, without a network: capability replies, the
// request body and nonce, the sample's status and headers, the event-stream
// decoder and the verifier.
#include <gtest/gtest.h>

#include "lines/probe_protocol.hpp"

namespace kavex::lines {
namespace {

// The one profile these tests treat as supported: capability() puts it into a reply unless given
// another, and StatusAndBodyDecide changes a single number in it to get a refusal.
const std::string kProfile =
    R"({"id":"responses-v1","model":"kavex-line-probe-v1","target_first_delta_ms":200,"delta_interval_ms":100,)"
    R"("delta_count":3,"completion_target_ms":500})";

// All three arguments go into the text as raw JSON, without quotes added: version is passed as 1,
// enabled as true or false, and profile as a whole object.
std::string capability(std::string_view version, std::string_view enabled, std::string profile = kProfile) {
    return R"({"object":"line_probe","protocol_version":)" + std::string(version) + R"(,"enabled":)" +
           std::string(enabled) + R"(,"profile":)" + profile + "}";
}

TEST(ProbeCapability, StatusAndBodyDecide) {
    struct Case {
        int status;
        std::string body;
        std::optional<ProbeErrorClass> failure;  // none: accepted
        std::string message;
    };
    std::string four_deltas = kProfile;
    // The 15 characters replaced are the quoted key, the colon and the digit, so only the count
    // differs from the supported profile and the refusal can have no other cause.
    four_deltas.replace(four_deltas.find("\"delta_count\":3"), 15, "\"delta_count\":4");
    // The rows also fix which check wins. 401, 403, 404 and 429 are judged by status, so their
    // empty bodies never surface as JSON errors, while 500 with a good body is accepted. Version 2
    // with enabled false is unsupported, not disabled, so the version outranks the flag. 16385
    // spaces are refused for their size and not as invalid JSON, so the length is checked before
    // parsing.
    const Case cases[] = {
        {200, capability("1", "true"), std::nullopt, ""},
        {500, capability("1", "true"), std::nullopt, ""},  // the body decides whatever the status
        {401, "", ProbeErrorClass::auth_required, "synthetic capability requires authentication"},
        {403, "", ProbeErrorClass::auth_failed, "credential is not allowed to run synthetic probes"},
        {404, "", ProbeErrorClass::ambiguous, "synthetic capability was not recognized"},
        {429, "", ProbeErrorClass::rate_limited, "synthetic capability is rate limited"},
        {200, capability("1", "false"), ProbeErrorClass::disabled, "synthetic capability is disabled"},
        {200, capability("2", "false"), ProbeErrorClass::unsupported, "synthetic capability profile is unsupported"},
        {200, capability("1", "true", four_deltas), ProbeErrorClass::unsupported,
         "synthetic capability profile is unsupported"},
        {200, "{}", ProbeErrorClass::unsupported, "synthetic capability profile is unsupported"},
        {200, std::string(16385, ' '), ProbeErrorClass::malformed_stream, "capability response exceeded the size limit"},
    };
    for (const auto& c : cases) {
        auto judged = evaluate_capability_body(c.status, c.body);
        if (!c.failure) {
            EXPECT_TRUE(judged) << c.status << " " << c.body;
            continue;
        }
        ASSERT_FALSE(judged) << c.body;
        EXPECT_EQ(judged.error().error_class, *c.failure);
        EXPECT_EQ(judged.error().message, c.message);
        EXPECT_EQ(judged.error().http_status, c.status);
    }
    auto html = evaluate_capability_body(500, "<html>");
    ASSERT_FALSE(html);
    // The text after the prefix comes from the JSON parser, so only the prefix is compared.
    EXPECT_TRUE(html.error().message.starts_with("invalid capability response: ")) << html.error().message;
    // Spaces after the value are valid JSON, so padding to exactly 16384 bytes tests the limit and
    // nothing else; the table above has the refusal one byte later.
    std::string padded = capability("1", "true");
    padded.append(16384 - padded.size(), ' ');
    EXPECT_TRUE(evaluate_capability_body(200, padded)) << "16384 bytes pass";
}

TEST(ProbeRequest, BodyAndNonce) {
    EXPECT_EQ(probe_request_body("abc"),
              R"({"model":"kavex-line-probe-v1","input":"Reply exactly OK","stream":true,"store":false,)"
              R"("max_output_tokens":8,"metadata":{"kavex_probe_nonce":"abc"}})");
    // The nonce is 32 hex digits. The first 16 are the clock's nanoseconds padded with zeros, so
    // 0x1234 gives 0000000000001234. The last 16 have to differ between calls, as a clock that
    // stands still, like this one, would otherwise give the same nonce twice.
    ManualClock clock(SystemTime(std::chrono::nanoseconds(0x1234)));
    const std::string a = new_probe_nonce(clock);
    const std::string b = new_probe_nonce(clock);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.substr(0, 16), "0000000000001234");
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.substr(16), b.substr(16)) << "the same nanosecond, another counter";
    // Trailing slashes are cut, however many there are, and the path is then appended as it is. A
    // base that already ends in /v1 therefore gets a second one.
    EXPECT_EQ(capability_url("https://a.example/v1//"), "https://a.example/v1/v1/line-probe");
    EXPECT_EQ(sample_url("https://a.example/"), "https://a.example/v1/responses");
}

http::ResponseHead head(int status, std::vector<std::string> lines) {
    http::ResponseHead h;
    h.status = status;
    h.set_status_line("HTTP/1.1 " + std::to_string(status) + " X");
    for (auto& l : lines) h.add_line(l);
    // Assigned again after the status line and headers, so the head ends up with exactly the
    // number the caller gave.
    h.status = status;
    return h;
}

TEST(ProbeSample, StatusAndHeaders) {
    // The result is the failure, so an empty one means the sample may go on: 204 passes, and a
    // status without a class of its own, such as 502, becomes unknown with its number in the
    // message.
    EXPECT_EQ(evaluate_sample_status(429)->error_class, ProbeErrorClass::rate_limited);
    EXPECT_EQ(evaluate_sample_status(401)->error_class, ProbeErrorClass::auth_required);
    EXPECT_EQ(evaluate_sample_status(403)->error_class, ProbeErrorClass::auth_failed);
    EXPECT_EQ(evaluate_sample_status(502)->message, "synthetic request returned HTTP 502");
    EXPECT_EQ(evaluate_sample_status(502)->error_class, ProbeErrorClass::unknown);
    EXPECT_FALSE(evaluate_sample_status(204));

    EXPECT_FALSE(check_probe_response_headers(
        head(200, {"X-Synthetic-Probe-Version: 1", "x-synthetic-probe-profile: responses-v1"})));
    // Each entry breaks one rule: the version must be the number and nothing after it, the profile
    // header must be present, and its value must match to the last byte. Header names, by
    // contrast, match in any letter case, as the accepted head above shows.
    for (auto lines : std::vector<std::vector<std::string>>{
             {"x-synthetic-probe-version: 1x", "x-synthetic-probe-profile: responses-v1"},
             {"x-synthetic-probe-version: 1"},
             {"x-synthetic-probe-version: 1", "x-synthetic-probe-profile: responses-v1\x01"}}) {
        auto refused = check_probe_response_headers(head(200, lines));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message, "synthetic response headers did not identify protocol 1");
        EXPECT_EQ(refused->error_class, ProbeErrorClass::invalid_profile);
    }
}

TEST(SseDecoding, LinesEventsAndLimits) {
    SseDecoder d;
    // One chunk covers most line rules: the comment and the id add nothing, the later event name
    // replaces the earlier one, and the two data lines are joined by a line feed, with or without
    // a space after the colon. The blank line ends the event. The last line has no line feed yet
    // and stops inside a three-byte character, so it has to wait in the decoder.
    auto first = d.push(": comment\r\nevent: a\nevent: b\ndata: x\ndata:y\nid: 1\n\ndata: \xE4\xBD");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0], (SseEvent{"x\ny", "b"}));
    // The byte A0 completes E4 BD A0, so UTF-8 can only be judged once the line is complete. The
    // lone carriage return does not end a line: it stays inside the event name, which finish()
    // returns below.
    auto second = d.push("\xA0\n\nevent: tail\rstill\ndata: end");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u) << "a character split across chunks is whole once its line is";
    EXPECT_EQ((*second)[0].data, "\xE4\xBD\xA0");
    auto rest = d.finish();
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u) << "a last line without line feed still counts";
    EXPECT_EQ((*rest)[0], (SseEvent{"end", "tail\rstill"}));

    SseDecoder bad;
    // FF cannot occur in UTF-8, and the line feed completes the line, so push itself fails here.
    auto invalid = bad.push("data: \xFF\n");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "SSE stream split an invalid UTF-8 sequence");

    SseDecoder full;
    // The leading colon makes this one long comment that yields no event, and the stream may be
    // exactly as long as the limit. The next byte arrives in a push of its own and is still
    // refused, so the limit counts the whole stream and not a single chunk.
    ASSERT_TRUE(full.push(std::string(kProbeStreamLimit, ':')));
    auto over = full.push("x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "synthetic response stream exceeded the size limit");
}

// text_json goes in as raw JSON, so a string needs its own quotes; this also lets a test send null
// or a number as the delta.
std::string delta(std::string_view text_json, int seq = -1) {
    std::string out = R"({"type":"response.output_text.delta","delta":)" + std::string(text_json);
    if (seq >= 0) out += R"(,"sequence_number":)" + std::to_string(seq);
    return out + "}";
}
const std::string kEcho = R"({"type":"response.created","response":{"id":"r1","metadata":{"kavex_probe_profile":"responses-v1","kavex_probe_nonce":"N"}}})";
// The first-delta reading is a string with a plus sign and the drift a plain number; the verifier
// must read both forms, here as 201 and 7.
const std::string kDone =
    R"({"type":"response.completed","response":{"id":"r1","status":"completed","metadata":{"kavex_probe_profile":"responses-v1","kavex_probe_nonce":"N","kavex_probe_actual_first_delta_ms":"+201","kavex_probe_max_timer_drift_ms":7}}})";

// Verifies the events in order; the first failure's message, or "" when the stream verified.
std::string verdict_of(const std::vector<SseEvent>& events, ProbeStreamVerifier* out = nullptr) {
    // The verifier expects the nonce N, the one kEcho and kDone carry; any other nonce in a stream
    // counts as a mismatch.
    ProbeStreamVerifier v("N");
    MonoTime t{};
    for (const auto& e : events) {
        // The clock moves before each event, so the first event is at 100 ms and the nth at n
        // times 100 ms.
        t += std::chrono::milliseconds(100);
        auto r = v.verify(e, t);
        if (!r) return r.error().message;
    }
    if (auto f = v.finish()) return f->message;
    // Copied out only after every event and finish() passed, so on a failure the caller's verifier
    // stays as it was.
    if (out) *out = v;
    return "";
}

SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) { return SseEvent{std::move(data), std::move(name)}; }

TEST(ProbeVerification, StreamsAgainstTheProfile) {
    ProbeStreamVerifier ok("N");
    // The empty delta and the null one are passed over: seven events give a delta count of 3. The
    // first delta is the second event, hence 200 ms. ASSERT is needed because the readings below
    // come from ok, which is filled only when the stream verifies.
    ASSERT_EQ(verdict_of({ev(kEcho), ev(delta(R"("O")")), ev(delta("\"\"")), ev(delta(R"("K")")), ev(delta("null")),
                          ev(delta(R"("\n")")), ev(kDone)},
                         &ok),
              "");
    EXPECT_EQ(ok.delta_count(), 3u);
    EXPECT_EQ(ok.server_first_delta_ms(), 201u);
    EXPECT_EQ(ok.server_timer_drift_ms(), 7u);
    EXPECT_EQ(ok.first_delta_at(), MonoTime(std::chrono::milliseconds(200)));

    struct Case {
        std::vector<SseEvent> events;
        std::string message;
    };
    // The text must arrive as O, K and a line feed in separate deltas, so the same text in one
    // piece is refused. A stream that lacks several things is reported for the nonce first, then
    // the profile, then the completion. Sequence numbers must rise, so 5 after 5 fails. Metadata
    // is also read from response_metadata. [DONE] as data fails as JSON, but as an event name it
    // has its own message.
    const Case cases[] = {
        {{ev(kEcho), ev(delta(R"("OK\n")"))}, "unexpected synthetic text delta"},
        {{ev(kEcho), ev(delta(R"("O")")), ev(delta(R"("K")")), ev(kDone)}, "response completed before OK newline"},
        {{ev(delta(R"("O")")), ev(delta(R"("K")")), ev(delta(R"("\n")"))}, "synthetic stream did not echo its nonce"},
        {{ev(R"({"type":"response.created","metadata":{"kavex_probe_nonce":"N"}})")},
         "synthetic stream did not identify its profile"},
        {{ev(kEcho)}, "synthetic stream ended before completion"},
        {{ev(R"({"type":"response.in_progress","sequence_number":5})"),
          ev(R"({"type":"response.in_progress","sequence_number":5})")},
         "event sequence is not increasing"},
        {{ev(kEcho), ev(R"({"type":"response.in_progress","response":{"id":"r2"}})")}, "response id changed mid-stream"},
        {{ev(R"({"type":"response.created","metadata":{"kavex_probe_nonce":"M"}})")}, "synthetic nonce did not match"},
        {{ev(R"({"response_metadata":{"kavex_probe_profile":"other"}})", "response.created")}, "synthetic profile changed"},
        {{ev("[DONE]")}, "invalid SSE JSON: "},
        {{ev(R"({"type":"error"})")}, "synthetic response failed"},
        {{ev(R"({})", "[DONE]")}, "DONE is not a Responses completion"},
        {{ev(R"({"type":"response.output_text.delta"})")}, "delta event has no text"},
        {{ev(delta("7"))}, "delta event text is not a string"},
        {{ev(R"({"type":"response.reasoning"})")}, "unexpected Responses event response.reasoning"},
        {{ev(R"({})")}, "unexpected Responses event "},
    };
    for (const auto& c : cases) {
        const std::string got = verdict_of(c.events);
        // Only the beginning is compared, because the invalid JSON message goes on with the
        // parser's own words.
        EXPECT_TRUE(got.starts_with(c.message)) << "got: " << got << " wanted: " << c.message;
    }
    // The event name gives the type when the data has none; the data's type wins otherwise.
    EXPECT_EQ(verdict_of({ev("{}", "response.created"), ev(R"({"type":"response.created"})", "nonsense")}),
              "synthetic stream did not echo its nonce");
    // From 5 to 7 is allowed, so numbers may skip. The -1 after 7 is not reported as a falling
    // sequence: a negative number does not count as a sequence number, and the stream gets as far
    // as the missing nonce.
    EXPECT_EQ(verdict_of({ev(R"({"type":"response.in_progress","sequence_number":5})"),
                          ev(R"({"type":"response.in_progress","sequence_number":7})"),
                          ev(R"({"type":"response.in_progress","sequence_number":-1})")}),
              "synthetic stream did not echo its nonce");
}

TEST(ProbeVerification, LaterMetadataReplacesTheServerReadings) {
    ProbeStreamVerifier v("N");
    ASSERT_TRUE(v.verify(
        ev(R"({"type":"response.in_progress","metadata":{"kavex_probe_actual_first_delta_ms":180,"kavex_probe_max_timer_drift_ms":3}})"),
        {}));
    EXPECT_EQ(v.server_first_delta_ms(), 180u);
    EXPECT_EQ(v.server_timer_drift_ms(), 3u);
    // This metadata has no drift, and the 3 read before must not survive it: each metadata object
    // replaces both readings together. Here it sits under response, while the event before had it
    // at the top level.
    ASSERT_TRUE(v.verify(
        ev(R"({"type":"response.in_progress","response":{"metadata":{"kavex_probe_actual_first_delta_ms":"+201"}}})"), {}));
    EXPECT_EQ(v.server_first_delta_ms(), 201u);
    EXPECT_EQ(v.server_timer_drift_ms(), std::nullopt) << "the last metadata seen decides";
    // A reading that is not a number becomes none and does not fail the event, and the first-delta
    // reading goes too because this metadata lacks it.
    ASSERT_TRUE(v.verify(ev(R"({"type":"response.in_progress","metadata":{"kavex_probe_max_timer_drift_ms":"x"}})"), {}));
    EXPECT_EQ(v.server_first_delta_ms(), std::nullopt);
    EXPECT_EQ(v.server_timer_drift_ms(), std::nullopt);
}

}  // namespace
}  // namespace kavex::lines
