// The HTTP client against the loopback fake, beside plain libcurl in the same
// process doing the same in the same run: 1,000 sequential small GETs on one
// kept-alive connection (a reused easy handle), and 1,000 GETs 100 at a time
// (a multi handle with 100 easy handles). Ours runs twice: as most clients
// are set up (plain http:// goes over its own sockets), and as a client that
// follows redirects (every request through its libcurl engine, as https://
// requests go). Each pair runs in alternating rounds (which goes first
// alternates too), so a load that comes and goes falls on both; reports the
// median and best requests per second, the ratio of the medians, the client
// thread's CPU time, its C++ heap allocations per request, and the
// connections each opened per run.
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <new>
#include <utility>
#include <vector>

#include "core/http/client.hpp"
#include "counted_new.hpp"
#include "fakes/scripted_server.hpp"

namespace asio = boost::asio;
namespace http = kavex::http;
using kavex::fakes::Reply;
using kavex::fakes::ScriptedServer;

// Heap allocations through operator new, counted per thread (the client's
// apart from the server's).
namespace {
thread_local std::uint64_t t_allocations = 0;
}

void count_allocation() noexcept { ++t_allocations; }

namespace {

constexpr int kRequests = 1000;
constexpr int kConcurrency = 100;
constexpr int kRounds = 15;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the calling thread (the client's; the server has its own), which
// a loaded machine disturbs less than the wall clock.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// As most clients are set up, or following redirects (through libcurl).
http::ClientConfig config_for(bool through_curl) {
    http::ClientConfig c;
    if (through_curl) c.redirects = http::RedirectPolicy::limited();
    return c;
}

// One client on one thread; the server answers on its own thread.
double ours_sequential(const ScriptedServer& server, bool through_curl) {
    asio::io_context io;
    http::Network net;
    net.executor = io.get_executor();
    net.system_proxy_allowed = false;
    auto client = http::Client::create(net, config_for(through_curl)).value();
    int failures = 0;
    auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRequests; ++i) {
                auto r = co_await client.fetch(http::Request::get(server.url("/seq/" + std::to_string(i))));
                if (!r || r->status() != 200) ++failures;
            }
        },
        asio::detached);
    io.run();
    double s = seconds_since(t0);
    if (failures) std::printf("  ours: %d failures\n", failures);
    return s;
}

double ours_concurrent(const ScriptedServer& server, bool through_curl) {
    asio::io_context io;
    http::Network net;
    net.executor = io.get_executor();
    net.system_proxy_allowed = false;
    auto client = http::Client::create(net, config_for(through_curl)).value();
    int failures = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int w = 0; w < kConcurrency; ++w) {
        asio::co_spawn(
            io,
            [&, w]() -> asio::awaitable<void> {
                for (int i = w; i < kRequests; i += kConcurrency) {
                    auto r = co_await client.fetch(http::Request::get(server.url("/par/" + std::to_string(i))));
                    if (!r || r->status() != 200) ++failures;
                }
            },
            asio::detached);
    }
    io.run();
    double s = seconds_since(t0);
    if (failures) std::printf("  ours: %d failures\n", failures);
    return s;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void plain_options(CURL* e) {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
}

// libcurl's own sequential loop: one easy handle, reused.
double curl_sequential(const ScriptedServer& server) {
    CURL* e = curl_easy_init();
    plain_options(e);
    int failures = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
        std::string url = server.url("/seq/" + std::to_string(i));
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        long status = 0;
        if (curl_easy_perform(e) != CURLE_OK || curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
            status != 200)
            ++failures;
    }
    double s = seconds_since(t0);
    curl_easy_cleanup(e);
    if (failures) std::printf("  libcurl: %d failures\n", failures);
    return s;
}

