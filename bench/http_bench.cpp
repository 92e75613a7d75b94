// The HTTP client against the loopback fake, beside the curl command-line
// program doing the same in the same run: 1,000 sequential small GETs on one
// kept-alive connection, and 1,000 GETs 100 at a time. Reports requests per
// second (best of several runs). curl's process start is measured on its own
// (one request) and taken out for the fair figure, which the ratio uses.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

double run_curl(const std::string& args) {
    std::string cmd = "curl -s --noproxy '*' " + args + " > /dev/null 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double s = seconds_since(t0);
    if (rc != 0) std::printf("  curl failed (%d): %s\n", rc, cmd.c_str());
    return s;
}

template <class F>
double best(F&& f) {
    double b = 1e9;
    for (int i = 0; i < kRuns; ++i) b = std::min(b, f());
    return b;
}

void report(const char* what, double ours, double theirs, double start) {
    double fair = std::max(theirs - start, 1e-6);
    std::printf("%s\n", what);
    std::printf("  kavex http             %9.0f req/s  (%.1f ms)\n", kRequests / ours, ours * 1000);
    std::printf("  curl, start-up taken out %7.0f req/s  (%.1f ms)\n", kRequests / fair, fair * 1000);
    std::printf("  curl, as run           %9.0f req/s  (%.1f ms)\n", kRequests / theirs, theirs * 1000);
    std::printf("  ratio                  %9.2fx %s\n", fair / ours,
                fair >= ours ? "(ours faster or equal)" : "(ours SLOWER)");
}

}  // namespace

int main(int argc, char** argv) {
    ScriptedServer server;
    server.set_handler(
        [](const auto&) { return Reply::text(200, R"({"success":true,"data":{"ok":1}})", "application/json"); });
    if (argc > 1 && std::string(argv[1]) == "--ours-only") {
        // For profiling the client alone.
        for (int i = 0; i < 20; ++i) ours_sequential(server);
        return 0;
    }
    std::string glob = server.url("/curl/[1-" + std::to_string(kRequests) + "]");

    if (std::system("curl --version > /dev/null 2>&1") != 0) {
        std::printf("the curl program is not installed (scripts/install-deps.sh installs it)\n");
        return 1;
    }
    double curl_start = best([&] { return run_curl("'" + server.url("/one") + "'"); });

    std::size_t before = server.connection_count();
    double seq_ours = best([&] { return ours_sequential(server); });
    std::size_t ours_connections = (server.connection_count() - before) / kRuns;
    before = server.connection_count();
    double seq_curl = best([&] { return run_curl("'" + glob + "'"); });
    std::size_t curl_connections = (server.connection_count() - before) / kRuns;

    double par_ours = best([&] { return ours_concurrent(server); });
    double par_curl = best([&] {
        return run_curl("--parallel --parallel-immediate --parallel-max " + std::to_string(kConcurrency) + " '" + glob +
                        "'");
    });

    std::printf("curl start-up with one request: %.1f ms (best of %d)\n", curl_start * 1000, kRuns);
    report("1,000 sequential GETs, one kept-alive connection", seq_ours, seq_curl, curl_start);
    std::printf("  connections per run: ours %zu, curl %zu\n", ours_connections, curl_connections);
    report("1,000 GETs, 100 at a time", par_ours, par_curl, curl_start);
    return 0;
}
