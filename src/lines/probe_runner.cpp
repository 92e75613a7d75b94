#include "lines/probe_runner.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>

#include "api/request.hpp"
#include "core/digest.hpp"
#include "core/http/client.hpp"
#include "lines/probe_protocol.hpp"
#include "lines/quick_check.hpp"
#include "lines/statistics.hpp"

namespace kavex::lines {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kCapabilityWait = 3s;
constexpr auto kHeadersWait = 3s;
constexpr auto kStreamWait = 5s;
constexpr auto kFirstContentWait = 3s;
constexpr auto kPacing = 1s;
constexpr auto kProbeConnect = 2s;
constexpr std::uint64_t kServerTargetMs = 200;
constexpr std::uint64_t kDriftLimitMs = 26;

// ---- the HTTP clients

class HttpAnswer final : public ProbeAnswer {
public:
    explicit HttpAnswer(http::Response response) : response_(std::move(response)) {}
    [[nodiscard]] const http::ResponseHead& head() const override { return response_.head(); }
    async::Task<std::expected<std::string, std::string>> next_chunk() override {
        auto chunk = co_await response_.next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error().display());
        co_return std::move(*chunk);
    }

private:
    http::Response response_;
};

class HttpProbeClient final : public ProbeClient {
public:
    explicit HttpProbeClient(http::Client client) : client_(std::move(client)) {}
    async::Task<std::expected<std::unique_ptr<ProbeAnswer>, std::string>> send(http::Request request) override {
        auto response = co_await client_.send(std::move(request));
        if (!response) co_return std::unexpected(response.error().display());
        co_return std::make_unique<HttpAnswer>(std::move(*response));
    }

private:
    http::Client client_;
};

// ---- one run

struct RunState {
    ProbeRunContext context;
    Timekeeper* time = nullptr;
    ProbeClientFactory clients;
    MonoTime start{};
    MonoTime deadline{};
    std::atomic<std::uint64_t> event_seq{0};
    async::AsyncMutexOf<std::map<std::string, std::vector<SyntheticProbeSample>>> table;
    Semaphore permits{kRunPermits};
    std::shared_ptr<const std::atomic<bool>> cancel;

    [[nodiscard]] bool cancelled() const { return cancel->load(); }
    [[nodiscard]] MonoTime now() const { return time->now(); }
};

using Run = std::shared_ptr<RunState>;

std::uint64_t elapsed_ms(const RunState& run) { return whole_ms(run.now() - run.start); }
std::uint64_t remaining_ms(const RunState& run) { return whole_ms(run.deadline - run.now()); }

// Stamps the event with the run, the next sequence number and the time
// (the terminal event brings its own elapsed time and none remaining).
void emit(RunState& run, LineProbeProgress p, bool terminal = false) {
    p.run_id = run.context.run_id;
    p.scope_fingerprint = run.context.scope_fingerprint;
    p.event_seq = run.event_seq.fetch_add(1) + 1;
    if (!terminal) {
        p.elapsed_ms = elapsed_ms(run);
        p.remaining_ms = remaining_ms(run);
    }
    run.context.sink(std::move(p));
}

void emit_line(RunState& run, const LineConfig& line, ProbePhase phase, std::optional<std::uint32_t> index,
               std::optional<SyntheticProbeSample> sample = std::nullopt,
               std::optional<LineProbeSummary> summary = std::nullopt) {
    LineProbeProgress p;
    p.line_id = line.id;
    p.sample_index = index;
    p.phase = phase;
    p.sample = std::move(sample);
    p.summary = std::move(summary);
    emit(run, std::move(p));
}

async::Task<void> record_sample(Run run, const LineConfig& line, SyntheticProbeSample sample) {
    LineProbeSummary summary;
    {
        auto table = co_await run->table.lock();
        (*table)[line.id].push_back(sample);
        std::vector<LineProbeSummary> all;
        for (const auto& [id, samples] : *table) {
            all.push_back(summarize_line_probe(id, run->context.scope_fingerprint, samples, 0, sample.phase));
            if (id == line.id) summary = all.back();
        }
        summary.recommendation = recommend_line(all);
    }
    const ProbePhase phase = sample.phase;
    const std::uint32_t index = sample.sample_index;
    emit_line(*run, line, phase, index, std::move(sample), std::move(summary));
}

