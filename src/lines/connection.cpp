#include "lines/connection.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/http/client.hpp"
#include "core/json/reader.hpp"
#include "core/url.hpp"
#include "lines/async_tools.hpp"

namespace kavex::lines {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kStatusBodyLimit = 131'072;
constexpr std::size_t kKeptAddresses = 8;
constexpr std::size_t kLinesAtOnce = 4;
constexpr std::string_view kUserAgent = "Kavex-Desktop-Connection-Test/1";

using Addresses = std::expected<std::vector<std::string>, std::string>;

std::string stamp(const MeasureEnv& env) { return format_rfc3339_utc(env.clock->now(), UtcStyle::numeric); }

// A host as the resolver and the pins take it: IPv6 without its brackets.
std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// What a resolution's thread keeps of it: its own loop, and its end of the
// socket pair the answer goes over (declared after the loop, so it goes first).
struct Resolution {
    asio::io_context io;
    asio::local::stream_protocol::socket answer{io};
};

// Room for every address a name could have, and then some.
constexpr std::size_t kAnswerLimit = 64 * 1024;

async::Task<Addresses> resolve_with_system(std::string host, std::uint16_t port) {
    // getaddrinfo cannot be cancelled: it runs on a thread of its own and a
    // deadline stops only the wait for it. That thread may outlive the waiting
    // task and its runtime (at quit, say), so the two share nothing but a
    // socket pair: the answer comes over it as text, and a thread that ends
    // after the task has nobody to write to and touches nothing of theirs.
    auto resolution = std::make_unique<Resolution>();
    asio::local::stream_protocol::socket reply(co_await asio::this_coro::executor);
    boost::system::error_code paired;
    asio::local::connect_pair(reply, resolution->answer, paired);
    if (paired) co_return std::unexpected(paired.message());
    std::thread([r = std::move(resolution), host = std::move(host), port] {
        std::string text;
        {
            tcp::resolver resolver(r->io);
            boost::system::error_code ec;
            auto results = resolver.resolve(host, std::to_string(port), ec);
            if (ec) {
                text = "-" + ec.message();
            } else {
                text = "+";
                for (const auto& entry : results) text += entry.endpoint().address().to_string() + '\n';
            }
        }
        boost::system::error_code unread;  // the waiting task gave up: no one reads it
        asio::write(r->answer, asio::buffer(text), unread);
        r->answer.close(unread);  // the end of the answer
    }).detach();
    std::string text;
    auto [error, n] = co_await asio::async_read(reply, asio::dynamic_buffer(text, kAnswerLimit),
                                                asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (error != asio::error::eof || text.empty()) co_return std::unexpected(std::string("resolution abandoned"));
    if (text.front() == '-') co_return std::unexpected(text.substr(1));
    std::vector<std::string> out;
    std::string_view rest = std::string_view(text).substr(1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        out.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    co_return out;
}

Resolver resolver_of(const MeasureEnv& env) { return env.resolve ? env.resolve : default_resolver(env.network); }

// Tries the addresses in turn; the text of the last failure when none answers.
async::Task<std::expected<void, std::string>> connect_any(std::vector<std::string> addresses, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    std::string last = "no address";
    for (const auto& text : addresses) {
        boost::system::error_code ec;
        auto address = asio::ip::make_address(text, ec);
        if (ec) {
            last = ec.message();
            continue;
        }
        tcp::socket socket(executor);
        auto [error] = co_await socket.async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable));
        if (!error) {
            socket.close(ec);
            co_return std::expected<void, std::string>{};
        }
        last = error.message();
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(last);
    }
    co_return std::unexpected(last);
}

struct Stage {
    std::string_view stage;
    std::string text;
};

void fail_sample(ConnectionSample& s, Stage failure) {
    s.failure_stage = std::string(failure.stage);
    s.error = std::move(failure.text);
}

bool accepted_status_document(std::string_view body) {
    auto v = json::parse_json_value(body);
    if (!v) return false;
    auto* o = v->if_object();
    if (!o) return false;
    auto* success = o->find("success");
    return success && success->if_bool() && *success->if_bool();
}

async::Task<ConnectionSample> run_sample(const MeasureEnv& env, const LineConfig& line, std::uint64_t index) {
    Timekeeper& time = real_timekeeper();
    ConnectionSample s;
    s.index = index;
    s.at = stamp(env);
    auto parsed = url::parse(line.base_url);
    if (!parsed) {
        fail_sample(s, {"configuration", "线路地址无效"});
        co_return s;
    }
    url::Url target = *parsed;
    if (target.scheme() != "https" || target.host().empty() || target.has_credentials() || target.query() ||
        target.fragment()) {
        fail_sample(s, {"configuration", "测速线路必须为无凭据的 HTTPS 地址"});
        co_return s;
    }
    // A base URL with a path is measured at the host's own status document.
    target.set_path("/api/status");
    const std::string host = bare_host(target.host());
    const std::uint16_t port = target.port().value_or(443);

    const MonoTime start = time.now();
    const MonoTime deadline = start + env.sample_budget;
    auto resolving = resolver_of(env)(host, port);
    auto resolved = co_await before(time, deadline, std::move(resolving));
    if (!resolved) {
        fail_sample(s, {"dns", "DNS 解析超时"});
        co_return s;
    }
    if (!*resolved) {
        fail_sample(s, {"dns", "DNS 解析失败：" + resolved->error()});
        co_return s;
    }
    s.dns_ms = whole_ms(time.now() - start);
    if ((*resolved)->empty()) {
        fail_sample(s, {"dns", "DNS 未返回可用地址"});
        co_return s;
    }
    const std::vector<std::string> addresses = order_addresses(**resolved);

    const MonoTime connecting = time.now();
    auto connection = connect_any(addresses, port);
    auto connected = co_await before(time, deadline, std::move(connection));
    if (!connected) {
        fail_sample(s, {"tcp", "TCP 连接超时"});
        co_return s;
    }
    if (!*connected) {
        fail_sample(s, {"tcp", "TCP 连接失败：" + connected->error()});
        co_return s;
    }
    s.tcp_ms = whole_ms(time.now() - connecting);
    s.connect_ms = whole_ms(time.now() - start);

    http::ClientConfig config;
    config.user_agent = std::string(kUserAgent);
    config.connect_timeout = env.sample_budget;
    config.total_timeout = env.sample_budget;
    config.redirects = http::RedirectPolicy::none();
    config.http1_only = true;
    config.proxy = {http::ProxyMode::Off, {}};
    config.pinned.push_back(http::PinnedHost{host, port, addresses});
    auto client = http::Client::create(env.network, std::move(config));
    if (!client) {
        fail_sample(s, {"configuration", "HTTPS 客户端初始化失败：" + client.error().display()});
        co_return s;
    }
    const MonoTime requested = time.now();
    http::Request request = http::Request::get(target);
    request.header("Cache-Control", "no-cache").header("Connection", "close");
    // The client's own limit ends the request at the sample's deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - requested);
    request.total_timeout = std::max(left, std::chrono::milliseconds(1));
    auto response = co_await client->send(std::move(request));
    if (!response) {
        fail_sample(s, response.error().is_timeout() ? Stage{"https", "HTTPS 请求超时"}
                                                     : Stage{"https", "HTTPS 请求失败：" + response.error().display()});
        co_return s;
    }
    s.http_status = static_cast<std::uint16_t>(response->status());
    if (response->status() < 200 || response->status() > 299) {
        s.http_ms = whole_ms(time.now() - requested);
        fail_sample(s, {"http_status", "线路返回 HTTP " + std::to_string(response->status())});
        co_return s;
    }
    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        if (!chunk) {
            fail_sample(s, chunk.error().is_timeout() ? Stage{"response", "读取状态响应超时"}
                                                      : Stage{"response", "读取状态响应失败：" + chunk.error().display()});
            co_return s;
        }
        if (chunk->empty()) break;
        if (body.size() + chunk->size() > kStatusBodyLimit) {
            fail_sample(s, {"response", "状态响应超过 128 KiB 限制"});
            co_return s;
        }
        body += *chunk;
    }
    s.http_ms = whole_ms(time.now() - requested);
    if (!accepted_status_document(body)) {
        fail_sample(s, {"response", "状态接口未返回有效的 success=true 响应"});
        co_return s;
    }
    s.ok = true;
    co_return s;
}

