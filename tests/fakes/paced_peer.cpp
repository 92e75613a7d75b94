/*
 * Runs a small HTTP server on its own thread: an accept loop starts one serve coroutine per
 * connection, which reads the head, takes the body in timed steps and then answers. The loop's
 * thread and the test's thread share only the end state and the byte count, both under one mutex,
 * with a condition variable to wake waiters. That state belongs to the peer, not to a connection,
 * so each new connection starts it afresh. The constructor binds and queues the accept loop before
 * it starts the thread; the destructor stops the loop and joins.
 */
#include "fakes/paced_peer.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kavex::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace paced {

// Small enough that a sender's body lies in the sender's buffers, not here.
constexpr int kReceiveBuffer = 16 * 1024;

// The Content-Length of a request head, 0 without one.
std::size_t content_length(std::string_view head) {
    std::string lower(head);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The leading CRLF ties the match to the start of a line, so a header such as X-Content-Length
    // is not taken for it.
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of the searched text: 2 for CRLF, 14 for the name, 1 for the colon.
    std::size_t from = at + 17;
    while (from < lower.size() && lower[from] == ' ') ++from;
    // from_chars leaves n alone when it finds no number or one too large, so both give 0; it stops
    // at the first non-digit.
    std::size_t n = 0;
    std::from_chars(lower.data() + from, lower.data() + lower.size(), n);
    return n;
}

}  // namespace paced

struct PacedPeer::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(std::size_t rate) : rate(rate) {}
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::size_t rate;
    std::uint16_t port = 0;
    std::thread thread;
    mutable std::mutex m;
    mutable std::condition_variable changed;
    End end = End::open;
    std::size_t read = 0;

    void ended(End how) {
        {
            // The lock is dropped before the notify, so a woken waiter can take it at once.
            std::lock_guard lock(m);
            end = how;
        }
        changed.notify_all();
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        {
            // Until a new connection gets here, end() and body_read() still tell of the one
            // before.
            std::lock_guard lock(m);
            end = End::open;
            read = 0;
        }
        boost::system::error_code ec;
        std::string head;
        char buf[64 * 1024];
        std::size_t body = 0;
        // The head, a byte at a time at most past it: the body is the pace's.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::size_t n =
                co_await socket.async_read_some(asio::buffer(buf, 1), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ended(ec == asio::error::eof ? End::closed : End::reset);
            head.append(buf, n);
        }
        const std::size_t length = paced::content_length(head);
        asio::steady_timer pause(io);
        // Must come before the clamp below, which would turn a rate of 0 into one byte per step.
        if (rate == 0) {
            // Reads nothing more until the sender gives up.
            co_await socket.async_wait(tcp::socket::wait_error, asio::redirect_error(asio::use_awaitable, ec));
            co_return ended(End::reset);
        }
        // A tenth of the rate per step: 262144 a second gives 26214 bytes. Rates under 10 still
        // move one byte, and the buffer caps a step at 65536.
        const std::size_t step = std::clamp<std::size_t>(rate / 10, 1, sizeof buf);
        while (body < length) {
            // The last read is cut to what is left, since asking past the body could wait for
            // bytes that never come: length 100 with step 30 reads at most 30, 30, 30, 10.
            const std::size_t n = co_await socket.async_read_some(asio::buffer(buf, std::min(step, length - body)),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return ended(ec == asio::error::eof ? End::closed : End::reset);
            body += n;
            {
                std::lock_guard lock(m);
                read = body;
            }
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        constexpr std::string_view answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
        ended(End::answered);
    }

    asio::awaitable<void> accept_loop() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

PacedPeer::PacedPeer(std::size_t bytes_per_second) : impl_(std::make_shared<Impl>(bytes_per_second)) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(at.protocol());
    // Set before listening: an accepted socket takes it, and its window with it.
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(paced::kReceiveBuffer));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen(16);
    // Read back because port 0 let the system choose. It is written before the thread starts and
    // not changed after, so port() needs no lock.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Queued before run(), which would return at once if the context had no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

PacedPeer::~PacedPeer() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t PacedPeer::port() const noexcept { return impl_->port; }

std::string PacedPeer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

PacedPeer::End PacedPeer::end() const {
    std::lock_guard lock(impl_->m);
    return impl_->end;
}

std::size_t PacedPeer::body_read() const {
    std::lock_guard lock(impl_->m);
    return impl_->read;
}

bool PacedPeer::wait_for_end(std::chrono::milliseconds limit) const {
    // The predicate is tested before the first wait, so an end that came earlier is not missed.
    std::unique_lock lock(impl_->m);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->end != End::open; });
}

}  // namespace kavex::fakes
