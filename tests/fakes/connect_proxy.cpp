/*
 * Runs an io_context on one background thread, where a coroutine for each accepted client reads a
 * request head, records it and then tunnels, refuses or drops the connection. For a tunnel it
 * connects to the named authority, answers 200 and runs two copy loops, one for each direction.
 * The recorded heads are shared with the caller's thread under a mutex. The constructor queues the
 * first accept before it starts the thread, and the destructor stops the context before it joins.
 */
#include "fakes/connect_proxy.hpp"

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kavex::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation hand back its error code as the first tuple element instead of
// throwing, so a broken connection ends a coroutine by a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The request line and fields of a head (its blank line cut off); fields
// without a colon are passed over, values lose the blanks around them.
RecordedRequest parse_head(std::string_view head) {
    RecordedRequest r;
    auto next_line = [&head] {
        const std::size_t end = head.find("\r\n");
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        return line;
    };
    std::string_view line = next_line();
    // For "CONNECT a:1 HTTP/1.1" a is 7 and b is 11, so the target is the 3 characters from 8.
    // With a blank missing, the parts after it stay empty.
    const std::size_t a = line.find(' ');
    const std::size_t b = line.find(' ', a == std::string_view::npos ? a : a + 1);
    r.method = std::string(line.substr(0, a));
    if (a != std::string_view::npos) r.target = std::string(line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
    if (b != std::string_view::npos) r.version = std::string(line.substr(b + 1));
    while (!head.empty()) {
        line = next_line();
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return r;
}

// Copies what `from` sends to `to` until either side ends, then ends `to`'s sending side.
asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16 * 1024> buffer;
    while (true) {
        auto [read_error, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
        if (read_error) break;
        auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
        if (write_error) break;
    }
    // Half-closes: the peer sees the end of input, yet the other direction can still deliver its
    // bytes. The error is ignored as the socket may already be gone.
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct ConnectProxy::Impl {
    Answer answer;
    asio::io_context io;
    // Port 0 lets the system choose a free port, and this constructor already binds and listens,
    // so clients can connect before the thread runs.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::thread thread;

    explicit Impl(Answer a) : answer(a) {}

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
        std::string bytes;
        auto [read_error, head_size] = co_await asio::async_read_until(*client, asio::dynamic_buffer(bytes), "\r\n\r\n", kTuple);
        if (read_error) co_return;
        // head_size counts the closing blank line; dropping its 2 bytes leaves the last line's own
        // break in place. The 24-byte head "CONNECT a:1 HTTP/1.1" with its blank line is parsed as
        // 22 bytes and has no fields.
        RecordedRequest request = parse_head(std::string_view(bytes).substr(0, head_size - 2));
        {
            // Recorded before an answer goes out, so a caller that has seen the answer also finds
            // the request. Connections are numbered from 1 in the order their heads were read.
            std::lock_guard lock(mutex);
            request.connection = requests.size() + 1;
            requests.push_back(request);
        }
        if (answer == Answer::hang_up) co_return;
        const std::size_t colon = request.target.rfind(':');
        if (answer == Answer::refuse || request.method != "CONNECT" || colon == std::string::npos) {
            static constexpr std::string_view kRefusal =
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n";
            co_await asio::async_write(*client, asio::buffer(kRefusal), kTuple);
            co_return;
        }
        auto upstream = std::make_shared<tcp::socket>(io);
        tcp::resolver resolver(io);
        auto [resolve_error, endpoints] =
            co_await resolver.async_resolve(request.target.substr(0, colon), request.target.substr(colon + 1), kTuple);
        if (resolve_error) co_return;
        auto [connect_error, endpoint] = co_await asio::async_connect(*upstream, endpoints, kTuple);
        if (connect_error) co_return;
        static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
        auto [write_error, written] = co_await asio::async_write(*client, asio::buffer(kEstablished), kTuple);
        if (write_error) co_return;
        // What the client sent after the head goes first.
        if (bytes.size() > head_size) {
            auto [early_error, sent] = co_await asio::async_write(*upstream, asio::buffer(bytes.data() + head_size, bytes.size() - head_size), kTuple);
            if (early_error) co_return;
        }
        // One direction gets its own coroutine and the other runs in this one. Both share
        // ownership of the sockets, which close once the later of the two ends.
        asio::co_spawn(io, relay(upstream, client), asio::detached);
        co_await relay(client, upstream);
    }

    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
            accept();
        });
    }
};

ConnectProxy::ConnectProxy(Answer answer) : impl_(std::make_unique<Impl>(answer)) {
    // Gives run() something to wait for; without a pending accept it would return at once and the
    // thread would end.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
    // Stopped first, or run() would go on waiting for clients and the join would not return. After
    // the join the thread no longer uses the raw Impl pointer.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t ConnectProxy::port() const noexcept { return impl_->acceptor.local_endpoint().port(); }

std::vector<RecordedRequest> ConnectProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace kavex::fakes