SyntheticProbeSample base_sample(const RunState& run, const LineConfig& line, std::uint32_t index,
                                 ConnectionCategory category) {
    SyntheticProbeSample s;
    s.run_id = run.context.run_id;
    s.sample_index = index;
    s.line_id = line.id;
    s.origin_fingerprint = sha256_hex(line.base_url);
    s.connection_category = category;
    s.server_target_ms = kServerTargetMs;
    s.observed_at = UtcInstant{run.time->wall()};
    return s;
}

SyntheticProbeSample failed_sample(SyntheticProbeSample s, const ProbeFailure& f) {
    s.phase = phase_of_class(f.error_class);
    s.outcome = outcome_of_class(f.error_class);
    s.error_class = f.error_class;
    s.error = f.message;
    s.http_status = f.http_status;
    return s;
}

ProbeFailure probe_failure(ProbeErrorClass c, std::string message, std::optional<std::uint16_t> status = std::nullopt) {
    return ProbeFailure{c, std::move(message), status};
}

std::optional<std::uint16_t> status_code_of(const http::ResponseHead& head) { return static_cast<std::uint16_t>(head.status); }

// Sleeps until `at` unless the run is cancelled first; false when cancelled.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<bool> pace(const Run& run, MonoTime at) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto sleep = run->time->sleep_until(at);
    auto flag = wait_for_flag(*run->time, run->cancel);
    auto both = std::move(sleep) || std::move(flag);
    auto woke = co_await async::on_one_strand(std::move(both));
    co_return woke.index() == 0;
}
#pragma GCC diagnostic pop

http::Request authorized(http::Request request, const SecretString& key) {
    request.header("Authorization", api::bearer_value(key));
    request.holds_secrets = true;
    return request;
}

// The whole body, stopping once it passes the capability limit.
async::Task<std::expected<std::string, std::string>> read_capped_body(ProbeAnswer* answer) {
    std::string body;
    for (;;) {
        auto chunk = co_await answer->next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (chunk->empty()) co_return body;
        body += *chunk;
        if (body.size() > kCapabilityBodyLimit) co_return body;
    }
}

// The capability phase; the accepted profile, or the failure to record (none: end without a sample).
struct CapabilityEnd {
    bool accepted = false;
    std::optional<ProbeFailure> failure;
};

async::Task<CapabilityEnd> ask_capability(const Run& run, const LineConfig& line, const SecretString& key) {
    auto permit = co_await race(*run->time, run->deadline, run->cancel, run->permits.acquire());
    if (permit.end == RaceEnd::cancelled)
        co_return CapabilityEnd{false, probe_failure(ProbeErrorClass::cancelled, "capability request cancelled")};
    if (permit.end == RaceEnd::deadline) co_return CapabilityEnd{};

    auto client = run->clients();
    if (!client) co_return CapabilityEnd{false, probe_failure(ProbeErrorClass::network, client.error())};
    const MonoTime wait_until = std::min(run->now() + kCapabilityWait, run->deadline);
    auto sending = (*client)->send(authorized(http::Request::get(capability_url(line.base_url)), key));
    auto sent = co_await race(*run->time, wait_until, run->cancel, std::move(sending));
    if (sent.end == RaceEnd::cancelled)
        co_return CapabilityEnd{false, probe_failure(ProbeErrorClass::cancelled, "capability request cancelled")};
    if (sent.end == RaceEnd::deadline)
        co_return CapabilityEnd{false, probe_failure(ProbeErrorClass::network, "capability request timed out")};
    if (!*sent.value) co_return CapabilityEnd{false, probe_failure(ProbeErrorClass::network, sent.value->error())};
    std::unique_ptr<ProbeAnswer> answer = std::move(**sent.value);
    const int status = answer->head().status;
    if (auto decided = capability_failure_by_status(status)) co_return CapabilityEnd{false, *decided};

    const MonoTime body_until = std::min(run->now() + kCapabilityWait, run->deadline);
    auto reading = read_capped_body(answer.get());
    auto body = co_await race(*run->time, body_until, run->cancel, std::move(reading));
    const auto code = status_code_of(answer->head());
    if (body.end == RaceEnd::cancelled)
        co_return CapabilityEnd{false, probe_failure(ProbeErrorClass::cancelled, "capability response cancelled", code)};
    if (body.end == RaceEnd::deadline)
        co_return CapabilityEnd{false, probe_failure(ProbeErrorClass::network, "capability body timed out", code)};
    if (!*body.value) co_return CapabilityEnd{false, probe_failure(ProbeErrorClass::malformed_stream, body.value->error(), code)};
    auto judged = evaluate_capability_body(status, **body.value);
    if (!judged) co_return CapabilityEnd{false, judged.error()};
    co_return CapabilityEnd{true, std::nullopt};
}

