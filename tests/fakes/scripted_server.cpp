/*
 * Serves scripted HTTP/1.1 answers on a loopback port, plain or over TLS, with a single background
 * thread driving the connections as coroutines. The accept loop starts one coroutine per
 * connection, which runs session(): parse a request, pick a reply, record the request, send the
 * reply, and go round again while the connection stays open. The test's thread and the server's
 * thread meet in Impl, where one mutex guards the reply queue, the handlers, the recorded requests
 * and the counters, and a condition variable wakes tests that wait. Everything else in Impl is set
 * up in the constructor before the thread starts.
 */
#include "fakes/scripted_server.hpp"

#include "support/free_port.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kavex::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// ASCII only and independent of the locale: bytes outside A to Z, UTF-8 included, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The result points into the caller's characters, so it must not outlive them. A value of nothing
// but blanks gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The fallback when a reply sets no reason of its own. A code not listed, 418 say, still gets a
// word, so the status line keeps its three parts.
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Where a TLS session keeps its connection record (Asio keeps its own in the app data).
int connection_slot() {
    // Registered once per process, on the first call. serve_tls() stores under this index and
    // select_alpn() reads under it, so both must come through here.
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Lower-case digits without a prefix, as a chunk-size line wants them: 26 gives "1a". A 64-bit
// size needs at most 16 digits, so the buffer cannot run out.
std::string hex(std::size_t n) {
    char buf[20];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
    return std::string(buf, end);
}

}  // namespace

// ---- values -----------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // When a header is repeated the first one wins; the later ones can still be seen in `headers`.
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    // An empty body adds no segment, and with length framing it is then announced as
    // Content-Length: 0.
    if (!body.empty()) r.body.push_back({std::move(body), Ms(0)});
    return r;
}

Reply Reply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    return r;
}

Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// Each event is a segment, so it goes out as its own chunk after its own delay. Chunked framing
// also keeps answer() from joining the events into one write.
Reply Reply::sse(std::vector<Segment> events) {
    Reply r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.framing = Framing::Chunked;
    r.body = std::move(events);
    return r;
}

// The request is still recorded; session() then reads and discards until the client closes,
// without sending a byte.
Reply Reply::hanging() {
    Reply r;
    r.hang = true;
    return r;
}

// The request is recorded, then the connection is dropped with nothing sent. Over TLS no close
// alert goes out either.
Reply Reply::hanging_up() {
    Reply r;
    r.hang_up = true;
    return r;
}

