#pragma once
// The desktop's side of the synthetic probe protocol: a line announces one
// fixed profile at "/v1/line-probe"; for a request with the probe model it
// streams "O", "K" and a newline as three Responses text deltas, completes,
// echoes the nonce and the profile, and reports its own timer readings in the
// metadata. Here: judging the capability reply, the sample request's body and
// nonce, the checks of a sample's status and headers, the event-stream
// decoder and the verifier of every event. No network.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/types.hpp"
#include "core/time.hpp"
#include "lines/line_records.hpp"
#include "lines/probe_records.hpp"

namespace kavex::lines {

inline constexpr std::string_view kProbeModel = "kavex-line-probe-v1";
inline constexpr std::size_t kCapabilityBodyLimit = 16384;
inline constexpr std::size_t kProbeStreamLimit = 32768;

// The one profile the desktop accepts.
CapabilityProfile supported_probe_profile();
// Protocol 1, enabled, and exactly the supported profile.
bool capability_supported(const LineProbeCapability& capability);

// A protocol failure: its class, its message and the HTTP status that came with it.
struct ProbeFailure {
    ProbeErrorClass error_class = ProbeErrorClass::unknown;
    std::string message;
    std::optional<std::uint16_t> http_status;
    friend bool operator==(const ProbeFailure&, const ProbeFailure&) = default;
};

// "…/v1/line-probe" and "…/v1/responses" under the base URL without its trailing "/"s.
std::string trim_trailing_slashes(std::string_view base_url);
std::string capability_url(std::string_view base_url);
std::string sample_url(std::string_view base_url);

// 401, 403, 404 and 429 decide without the body.
std::optional<ProbeFailure> capability_failure_by_status(int status);
// Every other status: the body decides (at most 16384 bytes).
std::expected<CapabilityProfile, ProbeFailure> evaluate_capability_body(int status, std::string_view body);

// 32 lowercase hex digits: wall-clock nanoseconds (0 when they do not fit a
// signed 64-bit count) and a process-wide counter, 16 digits each.
std::string new_probe_nonce(const Clock& clock = real_clock());
// The counter behind nonces and run identifiers: its current value, then one more.
std::uint64_t next_probe_counter();
// {"model","input","stream","store","max_output_tokens","metadata":{"kavex_probe_nonce"}}
std::string probe_request_body(std::string_view nonce);

std::optional<ProbeFailure> evaluate_sample_status(int status);
std::optional<ProbeFailure> check_probe_response_headers(const http::ResponseHead& head);

struct SseEvent {
    std::string data;
    std::optional<std::string> event;
    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// A line-based subset of server-sent events, at most 32768 bytes in all.
class SseDecoder {
public:
    std::expected<std::vector<SseEvent>, ProbeFailure> push(std::string_view chunk);
    std::expected<std::vector<SseEvent>, ProbeFailure> finish();

private:
    std::optional<ProbeFailure> line(std::string_view text, std::vector<SseEvent>& out);
    void dispatch(std::vector<SseEvent>& out);

    std::string pending_;
    std::vector<std::string> data_;
    std::optional<std::string> event_;
    std::uint64_t received_ = 0;
};

// What one event was.
struct EventVerdict {
    enum class Kind : std::uint8_t { accepted, text_delta, completion };
    Kind kind = Kind::accepted;
    std::string text;    // a text delta's piece
    bool first = false;  // the sample's first accepted text delta
};

class ProbeStreamVerifier {
public:
    explicit ProbeStreamVerifier(std::string nonce) : nonce_(std::move(nonce)) {}

    std::expected<EventVerdict, ProbeFailure> verify(const SseEvent& event, MonoTime now);
    std::optional<ProbeFailure> finish() const;

    [[nodiscard]] std::uint32_t delta_count() const { return delta_count_; }
    [[nodiscard]] bool completed() const { return completed_; }
    [[nodiscard]] std::optional<MonoTime> first_delta_at() const { return first_delta_at_; }
    [[nodiscard]] std::optional<std::uint64_t> server_first_delta_ms() const { return server_first_delta_ms_; }
    [[nodiscard]] std::optional<std::uint64_t> server_timer_drift_ms() const { return server_timer_drift_ms_; }

private:
    std::optional<ProbeFailure> echo(const json::Value& v);

    std::string nonce_;
    std::optional<std::uint64_t> last_sequence_;
    std::optional<std::uint64_t> server_first_delta_ms_;
    std::optional<std::uint64_t> server_timer_drift_ms_;
    std::vector<std::string> deltas_;
    std::optional<std::string> response_id_;
    std::optional<MonoTime> first_delta_at_;
    std::uint32_t delta_count_ = 0;
    bool completed_ = false;
    bool profile_echoed_ = false;
    bool nonce_echoed_ = false;
};

}  // namespace kavex::lines
