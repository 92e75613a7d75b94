#include "proxy/breaker.hpp"

#include <spdlog/spdlog.h>

namespace kavex::proxy {

namespace {

std::shared_ptr<spdlog::logger> breaker_log() {
    if (auto l = spdlog::get(kBreakerLogTarget)) return l;
    auto base = spdlog::default_logger();
    auto l = std::make_shared<spdlog::logger>(kBreakerLogTarget, base->sinks().begin(), base->sinks().end());
    l->set_level(base->level());
    try {
        spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
        if (auto other = spdlog::get(kBreakerLogTarget)) return other;
    }
    return l;
}

}  // namespace

// The state and the opening instant share one short lock: nothing is awaited
// while it is held, so a plain mutex serves where an asynchronous lock would
// only add cost. The counters stay separate atomics as the snapshot reads them.
struct CircuitBreaker::Parts {
    mutable std::mutex lock;
    CircuitState state = CircuitState::Closed;
    std::optional<std::chrono::steady_clock::time_point> opened_at;
    std::atomic<std::uint32_t> consecutive_failures{0};
    std::atomic<std::uint32_t> consecutive_successes{0};
    std::atomic<std::uint32_t> total_requests{0};
    std::atomic<std::uint32_t> failed_requests{0};
    std::atomic<std::uint32_t> half_open_in_flight{0};
    CircuitBreakerConfig config;
    MonoNow now;

    CircuitState read_state() const {
        std::lock_guard g(lock);
        return state;
    }
};

CircuitBreaker::CircuitBreaker(const CircuitBreakerConfig& config, MonoNow now) : p_(std::make_shared<Parts>()) {
    p_->config = config;
    p_->now = now ? std::move(now) : MonoNow([] { return std::chrono::steady_clock::now(); });
}

std::uint32_t CircuitBreaker::release_half_open_probe() const {
    auto v = p_->half_open_in_flight.load();
    while (v > 0 && !p_->half_open_in_flight.compare_exchange_weak(v, v - 1)) {
    }
    return v;
}

std::optional<BreakerTicket> CircuitBreaker::allow_request() const {
    auto probe = [&]() -> std::optional<BreakerTicket> {
        if (p_->half_open_in_flight.fetch_add(1) != 0) {
            p_->half_open_in_flight.fetch_sub(1);
            return std::nullopt;
        }
        return BreakerTicket(*this, true);
    };
    CircuitState state;
    std::optional<std::chrono::steady_clock::time_point> opened_at;
    {
        std::lock_guard g(p_->lock);
        state = p_->state;
        opened_at = p_->opened_at;
    }
    if (state == CircuitState::Closed) return BreakerTicket(*this, false);
    if (state == CircuitState::HalfOpen) return probe();
    if (!opened_at) return std::nullopt;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(p_->now() - *opened_at).count();
    if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < p_->config.timeout_seconds) return std::nullopt;
    breaker_log()->info("[OPEN_TO_HALF_OPEN] 熔断器 Open → HalfOpen (超时恢复)");
    {
        std::lock_guard g(p_->lock);
        if (p_->state == CircuitState::Open) {
            p_->state = CircuitState::HalfOpen;
            p_->consecutive_successes = 0;
            p_->half_open_in_flight = 0;
        }
        state = p_->state;
    }
    if (state == CircuitState::HalfOpen) return probe();
    if (state == CircuitState::Closed) return BreakerTicket(*this, false);
    return std::nullopt;
}

void CircuitBreaker::trip_open() const {
    {
        std::lock_guard g(p_->lock);
        p_->state = CircuitState::Open;
        p_->opened_at = p_->now();
    }
    p_->consecutive_failures = 0;
    p_->consecutive_successes = 0;
}

void CircuitBreaker::record_failure(bool is_probe) const {
    auto state = p_->read_state();
    if (is_probe) release_half_open_probe();
    auto n = p_->consecutive_failures.fetch_add(1) + 1;
    auto total = p_->total_requests.fetch_add(1) + 1;
    auto failed = p_->failed_requests.fetch_add(1) + 1;
    p_->consecutive_successes = 0;
    if (state == CircuitState::HalfOpen) {
        breaker_log()->warn("[HALF_OPEN_PROBE_FAILED] 熔断器 HalfOpen 探测失败 → Open");
        trip_open();
    } else if (state == CircuitState::Closed) {
        if (n >= p_->config.failure_threshold) {
            breaker_log()->warn("[TRIGGERED_FAILURES] 熔断器触发: 连续失败 {} 次 → Open", n);
            trip_open();
        } else if (total >= p_->config.min_requests) {
            double ratio = static_cast<double>(failed) / static_cast<double>(total);
            if (ratio >= p_->config.error_rate_threshold) {
                breaker_log()->warn("[TRIGGERED_ERROR_RATE] 熔断器触发: 错误率 {:.1f}% → Open", ratio * 100.0);
                trip_open();
            }
        }
    }
}

void CircuitBreaker::record_success(bool is_probe) const {
    auto state = p_->read_state();
    if (is_probe) release_half_open_probe();
    p_->consecutive_failures = 0;
    p_->total_requests.fetch_add(1);
    if (state != CircuitState::HalfOpen) return;
    if (p_->consecutive_successes.fetch_add(1) + 1 >= p_->config.success_threshold) {
        breaker_log()->info("[HALF_OPEN_TO_CLOSED] 熔断器 HalfOpen → Closed (恢复正常)");
        {
            std::lock_guard g(p_->lock);
            p_->state = CircuitState::Closed;
        }
        p_->consecutive_failures = 0;
        p_->consecutive_successes = 0;
        p_->total_requests = 0;
        p_->failed_requests = 0;
    }
}

CircuitSnapshot CircuitBreaker::snapshot() const {
    CircuitSnapshot s;
    s.state = p_->read_state();
    s.consecutive_failures = p_->consecutive_failures;
    s.consecutive_successes = p_->consecutive_successes;
    s.total_requests = p_->total_requests;
    s.failed_requests = p_->failed_requests;
    return s;
}

}  // namespace kavex::proxy
