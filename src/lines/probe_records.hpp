/*
 * Defines the value types that carry probe results from a single sample up to the stored history,
 * together with their JSON form. The records nest by value: a summary can hold a sample, a
 * snapshot holds summaries and samples, and a progress event can carry one of each. A type's
 * json_record ties quoted keys to members, while the name tables and codecs further down supply
 * the texts of enumerations and instants. Those come before the record definitions that name them,
 * so several json_record bodies stand at the end.
 */
#pragma once
// The records of synthetic line probes: one sample, a line's summary with its
// content-gap statistics, a run's snapshot, the probe history file, and the
// progress event of a run. Each is written compactly for the front end and
// indented for the history file, from one declaration.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex::lines {

// The point a sample reached; also a summary's status. "unknown" is only ever read from a file.
enum class ProbePhase : std::uint8_t {
    // The cases pair by position with the texts in EnumNames<ProbePhase> below; a case added or
    // moved here needs the same change there.
    queued,
    capability,
    headers,
    first_content,
    completed,
    failed,
    blocked,
    cancelled,
    terminal,
    unknown,
};
// outcome_of_class never gives completed or unknown: an error class leads to one of the four cases
// between them.
enum class ProbeOutcome : std::uint8_t { completed, failed, blocked, rate_limited, cancelled, unknown };
enum class ProbeErrorClass : std::uint8_t {
    network,
    headers_timeout,
    first_content_timeout,
    // Also what ProbeStreamVerifier::finish gives when the stream ended with both echoes but
    // without completion, whether or not a timer ran out.
    stream_timeout,
    // Covers broken JSON and UTF-8, exceeded size limits, wrong order or text of events, and a
    // response that reports its own failure.
    malformed_stream,
    // Given for response headers that do not identify the protocol, and for a profile echo that is
    // wrong or never came.
    invalid_profile,
    // Given for a nonce echo that is wrong or never came.
    invalid_nonce,
    unsupported,
    disabled,
    auth_required,
    auth_failed,
    // Stands for a 404 on the capability URL, which does not tell why the line did not answer; its
    // outcome is blocked.
    ambiguous,
    // Sorted as failed, unlike rate_limited, which has an outcome of its own.
    busy,
    rate_limited,
    cancelled,
    // Among others, a sample's HTTP status without a class of its own, such as 500.
    unknown,
};
// Read through TolerantEnumCodec in a sample, so a text outside the table becomes unknown.
enum class ConnectionCategory : std::uint8_t { first, subsequent, unknown };

// An instant written as RFC 3339 in UTC ending in "Z" (3, 6 or 9 fraction
// digits only when needed); read from any RFC 3339 date-time with an offset.
struct UtcInstant {
    // Just the moment, without the offset it was read with: 12:00+02:00 and 10:00Z on the same day
    // compare equal.
    SystemTime at{};
    friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// Used in several places that must agree: the supported profile, the response header check, the
// echo check and the default of a sample's profile.
inline constexpr std::string_view kProbeProfileId = "responses-v1";

// The defaults describe a completed sample. Code that records a failure has to set phase, outcome
// and error_class together; outcome_of_class and phase_of_class derive the first two from the
// class.
struct SyntheticProbeSample {
    std::string run_id;
    std::uint32_t sample_index = 0;
    std::string line_id;
    std::string origin_fingerprint;
    std::string profile{kProbeProfileId};
    ConnectionCategory connection_category = ConnectionCategory::first;
    // Three states: empty is distinct from false and says nothing about reuse.
    std::optional<bool> connection_reused;
    std::optional<std::string> http_version;
    ProbePhase phase = ProbePhase::completed;
    ProbeOutcome outcome = ProbeOutcome::completed;
    std::optional<ProbeErrorClass> error_class;
    std::optional<std::string> error;
    std::optional<std::uint16_t> http_status;
    // In this and the other optional times, empty means no value, which is not the same as a
    // measured 0 ms.
    std::optional<std::uint64_t> headers_ms;
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::uint64_t> total_ms;
    std::vector<std::uint64_t> content_gap_ms;
    std::optional<std::uint64_t> server_target_ms;
    std::optional<std::uint64_t> server_actual_ms;
    std::optional<std::uint64_t> server_max_timer_drift_ms;
    // Signed, unlike the other times, so it can hold a negative difference.
    std::optional<std::int64_t> path_overhead_ms;
    std::uint32_t content_delta_count = 0;
    // False by default although phase and outcome start as completed, so it has to be set on its
    // own.
    bool stream_complete = false;
    bool calibration_valid = false;
    UtcInstant observed_at;

