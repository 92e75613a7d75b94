/*
 * Turns statuses, headers and bytes that a caller has received into either a value or a
 * ProbeFailure. For a sample, a nonce goes into both the request body and a ProbeStreamVerifier;
 * after the status and header checks, SseDecoder cuts the stream into events and the verifier
 * judges them one by one, in order. At the end, the events from SseDecoder::finish have to be
 * verified before ProbeStreamVerifier::finish gives the final word. Both classes gather state for
 * a single stream, so each sample needs a fresh pair.
 */
#include "lines/probe_protocol.hpp"

#include <array>
#include <cstdio>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/text_units.hpp"

namespace kavex::lines {

namespace {

// Indexed by the number of deltas accepted so far, so the order is part of the protocol and the
// array's size is the number of deltas a complete answer has.
constexpr std::array<std::string_view, 3> kExpectedPieces = {"O", "K", "\n"};

std::unexpected<ProbeFailure> failure(ProbeErrorClass c, std::string message,
                                      std::optional<std::uint16_t> status = std::nullopt) {
    return std::unexpected(ProbeFailure{c, std::move(message), status});
}

// A status that does not fit 16 bits is left out rather than cut: 70000 gives no status, where a
// plain cast would give 4464.
std::optional<std::uint16_t> status_of(int status) {
    if (status < 0 || status > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(status);
}

// Null when v is not an object or lacks the key, so callers can look up a member without testing
// the type first. The pointer refers into v and lasts no longer than v does.
const json::Value* member(const json::Value& v, std::string_view key) {
    auto* o = v.if_object();
    return o ? o->find(key) : nullptr;
}

const json::String* string_member(const json::Value& v, std::string_view key) {
    auto* m = member(v, key);
    return m ? m->if_string() : nullptr;
}

// The parser may hold an integer as unsigned or signed, so both forms are tried. A negative number
// gives nothing.
std::optional<std::uint64_t> non_negative_integer(const json::Value& v) {
    if (auto* u = v.if_u64()) return *u;
    if (auto* i = v.if_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// Decimal digits (one leading "+" allowed) or a non-negative integer.
std::optional<std::uint64_t> reported_ms(const json::Value* v) {
    if (!v) return std::nullopt;
    if (auto n = non_negative_integer(*v)) return n;
    auto* s = v->if_string();
    if (!s) return std::nullopt;
    std::string_view text = s->view();
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With out at 1844674407370955161, a digit 5 still
        // fits and gives UINT64_MAX, while a digit 6 lowers the bound to 1844674407370955160 and
        // the text is refused.
        if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
        out = out * 10 + digit;
    }
    return out;
}

// Sixteen digits and the terminating zero fill the buffer exactly. Padding keeps the width fixed:
// 255 becomes "00000000000000ff".
std::string hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// One counter for the process, starting at 1; being atomic, it hands no value to two threads.
std::atomic<std::uint64_t>& probe_counter() {
    static std::atomic<std::uint64_t> counter{1};
    return counter;
}

}  // namespace

// capability_supported compares a line's announced profile with this one as a whole, so changing
// any value here makes lines that announce the old one unsupported.
CapabilityProfile supported_probe_profile() {
    return CapabilityProfile{std::string(kProbeProfileId), std::string(kProbeModel), 200, 100, 3, 500};
}

bool capability_supported(const LineProbeCapability& capability) {
    // The profile is optional and is tested before it is dereferenced; an enabled line without a
    // profile is unsupported.
    return capability.protocol_version == 1 && capability.enabled && capability.profile &&
           *capability.profile == supported_probe_profile();
}

// Removes all slashes at the end, so "base//" and "base" give the same URLs. A text of nothing but
// slashes becomes empty.
std::string trim_trailing_slashes(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url);
}

std::string capability_url(std::string_view base_url) { return trim_trailing_slashes(base_url) + "/v1/line-probe"; }
std::string sample_url(std::string_view base_url) { return trim_trailing_slashes(base_url) + "/v1/responses"; }

// An empty result means that the status settles nothing, not that the capability is good.
std::optional<ProbeFailure> capability_failure_by_status(int status) {
    auto s = status_of(status);
    switch (status) {
        case 401: return ProbeFailure{ProbeErrorClass::auth_required, "synthetic capability requires authentication", s};
        case 403:
            return ProbeFailure{ProbeErrorClass::auth_failed, "credential is not allowed to run synthetic probes", s};
        case 404: return ProbeFailure{ProbeErrorClass::ambiguous, "synthetic capability was not recognized", s};
        case 429: return ProbeFailure{ProbeErrorClass::rate_limited, "synthetic capability is rate limited", s};
        default: return std::nullopt;
    }
}

// The order matters: a deciding status wins over any body, and the size is checked before parsing
// so that an oversized reply is never parsed. A body of exactly 16384 bytes is still read.
std::expected<CapabilityProfile, ProbeFailure> evaluate_capability_body(int status, std::string_view body) {
    auto s = status_of(status);
    if (auto decided = capability_failure_by_status(status)) return std::unexpected(*decided);
    if (body.size() > kCapabilityBodyLimit)
        return failure(ProbeErrorClass::malformed_stream, "capability response exceeded the size limit", s);
    auto capability = read_line_probe_capability(body);
    if (!capability)
        return failure(ProbeErrorClass::malformed_stream,
                       "invalid capability response: " + capability.error().display(), s);
    // The profile can be dereferenced here because capability_supported has already required it to
    // be present.
    if (capability_supported(*capability)) return *capability->profile;
    // Being disabled is reported for protocol 1 alone; a reply with another version ends as
    // unsupported whatever its enabled flag says.
    if (capability->protocol_version == 1 && !capability->enabled)
        return failure(ProbeErrorClass::disabled, "synthetic capability is disabled", s);
    return failure(ProbeErrorClass::unsupported, "synthetic capability profile is unsupported", s);
}

std::uint64_t next_probe_counter() { return probe_counter().fetch_add(1); }

// The counter half keeps nonces of one process apart even when two are made at the same clock
// reading. A time before the clock's epoch counts as 0 instead of wrapping to a huge number.
std::string new_probe_nonce(const Clock& clock) {
    const std::int64_t ns = clock.now().time_since_epoch().count();
    return hex16(ns < 0 ? 0 : static_cast<std::uint64_t>(ns)) + hex16(next_probe_counter());
}

std::string probe_request_body(std::string_view nonce) {
    json::TextWriter w;
    w.begin_object();
    w.key("model");
    w.string(kProbeModel);
    w.key("input");
    w.string("Reply exactly OK");
    w.key("stream");
    w.boolean(true);
    w.key("store");
    w.boolean(false);
    w.key("max_output_tokens");
    w.u64(8);
    w.key("metadata");
    w.begin_object();
    // ProbeStreamVerifier::echo looks for the nonce under this same key, so the two have to change
    // together.
    w.key("kavex_probe_nonce");
    w.string(nonce);
    w.end_object();
    w.end_object();
    return w.take();
}

// An empty result lets the sample go on to its headers and stream. Statuses without a class of
// their own, redirects included, end as unknown: 503 gives "synthetic request returned HTTP 503".
std::optional<ProbeFailure> evaluate_sample_status(int status) {
    auto s = status_of(status);
    if (status == 429) return ProbeFailure{ProbeErrorClass::rate_limited, "synthetic request was rate limited", s};
    if (status >= 200 && status <= 299) return std::nullopt;
    const ProbeErrorClass c = status == 401   ? ProbeErrorClass::auth_required
                              : status == 403 ? ProbeErrorClass::auth_failed
                                              : ProbeErrorClass::unknown;
    return ProbeFailure{c, "synthetic request returned HTTP " + std::to_string(status), s};
}

std::optional<ProbeFailure> check_probe_response_headers(const http::ResponseHead& head) {
    // Comparing with filled optionals makes an empty header result a mismatch too. Both headers
    // must match before the stream counts as a probe answer.
    if (head.header_text("x-synthetic-probe-version") == std::optional<std::string_view>("1") &&
        head.header_text("x-synthetic-probe-profile") == std::optional<std::string_view>(kProbeProfileId))
        return std::nullopt;
    return ProbeFailure{ProbeErrorClass::invalid_profile, "synthetic response headers did not identify protocol 1",
                        status_of(head.status)};
}

// ---- SseDecoder

std::expected<std::vector<SseEvent>, ProbeFailure> SseDecoder::push(std::string_view chunk) {
    // Counts all bytes of the stream, line ends and comment lines included, and refuses a chunk
    // before storing it. A total of exactly 32768 passes.
    if (received_ + chunk.size() > kProbeStreamLimit)
        return failure(ProbeErrorClass::malformed_stream, "synthetic response stream exceeded the size limit");
    received_ += chunk.size();
    pending_.append(chunk);
    std::vector<SseEvent> out;
    std::size_t start = 0;
    // Handles the complete lines and leaves the unfinished rest for the next chunk. From "data:
    // a\r\nda" it takes the line "data: a" and keeps "da".
    for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
        std::string_view text(pending_.data() + start, nl - start);
        if (text.ends_with('\r')) text.remove_suffix(1);
        // A failure ends the stream: events decoded earlier in the same chunk are not returned.
        if (auto f = line(text, out)) return std::unexpected(*f);
        start = nl + 1;
    }
    // Erased once after the loop, because text is a view into pending_ and start is an offset into
    // it.
    pending_.erase(0, start);
    return out;
}

// The end of the stream counts as the end of the last line and of the last event, so an event
// without its closing newline or blank line is still delivered.
std::expected<std::vector<SseEvent>, ProbeFailure> SseDecoder::finish() {
    std::vector<SseEvent> out;
    if (!pending_.empty()) {
        std::string rest = std::move(pending_);
        pending_.clear();
        if (auto f = line(rest, out)) return std::unexpected(*f);
    }
    dispatch(out);
    return out;
}

// Takes one line without its line end. A blank line closes the event and a leading colon marks a
// comment. Otherwise the first colon separates name and value, and one space after it is dropped:
// "data:  x" gives " x". A line without a colon is a name with an empty value.
std::optional<ProbeFailure> SseDecoder::line(std::string_view text, std::vector<SseEvent>& out) {
    if (text.empty()) {
        dispatch(out);
        return std::nullopt;
    }
    if (text.starts_with(':')) return std::nullopt;
    // Checked on whole lines, not on chunks, so a character whose bytes arrive in two chunks is
    // judged when it is complete.
    if (!platform::is_valid_utf8(text))
        return ProbeFailure{ProbeErrorClass::malformed_stream, "SSE stream split an invalid UTF-8 sequence", {}};
    std::string_view name = text;
    std::string_view value;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        name = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    // Data lines add up until the event closes, while a later event name replaces an earlier one.
    // Other field names are ignored.
    if (name == "data") data_.emplace_back(value);
    else if (name == "event") event_ = std::string(value);
    return std::nullopt;
}

void SseDecoder::dispatch(std::vector<SseEvent>& out) {
    // Extra blank lines produce no event. An event name alone does, with empty data.
    if (!event_ && data_.empty()) return;
    SseEvent e;
    for (std::size_t i = 0; i < data_.size(); ++i) {
        // Joins data lines with newlines between them and none at the end: "a" and "b" give
        // "a\nb".
        if (i) e.data.push_back('\n');
        e.data += data_[i];
    }
    e.event = std::move(event_);
    out.push_back(std::move(e));
    data_.clear();
    // Needed after the move above: a moved-from optional still holds a value, and the next blank
    // line would otherwise produce another event.
    event_.reset();
}

// ---- ProbeStreamVerifier

std::optional<ProbeFailure> ProbeStreamVerifier::echo(const json::Value& v) {
    // Runs on the event itself and on its "response" member. The second key is tried when the
    // first is absent, not when it has the wrong type. Metadata that is missing or not an object
    // is no failure here; finish decides whether the echoes ever came.
    const json::Value* meta = member(v, "metadata");
    if (!meta) meta = member(v, "response_metadata");
    if (!meta || !meta->is_object()) return std::nullopt;
    // A value that is not a string counts as not echoed, whereas a string that differs fails the
    // sample at once.
    if (auto* profile = string_member(*meta, "kavex_probe_profile")) {
        if (profile->view() != kProbeProfileId)
            return ProbeFailure{ProbeErrorClass::invalid_profile, "synthetic profile changed", {}};
        profile_echoed_ = true;
    }
    if (auto* nonce = string_member(*meta, "kavex_probe_nonce")) {
        if (nonce->view() != nonce_)
            return ProbeFailure{ProbeErrorClass::invalid_nonce, "synthetic nonce did not match", {}};
        nonce_echoed_ = true;
    }
    // The last metadata seen decides, also when it leaves these out.
    server_first_delta_ms_ = reported_ms(member(*meta, "kavex_probe_actual_first_delta_ms"));
    server_timer_drift_ms_ = reported_ms(member(*meta, "kavex_probe_max_timer_drift_ms"));
    return std::nullopt;
}

// Checks what applies to any event first (JSON, echoes, sequence, response id) and the type last.
// An error event with a wrong nonce is therefore reported as invalid_nonce, not as a failed
// response.
std::expected<EventVerdict, ProbeFailure> ProbeStreamVerifier::verify(const SseEvent& event, MonoTime now) {
    auto parsed = json::parse_json_value(event.data);
    if (!parsed) return failure(ProbeErrorClass::malformed_stream, "invalid SSE JSON: " + parsed.error().display());
    const json::Value& v = *parsed;
    std::string type;
    // The type inside the JSON wins over the stream's event name. With neither, type stays empty
    // and the event is refused at the end.
    if (auto* t = string_member(v, "type")) type = t->str();
    else if (event.event) type = *event.event;

    if (auto f = echo(v)) return std::unexpected(*f);
    if (auto* seq = member(v, "sequence_number")) {
        if (auto n = non_negative_integer(*seq)) {
            // Numbers must grow but may skip: 3 then 7 passes, 7 then 7 fails. An event without a
            // usable number leaves the last one in place.
            if (last_sequence_ && *last_sequence_ >= *n)
                return failure(ProbeErrorClass::malformed_stream, "event sequence is not increasing");
            last_sequence_ = *n;
        }
    }
    const json::Value* response = member(v, "response");
    if (response) {
        if (auto* id = string_member(*response, "id")) {
            // The first id seen binds the rest of the stream; events without an id are not held
            // against it.
            if (!response_id_) response_id_ = id->str();
            else if (*response_id_ != id->view())
                return failure(ProbeErrorClass::malformed_stream, "response id changed mid-stream");
        }
        // Comes after the echo of the event itself, so when both carry metadata the timer readings
        // of the response stay.
        if (auto f = echo(*response)) return std::unexpected(*f);
    }

    if (type == "error" || type == "response.failed")
        return failure(ProbeErrorClass::malformed_stream, "synthetic response failed");
    // Data consisting of the bare text [DONE] has already failed as invalid JSON; this catches it
    // as a type or event name.
    if (type == "[DONE]") return failure(ProbeErrorClass::malformed_stream, "DONE is not a Responses completion");
    // These carry nothing further to check and do not touch the delta count.
    for (std::string_view plain : {"response.created", "response.in_progress", "response.output_item.added",
                                   "response.output_item.done", "response.content_part.added",
                                   "response.content_part.done", "response.output_text.done"})
        if (type == plain) return EventVerdict{};
    if (type == "response.output_text.delta") {
        const json::Value* text = member(v, "delta");
        // Used when "delta" is absent; a "delta" of null is found and accepted as empty below.
        if (!text) text = member(v, "text");
        if (!text) return failure(ProbeErrorClass::malformed_stream, "delta event has no text");
        // Empty pieces are accepted without being counted, and they do not set the time of the
        // first delta.
        if (text->is_null() || (text->is_string() && text->if_string()->empty())) return EventVerdict{};
        auto* piece = text->if_string();
        if (!piece) return failure(ProbeErrorClass::malformed_stream, "delta event text is not a string");
        // The count is tested first so that a fourth piece never indexes past the array. Pieces
        // must arrive split as expected: "O" and then "K" pass, a single "OK" fails.
        if (delta_count_ >= kExpectedPieces.size() || piece->view() != kExpectedPieces[delta_count_])
            return failure(ProbeErrorClass::malformed_stream, "unexpected synthetic text delta");
        ++delta_count_;
        deltas_.push_back(piece->str());
        EventVerdict verdict{EventVerdict::Kind::text_delta, piece->str(), false};
        // The time is the caller's now for this event, recorded once; later deltas leave it
        // unchanged.
        if (!first_delta_at_) {
            first_delta_at_ = now;
            verdict.first = true;
        }
        return verdict;
    }
    if (type == "response.completed") {
        if (delta_count_ != kExpectedPieces.size())
            return failure(ProbeErrorClass::malformed_stream, "response completed before OK newline");
        // The status is read from the response object, so a completion event without one fails
        // here as well.
        const json::String* status = response ? string_member(*response, "status") : nullptr;
        if (!status || status->view() != "completed")
            return failure(ProbeErrorClass::malformed_stream, "response terminal status is not completed");
        completed_ = true;
        return EventVerdict{EventVerdict::Kind::completion, {}, false};
    }
    return failure(ProbeErrorClass::malformed_stream, "unexpected Responses event " + type);
}

// Missing echoes are reported ahead of a missing completion. A stream that breaks off before any
// metadata is thus invalid_nonce, and stream_timeout remains for one that echoed both values but
// did not complete.
std::optional<ProbeFailure> ProbeStreamVerifier::finish() const {
    if (completed_ && delta_count_ == kExpectedPieces.size() && nonce_echoed_ && profile_echoed_) return std::nullopt;
    if (!nonce_echoed_)
        return ProbeFailure{ProbeErrorClass::invalid_nonce, "synthetic stream did not echo its nonce", {}};
    if (!profile_echoed_)
        return ProbeFailure{ProbeErrorClass::invalid_profile, "synthetic stream did not identify its profile", {}};
    return ProbeFailure{ProbeErrorClass::stream_timeout, "synthetic stream ended before completion", {}};
}

}  // namespace kavex::lines