async::Task<void> measure_into(std::shared_ptr<const MeasureEnv> env, LineConfig line,
                               std::shared_ptr<OneShot<LineMeasurement>> slot) {
    slot->set(co_await measure_line(*env, std::move(line)));
}

}  // namespace

namespace {

// A coroutine of its own, so the overrides live in its frame and not in the
// resolver object, which may be gone before the resolution ends.
async::Task<Addresses> resolve_overridden(std::vector<http::PinnedHost> overrides, std::string host, std::uint16_t port) {
    for (const auto& o : overrides)
        if (o.host == host && o.port == port) co_return o.addresses;
    co_return co_await resolve_with_system(std::move(host), port);
}

}  // namespace

Resolver default_resolver(const http::Network& network) {
    return [overrides = network.host_overrides](std::string host, std::uint16_t port) {
        return resolve_overridden(overrides, std::move(host), port);
    };
}

std::vector<std::string> order_addresses(const std::vector<std::string>& addresses) {
    std::vector<std::string> ordered = addresses;
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const std::string& a) { return a.find(':') == std::string::npos; });
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    if (ordered.size() > kKeptAddresses) ordered.resize(kKeptAddresses);
    return ordered;
}

std::optional<std::uint64_t> timing_median(std::vector<std::uint64_t> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    const std::size_t k = values.size();
    if (k % 2 == 1) return values[k / 2];
    const std::uint64_t a = values[k / 2 - 1];
    const std::uint64_t b = values[k / 2];
    return a + (b - a) / 2;
}