// For a named reply, changed in place; the overload below serves a chain on a temporary and lets
// the result be moved instead of copied.
Reply& Reply::with_header(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply&& Reply::with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

// ---- server -----------------------------------------------------------------

struct ScriptedServer::Impl {
    // Connections run as coroutines on `io`; they die with it, so they hold no owner of the server.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    // Engaged means every connection speaks TLS; accept_loop() and tls() go by this alone. Set
    // before the thread starts, so it is read without the mutex.
    std::optional<asio::ssl::context> ssl;
    std::optional<TestPki> pki;
    std::uint16_t port = 0;
    std::thread thread;

    // Guards the members from `queue` to `open`, which the server's thread and the test's thread
    // both touch. It is never held while a handler runs.
    mutable std::mutex mutex;
    // Signalled after a request is recorded and after a connection ends.
    mutable std::condition_variable changed;
    std::deque<Reply> queue;
    std::function<Reply(const RecordedRequest&)> handler;
    std::function<void(const RecordedRequest&)> cut_handler;
    std::vector<RecordedRequest> recorded;
    std::size_t connections = 0;
    std::size_t open = 0;  // connections not yet ended

    // Shared by the coroutine that serves the connection, which keeps it alive for as long as the
    // TLS session holds a bare pointer to it.
    struct Connection {
        std::size_t number = 0;
        std::vector<std::string> alpn;
        bool closed_by_reply = false;  // a reply with `close` ended it
    };

    // Queued replies go first, in order, then the handler, then a 404. With two replies queued and
    // a handler set, the third request is the first the handler sees.
    Reply next_reply(const RecordedRequest& req) {
        std::function<Reply(const RecordedRequest&)> h;
        {
            std::lock_guard lock(mutex);
            if (!queue.empty()) {
                Reply r = std::move(queue.front());
                queue.pop_front();
                return r;
            }
            // Copied and called after the lock is released, so a handler may itself call enqueue()
            // or requests() without deadlock, and a test may replace it meanwhile. It runs on the
            // server's only thread, so a slow handler holds up all connections.
            h = handler;
        }
        if (h) return h(req);
        return Reply::text(404, "no reply scripted");
    }

    // A request whose connection ended before its body did: told to the
    // cut handler with what came, not recorded.
    void cut(RecordedRequest req, std::string came) {
        std::function<void(const RecordedRequest&)> h;
        {
            std::lock_guard lock(mutex);
            h = cut_handler;
        }
        // The headers stay as received: of a Content-Length of 10 with 4 bytes arrived, the
        // handler sees the 10 in the header and 4 bytes in the body.
        req.body = std::move(came);
        if (h) h(req);
    }

    void record(RecordedRequest req) {
        {
            std::lock_guard lock(mutex);
            recorded.push_back(std::move(req));
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed.notify_all();
    }

    awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            // Without Nagle's delay, small segments leave when they are written, so scripted
            // pauses between them are not blurred by the kernel holding data back.
            socket.set_option(tcp::no_delay(true), ec);
            auto conn = std::make_shared<Connection>();
            {
                std::lock_guard lock(mutex);
                // Numbers start at 1. `open` is raised before the connection's coroutine is
                // started, so the matching ended() cannot come first and wrap it below zero.
                conn->number = ++connections;
                ++open;
            }
            if (ssl) {
                // Detached, so the loop returns to accepting at once and several connections are
                // served in turns on the one thread.
                asio::co_spawn(io, serve_tls(std::move(socket), conn), asio::detached);
            } else {
                asio::co_spawn(io, serve_plain(std::move(socket), conn), asio::detached);
            }
        }
    }

    // Called once at the end of each serving coroutine, whichever way the session went, to pair
    // with the ++open in accept_loop().
    void ended() {
        {
            std::lock_guard lock(mutex);
            --open;
        }
        changed.notify_all();
    }

    awaitable<void> serve_plain(tcp::socket socket, std::shared_ptr<Connection> conn) {
        co_await session(socket, *conn);
        boost::system::error_code ec;
        // Only the sending side is shut first: that sends our FIN, and its acknowledgement is what
        // the wait below looks for.
        if (conn->closed_by_reply) {
            socket.shutdown(tcp::socket::shutdown_send, ec);
            co_await until_close_taken_in(socket);
        }
        // The error is ignored, since the client may have gone already.
        socket.shutdown(tcp::socket::shutdown_both, ec);
        ended();
    }

    // A connection the server closes while the client keeps it for its next
    // request counts as ended once the client's side has taken the close in
    // (its kernel acknowledged our FIN): a test that waits for it to end then
    // knows the client finds it closed. Bounded, should the client be gone.
    static awaitable<void> until_close_taken_in(tcp::socket& socket) {
        // At most 2000 waits of 1 ms, so about two seconds if no acknowledgement arrives.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000; ++i) {
            tcp_info info{};
            socklen_t size = sizeof info;
            // FIN_WAIT1 is the state between sending our FIN and having it acknowledged. Any other
            // state means there is nothing left to wait for, and so does a failed query.
            if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
                info.tcpi_state != TCP_FIN_WAIT1)
                co_return;
            timer.expires_after(std::chrono::milliseconds(1));
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }

    awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<Connection> conn) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        // Must come before the handshake, because select_alpn() runs inside it and looks the
        // connection up here.
        SSL_set_ex_data(stream.native_handle(), connection_slot(), conn.get());
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        // A failed handshake skips the session. A session that returns false skips the TLS
        // shutdown, so the client sees the stream cut off rather than closed in order.
        if (!ec && co_await session(stream, *conn))
            co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
        ended();
    }

    static awaitable<void> pause(Ms d) {
        // No delay means no timer and no trip through the event loop.
        if (d.count() <= 0) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }

    // Serves requests until the connection ends. True when it ends in order
    // (a TLS close is then sent), false when it was dropped.
    template <class Stream>
    awaitable<bool> session(Stream& stream, Connection& conn) {
        std::string buf;
        char scratch[16384];
        // Appends whatever one read brings to `buf`; false on end of stream or error. As a
        // coroutine lambda it reaches its captures through the closure, which therefore has to
        // outlive each call, as this named local does.
        auto fill = [&]() -> awaitable<bool> {
            boost::system::error_code ec;
            std::size_t n =
                co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
            if (ec || n == 0) co_return false;
            buf.append(scratch, n);
            co_return true;
        };

        for (;;) {
            std::size_t head_end;
            // `buf` may already hold the next request, left over from a client that sends several
            // without waiting; then no read is needed.
            while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!co_await fill()) co_return false;
            }
            RecordedRequest req;
            req.connection = conn.number;
            req.alpn_offered = conn.alpn;
            // A view into `buf`, as are the lines cut from it: `buf` must not change until the
            // fields are copied into `req`.
            std::string_view head(buf.data(), head_end);
            auto line_end = head.find("\r\n");
            std::string_view request_line = head.substr(0, line_end);
            // Split at the first and the last space, so a target with a space in it survives: "GET
            // /a b HTTP/1.1" gives the target "/a b". With a single space both searches meet, and
            // the connection is dropped.
            auto sp1 = request_line.find(' ');
            auto sp2 = request_line.rfind(' ');
            if (sp1 == std::string_view::npos || sp2 == sp1) co_return false;
            req.method = std::string(request_line.substr(0, sp1));
            req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
            req.version = std::string(request_line.substr(sp2 + 1));
            // A head without headers has no line end, and the loop below is then skipped.
            std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                auto e = head.find("\r\n", pos);
                if (e == std::string_view::npos) e = head.size();
                std::string_view line = head.substr(pos, e - pos);
                auto colon = line.find(':');
                if (colon != std::string_view::npos) {
                    req.headers.emplace_back(std::string(line.substr(0, colon)),
                                             std::string(trim(line.substr(colon + 1))));
                }
                pos = e + 2;
            }
            // The 4 is the blank line's "\r\n\r\n". What follows is the body, or the next request.
            buf.erase(0, head_end + 4);

            // Body: a length or chunks.
            if (auto te = req.header("transfer-encoding"); te && iequals(*te, "chunked")) {
                for (;;) {
                    std::size_t le;
                    while ((le = buf.find("\r\n")) == std::string::npos) {
                        if (!co_await fill()) co_return false;
                    }
                    std::size_t size = 0;
                    // Parsing stops at the first character that is no hex digit, so a chunk
                    // extension is passed over: "5;x=1" reads as 5.
                    std::from_chars(buf.data(), buf.data() + le, size, 16);
                    // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n",
                    // `le` is 1 and 1 + 2 + 5 + 2 makes 10 bytes. The last chunk, "0\r\n\r\n",
                    // needs 5.
                    while (buf.size() < le + 2 + size + 2) {
                        if (!co_await fill()) co_return false;
                    }
                    req.body.append(buf, le + 2, size);
                    buf.erase(0, le + 2 + size + 2);
                    if (size == 0) break;
                }
            } else if (auto cl = req.header("content-length")) {
                std::size_t size = 0;
                std::from_chars(cl->data(), cl->data() + cl->size(), size);
                while (buf.size() < size) {
                    if (!co_await fill()) {
                        cut(std::move(req), std::move(buf));
                        co_return false;
                    }
                }
                req.body = buf.substr(0, size);
                // Bytes beyond the announced length stay in `buf` and start the next request.
                buf.erase(0, size);
            }
            bool client_closes = false;
            if (auto c = req.header("connection"); c && iequals(*c, "close")) client_closes = true;

            // The reply is chosen first because record() takes the request away. So when
            // wait_for_requests() returns, the handler has run for that request; and as nothing is
            // sent before recording, a client that holds its answer finds its request counted.
            Reply reply = next_reply(req);
            record(std::move(req));

            if (reply.hang_up) co_return false;
            if (reply.hang) {
                // Until the client gives up (whatever else it sends is dropped).
                while (co_await fill()) buf.clear();
                co_return false;
            }
            co_await pause(reply.head_delay);
            if (!co_await answer(stream, reply)) co_return false;
            // Set when the close was the server's idea alone. A client that asked for it expects
            // the end, so serve_plain() need not wait for the FIN to be acknowledged.
            conn.closed_by_reply = reply.close && !client_closes;
            if (reply.close || client_closes || reply.framing == Reply::Framing::UntilClose) co_return true;
            // The connection looks reusable until the client uses it: the first bytes of the next
            // request, or those already in `buf`, make it drop, and that request is neither
            // answered nor recorded.
            if (reply.close_as_next_arrives) {
                if (buf.empty()) co_await fill();
                co_return false;
            }
        }
    }

    // Sends one reply; false when the connection was dropped on purpose or broke.
    template <class Stream>
    awaitable<bool> answer(Stream& stream, const Reply& reply) {
        // Counts the body without chunk framing: segments of 3 and 4 bytes give 7. A reply's own
        // content_length replaces it in the header, so a script can announce a length that differs
        // from what is sent.
        std::size_t total = 0;
        for (const auto& p : reply.body) total += p.bytes.size();

        std::string head;
        // Sent as it stands, so it must bring its own blank line. `framing` still decides how the
        // body below is encoded, but adds no header.
        if (reply.raw_head) {
            head = *reply.raw_head;
        } else {
            head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                   (reply.reason.empty() ? std::string(reason_phrase(reply.status)) : reply.reason) + "\r\n";
            for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
            switch (reply.framing) {
                case Reply::Framing::Length:
                    head +=
                        "Content-Length: " + (reply.content_length ? *reply.content_length : std::to_string(total)) +
                        "\r\n";
                    break;
                case Reply::Framing::Chunked:
                    head += "Transfer-Encoding: chunked\r\n";
                    break;
                case Reply::Framing::UntilClose:
                    head += "Connection: close\r\n";
                    break;
            }
            // UntilClose has written this header already.
            if (reply.close && reply.framing != Reply::Framing::UntilClose) head += "Connection: close\r\n";
            head += "\r\n";
        }

        boost::system::error_code ec;
        // Only a reply with no pause, no planned drop and no chunks may go out in one piece; the
        // others depend on the separate writes below.
        bool simple = !reply.drop_after && reply.framing != Reply::Framing::Chunked;
        for (const auto& p : reply.body) simple = simple && p.delay.count() == 0;
        if (simple) {
            // One write: the common case, and the fast one.
            for (const auto& p : reply.body) head += p.bytes;
            co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
            co_return !ec;
        }

        // The head goes alone, so the client can have it while the first segment is still delayed.
        co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
        std::size_t sent = 0;
        for (const auto& p : reply.body) {
            co_await pause(p.delay);
            std::string_view bytes = p.bytes;
            bool drop = false;
            // drop_after counts body bytes across segments. With 5 and segments of 3 and 4, the
            // first is sent whole; the second would reach 7, so it is cut to 2 bytes and the
            // connection drops after them.
            if (reply.drop_after && sent + bytes.size() >= *reply.drop_after) {
                bytes = bytes.substr(0, *reply.drop_after - sent);
                drop = true;
            }
            std::string out;
            // An empty segment must not become a chunk, since size 0 would end the body early. It
            // writes nothing and serves as a pause.
            if (reply.framing == Reply::Framing::Chunked && !bytes.empty()) {
                out = hex(bytes.size()) + "\r\n" + std::string(bytes) + "\r\n";
            } else {
                out = std::string(bytes);
            }
            if (!out.empty()) {
                co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
                if (ec) co_return false;
            }
            sent += bytes.size();
            if (drop) co_return false;
        }
        // A drop_after larger than the body still drops the connection once everything is sent,
        // without the closing chunk.
        if (reply.drop_after) co_return false;
        if (reply.framing == Reply::Framing::Chunked) {
            co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                       asio::redirect_error(use_awaitable, ec));
            if (ec) co_return false;
        }
        co_return true;
    }
};

