// The HTTP client against the loopback fake, beside plain libcurl in the same
// process doing the same in the same run: 1,000 sequential small GETs on one
// kept-alive connection (a reused easy handle), and 1,000 GETs 100 at a time
// (a multi handle with 100 easy handles). Reports requests per second (best of
// several runs), the ratio, and the connections each opened per run.
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/http/client.hpp"
#include "fakes/scripted_server.hpp"

namespace asio = boost::asio;
namespace http = kavex::http;
using kavex::fakes::Reply;
using kavex::fakes::ScriptedServer;

namespace {

constexpr int kRequests = 1000;
constexpr int kConcurrency = 100;
constexpr int kRuns = 7;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One client on one thread; the server answers on its own thread.
double ours_sequential(const ScriptedServer& server) {
    asio::io_context io;
    http::Network net;
    net.executor = io.get_executor();
    net.system_proxy_allowed = false;
    auto client = http::Client::create(net, {}).value();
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

double ours_concurrent(const ScriptedServer& server) {
    asio::io_context io;
    http::Network net;
    net.executor = io.get_executor();
    net.system_proxy_allowed = false;
    auto client = http::Client::create(net, {}).value();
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

template <class F>
double best(F&& f) {
    double b = 1e9;
    for (int i = 0; i < kRuns; ++i) b = std::min(b, f());
    return b;
}

void report(const char* what, double ours, double theirs, std::size_t ours_connections, std::size_t their_connections) {
    std::printf("%s\n", what);
    std::printf("  kavex http   %9.0f req/s  (%.1f ms), %zu connections per run\n", kRequests / ours, ours * 1000,
                ours_connections);
    std::printf("  libcurl      %9.0f req/s  (%.1f ms), %zu connections per run\n", kRequests / theirs, theirs * 1000,
                their_connections);
    std::printf("  ratio        %9.2fx %s\n", ours / theirs,
                ours <= theirs ? "(ours faster or equal)" : "(ours slower: time ours / libcurl)");
}

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ScriptedServer server;
    server.set_handler(
        [](const auto&) { return Reply::text(200, R"({"success":true,"data":{"ok":1}})", "application/json"); });
    if (argc > 1 && std::string(argv[1]) == "--ours-only") {
        // For profiling the client alone.
        for (int i = 0; i < 20; ++i) ours_sequential(server);
        for (int i = 0; i < 20; ++i) ours_concurrent(server);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--libcurl-only") {
        // The same for the anchor.
        for (int i = 0; i < 20; ++i) curl_sequential(server);
        for (int i = 0; i < 20; ++i) curl_concurrent(server);
        return 0;
    }
    // Best time, and the connections one run opens (the same every run).
    auto measure = [&](auto&& f, std::size_t& connections) {
        std::size_t before = server.connection_count();
        double b = best(f);
        connections = (server.connection_count() - before) / kRuns;
        return b;
    };
    std::size_t c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    double seq_ours = measure([&] { return ours_sequential(server); }, c1);
    double seq_curl = measure([&] { return curl_sequential(server); }, c2);
    double par_ours = measure([&] { return ours_concurrent(server); }, c3);
    double par_curl = measure([&] { return curl_concurrent(server); }, c4);
    report("1,000 sequential GETs, one kept-alive connection", seq_ours, seq_curl, c1, c2);
    report("1,000 GETs, 100 at a time", par_ours, par_curl, c3, c4);
    return 0;
}
