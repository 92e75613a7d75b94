// The probe runner on a clock the test moves and lines answered in process:
// the one-second pacing and the last sample a second before the deadline,
// the recommendation of the faster line, gap-free event numbers, a cancel
// seen within 25 ms, and never more than 8 probe requests in flight.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "lines/probe_runner.hpp"

namespace kavex::lines {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Time that moves only when the test moves it; sleepers look every real millisecond.
class TestTime final : public Timekeeper {
public:
    [[nodiscard]] MonoTime now() const override { return MonoTime(ns_.load()); }
    [[nodiscard]] SystemTime wall() const override { return SystemTime(std::chrono::sys_days{std::chrono::January / 1 / 2026}) + now(); }
    async::Task<void> sleep_until(MonoTime at) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (now() < at) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

private:
    std::atomic<std::int64_t> ns_{0};
};

std::string event(std::string_view type, int seq, std::string fields) {
    return "event: " + std::string(type) + "\ndata: {\"type\":\"" + std::string(type) + "\",\"sequence_number\":" +
           std::to_string(seq) + fields + "}\n\n";
}

// How a line answers: the first text after this long; the head held until
// this point of the run's time (none: at once).
struct LineScript {
    Ms first_delta{200};
    std::optional<Ms> head_until;
};

struct Counters {
    std::mutex mutex;
    int in_flight = 0;
    int most_in_flight = 0;
    std::map<std::string, std::vector<std::int64_t>> sample_sends;  // ms of run time, by host

    void begin() {
        std::lock_guard g(mutex);
        most_in_flight = std::max(most_in_flight, ++in_flight);
    }
    void end() {
        std::lock_guard g(mutex);
        --in_flight;
    }
};

class ScriptedAnswer final : public ProbeAnswer {
public:
    ScriptedAnswer(TestTime& time, std::shared_ptr<Counters> counters, http::ResponseHead head,
                   std::vector<std::pair<MonoTime, std::string>> chunks)
        : time_(time), counters_(std::move(counters)), head_(std::move(head)), chunks_(std::move(chunks)) {}
    ~ScriptedAnswer() override { counters_->end(); }
    [[nodiscard]] const http::ResponseHead& head() const override { return head_; }
    async::Task<std::expected<std::string, std::string>> next_chunk() override {
        if (next_ == chunks_.size()) co_return std::string();
        co_await time_.sleep_until(chunks_[next_].first);
        co_return chunks_[next_++].second;
    }

private:
    TestTime& time_;
    std::shared_ptr<Counters> counters_;
    http::ResponseHead head_;
    std::vector<std::pair<MonoTime, std::string>> chunks_;
    std::size_t next_ = 0;
};

// The lines by host ("a.test" …); the probe protocol as a line speaks it.
class ScriptedClient final : public ProbeClient {
public:
    ScriptedClient(TestTime& time, std::shared_ptr<Counters> counters, std::map<std::string, LineScript> scripts)
        : time_(time), counters_(std::move(counters)), scripts_(std::move(scripts)) {}

    async::Task<std::expected<std::unique_ptr<ProbeAnswer>, std::string>> send(http::Request request) override {
        const std::string host = request.url.substr(8, request.url.find('/', 8) - 8);
        const LineScript script = scripts_.at(host);
        counters_->begin();
        struct Guard {
            Counters* c;
            bool kept = false;
            ~Guard() {
                if (!kept) c->end();
            }
        } guard{counters_.get()};
        http::ResponseHead head;
        head.set_status_line("HTTP/1.1 200 OK");
        head.status = 200;
        std::vector<std::pair<MonoTime, std::string>> chunks;
        if (request.method == http::Method::Get) {
            chunks.emplace_back(time_.now(),
                                R"({"object":"line_probe","protocol_version":1,"enabled":true,"profile":{"id":"responses-v1",)"
                                R"("model":"kavex-line-probe-v1","target_first_delta_ms":200,"delta_interval_ms":100,)"
                                R"("delta_count":3,"completion_target_ms":500}})");
        } else {
            {
                std::lock_guard g(counters_->mutex);
                counters_->sample_sends[host].push_back(std::chrono::duration_cast<Ms>(time_.now()).count());
            }
            if (script.head_until) co_await time_.sleep_until(*script.head_until);
            head.add_line("x-synthetic-probe-version: 1");
            head.add_line("x-synthetic-probe-profile: responses-v1");
            const std::string body = request.body.value_or("");
            const auto at = body.find("\"kavex_probe_nonce\":\"") + 21;
            const std::string nonce = body.substr(at, body.find('"', at) - at);
            const std::string echo =
                R"("metadata":{"kavex_probe_profile":"responses-v1","kavex_probe_nonce":")" + nonce + "\"}";
            const MonoTime start = time_.now();
            const MonoTime first = start + script.first_delta;
            auto delta = [](int seq, std::string_view text) {
                return event("response.output_text.delta", seq, ",\"delta\":\"" + std::string(text) + "\"");
            };
            chunks.emplace_back(start, event("response.created", 1, R"(,"response":{"status":"in_progress",)" + echo + "}"));
            chunks.emplace_back(first, delta(2, "O"));
            chunks.emplace_back(first + 100ms, delta(3, "K"));
            chunks.emplace_back(first + 200ms, delta(4, "\\n"));
            chunks.emplace_back(first + 300ms, event("response.completed", 5,
                                                     R"(,"response":{"status":"completed",)" + echo +
                                                         R"(,"kavex_probe_actual_first_delta_ms":200,"kavex_probe_max_timer_drift_ms":2})"));
        }
        guard.kept = true;
        co_return std::make_unique<ScriptedAnswer>(time_, counters_, std::move(head), std::move(chunks));
    }

private:
    TestTime& time_;
    std::shared_ptr<Counters> counters_;
    std::map<std::string, LineScript> scripts_;
};