    // The return type is deduced from the body near the end of the header, so code that calls this
    // has to come after that definition.
    static auto json_record();
    friend bool operator==(const SyntheticProbeSample&, const SyntheticProbeSample&) = default;
};

// The three statistics are optional so that a summary without gaps can leave them empty instead of
// showing 0 ms.
struct ContentGapSummary {
    std::uint64_t count = 0;
    std::optional<std::uint64_t> median_ms;
    std::optional<std::uint64_t> min_ms;
    std::optional<std::uint64_t> max_ms;

    static auto json_record() {
        using R = ContentGapSummary;
        return json::record<R>("ContentGapSummary", json::lenient, json::field("count", &R::count),
                               json::field("median_ms", &R::median_ms), json::field("min_ms", &R::min_ms),
                               json::field("max_ms", &R::max_ms));
    }
    friend bool operator==(const ContentGapSummary&, const ContentGapSummary&) = default;
};

// The counters from completed to cancelled mirror the cases of ProbeOutcome, except unknown.
// rate_limited is therefore counted apart from failed, even though phase_of_class gives such a
// sample the phase failed.
struct LineProbeSummary {
    std::string line_id;
    std::uint32_t attempted = 0;
    std::uint32_t pending = 0;
    std::uint32_t completed = 0;
    std::uint32_t failed = 0;
    std::uint32_t blocked = 0;
    std::uint32_t rate_limited = 0;
    std::uint32_t cancelled = 0;
    // A full copy of the sample, not a reference into a list, so the summary can be stored and
    // read without the samples beside it.
    std::optional<SyntheticProbeSample> first_request_result;
    std::uint32_t subsequent_sample_count = 0;
    std::optional<std::uint64_t> median_ttft_ms;
    std::optional<std::uint64_t> min_ttft_ms;
    std::optional<std::uint64_t> max_ttft_ms;
    std::optional<std::uint64_t> p95_ttft_ms;
    ContentGapSummary content_gap_summary;
    std::uint32_t calibration_excluded_count = 0;
    std::string evidence_scope;
    // Has no rate-limited case to show; that detail is in the counters.
    ProbePhase status = ProbePhase::queued;
    std::optional<std::string> recommendation;
    // Holds a point in time, not a length of time, despite its name: a reader has to subtract it
    // from the current time to get an age.
    std::optional<UtcInstant> sample_age;

    static auto json_record();
    friend bool operator==(const LineProbeSummary&, const LineProbeSummary&) = default;
};

// A self-contained copy of a run's state: it holds its summaries and samples by value, so copying
// a snapshot copies them all and comparing two compares them all.
struct ProbeRunSnapshot {
    std::string run_id;
    std::string scope_fingerprint;
    std::uint64_t duration_seconds = 0;
    // Optional, as is the finish, so that a run can be described before either moment exists.
    std::optional<UtcInstant> started_at;
    std::optional<UtcInstant> finished_at;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t remaining_ms = 0;
    bool running = false;
    std::optional<std::string> terminal_reason;
    std::vector<LineProbeSummary> summaries;
    std::vector<SyntheticProbeSample> samples;

