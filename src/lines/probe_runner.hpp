#pragma once
// Running a probe: every selected line at once, one task per line, for the
// run's window. A line is asked for its capability once, then gets one timed
// synthetic sample per second until a second before the deadline; after each
// sample its summary and the recommended line are worked out again and a
// progress event goes to the run's sink. A tick goes out every second; when
// every line is done the final snapshot is built and the terminal event sent.
// At most 8 probe requests of a run are in flight; every wait also watches
// the run's cancel flag (looked at every 25 ms) and the run's deadline.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/types.hpp"
#include "core/secret.hpp"
#include "core/site_config.hpp"
#include "lines/async_tools.hpp"
#include "lines/probe_records.hpp"

namespace kavex::lines {

// A probe request's answer: its head, then its body in chunks.
class ProbeAnswer {
public:
    virtual ~ProbeAnswer() = default;
    [[nodiscard]] virtual const http::ResponseHead& head() const = 0;
    // The next chunk, "" once the body has ended, or the failure's text.
    virtual async::Task<std::expected<std::string, std::string>> next_chunk() = 0;
};

// Sends probe requests of one line; a cancelled send abandons the request.
class ProbeClient {
public:
    virtual ~ProbeClient() = default;
    virtual async::Task<std::expected<std::unique_ptr<ProbeAnswer>, std::string>> send(http::Request request) = 0;
};

// Makes a line's client, or gives the builder's error text.
using ProbeClientFactory = std::function<std::expected<std::shared_ptr<ProbeClient>, std::string>()>;
// Clients on the network: the desktop's user agent, HTTP/1.1 only, a
// connection within 2 s, no redirect followed (the key stays with the line).
ProbeClientFactory http_probe_clients(http::Network network);

struct ProbeRunContext {
    std::string run_id;
    std::string scope_fingerprint;
    std::vector<LineConfig> site_lines;  // in site order
    std::vector<std::string> selected;   // line ids; repeats probe once
    std::uint64_t duration_seconds = 20;
    bool include_catalog = false;
    std::optional<SecretString> key;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Takes every event of the run, from any thread; never fails.
    std::function<void(LineProbeProgress)> sink;
};

// What a run waits and sends by; the defaults are the real ones.
struct ProbeEnv {
    Timekeeper* time = &real_timekeeper();
    ProbeClientFactory clients;
    // A window other than duration_seconds (tests).
    std::optional<std::chrono::milliseconds> window;
};

inline constexpr std::size_t kRunPermits = 8;

// Runs to the end (deadline, every line done, or cancelled) and gives the final snapshot.
async::Task<ProbeRunSnapshot> run_line_probes(ProbeRunContext context, ProbeEnv env);

}  // namespace kavex::lines
