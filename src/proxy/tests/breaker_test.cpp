#include <gtest/gtest.h>

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "proxy/breaker.hpp"

using namespace kavex::proxy;
using Clock = std::chrono::steady_clock;

namespace {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
        lines.emplace_back(m.level, std::string(m.payload.data(), m.payload.size()));
    }
    void flush_() override {}
};

struct Fixture : ::testing::Test {
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));
    CircuitBreaker breaker{CircuitBreakerConfig{}, [this] { return now; }};

    Fixture() {
        spdlog::drop(kBreakerLogTarget);
        auto logger = std::make_shared<spdlog::logger>(kBreakerLogTarget, sink);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~Fixture() override { spdlog::drop(kBreakerLogTarget); }

    void fail(int n) {
        for (int i = 0; i < n; ++i) breaker.allow_request()->failure();
    }
    void succeed(int n) {
        for (int i = 0; i < n; ++i) breaker.allow_request()->success();
    }
};

}  // namespace

TEST_F(Fixture, ConsecutiveFailuresOpen) {
    fail(3);
    succeed(1);
    fail(3);
    EXPECT_EQ(breaker.snapshot().state, CircuitState::Closed);
    fail(1);
    EXPECT_EQ(breaker.snapshot().state, CircuitState::Open);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0].second, "[TRIGGERED_FAILURES] 熔断器触发: 连续失败 4 次 → Open");
    EXPECT_EQ(sink->lines[0].first, spdlog::level::warn);
    EXPECT_FALSE(breaker.allow_request());
}

TEST_F(Fixture, ErrorRateOpensOnlyFromMinRequests) {
    // Six failures among nine requests, never four in a row.
    for (int round = 0; round < 3; ++round) {
        fail(2);
        succeed(1);
    }
    EXPECT_EQ(breaker.snapshot().state, CircuitState::Closed);
    succeed(1);  // ten requests, 60 % failed: a success never opens
    EXPECT_EQ(breaker.snapshot().state, CircuitState::Closed);
    fail(1);  // 7 of 11
    EXPECT_EQ(breaker.snapshot().state, CircuitState::Open);
    ASSERT_EQ(sink->lines.size(), 1u);
    EXPECT_EQ(sink->lines[0].second, "[TRIGGERED_ERROR_RATE] 熔断器触发: 错误率 63.6% → Open");
    auto s = breaker.snapshot();
    EXPECT_EQ(s.total_requests, 11u);
    EXPECT_EQ(s.failed_requests, 7u);
    EXPECT_EQ(s.consecutive_failures, 0u);
}

TEST_F(Fixture, RecoveryThroughOneProbe) {
    fail(4);
    now += std::chrono::milliseconds(59'900);
    EXPECT_FALSE(breaker.allow_request());
    now += std::chrono::milliseconds(100);
    auto probe = breaker.allow_request();
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->is_probe());
    EXPECT_EQ(breaker.snapshot().state, CircuitState::HalfOpen);
    EXPECT_FALSE(breaker.allow_request());  // one probe at a time
    { auto dropped = std::move(*probe); }   // abandoned: the slot comes back
    probe.reset();
    auto second = breaker.allow_request();
    ASSERT_TRUE(second && second->is_probe());
    second->success();
    second.reset();
    auto third = breaker.allow_request();
    ASSERT_TRUE(third && third->is_probe());
    third->success();
    auto s = breaker.snapshot();
    EXPECT_EQ(s.state, CircuitState::Closed);
    EXPECT_EQ(s.total_requests, 0u);
    EXPECT_EQ(sink->lines.back().second, "[HALF_OPEN_TO_CLOSED] 熔断器 HalfOpen → Closed (恢复正常)");
    EXPECT_EQ(sink->lines[1].second, "[OPEN_TO_HALF_OPEN] 熔断器 Open → HalfOpen (超时恢复)");
}

TEST_F(Fixture, FailedProbeReopensAndClientErrorsCountForNothing) {
    fail(4);
    now += std::chrono::seconds(60);
    auto probe = breaker.allow_request();
    ASSERT_TRUE(probe && probe->is_probe());
    probe->report_status(404);  // no outcome: only the slot is freed
    EXPECT_EQ(breaker.snapshot().state, CircuitState::HalfOpen);
    EXPECT_EQ(breaker.release_half_open_probe(), 0u);
    auto again = breaker.allow_request();
    ASSERT_TRUE(again && again->is_probe());
    again->report_status(503);
    EXPECT_EQ(breaker.snapshot().state, CircuitState::Open);
    EXPECT_EQ(sink->lines.back().second, "[HALF_OPEN_PROBE_FAILED] 熔断器 HalfOpen 探测失败 → Open");
    now += std::chrono::seconds(59);
    EXPECT_FALSE(breaker.allow_request());  // the wait restarted
}
