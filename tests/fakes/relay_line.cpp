/*
 * Answers as a relay in front of a model API, with faults and timing set by knobs. Each request
 * goes through handle, which holds the mutex, copies the knobs, checks the key and routes by
 * method and path; a request for the probe model goes on to probe_stream. The same mutex guards
 * the knobs, keys, models, sample count and random generator. Delays are written into the Reply,
 * not slept here, so the lock is held only while an answer is built.
 */
#include "fakes/relay_line.hpp"

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/model_provider.hpp"

namespace kavex::fakes {

namespace {

using json::Value;

constexpr std::string_view kProbeModel = "kavex-line-probe-v1";
// The timings add up: first delta at 200 ms, two more 100 ms apart, completion 100 ms after the
// last, 500 in all. The stream itself follows the knobs, not these figures.
constexpr std::string_view kProfile =
    R"({"id":"responses-v1","model":"kavex-line-probe-v1","target_first_delta_ms":200,"delta_interval_ms":100,)"
    R"("delta_count":3,"completion_target_ms":500})";

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The JSON writer adds the quotes and escapes, so a line feed in a delta cannot break the event's
// data line.
std::string json_quoted(std::string_view s) { return json::compact_text(Value(s)); }

// Any kind but these two gives the working answer; "missing" is handled before the call.
// Unsupported differs from it only in protocol_version 2.
std::string capability_body(const std::string& kind) {
    if (kind == "disabled") return R"({"object":"line_probe","protocol_version":1,"enabled":false,"profile":null})";
    if (kind == "unsupported")
        return R"({"object":"line_probe","protocol_version":2,"enabled":true,"profile":)" + std::string(kProfile) + "}";
    return R"({"object":"line_probe","protocol_version":1,"enabled":true,"profile":)" + std::string(kProfile) + "}";
}

}  // namespace

FakeRelayLine::FakeRelayLine() : FakeRelayLine(ScriptedServer::Options{}) {}

// With the same seed, knobs and order of requests, the random draws repeat.
FakeRelayLine::FakeRelayLine(ScriptedServer::Options options, std::uint32_t seed)
    : random_(seed), server_(std::move(options)) {
    server_.set_handler([this](const RecordedRequest& req) { return handle(req); });
}

void FakeRelayLine::set_knobs(LineKnobs knobs) {
    // Takes effect from the next request; one already being answered works on its own copy.
    std::lock_guard lock(mutex_);
    knobs_ = std::move(knobs);
}

LineKnobs FakeRelayLine::knobs() const {
    std::lock_guard lock(mutex_);
    return knobs_;
}

void FakeRelayLine::accept_key(std::string key) {
    // Keys add up and are stored without the "Bearer " prefix. Until one is added, all paths but
    // the status check get 401.
    std::lock_guard lock(mutex_);
    keys_.push_back(std::move(key));
}

void FakeRelayLine::set_models(std::vector<std::string> models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

std::size_t FakeRelayLine::probe_samples() const {
    std::lock_guard lock(mutex_);
    return probe_samples_;
}

// The caller must hold the mutex: this changes the sample count and the random generator without
// locking.
Reply FakeRelayLine::probe_stream(const RecordedRequest& req, const LineKnobs& k) {
    // Counted before the error and stall branches, so samples that fail or hang count too.
    ++probe_samples_;
    // The draw lies from 0 up to but not including 1, so a rate of 1 fails every sample. At 0
    // nothing is drawn, which leaves the generator's sequence untouched.
    if (k.error_rate > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < k.error_rate)
        return Reply::json(k.error_status, R"({"error":{"message":"line busy"}})");
    if (k.stall == LineKnobs::Stall::head) return Reply::hanging();
    // Stays empty if the body is not JSON or a step on the way to the nonce is absent; the stream
    // then echoes an empty string.
    std::string nonce;
    if (auto body = json::parse_json_value(req.body)) {
        auto* o = body->if_object();
        auto* meta = o ? o->find("metadata") : nullptr;
        auto* n = meta && meta->if_object() ? meta->if_object()->find("kavex_probe_nonce") : nullptr;
        if (n && n->is_string()) nonce = std::string(n->as_str());
    }
    // The metadata object is left open on purpose: the first event closes it at once, the last one
    // adds its measurements before closing it.
    const std::string echo = R"("metadata":{"kavex_probe_profile":"responses-v1","kavex_probe_nonce":)" + json_quoted(nonce);
    int seq = 0;
    // Fields must start with a comma, as they follow the sequence number. Numbering starts at 1
    // and follows the order of the calls, so events must be built in the order they are sent.
    auto event = [&](std::string_view type, std::string fields) {
        return sse_event(type, R"({"type":")" + std::string(type) + R"(","sequence_number":)" +
                                   std::to_string(++seq) + fields + "}");
    };
    auto delta = [&](std::string_view text) { return event("response.output_text.delta", ",\"delta\":" + json_quoted(text)); };
    std::vector<Segment> segments;
    segments.push_back({event("response.created", R"(,"response":{"id":"resp_probe","status":"in_progress",)" + echo + "}}"), Ms(0)});
    // The three deltas together spell "OK" and a line feed.
    segments.push_back({delta("O"), k.first_delta});
    segments.push_back({delta("K"), k.delta_interval});
    if (k.stall == LineKnobs::Stall::stream) {
        // Nothing more for an hour: the connection stays open and silent.
        segments.push_back({delta("\n"), Ms(3'600'000)});
    } else {
        segments.push_back({delta("\n"), k.delta_interval});
        segments.push_back({event("response.completed",
                                  R"(,"response":{"id":"resp_probe","status":"completed",)" + echo +
                                      R"(,"kavex_probe_actual_first_delta_ms":)" + std::to_string(k.first_delta.count()) +
                                      R"(,"kavex_probe_max_timer_drift_ms":)" + std::to_string(k.timer_drift_ms) + "}}"),
                            k.delta_interval});
    }
    return Reply::sse(std::move(segments))
        .with_header("x-synthetic-probe-version", "1")
        .with_header("x-synthetic-probe-profile", "responses-v1");
}

Reply FakeRelayLine::handle(const RecordedRequest& req) {
    std::lock_guard lock(mutex_);
    const LineKnobs k = knobs_;
    // The jitter range includes both ends: latency 50 with jitter 20 gives 50 to 70 ms.
    const Ms delay = k.latency + (k.jitter.count() > 0
                                      ? Ms(std::uniform_int_distribution<long long>(0, k.jitter.count())(random_))
                                      : Ms(0));
    auto answer = [&]() -> Reply {
        const std::string_view path = path_of(req.target);
        // Comes before the key check, so the status can be read without a key.
        if (req.method == "GET" && path == "/api/status")
            return Reply::json(200, k.status_ok ? R"({"success":true,"data":{"status":"ok"}})" : R"({"success":false})");
        auto auth = req.header("authorization");
        bool accepted = false;
        for (const auto& key : keys_)
            if (auth && *auth == "Bearer " + key) accepted = true;
        if (!accepted)
            return Reply::json(401, R"({"error":{"message":"invalid api key","code":"invalid_api_key"}})");
        if (req.method == "GET" && path == "/v1/models") {
            std::string data;
            for (const auto& m : models_) data += (data.empty() ? "" : ",") + std::string(R"({"id":)") + json_quoted(m) + R"(,"object":"model"})";
            return Reply::json(200, R"({"object":"list","data":[)" + data + "]}");
        }
        if (req.method == "GET" && path == "/v1/line-probe") {
            if (k.capability == "missing") return Reply::text(404, "not found");
            return Reply::json(200, capability_body(k.capability));
        }
        if (req.method == "POST" && path == "/v1/responses") {
            auto body = json::parse_json_value(req.body);
            auto* o = body ? body->if_object() : nullptr;
            auto* model = o ? o->find("model") : nullptr;
            // A body that is not JSON, or that names another model, falls through to the ordinary
            // completed stream and is not counted as a sample.
            if (model && model->is_string() && model->as_str() == kProbeModel) return probe_stream(req, k);
            return Reply::sse(completed_responses_events());
        }
        if (req.method == "GET" && path == "/v1/responses") return websocket_upgrade_refused();
        if (req.method == "POST" && path == "/v1/messages") return model_provider_reply(req, Persona{}, ProviderKnobs{});
        return Reply::text(404, "not found");
    };
    Reply r = answer();
    // Errors such as 401 and 404 are delayed too; only a hanging reply is left as it is.
    if (!r.hang) r.head_delay = delay;
    return r;
}

}  // namespace kavex::fakes
