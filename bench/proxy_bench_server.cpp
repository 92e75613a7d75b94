// The local proxy alone in a process, for load runs against it:
//   proxy_bench_server PORT UPSTREAM_BASE_URL DATA_DIR [THREADS]
// routes "opencode" (same dialect) and "claude" (Anthropic Messages, converted)
// to one Chat Completions provider at UPSTREAM_BASE_URL (its "/v1" included)
// and prints the access token; runs until killed. Each line read on stdin is
// answered with the number of heap allocations made through operator new so
// far, all threads together (the usage writer's included).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "core/async/runtime.hpp"
#include "counted_new.hpp"
#include "proxy/manager.hpp"

using namespace kavex;
using namespace kavex::proxy;

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void count_allocation() noexcept { g_allocations.fetch_add(1, std::memory_order_relaxed); }

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT UPSTREAM_BASE_URL DATA_DIR [THREADS]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const std::filesystem::path dir = argv[3];
    const unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1;
    async::Runtime rt(threads, 2);
    auto vault = std::make_shared<Vault>(dir / "vault.json", nullptr);
    (void)vault_put(*vault, "key-p", "upstream-key");

    settings::LocalProvider p;
    p.id = "p";
    p.agent = "opencode";
    p.base_url = argv[2];
    p.model = "bench-model";
    p.vault_handle = "key-p";
    LocalProxyConfig config = default_local_proxy_config();
    config.port = port;
    config.routes["opencode"] = {"p"};
    config.routes["claude"] = {"p"};
    config.prices["p"] = Pricing{1'000'000, 2'000'000, 100'000, 0};

    StartInputs in;
    in.local_providers = {{"p", p}};
    in.vault = vault;
    // Started as the App starts it: on the runtime's serving thread, beside
    // THREADS task threads that serve nothing of the proxy.
    const ProxyServing serving = proxy_serving_of(rt);
    in.network = serving.network;
    in.usage_dir = dir / "local-proxy";
    Manager manager;
    PrepareState prepare = [&](LocalProxyConfig c) -> boost::asio::awaitable<Result<std::shared_ptr<ProxyState>>> {
        co_return start_proxy_server(in, std::move(c));
    };
    auto started = rt.block_on(reconfigure_proxy(manager, serving.runtime, prepare, config));
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().display().c_str());
        return 1;
    }
    auto token = vault_get(*vault, kAccessTokenEntry);
    std::printf("%s\n", (*token)->str().c_str());
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        std::printf("%llu\n", static_cast<unsigned long long>(g_allocations.load()));
        std::fflush(stdout);
    }
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
