#pragma once
// Timing the path from this machine to a relay line, without a key: three
// samples, each resolving the host, opening a TCP connection and fetching the
// line's status document over HTTPS ("/api/status", which must say
// success true); the line's figures are the medians of its good samples.
// Also the TCP step and name resolution the quick check shares.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/http/types.hpp"
#include "core/json/codec.hpp"
#include "core/site_config.hpp"
#include "core/time.hpp"

namespace kavex::lines {

struct ConnectionSample {
    std::uint64_t index = 0;
    bool ok = false;
    std::optional<std::uint16_t> http_status;
    std::optional<std::uint64_t> dns_ms;
    std::optional<std::uint64_t> tcp_ms;
    std::optional<std::uint64_t> connect_ms;
    std::optional<std::uint64_t> http_ms;
    std::optional<std::string> failure_stage;
    std::optional<std::string> error;
    std::string at;

    static auto json_record() {
        using R = ConnectionSample;
        return json::record<R>("ConnectionSample", json::lenient, json::field("index", &R::index),
                               json::field("ok", &R::ok), json::field("http_status", &R::http_status),
                               json::field("dns_ms", &R::dns_ms), json::field("tcp_ms", &R::tcp_ms),
                               json::field("connect_ms", &R::connect_ms), json::field("http_ms", &R::http_ms),
                               json::field("failure_stage", &R::failure_stage), json::field("error", &R::error),
                               json::field("at", &R::at));
    }
    friend bool operator==(const ConnectionSample&, const ConnectionSample&) = default;
};

struct LineMeasurement {
    std::string line_id;
    std::string base_url;
    std::string status;  // "healthy", "degraded", "failed"
    bool ok = false;
    std::optional<std::uint64_t> dns_ms;
    std::optional<std::uint64_t> tcp_ms;
    std::optional<std::uint64_t> connect_ms;
    std::optional<std::uint64_t> http_ms;
    std::optional<std::uint16_t> http_status;
    std::vector<ConnectionSample> samples;
    std::optional<std::string> error;
    std::string at;

    static auto json_record() {
        using R = LineMeasurement;
        return json::record<R>("LineMeasurement", json::lenient, json::field("line_id", &R::line_id),
                               json::field("base_url", &R::base_url), json::field("status", &R::status),
                               json::field("ok", &R::ok), json::field("dns_ms", &R::dns_ms),
                               json::field("tcp_ms", &R::tcp_ms), json::field("connect_ms", &R::connect_ms),
                               json::field("http_ms", &R::http_ms), json::field("http_status", &R::http_status),
                               json::field("samples", &R::samples), json::field("error", &R::error),
                               json::field("at", &R::at));
    }
    friend bool operator==(const LineMeasurement&, const LineMeasurement&) = default;
};

// Addresses of a host and port (IPv4 dotted, IPv6 without brackets) in the
// resolver's order, or the resolver's error text.
using Resolver =
    std::function<async::Task<std::expected<std::vector<std::string>, std::string>>(std::string host, std::uint16_t port)>;

// How the measurements reach the lines. The defaults are the real ones.
struct MeasureEnv {
    http::Network network;  // its executor drives the HTTPS requests; its host overrides answer first
    Resolver resolve;       // none: the network's overrides, then the system resolver
    const Clock* clock = &real_clock();
    std::chrono::milliseconds sample_budget{8000};
    std::chrono::milliseconds connect_budget{5000};   // the quick check's TCP step
    std::chrono::milliseconds request_budget{10000};  // the quick check's catalog request
};

// The system resolver behind the network's host overrides.
Resolver default_resolver(const http::Network& network);

// IPv4 first then IPv6, each in the resolver's order, repeats next to each other dropped, at most 8.
std::vector<std::string> order_addresses(const std::vector<std::string>& addresses);
// The lower middle plus half the distance to the upper one (rounded down) for an even count.
std::optional<std::uint64_t> timing_median(std::vector<std::uint64_t> values);

// One line, three samples; never fails: trouble is in the samples.
async::Task<LineMeasurement> measure_line(const MeasureEnv& env, LineConfig line);
// Every line, at most 4 started and not yet delivered, results in the lines' order.
async::Task<std::vector<LineMeasurement>> measure_lines(const MeasureEnv& env, std::vector<LineConfig> lines);

// The outcome of a TCP connection to host:port (resolution included) within the limit.
struct TcpOutcome {
    enum class Kind : std::uint8_t { connected, timed_out, failed };
    Kind kind = Kind::failed;
    std::string error;  // the failure's text
};
async::Task<TcpOutcome> connect_tcp(const MeasureEnv& env, std::string host, std::uint16_t port,
                                    std::chrono::milliseconds limit);

// The process's 4 measurement slots (shared by every measurement and call).
class Semaphore;
Semaphore& measurement_slots();

}  // namespace kavex::lines
