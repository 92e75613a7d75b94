#pragma once
// A fake relay line over HTTP or HTTPS (a test CA): its status document
// ("/api/status"), its model catalog ("/v1/models"), the synthetic probe
// protocol ("/v1/line-probe", and "/v1/responses" with the probe model), and
// the verifications a binding makes on a line (a Responses stream for other
// models, an Anthropic Messages answer). Knobs make it slow, uneven, failing
// or stalling; several on one machine stand for several lines. Also runs as a
// standalone program (fake_relay_line).

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

struct LineKnobs {
    Ms latency{0};            // before every answer's head
    Ms jitter{0};             // up to this much more, drawn for each answer
    double error_rate = 0;    // share of probe samples answered with error_status
    int error_status = 500;
    enum class Stall : std::uint8_t { none, head, stream };
    Stall stall = Stall::none;  // probe samples: no head at all, or "O" and "K" and then nothing
    // The capability reply: "enabled", "disabled", "unsupported", or "missing" (404).
    std::string capability = "enabled";
    Ms first_delta{200};      // the probe stream's first text delta after its head
    Ms delta_interval{100};   // between the next deltas and the completion
    std::uint64_t timer_drift_ms = 2;  // what the line reports of its own timers
    bool status_ok = true;    // "/api/status" says success true
};

class FakeRelayLine {
public:
    FakeRelayLine();
    explicit FakeRelayLine(ScriptedServer::Options options, std::uint32_t seed = 1);
    FakeRelayLine(const FakeRelayLine&) = delete;
    FakeRelayLine& operator=(const FakeRelayLine&) = delete;

    [[nodiscard]] std::string origin() const { return server_.origin(); }
    [[nodiscard]] std::uint16_t port() const { return server_.port(); }
    ScriptedServer& server() { return server_; }

    void set_knobs(LineKnobs knobs);
    [[nodiscard]] LineKnobs knobs() const;
    void accept_key(std::string key);
    void set_models(std::vector<std::string> models);
    // Probe samples answered so far.
    [[nodiscard]] std::size_t probe_samples() const;

private:
    Reply handle(const RecordedRequest& req);
    Reply probe_stream(const RecordedRequest& req, const LineKnobs& k);

    mutable std::mutex mutex_;
    LineKnobs knobs_;
    std::vector<std::string> keys_;
    std::vector<std::string> models_ = {"gpt-5.1", "claude-opus"};
    std::mt19937 random_;
    std::size_t probe_samples_ = 0;
    // Last, so that it stops answering before what it answers from goes.
    ScriptedServer server_;
};

}  // namespace kavex::fakes
