// The account view's slow half: the usage summed over 1000 pages of 100 keys
// from the fake platform (fetch_quota_and_usage, which fetch_account awaits),
// against the bare transport of the same 1000 page requests read whole and
// not decoded. Reports wall time (best of three), the ratio, and the peak
// resident size of the process.
#include <sys/resource.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "account/quota.hpp"
#include "api/request.hpp"
#include "core/async/runtime.hpp"
#include "fakes/fake_platform.hpp"

namespace asio = boost::asio;
using namespace kavex;

namespace {

// The kernel keeps this figure as a high-water mark of the whole process, in KiB on Linux. It
// never falls, so two readings tell only how far the peak rose between them.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Keeps the smallest time, since other work on the machine adds to a run. The start value of 1e9
// seconds gives way to the first run; with runs at 0 it would be returned as it is.
template <class F>
double best_of(int runs, F&& once) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        once();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    constexpr int kKeys = 100000;
    fakes::FakePlatform platform;
    platform.edit_account("user-1", [](fakes::FakeAccount& a) {
        a.user_keys.clear();
        for (int i = 1; i <= kKeys; ++i) {
            fakes::FakeUserKey k;
            k.id = i;
            k.secret = "sk-benchkey" + std::to_string(i) + "abcdefghijklmnopqrstuvwxyz";
            k.name = "key " + std::to_string(i);
            // The quotas 1 to 100000 add up to 5000050000, more than 32 bits can hold, hence the
            // 64-bit sum below.
            k.used_quota = i;
            a.user_keys.push_back(std::move(k));
        }
    });

    async::Runtime runtime(1, 1);
    http::Network net;
    net.executor = runtime.executor();
    net.system_proxy_allowed = false;
    auto config = api::platform_http_config(false);
    config.proxy = {};
    config.total_timeout = http::Milliseconds(60000);
    auto client = api::new_api_client(net, platform.origin(), "", config, config).value();
    const std::string token = platform.token();
    // Read after the keys are built, so that their memory is already in the baseline.
    const long rss_before = peak_rss_kib();

    std::int64_t used = 0;
    double summed = best_of(3, [&] {
        auto task = account::fetch_quota_and_usage(client, SecretString(token));
        auto got = runtime.block_on(std::move(task));
        // A fetch that lacks either half ends the program, so the time of a failed run is not
        // reported.
        if (!got.quota || !got.usage) {
            std::fprintf(stderr, "fetch failed\n");
            std::exit(1);
        }
        used = got.usage->total_quota_used;
    });
    // Read before the bare walk, whose own memory would otherwise count in the growth.
    const long rss_after = peak_rss_kib();

    std::size_t bytes = 0;
    double bare = best_of(3, [&] {
        // The coroutine reaches its captures through the lambda object, so walk has to stay alive
        // until block_on returns.
        auto walk = [&]() -> asio::awaitable<std::size_t> {
            std::size_t total = 0;
            for (int page = 1; page <= kKeys / 100; ++page) {
                auto reply = co_await api::platform_exchange(
                    client, api::Method::Get, "/api/app-account/keys?p=" + std::to_string(page) + "&page_size=100",
                    SecretString(token), std::nullopt);
                // One failed page gives up the whole walk with 0, which the report then shows as
                // the byte count.
                if (!reply) co_return 0;
                total += reply->body.size();
            }
            co_return total;
        };
        auto task = walk();
        bytes = runtime.block_on(std::move(task));
    });

    std::printf("keys %d in %d pages, %zu bytes of pages, usage sum %lld\n", kKeys, kKeys / 100, bytes,
                static_cast<long long>(used));
    std::printf("fetch_quota_and_usage: %.3f s (%.3f ms a page)\n", summed, summed * 1000 / (kKeys / 100));
    std::printf("bare page transport:   %.3f s (%.3f ms a page)\n", bare, bare * 1000 / (kKeys / 100));
    std::printf("ratio: %.2f\n", summed / bare);
    std::printf("peak RSS: %ld KiB before, %ld KiB after the summed walk (+%ld KiB)\n", rss_before, rss_after,
                rss_after - rss_before);
    return 0;
}