    static auto json_record();
    friend bool operator==(const ProbeRunSnapshot&, const ProbeRunSnapshot&) = default;
};

// line-probe-history-v1.json: kept summaries by scope fingerprint, kept samples by origin fingerprint.
struct LineProbeHistory {
    // The two maps are keyed by different fingerprints, so a key from one must not be used to look
    // up the other.
    std::map<std::string, std::vector<LineProbeSummary>> summaries;
    std::map<std::string, std::vector<SyntheticProbeSample>> samples;

    static auto json_record() {
        using R = LineProbeHistory;
        // The quoted keys are the stored format: renaming a member is harmless to existing files,
        // changing a key is not.
        return json::record<R>("LineProbeHistory", json::lenient, json::field("summaries", &R::summaries).defaulted(),
                               json::field("samples", &R::samples).defaulted());
    }
    friend bool operator==(const LineProbeHistory&, const LineProbeHistory&) = default;
};

// One progress event of a run (the payload of line_probe_progress after its kind).
struct LineProbeProgress {
    std::string run_id;
    std::string scope_fingerprint;
    // Unlike elapsed_ms, which two quick events can share, a sequence number can tell their order.
    std::uint64_t event_seq = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t remaining_ms = 0;
    // This and the other optional members let one type serve events about a line, a sample or the
    // whole run; a receiver has to test each before using it.
    std::optional<std::string> line_id;
    std::optional<std::uint32_t> sample_index;
    ProbePhase phase = ProbePhase::queued;
    std::optional<SyntheticProbeSample> sample;
    std::optional<LineProbeSummary> summary;
    std::optional<std::string> terminal_reason;
    std::optional<ProbeRunSnapshot> snapshot;

    static auto json_record();
};

// The result of start_line_probe.
struct ProbeRunStart {
    std::string run_id;
    std::string scope_fingerprint;
    std::uint64_t duration_seconds = 0;
    // Carries run_id, scope_fingerprint and duration_seconds a second time; whoever fills this
    // record has to keep the two sets equal.
    ProbeRunSnapshot snapshot;

    static auto json_record() {
        using R = ProbeRunStart;
        return json::record<R>("ProbeRunStart", json::lenient, json::field("run_id", &R::run_id),
                               json::field("scope_fingerprint", &R::scope_fingerprint),
                               json::field("duration_seconds", &R::duration_seconds),
                               json::field("snapshot", &R::snapshot));
    }
};

// The result of cancel_line_probe.
struct ProbeRunCancel {
    std::string run_id;
    // Independent of the snapshot: the defaults describe a request that cancelled nothing and has
    // no run to show.
    bool cancelled = false;
    std::optional<ProbeRunSnapshot> snapshot;

    static auto json_record() {
        using R = ProbeRunCancel;
        return json::record<R>("ProbeRunCancel", json::lenient, json::field("run_id", &R::run_id),
                               json::field("cancelled", &R::cancelled), json::field("snapshot", &R::snapshot));
    }
};

// Reads the history file's text; a failure carries the reader's description.
json::Expected<LineProbeHistory> read_probe_history(std::string_view text);
// The history file's indented text.
std::string probe_history_text(const LineProbeHistory& history);

// The outcome and phase a sample with this error class gets.
ProbeOutcome outcome_of_class(ProbeErrorClass c);
// Give a sample both values: for rate_limited the phase alone says failed, and the outcome keeps
// the difference.
ProbePhase phase_of_class(ProbeErrorClass c);

}  // namespace kavex::lines