// What the stream phase saw, for the sample built from it.
struct StreamState {
    std::vector<std::uint64_t> gaps;
    std::optional<MonoTime> last_delta;
    std::optional<MonoTime> completion_seen;
};

async::Task<SyntheticProbeSample> stream_phase(const Run& run, const LineConfig& line, SyntheticProbeSample s,
                                               MonoTime sample_start, ProbeAnswer& answer, const std::string& nonce) {
    SseDecoder decoder;
    ProbeStreamVerifier verifier(nonce);
    StreamState seen;
    const MonoTime stream_start = run->now();
    const MonoTime stream_deadline = stream_start + std::min<std::chrono::nanoseconds>(kStreamWait, run->deadline - sample_start);
    const MonoTime first_content_deadline = stream_start + kFirstContentWait;
    std::optional<ProbeFailure> failed;

    auto take_events = [&](std::vector<SseEvent> events) -> std::optional<ProbeFailure> {
        for (const auto& e : events) {
            const MonoTime at = run->now();
            auto verdict = verifier.verify(e, at);
            if (!verdict) return verdict.error();
            if (verdict->kind == EventVerdict::Kind::completion) seen.completion_seen = at;
            if (verdict->kind != EventVerdict::Kind::text_delta) continue;
            if (seen.last_delta) s.content_gap_ms.push_back(whole_ms(at - *seen.last_delta));
            seen.last_delta = at;
            if (verdict->first) emit_line(*run, line, ProbePhase::first_content, s.sample_index);
        }
        return std::nullopt;
    };

    for (;;) {
        const bool waiting_for_content = !verifier.first_delta_at();
        const MonoTime until = waiting_for_content ? std::min(stream_deadline, first_content_deadline) : stream_deadline;
        auto reading = answer.next_chunk();
        auto chunk = co_await race(*run->time, until, run->cancel, std::move(reading));
        if (chunk.end == RaceEnd::cancelled) {
            failed = probe_failure(ProbeErrorClass::cancelled, "synthetic stream cancelled");
            break;
        }
        if (chunk.end == RaceEnd::deadline) {
            failed = waiting_for_content && first_content_deadline <= stream_deadline
                         ? probe_failure(ProbeErrorClass::first_content_timeout, "first synthetic content timed out")
                         : probe_failure(ProbeErrorClass::stream_timeout, "synthetic stream timed out");
            break;
        }
        if (!*chunk.value) {
            failed = probe_failure(ProbeErrorClass::network, chunk.value->error());
            break;
        }
        const std::string& bytes = **chunk.value;
        if (bytes.empty()) {
            auto rest = decoder.finish();
            if (!rest) failed = rest.error();
            else if (auto f = take_events(std::move(*rest))) failed = f;
            else failed = verifier.finish();
            break;
        }
        auto events = decoder.push(bytes);
        if (!events) {
            failed = events.error();
            break;
        }
        if (auto f = take_events(std::move(*events))) {
            failed = f;
            break;
        }
    }

    const MonoTime ended = run->now();
    if (auto first = verifier.first_delta_at()) s.ttft_ms = whole_ms(*first - sample_start);
    if (seen.completion_seen) s.total_ms = whole_ms(ended - sample_start);
    s.server_actual_ms = verifier.server_first_delta_ms();
    s.server_max_timer_drift_ms = verifier.server_timer_drift_ms();
    if (s.ttft_ms && s.server_actual_ms)
        s.path_overhead_ms = static_cast<std::int64_t>(*s.ttft_ms) - static_cast<std::int64_t>(*s.server_actual_ms);
    s.content_delta_count = verifier.delta_count();
    s.calibration_valid = !s.server_max_timer_drift_ms || *s.server_max_timer_drift_ms < kDriftLimitMs;
    s.observed_at = UtcInstant{run->time->wall()};
    if (failed) {
        s.phase = phase_of_class(failed->error_class);
        s.outcome = outcome_of_class(failed->error_class);
        s.error_class = failed->error_class;
        s.error = failed->message;
        s.stream_complete = false;
    } else {
        s.phase = ProbePhase::completed;
        s.outcome = ProbeOutcome::completed;
        s.stream_complete = true;
    }
    co_return s;
}