Semaphore& measurement_slots() {
    static Semaphore slots(kLinesAtOnce);
    return slots;
}

async::Task<LineMeasurement> measure_line(const MeasureEnv& env, LineConfig line) {
    std::vector<ConnectionSample> samples;
    {
        auto slot = co_await measurement_slots().acquire();
        for (std::uint64_t n = 1; n <= 3; ++n) samples.push_back(co_await run_sample(env, line, n));
    }
    LineMeasurement m;
    std::vector<const ConnectionSample*> good;
    for (const auto& s : samples)
        if (s.ok) good.push_back(&s);
    m.ok = !good.empty();
    m.status = good.size() == samples.size() ? "healthy" : good.empty() ? "failed" : "degraded";
    auto median_of = [&](std::optional<std::uint64_t> ConnectionSample::*field) {
        std::vector<std::uint64_t> values;
        for (const auto* s : good)
            if (s->*field) values.push_back(*(s->*field));
        return timing_median(std::move(values));
    };
    m.dns_ms = median_of(&ConnectionSample::dns_ms);
    m.tcp_ms = median_of(&ConnectionSample::tcp_ms);
    m.connect_ms = median_of(&ConnectionSample::connect_ms);
    m.http_ms = median_of(&ConnectionSample::http_ms);
    m.http_status = samples.back().http_status;
    for (auto it = samples.rbegin(); it != samples.rend(); ++it)
        if (it->error) {
            m.error = it->error;
            break;
        }
    m.line_id = std::move(line.id);
    m.base_url = std::move(line.base_url);
    m.samples = std::move(samples);
    m.at = stamp(env);
    co_return m;
}

async::Task<std::vector<LineMeasurement>> measure_lines(const MeasureEnv& env, std::vector<LineConfig> lines) {
    auto shared = std::make_shared<const MeasureEnv>(env);
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<OneShot<LineMeasurement>>> slots(lines.size());
    std::vector<LineMeasurement> out;
    std::size_t started = 0;
    while (out.size() < lines.size()) {
        // A line done early still counts until the ones before it are delivered.
        while (started < lines.size() && started - out.size() < kLinesAtOnce) {
            slots[started] = std::make_shared<OneShot<LineMeasurement>>();
            asio::co_spawn(executor, measure_into(shared, lines[started], slots[started]), asio::detached);
            ++started;
        }
        auto next = co_await slots[out.size()]->take();
        out.push_back(std::move(*next));
    }
    co_return out;
}

async::Task<TcpOutcome> connect_tcp(const MeasureEnv& env, std::string host, std::uint16_t port,
                                    std::chrono::milliseconds limit) {
    Timekeeper& time = real_timekeeper();
    const MonoTime deadline = time.now() + limit;
    auto resolve = resolver_of(env);
    auto attempt = [](Resolver resolve, std::string host,
                      std::uint16_t port) -> async::Task<std::expected<void, std::string>> {
        auto addresses = co_await resolve(bare_host(host), port);
        if (!addresses) co_return std::unexpected(addresses.error());
        if (addresses->empty()) co_return std::unexpected(std::string("no address"));
        co_return co_await connect_any(std::move(*addresses), port);
    }(std::move(resolve), std::move(host), port);
    auto done = co_await before(time, deadline, std::move(attempt));
    if (!done) co_return TcpOutcome{TcpOutcome::Kind::timed_out, {}};
    if (!*done) co_return TcpOutcome{TcpOutcome::Kind::failed, done->error()};
    co_return TcpOutcome{TcpOutcome::Kind::connected, {}};
}

}  // namespace kavex::lines