// The name tables stand ahead of the codecs and records below because an explicit specialisation
// has to be declared before anything makes the compiler instantiate the general template for that
// type.
template <>
struct kavex::json::EnumNames<kavex::lines::ProbePhase> {
    // Positions follow the enumeration from 0: "queued" is 0, "first_content" is 3 and "unknown"
    // is 9.
    static constexpr std::array<std::string_view, 10> names{"queued",    "capability", "headers",   "first_content",
                                                            "completed", "failed",     "blocked",   "cancelled",
                                                            "terminal",  "unknown"};
};
template <>
struct kavex::json::EnumNames<kavex::lines::ProbeOutcome> {
    // Shares several texts with the phases, but the numbers differ: "failed" is 1 here and 5
    // there, so the values must not be cast into each other.
    static constexpr std::array<std::string_view, 6> names{"completed",    "failed",    "blocked",
                                                           "rate_limited", "cancelled", "unknown"};
};
template <>
struct kavex::json::EnumNames<kavex::lines::ProbeErrorClass> {
    // Sixteen texts for sixteen cases, with "busy" at 12. Too many texts would not compile, but
    // too few would leave empty ones at the end without a message.
    static constexpr std::array<std::string_view, 16> names{
        "network",     "headers_timeout", "first_content_timeout", "stream_timeout", "malformed_stream", "invalid_profile",
        "invalid_nonce", "unsupported",   "disabled",              "auth_required",  "auth_failed",      "ambiguous",
        "busy",          "rate_limited",  "cancelled",             "unknown"};
};
template <>
struct kavex::json::EnumNames<kavex::lines::ConnectionCategory> {
    // "unknown" is needed here because TolerantEnumCodec falls back to that case.
    static constexpr std::array<std::string_view, 3> names{"first", "subsequent", "unknown"};
};

namespace kavex::json {

// Gives an instant the JSON form of a string. read takes it from running text and from_value from
// a value already parsed; both name wanted() when they meet another type.
template <>
struct Codec<lines::UtcInstant> {
    static constexpr std::string_view wanted() { return "an RFC 3339 date-time"; }
    static constexpr std::string_view ts_type() { return "string"; }
    static Expected<lines::UtcInstant> read(Reader& r);
    static Expected<lines::UtcInstant> from_value(const Value& v);
    template <class W>
    static void write(W& w, const lines::UtcInstant& t) {
        // The offset an instant was read with is not kept: "12:00:00+02:00" goes back out as
        // "10:00:00Z".
        w.string(format_rfc3339_utc(t.at, UtcStyle::zulu));
    }
};

}  // namespace kavex::json