namespace {

// The client's offer is a run of names, each behind a length byte: 2 "h2" 8 "http/1.1" puts `i` at
// 0, 3 and 12, the end. Every name is noted before the session starts, so each request of the
// connection can carry the list.
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    auto* conn = static_cast<ScriptedServer::Impl::Connection*>(SSL_get_ex_data(ssl, connection_slot()));
    bool http11 = false;
    for (unsigned i = 0; i < inlen;) {
        unsigned len = in[i];
        std::string name(reinterpret_cast<const char*>(in + i + 1), len);
        if (name == "http/1.1") {
            http11 = true;
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
        }
        if (conn) conn->alpn.push_back(std::move(name));
        i += 1 + len;
    }
    // NOACK lets the handshake go on with no protocol agreed, so a client offering just h2 still
    // connects.
    return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

ScriptedServer::ScriptedServer() : ScriptedServer(Options{}) {}

ScriptedServer::ScriptedServer(Options options) : impl_(std::make_shared<Impl>()) {
    if (options.tls) {
        // Certificates handed in by the caller are used if given; otherwise a new set is made.
        impl_->pki = options.pki ? std::move(*options.pki) : make_test_pki();
        impl_->ssl.emplace(asio::ssl::context::tls_server);
        auto& ctx = *impl_->ssl;
        ctx.use_certificate_chain(asio::buffer(impl_->pki->server_cert_pem));
        ctx.use_private_key(asio::buffer(impl_->pki->server_key_pem), asio::ssl::context::pem);
        SSL_CTX_set_alpn_select_cb(ctx.native_handle(), &select_alpn, nullptr);
    }
    // Port 0 lets the kernel choose a free one, which is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    // From here the kernel queues connections, so a client may connect as soon as the constructor
    // returns, even if the thread has yet to run.
    impl_->acceptor.listen(1024);
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Started before the thread: without pending work io.run() would return at once.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // The bare pointer holds because the destructor joins the thread before it lets go of impl_.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// stop() does not wait for open connections, so a hanging reply cannot block it. A handler already
// running finishes first, and none is called after the join.
ScriptedServer::~ScriptedServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ScriptedServer::port() const noexcept { return impl_->port; }
bool ScriptedServer::tls() const noexcept { return impl_->ssl.has_value(); }

std::string ScriptedServer::origin() const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string ScriptedServer::url(std::string_view path_and_query) const {
    return origin() + std::string(path_and_query);
}

// Only for a server made with `tls` set; a plain one holds no certificates.
const TestPki& ScriptedServer::pki() const { return *impl_->pki; }

void ScriptedServer::enqueue(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(reply));
}

void ScriptedServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void ScriptedServer::set_cut_handler(std::function<void(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->cut_handler = std::move(handler);
}

// A copy taken under the lock, so it does not change as further requests arrive.
std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t ScriptedServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

// Connections accepted since the start, ended ones included, which shows whether a client reused
// one.
std::size_t ScriptedServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

// Waits for exactly `n`, since this count rises and falls; 0 waits until all have ended. False on
// timeout.
bool ScriptedServer::wait_for_open_connections(std::size_t n, Ms timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->open == n; });
}

bool ScriptedServer::wait_for_requests(std::size_t n, Ms timeout) const {
    std::unique_lock lock(impl_->mutex);
    // At least `n`, because the record only grows and may pass `n` before the waiter wakes.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

std::string json_str(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            // The cast through unsigned char keeps a byte from being widened with its sign. The
            // escape takes 6 characters and a terminator, within the 8.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::uint16_t closed_port() { return test_ports::unused_loopback_port(); }

// The io_context is never run and nothing is accepted: the kernel completes a client's connect
// into the backlog, and the client then waits for an answer that does not come.
struct SilentListener::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(64);
    port_ = impl_->acceptor.local_endpoint().port();
}

// Defined here, where Impl is complete, as the unique_ptr needs in order to delete it.
SilentListener::~SilentListener() = default;

}  // namespace kavex::fakes