// libcurl's multi interface with kConcurrency easy handles, each given the
// next request as soon as its last one is done.
double curl_concurrent(const ScriptedServer& server) {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kConcurrency));
    std::vector<CURL*> handles;
    std::vector<std::string> urls(kConcurrency);
    int next = 0;
    int failures = 0;
    auto start = [&](CURL* e, int slot) {
        urls[static_cast<std::size_t>(slot)] = server.url("/par/" + std::to_string(next++));
        curl_easy_setopt(e, CURLOPT_URL, urls[static_cast<std::size_t>(slot)].c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<std::intptr_t>(slot)));
        curl_multi_add_handle(m, e);
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int w = 0; w < kConcurrency; ++w) {
        CURL* e = curl_easy_init();
        plain_options(e);
        handles.push_back(e);
        start(e, w);
    }
    int running = 1;
    while (running) {
        curl_multi_perform(m, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* e = msg->easy_handle;
            long status = 0;
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
            if (msg->data.result != CURLE_OK || status != 200) ++failures;
            char* slot = nullptr;
            curl_easy_getinfo(e, CURLINFO_PRIVATE, &slot);
            curl_multi_remove_handle(m, e);
            if (next < kRequests) {
                start(e, static_cast<int>(reinterpret_cast<std::intptr_t>(slot)));
                running = 1;
            }
        }
        if (running) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    double s = seconds_since(t0);
    for (CURL* e : handles) curl_easy_cleanup(e);
    curl_multi_cleanup(m);
    if (failures) std::printf("  libcurl: %d failures\n", failures);
    return s;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
    std::vector<double> times;
    std::vector<double> cpu;      // the client thread's CPU time per run
    std::size_t connections = 0;  // opened over all runs
    std::uint64_t allocations = 0;  // the client thread's, over all runs

    [[nodiscard]] double median() const { return median_of(times); }
    [[nodiscard]] double median_cpu() const { return median_of(cpu); }
    [[nodiscard]] double best() const { return *std::min_element(times.begin(), times.end()); }
};

// Runs ours and the anchor in alternating rounds.
template <class Ours, class Theirs>
std::pair<Series, Series> alternate(const ScriptedServer& server, Ours&& ours, Theirs&& theirs) {
    Series a, b;
    auto run = [&](auto& f, Series& into) {
        std::size_t before = server.connection_count();
        const double cpu0 = thread_cpu_seconds();
        const std::uint64_t allocations0 = t_allocations;
        into.times.push_back(f());
        into.cpu.push_back(thread_cpu_seconds() - cpu0);
        into.allocations += t_allocations - allocations0;
        into.connections += server.connection_count() - before;
    };
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            run(ours, a);
            run(theirs, b);
        } else {
            run(theirs, b);
            run(ours, a);
        }
    }
    return {a, b};
}

std::string fmt_title(const char* what, const char* how) { return std::string(what) + how; }

void report(const char* what, const Series& ours, const Series& theirs) {
    std::printf("%s (%d alternating rounds)\n", what, kRounds);
    auto line = [](const char* who, const Series& s) {
        std::printf(
            "  %-10s median %7.0f req/s (%.1f ms), best %7.0f req/s, client CPU %.1f ms, %.1f allocations per request, "
            "%zu connections per run\n",
            who, kRequests / s.median(), s.median() * 1000, kRequests / s.best(), s.median_cpu() * 1000,
            static_cast<double>(s.allocations) / static_cast<double>(s.times.size() * kRequests),
            s.connections / s.times.size());
    };
    line("kavex http", ours);
    line("libcurl", theirs);
    const double ratio = ours.median() / theirs.median();
    std::printf("  ratio of medians %.2fx %s; of bests %.2fx; of client CPU %.2fx\n", ratio,
                ratio <= 1.0 ? "(ours faster or equal)" : "(ours slower: time ours / libcurl)",
                ours.best() / theirs.best(), ours.median_cpu() / theirs.median_cpu());
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ScriptedServer server;
    server.set_handler(
        [](const auto&) { return Reply::text(200, R"({"success":true,"data":{"ok":1}})", "application/json"); });
    // For profiling one side alone: --ours-only, --ours-curl-only (the client
    // that follows redirects) or --libcurl-only, then optionally "sequential"
    // or "concurrent" for just that case.
    const std::string alone = argc > 1 ? argv[1] : "";
    const std::string which = argc > 2 ? argv[2] : "";
    if (alone == "--ours-only" || alone == "--ours-curl-only" || alone == "--libcurl-only") {
        const bool ours = alone != "--libcurl-only";
        const bool through_curl = alone == "--ours-curl-only";
        if (which != "concurrent") {
            for (int i = 0; i < 20; ++i) ours ? ours_sequential(server, through_curl) : curl_sequential(server);
        }
        if (which != "sequential") {
            for (int i = 0; i < 20; ++i) ours ? ours_concurrent(server, through_curl) : curl_concurrent(server);
        }
        return 0;
    }
    for (const bool through_curl : {false, true}) {
        const char* how = through_curl ? ", ours following redirects (its libcurl engine)" : "";
        auto [seq_ours, seq_curl] = alternate(
            server, [&] { return ours_sequential(server, through_curl); }, [&] { return curl_sequential(server); });
        report(fmt_title("1,000 sequential GETs, one kept-alive connection", how).c_str(), seq_ours, seq_curl);
        auto [par_ours, par_curl] = alternate(
            server, [&] { return ours_concurrent(server, through_curl); }, [&] { return curl_concurrent(server); });
        report(fmt_title("1,000 GETs, 100 at a time", how).c_str(), par_ours, par_curl);
    }
    return 0;
}
