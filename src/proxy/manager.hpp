#pragma once
// The managed state of the proxy and what runs under its lock: start,
// replacement in place, stop, the status and the running check.
//
// Lock order: the App's operation lock, then the Manager's lock. Requests
// never take either: a new state reaches them through the running state's
// replacement slot, an atomic swap.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async/sync.hpp"
#include "core/http/types.hpp"
#include "proxy/server.hpp"
#include "proxy/state.hpp"
#include "proxy/status_records.hpp"

namespace kavex::async {
class Runtime;
}

namespace kavex::proxy {

struct RunningProxy {
    std::shared_ptr<ProxyServer> server;
    std::shared_ptr<ProxyState> state;
    [[nodiscard]] bool runs() const { return server && !server->finished(); }
};

struct Manager {
    async::AsyncMutexOf<std::optional<RunningProxy>> running;
};

// Builds a state for a configuration (start_proxy_server with the App's inputs).
using PrepareState = std::function<boost::asio::awaitable<Result<std::shared_ptr<ProxyState>>>(LocalProxyConfig)>;
// The caller's step committed together with the change of the proxy.
using CommitStep = std::function<Status()>;

struct ProxyRuntime {
    boost::asio::any_io_executor executor;  // serves the connections
    boost::asio::thread_pool* blocking = nullptr;
    // Only one thread runs the executor's io_context (the runtime's serving
    // thread): a connection's steps then follow one another without a strand.
    bool one_thread = false;
};

// The App's: the runtime's serving thread for the accept loop, the
// connections and (as the executor of the network given to the state) the
// upstream transfers; its blocking pool for file work.
ProxyRuntime proxy_runtime_of(async::Runtime& runtime);

// The App's proxy runtime and the network the states it starts send upstream
// over: the same serving executor, the system's trust roots, resolver and
// proxy setting.
struct ProxyServing {
    ProxyRuntime runtime;
    http::Network network;
};
ProxyServing proxy_serving_of(async::Runtime& runtime);

// Afterwards the proxy runs exactly when the configuration has a route: a
// running proxy on the same port takes the new state in place, a stopped one
// listens, a configuration without routes stops it.
boost::asio::awaitable<Status> reconfigure_proxy(Manager& manager, ProxyRuntime runtime, PrepareState prepare,
                                                 LocalProxyConfig config, CommitStep commit = {});
// Takes the running proxy out, ends its accept loop and waits for it.
boost::asio::awaitable<void> stop_local_proxy(Manager& manager);
// running, endpoint, configuration in force (or the stored one), breakers, usage.
boost::asio::awaitable<Result<ProxyStatus>> read_proxy_status_snapshot(
    Manager& manager, ProxyRuntime runtime, std::filesystem::path dir,
    std::function<Result<LocalProxyConfig>()> load_config);
// CONFIG_AMBIGUOUS while the proxy runs.
boost::asio::awaitable<Status> ensure_proxy_stopped(Manager& manager);

}  // namespace kavex::proxy
