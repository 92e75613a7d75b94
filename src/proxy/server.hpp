#pragma once
// The proxy's loopback HTTP/1 server: an accept loop with 64 connection slots
// and a state machine per connection (keep-alive, 64 KiB head limit, a
// time-out for each request head, a deadline for the whole connection). Each
// request is served with the state the server was started with (or its
// replacement) through the handler's stages; while it waits long for its
// provider its client is watched, so a client that leaves (or a stop) ends
// that wait at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "proxy/state.hpp"

namespace kavex::proxy {

class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
public:
    // Listens on 127.0.0.1 at the port (0: any free port). The executor is an
    // io_context's; `one_thread`: only one thread runs that io_context, so
    // each connection's steps need no strand to keep them apart.
    static Result<std::shared_ptr<ProxyServer>> listen(boost::asio::any_io_executor executor, std::uint16_t port,
                                                       bool one_thread = false);
    ~ProxyServer();

    // Spawns the accept loop serving with this state.
    void start(std::shared_ptr<const ProxyState> state);
    // Ends the accept loop: the listener closes (the port is free) and every
    // connection is cut off without an answer; requests waiting for their
    // provider are dropped as when their client leaves.
    void stop();
    // Completes once the accept loop has ended.
    boost::asio::awaitable<void> wait_finished();

    [[nodiscard]] bool finished() const noexcept { return finished_.load(); }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    [[nodiscard]] std::size_t open_connections() const;

    class Connection;
    void forget(Connection* c);

private:
    ProxyServer(boost::asio::any_io_executor executor, boost::asio::io_context::executor_type io,
                boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port, bool one_thread);
    boost::asio::awaitable<void> run_accept_loop(std::shared_ptr<const ProxyState> state);
    // Accepts one connection onto `executor` and starts it; false once the
    // loop is to end.
    template <class Executor>
    boost::asio::awaitable<bool> accept_one(Executor executor, const std::shared_ptr<const ProxyState>& state,
                                            std::chrono::milliseconds& backoff, boost::asio::steady_timer& pause);
    void close_connections();

    boost::asio::any_io_executor executor_;
    boost::asio::io_context::executor_type io_;
    bool one_thread_;
    boost::asio::any_io_executor strand_;  // the acceptor's own strand
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> started_{false};
    mutable std::mutex lock_;
    std::set<std::shared_ptr<Connection>> connections_;
};

}  // namespace kavex::proxy
