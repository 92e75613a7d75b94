#include "fakes/cut_relay.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kavex::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

// The Content-Length of a request head (its lines after the request line), 0 without one.
std::size_t request_body_length(std::string_view head) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        constexpr std::string_view name = "content-length:";
        if (line.size() < name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i) same = same && lower(line[i]) == name[i];
        if (!same) continue;
        std::string_view value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        std::size_t n = 0;
        std::from_chars(value.data(), value.data() + value.size(), n);
        return n;
    }
    return 0;
}

}  // namespace

struct CutRelay::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t upstream = 0;
    std::uint16_t port = 0;
    std::thread thread;
    std::mutex m;
    struct Cut {
        std::size_t kept = 0;  // the PUT's body bytes that go through
        std::function<bool()> put_down;
    };
    std::optional<Cut> cut;  // of the next PUT
    struct Hold {
        std::size_t forwarded = 0;  // the PUT's body bytes that go through first
        std::function<void()> meanwhile;
    };
    std::optional<Hold> hold;  // of the next PUT
    std::atomic<std::size_t> cuts{0};
    std::atomic<std::size_t> rate{0};  // bytes a second from the client; 0: unthrottled
    std::atomic<std::size_t> put_bytes{0};
    std::atomic<int> passing{0};  // the connections whose client's bytes are still passed on

    // The pause that keeps `n` bytes just passed on within the rate.
    static awaitable<void> pace(Impl& self, std::size_t n) {
        const std::size_t per_second = self.rate.load();
        if (per_second == 0 || n == 0) co_return;
        asio::steady_timer pause(self.io, std::chrono::microseconds(n * 1'000'000 / per_second));
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }

    // One client's connection and the server connection made for it.
    struct Pair {
        explicit Pair(asio::io_context& io) : client(io), server(io), server_done(io) {}
        tcp::socket client;
        tcp::socket server;
        bool cutting = false;       // the server's answer is no longer passed on
        bool server_ended = false;  // and `server_done` cancelled
        asio::steady_timer server_done;
    };

    std::optional<Cut> take_cut() {
        std::lock_guard lock(m);
        return std::exchange(cut, std::nullopt);
    }
    std::optional<Hold> take_hold() {
        std::lock_guard lock(m);
        return std::exchange(hold, std::nullopt);
    }

    awaitable<void> accept_loop() {
        for (;;) {
            auto pair = std::make_shared<Pair>(io);
            boost::system::error_code ec;
            co_await acceptor.async_accept(pair->client, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            co_await pair->server.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream),
                                                asio::redirect_error(use_awaitable, ec));
            if (ec) continue;
            passing += 1;
            asio::co_spawn(io, answers(pair), asio::detached);
            asio::co_spawn(io, requests(pair), [this](std::exception_ptr) { passing -= 1; });
        }
    }

    // The server's bytes to the client, until the server's side ends.
    static awaitable<void> answers(std::shared_ptr<Pair> pair) {
        char buf[16384];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await pair->server.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            if (pair->cutting) continue;
            co_await asio::async_write(pair->client, asio::buffer(buf, n), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
        }
        pair->server_ended = true;
        pair->server_done.cancel();
        if (!pair->cutting) {
            boost::system::error_code ec;
            pair->client.shutdown(tcp::socket::shutdown_send, ec);
        }
    }

    // The client's requests to the server, head and body each as they come;
    // the PUT to cut goes up to its kept bytes, then the server's input ends.
    awaitable<void> requests(std::shared_ptr<Pair> pair) {
        std::string pending;
        char buf[16384];
        std::size_t body_left = 0;
        std::optional<std::size_t> kept;  // of the request being cut
        std::function<bool()> put_down;
        std::optional<std::size_t> held;  // of the request being held, what goes before `meanwhile`
        std::function<void()> meanwhile;
        bool in_put = false;
        boost::system::error_code ec;
        for (;;) {
            // Throttled, a read takes what a tenth of a second passes.
            const std::size_t room = rate.load() > 0 ? std::clamp<std::size_t>(rate.load() / 10, 1, sizeof buf) : sizeof buf;
            const std::size_t n = co_await pair->client.async_read_some(asio::buffer(buf, room),
                                                                        asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            pending.append(buf, n);
            co_await pace(*this, n);
            for (;;) {
                if (body_left == 0 && !kept) {
                    const std::size_t end = pending.find("\r\n\r\n");
                    if (end == std::string::npos) break;
                    const std::string_view head(pending.data(), end + 4);
                    body_left = request_body_length(head);
                    in_put = head.starts_with("PUT ");
                    if (auto taken = head.starts_with("PUT ") ? take_cut() : std::nullopt) {
                        kept = std::min(taken->kept, body_left);
                        put_down = std::move(taken->put_down);
                    } else if (auto holding = head.starts_with("PUT ") ? take_hold() : std::nullopt) {
                        held = std::min(holding->forwarded, body_left);
                        meanwhile = std::move(holding->meanwhile);
                    }
                    co_await asio::async_write(pair->server, asio::buffer(head),
                                               asio::redirect_error(use_awaitable, ec));
                    pending.erase(0, head.size());
                    if (ec) break;
                }
                const std::size_t wanted = kept ? *kept : held ? *held : body_left;
                const std::size_t now = std::min(wanted, pending.size());
                if (now > 0) {
                    co_await asio::async_write(pair->server, asio::buffer(pending.data(), now),
                                               asio::redirect_error(use_awaitable, ec));
                    pending.erase(0, now);
                    if (ec) break;
                    if (in_put) put_bytes += now;
                }
                if (kept) {
                    *kept -= now;
                    if (*kept > 0) break;
                    co_await cut_off(pair, std::move(put_down));
                    co_return;
                }
                body_left -= now;
                if (held && (*held -= now) == 0) {
                    // Blocking this thread: the server is left waiting for the rest.
                    held.reset();
                    std::exchange(meanwhile, nullptr)();
                }
                // What came with the held part goes on at once.
                if (pending.empty()) break;
            }
            if (ec) break;
        }
        pair->server.shutdown(tcp::socket::shutdown_send, ec);
    }

    // The server's input ends; once it is done with what it got, the client's
    // connection closes without its answer.
    awaitable<void> cut_off(std::shared_ptr<Pair> pair, std::function<bool()> put_down) {
        pair->cutting = true;
        boost::system::error_code ec;
        pair->server.shutdown(tcp::socket::shutdown_send, ec);
        if (!pair->server_ended) {
            pair->server_done.expires_after(10s);
            co_await pair->server_done.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        asio::steady_timer pause(io);
        for (int waited = 0; put_down && !put_down() && waited < 2000; ++waited) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        cuts += 1;
        pair->client.close(ec);
        pair->server.close(ec);
    }
};

CutRelay::CutRelay(std::uint16_t upstream_port) : impl_(std::make_shared<Impl>()) {
    impl_->upstream = upstream_port;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    // A slow link holds little in between: what the relay has not passed on
    // yet stays with the client, whose progress then follows the link's.
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(4 * 1024));
    impl_->acceptor.listen(64);
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

CutRelay::~CutRelay() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t CutRelay::port() const noexcept { return impl_->port; }

std::string CutRelay::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void CutRelay::cut_next_put(std::size_t kept, std::function<bool()> put_down) {
    std::lock_guard lock(impl_->m);
    impl_->cut = Impl::Cut{kept, std::move(put_down)};
}

void CutRelay::hold_next_put(std::size_t forwarded, std::function<void()> meanwhile) {
    std::lock_guard lock(impl_->m);
    impl_->hold = Impl::Hold{forwarded, std::move(meanwhile)};
}

std::size_t CutRelay::cuts() const { return impl_->cuts.load(); }

void CutRelay::throttle(std::size_t bytes_per_second) { impl_->rate = bytes_per_second; }

std::size_t CutRelay::put_body_bytes() const { return impl_->put_bytes.load(); }

bool CutRelay::wait_until_idle(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (impl_->passing.load() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace kavex::fakes