class ProbeRunner : public ::testing::Test {
protected:
    // A run over the scripted lines ("a" at https://a.test …) for the window.
    std::future<ProbeRunSnapshot> start(std::map<std::string, LineScript> scripts, Ms window) {
        ProbeRunContext c;
        c.run_id = "run-1";
        c.scope_fingerprint = "scope";
        for (const auto& [host, script] : scripts) {
            const std::string id = host.substr(0, host.find('.'));
            c.site_lines.push_back(LineConfig{id, id, "https://" + host, 100, std::nullopt});
            c.selected.push_back(id);
        }
        c.duration_seconds = 20;
        c.key = SecretString("sk-runner-test");
        c.cancel = cancel_;
        c.sink = [this](LineProbeProgress p) {
            std::lock_guard g(events_mutex_);
            events_.push_back(std::move(p));
        };
        ProbeEnv env;
        env.time = &time_;
        env.window = window;
        auto client = std::make_shared<ScriptedClient>(time_, counters_, std::move(scripts));
        env.clients = [client]() -> std::expected<std::shared_ptr<ProbeClient>, std::string> { return client; };
        return std::async(std::launch::async, [this, c = std::move(c), env = std::move(env)]() mutable {
            return runtime_.block_on(run_line_probes(std::move(c), std::move(env)));
        });
    }
    // Moves time in small steps until the run ends (or `until` of run time is reached).
    bool drive(std::future<ProbeRunSnapshot>& run, std::optional<Ms> until = std::nullopt) {
        for (int i = 0; i < 200'000; ++i) {
            if (run.wait_for(200us) == std::future_status::ready) return true;
            if (until && time_.now() >= *until) return false;
            time_.advance(1ms);
        }
        return false;
    }

    TestTime time_;
    async::Runtime runtime_{3, 1};
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex events_mutex_;
    std::vector<LineProbeProgress> events_;
};

TEST_F(ProbeRunner, PacingDeadlineRecommendationAndEventNumbers) {
    auto run = start({{"fast.test", {Ms(150), {}}}, {"slow.test", {Ms(700), {}}}}, Ms(6000));
    ASSERT_TRUE(drive(run));
    const ProbeRunSnapshot snapshot = run.get();
    EXPECT_EQ(snapshot.terminal_reason, "completed");
    EXPECT_FALSE(snapshot.running);

    // One sample a second at most (its request goes out a moment after it
    // starts), the last starting at least a second before the deadline; the
    // slow line's samples take a second each and still fit.
    for (const auto& [host, sends] : counters_->sample_sends) {
        ASSERT_GE(sends.size(), 3u) << host;
        EXPECT_LE(sends.size(), 5u) << host;
        for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_GE(sends[i] - sends[i - 1], 950) << host;
        EXPECT_LE(sends.back(), 5000) << host;
    }
    ASSERT_EQ(snapshot.summaries.size(), 2u);
    for (const auto& s : snapshot.summaries) {
        EXPECT_EQ(s.recommendation, "fast") << s.line_id;
        EXPECT_EQ(s.completed, s.attempted) << s.line_id;
    }
    for (const auto& sample : snapshot.samples)
        if (sample.line_id == "slow") {
            EXPECT_GE(sample.ttft_ms.value_or(0), 700u) << sample.error.value_or("");
        }

    // Events are numbered from 1 without a gap, the terminal one last.
    std::set<std::uint64_t> seqs;
    std::uint64_t terminal = 0;
    for (const auto& e : events_) {
        seqs.insert(e.event_seq);
        if (e.phase == ProbePhase::terminal) terminal = e.event_seq;
    }
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(*seqs.begin(), 1u);
    EXPECT_EQ(*seqs.rbegin(), seqs.size());
    EXPECT_EQ(seqs.size(), events_.size());
    EXPECT_EQ(terminal, seqs.size());
}

TEST_F(ProbeRunner, CancelIsSeenWithin25Milliseconds) {
    // The line never sends its head: the run waits in its sample until told to stop.
    auto run = start({{"hang.test", {Ms(200), Ms(3'600'000)}}}, Ms(20'000));
    EXPECT_FALSE(drive(run, Ms(500)));
    cancel_->store(true);
    time_.advance(25ms);
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the cancel was not seen within 25 ms";
    const ProbeRunSnapshot snapshot = run.get();
    EXPECT_EQ(snapshot.terminal_reason, "cancelled");
    EXPECT_LE(snapshot.elapsed_ms, 560u);
    ASSERT_EQ(snapshot.samples.size(), 1u);
    EXPECT_EQ(snapshot.samples[0].error_class, ProbeErrorClass::cancelled);
}

TEST_F(ProbeRunner, AtMostEightRequestsInFlight) {
    std::map<std::string, LineScript> lines;
    for (int i = 0; i < 11; ++i) lines.emplace("l" + std::to_string(i) + ".test", LineScript{Ms(100), Ms(1500)});
    auto run = start(std::move(lines), Ms(4000));
    ASSERT_TRUE(drive(run));
    const ProbeRunSnapshot snapshot = run.get();
    EXPECT_EQ(counters_->most_in_flight, 8);
    EXPECT_EQ(counters_->in_flight, 0);
    EXPECT_EQ(snapshot.summaries.size(), 11u);
    std::size_t completed = 0;
    for (const auto& s : snapshot.samples) completed += s.outcome == ProbeOutcome::completed;
    EXPECT_GE(completed, 8u);
}

}  // namespace
}  // namespace kavex::lines