async::Task<SyntheticProbeSample> one_sample(const Run& run, const LineConfig& line, ProbeClient& client,
                                             const SecretString& key, std::uint32_t index, ConnectionCategory category) {
    const MonoTime sample_start = run->now();
    const std::string nonce = new_probe_nonce();
    http::Request request = http::Request::post_json(sample_url(line.base_url), probe_request_body(nonce));
    const MonoTime headers_until = std::min(sample_start + kHeadersWait, run->deadline);
    auto sending = client.send(authorized(std::move(request), key));
    auto sent = co_await race(*run->time, headers_until, run->cancel, std::move(sending));
    auto base = base_sample(*run, line, index, category);
    if (sent.end == RaceEnd::cancelled)
        co_return failed_sample(std::move(base), probe_failure(ProbeErrorClass::cancelled, "synthetic request cancelled"));
    if (sent.end == RaceEnd::deadline)
        co_return failed_sample(std::move(base), probe_failure(ProbeErrorClass::headers_timeout, "response headers timed out"));
    if (!*sent.value) co_return failed_sample(std::move(base), probe_failure(ProbeErrorClass::network, sent.value->error()));
    std::unique_ptr<ProbeAnswer> answer = std::move(**sent.value);
    base.headers_ms = whole_ms(run->now() - sample_start);
    auto refused = evaluate_sample_status(answer->head().status);
    if (!refused) refused = check_probe_response_headers(answer->head());
    if (refused) co_return failed_sample(std::move(base), *refused);
    base.http_status = status_code_of(answer->head());
    emit_line(*run, line, ProbePhase::headers, index);
    co_return co_await stream_phase(run, line, std::move(base), sample_start, *answer, nonce);
}

async::Task<void> probe_line_task(Run run, LineConfig line) {
    emit_line(*run, line, ProbePhase::queued, std::nullopt);
    if (run->cancelled()) co_return;
    if (!run->context.key) {
        co_await record_sample(run, line,
                               failed_sample(base_sample(*run, line, 0, ConnectionCategory::first),
                                             probe_failure(ProbeErrorClass::auth_required, "no native credential")));
        co_return;
    }
    const SecretString& key = *run->context.key;
    emit_line(*run, line, ProbePhase::capability, std::nullopt);
    auto capability = co_await ask_capability(run, line, key);
    if (!capability.accepted) {
        if (capability.failure)
            co_await record_sample(
                run, line, failed_sample(base_sample(*run, line, 0, ConnectionCategory::first), *capability.failure));
        co_return;
    }
    // The samples go through a client of their own, not the capability's.
    auto client = run->clients();
    if (!client) {
        co_await record_sample(run, line,
                               failed_sample(base_sample(*run, line, 0, ConnectionCategory::first),
                                             probe_failure(ProbeErrorClass::network, client.error())));
        co_return;
    }
    std::uint32_t index = 0;
    MonoTime next = run->now();
    for (;;) {
        if (run->now() + kPacing >= run->deadline || run->cancelled()) co_return;
        if (run->now() < next) {
            if (!co_await pace(run, next)) co_return;
            continue;
        }
        const MonoTime begin = run->now();
        const auto category = index == 0 ? ConnectionCategory::first : ConnectionCategory::subsequent;
        auto permit = co_await race(*run->time, run->deadline, run->cancel, run->permits.acquire());
        if (permit.end == RaceEnd::cancelled) {
            co_await record_sample(run, line,
                                   failed_sample(base_sample(*run, line, index, category),
                                                 probe_failure(ProbeErrorClass::cancelled,
                                                         "synthetic request cancelled before dispatch")));
            co_return;
        }
        if (permit.end == RaceEnd::deadline) co_return;
        auto sample = co_await one_sample(run, line, **client, key, index, category);
        permit.value->release();
        next = std::max(run->now(), begin + kPacing);
        co_await record_sample(run, line, std::move(sample));
        if (index != UINT32_MAX) ++index;
    }
}