namespace kavex::lines {

// An enumeration whose texts outside its table read as its "unknown" case.
template <class E>
struct TolerantEnumCodec {
    using read_as = E;
    using written_as = E;
    // Tolerance covers strings alone. Any other JSON type goes to the plain codec, which decides
    // what to do with it. E must have a case named unknown.
    static json::Expected<E> read(json::Reader& r) {
        if (r.skip_ws() == '"') {
            auto s = TRY(r.read_str());
            // A text such as "paused" does not fail the whole record, so one unfamiliar word in a
            // stored sample does not cost the rest of the history.
            return json::enum_from_name<E>(s).value_or(E::unknown);
        }
        return json::Codec<E>::read(r);
    }
    // Follows the same rule as read, so a record gives the same result from text and from a parsed
    // value.
    static json::Expected<E> from_value(const json::Value& v) {
        if (auto* s = v.if_string()) return json::enum_from_name<E>(*s).value_or(E::unknown);
        return json::Codec<E>::from_value(v);
    }
    template <class W>
    static void write(W& w, E e) {
        // The unfamiliar text itself is lost on reading: "paused" read as unknown is written back
        // as "unknown".
        w.string(json::enum_name(e));
    }
};

// phase, outcome and connection_category are read tolerantly, but error_class goes through the
// plain codec, so the fallback to unknown does not apply to it.
inline auto SyntheticProbeSample::json_record() {
    using R = SyntheticProbeSample;
    return json::record<R>(
        "SyntheticProbeSample", json::lenient, json::field("run_id", &R::run_id),
        json::field("sample_index", &R::sample_index), json::field("line_id", &R::line_id),
        json::field("origin_fingerprint", &R::origin_fingerprint), json::field("profile", &R::profile),
        json::field_with<TolerantEnumCodec<ConnectionCategory>>("connection_category", &R::connection_category),
        json::field("connection_reused", &R::connection_reused), json::field("http_version", &R::http_version),
        json::field_with<TolerantEnumCodec<ProbePhase>>("phase", &R::phase),
        json::field_with<TolerantEnumCodec<ProbeOutcome>>("outcome", &R::outcome),
        json::field("error_class", &R::error_class), json::field("error", &R::error),
        json::field("http_status", &R::http_status), json::field("headers_ms", &R::headers_ms),
        json::field("ttft_ms", &R::ttft_ms), json::field("total_ms", &R::total_ms),
        json::field("content_gap_ms", &R::content_gap_ms).defaulted(),
        json::field("server_target_ms", &R::server_target_ms), json::field("server_actual_ms", &R::server_actual_ms),
        json::field("server_max_timer_drift_ms", &R::server_max_timer_drift_ms),
        json::field("path_overhead_ms", &R::path_overhead_ms),
        json::field("content_delta_count", &R::content_delta_count).defaulted(),
        json::field("stream_complete", &R::stream_complete).defaulted(),
        json::field("calibration_valid", &R::calibration_valid).defaulted(),
        json::field("observed_at", &R::observed_at));
}

// status is the one enumeration of the summary itself and is read tolerantly; the nested sample
// follows its own record above.
inline auto LineProbeSummary::json_record() {
    using R = LineProbeSummary;
    return json::record<R>(
        "LineProbeSummary", json::lenient, json::field("line_id", &R::line_id), json::field("attempted", &R::attempted),
        json::field("pending", &R::pending), json::field("completed", &R::completed), json::field("failed", &R::failed),
        json::field("blocked", &R::blocked), json::field("rate_limited", &R::rate_limited),
        json::field("cancelled", &R::cancelled), json::field("first_request_result", &R::first_request_result),
        json::field("subsequent_sample_count", &R::subsequent_sample_count),
        json::field("median_ttft_ms", &R::median_ttft_ms), json::field("min_ttft_ms", &R::min_ttft_ms),
        json::field("max_ttft_ms", &R::max_ttft_ms), json::field("p95_ttft_ms", &R::p95_ttft_ms),
        json::field("content_gap_summary", &R::content_gap_summary),
        json::field("calibration_excluded_count", &R::calibration_excluded_count),
        json::field("evidence_scope", &R::evidence_scope),
        json::field_with<TolerantEnumCodec<ProbePhase>>("status", &R::status),
        json::field("recommendation", &R::recommendation), json::field("sample_age", &R::sample_age));
}

// Has no enumerations of its own, so tolerance for unfamiliar texts comes from the nested
// summaries and samples.
inline auto ProbeRunSnapshot::json_record() {
    using R = ProbeRunSnapshot;
    return json::record<R>("ProbeRunSnapshot", json::lenient, json::field("run_id", &R::run_id),
                           json::field("scope_fingerprint", &R::scope_fingerprint),
                           json::field("duration_seconds", &R::duration_seconds),
                           json::field("started_at", &R::started_at), json::field("finished_at", &R::finished_at),
                           json::field("elapsed_ms", &R::elapsed_ms), json::field("remaining_ms", &R::remaining_ms),
                           json::field("running", &R::running), json::field("terminal_reason", &R::terminal_reason),
                           json::field("summaries", &R::summaries), json::field("samples", &R::samples));
}

inline auto LineProbeProgress::json_record() {
    using R = LineProbeProgress;
    // phase uses the plain codec here, unlike in a sample, so a text outside the table is not
    // turned into unknown by TolerantEnumCodec.
    return json::record<R>("LineProbeProgress", json::lenient, json::field("run_id", &R::run_id),
                           json::field("scope_fingerprint", &R::scope_fingerprint),
                           json::field("event_seq", &R::event_seq), json::field("elapsed_ms", &R::elapsed_ms),
                           json::field("remaining_ms", &R::remaining_ms), json::field("line_id", &R::line_id),
                           json::field("sample_index", &R::sample_index), json::field("phase", &R::phase),
                           json::field("sample", &R::sample), json::field("summary", &R::summary),
                           json::field("terminal_reason", &R::terminal_reason), json::field("snapshot", &R::snapshot));
}

}  // namespace kavex::lines
