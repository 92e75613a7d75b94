#pragma once
// What the proxy reports about itself: each provider's circuit breaker and the
// usage summary. These exist only as written JSON.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "proxy/config.hpp"

namespace kavex::proxy {

enum class CircuitState : std::uint8_t { Closed, Open, HalfOpen };

}  // namespace kavex::proxy

template <>
struct kavex::json::EnumNames<kavex::proxy::CircuitState> {
    static constexpr std::array<std::string_view, 3> names{"closed", "open", "half_open"};
};

namespace kavex::proxy {

struct CircuitSnapshot {
    CircuitState state = CircuitState::Closed;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t consecutive_successes = 0;
    std::uint32_t total_requests = 0;
    std::uint32_t failed_requests = 0;

    static auto json_record() {
        using C = CircuitSnapshot;
        return json::record<C>("CircuitSnapshot", json::lenient, json::field("state", &C::state),
                               json::field("consecutiveFailures", &C::consecutive_failures),
                               json::field("consecutiveSuccesses", &C::consecutive_successes),
                               json::field("totalRequests", &C::total_requests),
                               json::field("failedRequests", &C::failed_requests));
    }
    friend bool operator==(const CircuitSnapshot&, const CircuitSnapshot&) = default;
};

// One proxied request as listed from the usage database.
struct UsageRow {
    std::string time;  // RFC 3339 UTC with +00:00
    std::string client;
    std::string provider;
    std::string model;
    std::uint16_t status = 0;
    std::optional<std::uint32_t> input_tokens;
    std::optional<std::uint32_t> output_tokens;
    std::optional<std::uint32_t> cache_read_tokens;
    std::optional<std::uint32_t> cache_write_tokens;
    std::optional<double> estimated_usd;
    bool complete = false;

    static auto json_record() {
        using R = UsageRow;
        return json::record<R>("UsageRow", json::lenient, json::field("time", &R::time),
                               json::field("client", &R::client), json::field("provider", &R::provider),
                               json::field("model", &R::model), json::field("status", &R::status),
                               json::field("input_tokens", &R::input_tokens),
                               json::field("output_tokens", &R::output_tokens),
                               json::field("cache_read_tokens", &R::cache_read_tokens),
                               json::field("cache_write_tokens", &R::cache_write_tokens),
                               json::field("estimated_usd", &R::estimated_usd), json::field("complete", &R::complete));
    }
    friend bool operator==(const UsageRow&, const UsageRow&) = default;
};

struct UsageTotals {
    std::uint64_t requests = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    double estimated_usd = 0;
    std::uint64_t unpriced_requests = 0;
    std::vector<UsageRow> recent;  // newest first, at most 50

    static auto json_record() {
        using T = UsageTotals;
        return json::record<T>("UsageTotals", json::lenient, json::field("requests", &T::requests),
                               json::field("input_tokens", &T::input_tokens),
                               json::field("output_tokens", &T::output_tokens),
                               json::field("cache_read_tokens", &T::cache_read_tokens),
                               json::field("cache_write_tokens", &T::cache_write_tokens),
                               json::field("estimated_usd", &T::estimated_usd),
                               json::field("unpriced_requests", &T::unpriced_requests),
                               json::field("recent", &T::recent));
    }
    friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// The answer of local_proxy_status.
struct ProxyStatus {
    bool running = false;
    std::optional<std::string> endpoint;  // "http://127.0.0.1:PORT" while running
    LocalProxyConfig config;
    std::map<std::string, CircuitSnapshot> circuits;
    UsageTotals usage;

    static auto json_record() {
        using S = ProxyStatus;
        return json::record<S>("ProxyStatus", json::lenient, json::field("running", &S::running),
                               json::field("endpoint", &S::endpoint), json::field("config", &S::config),
                               json::field("circuits", &S::circuits), json::field("usage", &S::usage));
    }
    friend bool operator==(const ProxyStatus&, const ProxyStatus&) = default;
};

// The database keeps cost as whole nano-dollars; the report shows dollars.
inline double nano_usd_to_usd(std::int64_t nano) { return static_cast<double>(nano) / 1'000'000'000.0; }

}  // namespace kavex::proxy