// Ticks once a second until the deadline, the cancel flag or `stop`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<void> probe_tick_loop(Run run, std::shared_ptr<std::atomic<bool>> stop,
                                  std::shared_ptr<async::Notify> stopped, std::shared_ptr<OneShot<bool>> done) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        auto sleep = run->time->sleep_until(run->now() + kPacing);
        auto halt = stopped->wait_unless([stop] { return stop->load(); });
        auto both = std::move(sleep) || std::move(halt);
        auto woke = co_await async::on_one_strand(std::move(both));
        if (woke.index() == 1 || stop->load() || run->cancelled() || run->now() >= run->deadline) break;
        emit(*run, LineProbeProgress{});
    }
    done->set(true);
}
#pragma GCC diagnostic pop

// Counts line tasks down; the last one hands the news over.
struct Latch {
    std::atomic<std::size_t> left;
    OneShot<bool> all_done;
    explicit Latch(std::size_t n) : left(n) {}
    void count_down() {
        if (left.fetch_sub(1) == 1) all_done.set(true);
    }
};

}  // namespace

ProbeClientFactory http_probe_clients(http::Network network) {
    return [network = std::move(network)]() -> std::expected<std::shared_ptr<ProbeClient>, std::string> {
        http::ClientConfig config;
        config.user_agent = std::string(kDesktopUserAgent);
        config.http1_only = true;
        config.connect_timeout = kProbeConnect;
        config.redirects = http::RedirectPolicy::none();
        auto client = http::Client::create(network, std::move(config));
        if (!client) return std::unexpected(client.error().display());
        return std::make_shared<HttpProbeClient>(std::move(*client));
    };
}

async::Task<ProbeRunSnapshot> run_line_probes(ProbeRunContext context, ProbeEnv env) {
    auto run = std::make_shared<RunState>();
    run->time = env.time;
    run->clients = std::move(env.clients);
    run->cancel = context.cancel;
    run->start = run->now();
    run->deadline = run->start + env.window.value_or(std::chrono::seconds(context.duration_seconds));
    run->context = std::move(context);

    std::vector<LineConfig> lines;
    {
        std::set<std::string> wanted(run->context.selected.begin(), run->context.selected.end());
        for (const auto& line : run->context.site_lines)
            if (wanted.erase(line.id)) lines.push_back(line);
    }
    auto executor = co_await asio::this_coro::executor;
    auto latch = std::make_shared<Latch>(lines.size());
    if (lines.empty()) latch->all_done.set(true);
    for (const auto& line : lines)
        asio::co_spawn(executor, probe_line_task(run, line), [latch](std::exception_ptr) { latch->count_down(); });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto stopped = std::make_shared<async::Notify>();
    auto ticker_done = std::make_shared<OneShot<bool>>();
    asio::co_spawn(executor, probe_tick_loop(run, stop, stopped, ticker_done), [ticker_done](std::exception_ptr e) {
        if (e) ticker_done->set(true);
    });

    co_await latch->all_done.take();
    stop->store(true);
    stopped->notify_waiters();
    co_await ticker_done->take();

    ProbeRunSnapshot snapshot;
    {
        auto table = co_await run->table.lock();
        for (const auto& [id, samples] : *table) {
            snapshot.samples.insert(snapshot.samples.end(), samples.begin(), samples.end());
            snapshot.summaries.push_back(
                summarize_line_probe(id, run->context.scope_fingerprint, samples, 0, ProbePhase::terminal));
        }
    }
    const auto recommended = recommend_line(snapshot.summaries);
    for (auto& s : snapshot.summaries) s.recommendation = recommended;
    const MonoTime now = run->now();
    const char* reason = run->cancelled() ? "cancelled" : now < run->deadline ? "completed" : "deadline";
    snapshot.run_id = run->context.run_id;
    snapshot.scope_fingerprint = run->context.scope_fingerprint;
    snapshot.duration_seconds = run->context.duration_seconds;
    snapshot.elapsed_ms = whole_ms(now - run->start);
    snapshot.started_at = UtcInstant{run->time->wall() - std::chrono::milliseconds(snapshot.elapsed_ms)};
    snapshot.finished_at = UtcInstant{run->time->wall()};
    snapshot.remaining_ms = 0;
    snapshot.running = false;
    snapshot.terminal_reason = reason;

    LineProbeProgress terminal;
    terminal.phase = ProbePhase::terminal;
    terminal.terminal_reason = reason;
    terminal.elapsed_ms = snapshot.elapsed_ms;
    terminal.snapshot = snapshot;
    emit(*run, std::move(terminal), true);
    co_return snapshot;
}

}  // namespace kavex::lines
