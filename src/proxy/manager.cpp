#include "proxy/manager.hpp"

#include "core/async/runtime.hpp"

namespace kavex::proxy {

namespace {

boost::asio::awaitable<Status> run_commit(ProxyRuntime& rt, CommitStep& commit) {
    if (!commit) co_return Status{};
    if (!rt.blocking) co_return commit();
    co_return co_await async::run_blocking(*rt.blocking, [&] { return commit(); });
}
}  // namespace

ProxyRuntime proxy_runtime_of(async::Runtime& runtime) {
    return {runtime.serving_executor(), &runtime.blocking_pool(), true};
}

ProxyServing proxy_serving_of(async::Runtime& runtime) {
    ProxyServing serving{proxy_runtime_of(runtime), {}};
    serving.network.executor = serving.runtime.executor;
    return serving;
}

boost::asio::awaitable<Status> reconfigure_proxy(Manager& manager, ProxyRuntime rt, PrepareState prepare,
                                                 LocalProxyConfig config, CommitStep commit) {
    std::shared_ptr<ProxyState> fresh;
    if (!config.routes.empty()) {
        auto built = co_await prepare(config);
        if (!built) co_return std::unexpected(std::move(built.error()));
        fresh = std::move(*built);
    }
    auto guard = co_await manager.running.lock();
    std::optional<RunningProxy>& running = *guard;
    if (fresh && running && running->runs()) {
        if (running->state->config.port != config.port)
            co_return std::unexpected(refusal_error("其他客户端仍在使用代理，不能变更端口。", RefusalReason::busy));
        auto committed = co_await run_commit(rt, commit);
        if (!committed) co_return committed;
        running->state->install_replacement(fresh);
        co_return Status{};
    }
    if (fresh) {
        auto listened = ProxyServer::listen(rt.executor, config.port, rt.one_thread);
        if (!listened) co_return std::unexpected(std::move(listened.error()));
        auto server = std::move(*listened);
        if (auto committed = co_await run_commit(rt, commit); !committed) {
            server->stop();
            co_return committed;
        }
        server->start(fresh);
        running = RunningProxy{std::move(server), std::move(fresh)};
        co_return Status{};
    }
    auto committed = co_await run_commit(rt, commit);
    if (!committed) co_return committed;
    if (running) {
        auto server = running->server;
        running.reset();
        server->stop();
        co_await server->wait_finished();
    }
    co_return Status{};
}

boost::asio::awaitable<void> stop_local_proxy(Manager& manager) {
    auto guard = co_await manager.running.lock();
    if (!*guard) co_return;
    auto server = (*guard)->server;
    guard->reset();
    server->stop();
    co_await server->wait_finished();
}

boost::asio::awaitable<Result<ProxyStatus>> read_proxy_status_snapshot(
    Manager& manager, ProxyRuntime rt, std::filesystem::path dir,
    std::function<Result<LocalProxyConfig>()> load_config) {
    auto guard = co_await manager.running.lock();
    ProxyStatus status;
    const std::optional<RunningProxy>& running = *guard;
    if (running && running->runs()) {
        auto state = running->state->in_force();
        status.running = true;
        status.config = state->config;
        status.endpoint = "http://127.0.0.1:" + std::to_string(state->config.port);
        for (const auto& [id, breaker] : state->breakers) status.circuits.emplace(id, breaker.snapshot());
    } else {
        auto loaded = load_config();
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        status.config = std::move(*loaded);
    }
    Result<UsageTotals> usage = std::unexpected(refusal_error("代理用量任务未完成。", RefusalReason::system_unavailable));
    try {
        // Rows are queued by the requests; what was answered before this
        // read is written first, so the totals include it.
        auto read = [&] {
            flush_usage_writer(dir);
            return load_usage(dir);
        };
        if (rt.blocking) usage = co_await async::run_blocking(*rt.blocking, read);
        else usage = read();
    } catch (...) {
        co_return std::unexpected(refusal_error("代理用量任务未完成。", RefusalReason::system_unavailable));
    }
    if (!usage) co_return std::unexpected(std::move(usage.error()));
    status.usage = std::move(*usage);
    co_return status;
}

boost::asio::awaitable<Status> ensure_proxy_stopped(Manager& manager) {
    auto guard = co_await manager.running.lock();
    if (*guard && (*guard)->runs()) co_return std::unexpected(refusal_error("请先停止代理，再修改官方账户或模型。", RefusalReason::step_first));
    co_return Status{};
}

}  // namespace kavex::proxy
