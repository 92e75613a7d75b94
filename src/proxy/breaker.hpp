#pragma once
// One provider's circuit breaker: Closed, Open, HalfOpen, driven by
// consecutive failures, a cumulative error rate and a recovery time-out, with
// a single probe at a time while half open. Transitions are logged under the
// target kBreakerLogTarget.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "proxy/config.hpp"
#include "proxy/status_records.hpp"

namespace kavex::proxy {

inline constexpr const char* kBreakerLogTarget = "kavex_app::local_proxy::circuit_breaker";

using MonoNow = std::function<std::chrono::steady_clock::time_point()>;

class BreakerTicket;

// A shared handle: copies share one breaker.
class CircuitBreaker {
public:
    // A Closed breaker with zero counters and its own copy of the settings.
    explicit CircuitBreaker(const CircuitBreakerConfig& config, MonoNow now = {});

    // Admitted (a ticket, maybe the half-open probe) or refused.
    std::optional<BreakerTicket> allow_request() const;
    void record_success(bool is_probe) const;
    void record_failure(bool is_probe) const;
    // Frees the probe slot; never goes below zero. Returns the value before.
    std::uint32_t release_half_open_probe() const;
    [[nodiscard]] CircuitSnapshot snapshot() const;

private:
    struct Parts;
    void trip_open() const;
    std::shared_ptr<Parts> p_;
};

// What an admitted request holds. Dropped while still a probe without an
// outcome, it gives the probe slot back.
class BreakerTicket {
public:
    BreakerTicket(CircuitBreaker breaker, bool is_probe) : breaker_(std::move(breaker)), is_probe_(is_probe) {}
    BreakerTicket(BreakerTicket&& o) noexcept : breaker_(o.breaker_), is_probe_(std::exchange(o.is_probe_, false)) {}
    BreakerTicket& operator=(BreakerTicket&&) = delete;
    ~BreakerTicket() {
        if (is_probe_) breaker_.release_half_open_probe();
    }

    [[nodiscard]] bool is_probe() const noexcept { return is_probe_; }
    void success() { breaker_.record_success(std::exchange(is_probe_, false)); }
    void failure() { breaker_.record_failure(std::exchange(is_probe_, false)); }
    // No outcome: only a held probe slot is freed.
    void release() {
        if (std::exchange(is_probe_, false)) breaker_.release_half_open_probe();
    }
    // The relay's rule by the answer's status: below 400 success, 429 and 5xx
    // failure, any other 4xx no outcome.
    void report_status(unsigned status) {
        if (status < 400) success();
        else if (status == 429 || status >= 500) failure();
        else release();
    }

private:
    CircuitBreaker breaker_;
    bool is_probe_;
};

}  // namespace kavex::proxy
