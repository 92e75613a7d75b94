#include "proxy/server.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory_resource>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <spdlog/spdlog.h>

#include "core/async/ready_read.hpp"
#include "core/http/write_now.hpp"
#include "core/text.hpp"
#include "platform/socket_read.hpp"
#include "proxy/handler.hpp"
#include "proxy/relay.hpp"
#include "proxy/request_head.hpp"
#include "proxy/wait_limit.hpp"

namespace kavex::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeadLimit = 65'536;
// A wait for the provider this long starts watching the client: a shorter
// one ends before a departure would matter, and costs no watch.
constexpr Ms kClientWatchAfter{100};

// A strand over the io_context's own executor fits inside an any_io_executor,
// so the work tracking of each socket, timer and coroutine step copies it
// without allocating; a strand over the type-erased executor does not fit and
// costs an allocation every time.
asio::any_io_executor make_serial_executor(const asio::any_io_executor& executor) {
    if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(executor);
}
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view view_of(beast::string_view v) noexcept { return {v.data(), v.size()}; }

// A request head's text lives in the connection's arena, given back whole
// before the next request, so a usual head costs no allocation of its own.
constexpr std::size_t kHeadArenaBytes = 2048;


// Written into the connection's own text, which keeps its room from one
// response to the next. The headers are pairs of texts: a complete body's
// own, or a relay's views of its upstream's head.
template <class Headers>
const std::string& response_head(std::string& head, std::uint16_t status, const Headers& headers,
                                 std::optional<std::size_t> length, bool close) {
    using namespace std::string_view_literals;
    constexpr auto kVersion = "HTTP/1.1 "sv;
    constexpr auto kLength = "content-length: "sv;
    constexpr auto kChunked = "transfer-encoding: chunked\r\n"sv;
    constexpr auto kClose = "connection: close\r\n"sv;
    const auto reason = view_of(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    // The numbers are written out first, so that the head's exact size is
    // known and its bytes are put in place in one pass, with no check of
    // room for each piece.
    char status_digits[8];
    const std::string_view status_text(status_digits,
                                       std::to_chars(status_digits, status_digits + sizeof status_digits, status).ptr);
    char length_digits[24];
    std::string_view length_text;
    if (length)
        length_text = {length_digits, std::to_chars(length_digits, length_digits + sizeof length_digits, *length).ptr};
    std::size_t size = kVersion.size() + status_text.size() + 1 + reason.size() + 2;
    for (const auto& [n, v] : headers) size += n.size() + 2 + v.size() + 2;
    size += length ? kLength.size() + length_text.size() + 2 : kChunked.size();
    if (close) size += kClose.size();
    size += 2;
    head.resize_and_overwrite(size, [&](char* p, std::size_t) noexcept {
        auto put = [&p](std::string_view text) noexcept {
            std::memcpy(p, text.data(), text.size());
            p += text.size();
        };
        put(kVersion);
        put(status_text);
        *p++ = ' ';
        put(reason);
        put("\r\n"sv);
        for (const auto& [n, v] : headers) {
            put(n);
            put(": "sv);
            put(v);
            put("\r\n"sv);
        }
        if (length) {
            put(kLength);
            put(length_text);
            put("\r\n"sv);
        } else {
            put(kChunked);
        }
        if (close) put(kClose);
        put("\r\n"sv);
        return size;
    });
    return head;
}

}  // namespace

struct ProxyServer::Connection {
    explicit Connection(tcp::socket s)
        : socket(std::move(s)), head_timer(socket.get_executor()), upstream_limit(socket.get_executor()) {}
    tcp::socket socket;  // on its own strand
    // Set while a request head is awaited; a head timer that fires after the
    // head arrived (its handler already queued) must not close the socket.
    bool awaiting_head = false;
    // The head's deadline moves with every request while the timer stays
    // armed at an earlier one and catches up when it fires, so a kept-alive
    // connection does not set and cancel a timer for each request.
    asio::steady_timer head_timer;
    asio::steady_timer::time_point head_deadline;
    bool head_timer_armed = false;
    // Each request's waits for its upstream, one after the other.
    WaitLimit upstream_limit;
    // What came from the client and was not yet taken: the head being read,
    // and what a client sends ahead while its request is being answered.
    beast::flat_buffer buffer;
    // Whether the client is still there is watched from the first long wait
    // of a request until its answer is done (watch_client).
    bool watching = false;
    bool watch_pending = false;  // a wait for readability is queued
    bool client_gone = false;
    alignas(std::max_align_t) std::byte head_space[kHeadArenaBytes];
    std::pmr::monotonic_buffer_resource head_arena{head_space, sizeof head_space};
    // The last read took less than its room, so it may have emptied the socket.
    bool read_short = false;

    // The client's next bytes into `room`. The first read of a request, once
    // the answer to the one before went out, waits for the socket's readiness
    // without trying it; a read that goes on with a request after a read that
    // may have emptied the socket asks the kernel for its readiness again,
    // which also reports a reset that came with the bytes before
    // (async_read_some_ready).
    auto read_some(asio::mutable_buffer room, bool goes_on) {
        return goes_on && read_short ? async::async_read_some_rearmed(socket, room, kTuple)
                                     : async::async_read_some_ready(socket, room, kTuple);
    }
    void note_read(asio::mutable_buffer room, std::size_t got) { read_short = got < room.size(); }

    static void await_head(const std::shared_ptr<Connection>& c, Ms limit) {
        c->head_deadline = asio::steady_timer::clock_type::now() + limit;
        c->awaiting_head = true;
        if (!c->head_timer_armed) arm_head_timer(c);
    }
    static void arm_head_timer(const std::shared_ptr<Connection>& c) {
        c->head_timer_armed = true;
        c->head_timer.expires_at(c->head_deadline);
        c->head_timer.async_wait([c](boost::system::error_code ec) {
            c->head_timer_armed = false;
            if (ec || !c->awaiting_head) return;
            if (asio::steady_timer::clock_type::now() < c->head_deadline) return arm_head_timer(c);
            boost::system::error_code ignored;
            c->socket.close(ignored);
        });
    }

    // While a request waits for its provider nothing is read from the
    // client, so a client that closes its connection would go unnoticed
    // until the answer is written: the provider request, the permit and a
    // breaker outcome would stay for up to the whole wait. Once a wait has
    // lasted kClientWatchAfter, the socket is watched for the rest of the
    // request; a close (or a stop of the proxy, which closes it) cuts the
    // request's wait at once (WaitLimit::abandon). What a client sends ahead
    // (its next request) is kept in the buffer for later.
    //
    // The wait for readability is not cancelled when the answer is done: it
    // stays queued ahead of the next head's read, completes with it, and its
    // completion, finding no request watched, is let go. So a request costs
    // one wait and no cancellation.
    static void watch_client(const std::shared_ptr<Connection>& c) {
        if (c->client_gone || c->buffer.size() >= kHeadLimit) return;
        c->watching = true;
        if (c->watch_pending) return;
        c->watch_pending = true;
        c->socket.async_wait(tcp::socket::wait_read, [c](boost::system::error_code ec) {
            c->watch_pending = false;
            if (!c->watching) return;
            bool gone = !c->socket.is_open() || (ec && ec != asio::error::operation_aborted);
            if (!gone && !ec) {
                // Readable: the end of the stream, a failure, or bytes sent ahead.
                boost::system::error_code rec;
                const std::size_t got = c->socket.read_some(c->buffer.prepare(kHeadLimit - c->buffer.size()), rec);
                c->buffer.commit(got);
                if (rec == asio::error::would_block || rec == asio::error::try_again) rec = {};
                gone = static_cast<bool>(rec);
            }
            if (gone) {
                c->client_gone = true;
                c->upstream_limit.abandon();
                return;
            }
            // Watched on, unless more was sent ahead than a request head may
            // take (the head's own limit refuses that later).
            c->watching = false;
            watch_client(c);
        });
    }
    // Before the connection reads from the client itself.
    static void unwatch_client(const std::shared_ptr<Connection>& c) { c->watching = false; }
};

ProxyServer::ProxyServer(asio::any_io_executor executor, tcp::acceptor acceptor, std::uint16_t port)
    : executor_(executor), strand_(acceptor.get_executor()), acceptor_(std::move(acceptor)), port_(port) {}

ProxyServer::~ProxyServer() = default;

Result<std::shared_ptr<ProxyServer>> ProxyServer::listen(asio::any_io_executor executor, std::uint16_t port) {
    tcp::acceptor acceptor(make_serial_executor(executor));
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(KavexError(ErrorCode::CONFIG_AMBIGUOUS, "代理端口被占用或无法监听，请修改端口。"));
    auto bound = acceptor.local_endpoint(ec).port();
    return std::shared_ptr<ProxyServer>(new ProxyServer(executor, std::move(acceptor), bound));
}

void ProxyServer::start(std::shared_ptr<const ProxyState> state) {
    started_ = true;
    asio::co_spawn(strand_, run_accept_loop(std::move(state)), [self = shared_from_this()](std::exception_ptr) {
        self->finished_ = true;
    });
}

std::size_t ProxyServer::open_connections() const {
    std::lock_guard g(lock_);
    return connections_.size();
}

void ProxyServer::forget(Connection* c) {
    std::lock_guard g(lock_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it)
        if (it->get() == c) {
            connections_.erase(it);
            return;
        }
}

void ProxyServer::stop() {
    stopping_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        boost::system::error_code ec;
        self->acceptor_.close(ec);
    });
    close_connections();
    if (!started_) finished_ = true;
}

asio::awaitable<void> ProxyServer::wait_finished() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!finished_) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(kTuple);
    }
}

namespace {

// The body of the request being served: mostly it came with the head and is
// taken from the buffer, with no read and no timer. A usual head's body is
// counted by its length; any other head's is read by the general parser that
// read the head.
struct RequestBody final : BodySource {
    std::shared_ptr<ProxyServer::Connection>& c;
    beast::flat_buffer& buffer;
    RequestParser* parser;  // none for a usual head
    std::optional<std::uint64_t> length;  // a usual head's
    std::span<const HeaderView> fields;
    bool read = false;

    RequestBody(std::shared_ptr<ProxyServer::Connection>& conn, RequestParser& p)
        : c(conn), buffer(conn->buffer), parser(&p), fields(p.fields()), read(p.is_done()) {}
    RequestBody(std::shared_ptr<ProxyServer::Connection>& conn, const RequestHead& head,
                std::span<const HeaderView> head_fields)
        : c(conn),
          buffer(conn->buffer),
          parser(nullptr),
          length(head.content_length),
          fields(head_fields),
          read(!head.content_length || *head.content_length == 0) {}

    // A body of announced length that is all in the buffer is cut from it
    // there, without passing through the parser; the parser is not used again.
    std::optional<std::string> take_buffered(std::size_t limit) override {
        if (parser && parser->is_done()) {
            read = true;
            return std::move(parser->body());
        }
        if (!parser && read) return std::string();
        std::optional<std::uint64_t> size_announced = length;
        if (parser) size_announced = parser->content_length() ? std::optional(*parser->content_length()) : std::nullopt;
        if (!size_announced || (parser && parser->chunked()) || *size_announced > limit ||
            buffer.size() < *size_announced)
            return std::nullopt;
        const auto size = static_cast<std::size_t>(*size_announced);
        std::string body;
        body.reserve(size + kBodyEditRoom);
        body.assign(static_cast<const char*>(buffer.data().data()), size);
        buffer.consume(size);
        read = true;
        return body;
    }

    Task<std::optional<std::string>> read_body(std::size_t limit, Ms timeout) override {
        if (!parser) co_return co_await read_counted(limit, timeout);
        RequestParser& parser = *this->parser;
        if (auto length = parser.content_length(); length && *length > limit) co_return std::nullopt;
        parser.body_limit(limit);
        // The body's room, taken before the parser takes exactly its length
        // (which then keeps it), holds the edits too.
        if (auto length = parser.content_length(); length && !parser.chunked())
            parser.body().reserve(static_cast<std::size_t>(*length) + kBodyEditRoom);
        while (!parser.is_done() && buffer.size() > 0) {
            boost::system::error_code pec;
            const std::size_t used = parser.put(buffer.data(), pec);
            buffer.consume(used);
            if (pec == bhttp::error::need_more) break;
            if (pec) co_return std::nullopt;
            if (used == 0) break;
        }
        auto& sock = c->socket;
        if (!parser.is_done()) {
            if (!co_await continue_if_asked()) co_return std::nullopt;
            asio::steady_timer t = body_timer(timeout);
            // The parser reads on with Asio's reads, which would wait without
            // asking after a read of ours that emptied the socket.
            if (c->read_short) {
                auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
                if (wec) {
                    t.cancel();
                    co_return std::nullopt;
                }
            }
            auto [rec, got] = co_await bhttp::async_read(sock, buffer, parser, kTuple);
            t.cancel();
            if (rec) co_return std::nullopt;
        }
        read = true;
        co_return std::move(parser.body());
    }

private:
    // A usual head's body: what came with the head, and the rest read
    // straight into the body's own room.
    Task<std::optional<std::string>> read_counted(std::size_t limit, Ms timeout) {
        if (!length || *length > limit) co_return std::nullopt;
        const auto size = static_cast<std::size_t>(*length);
        std::string body;
        body.reserve(size + kBodyEditRoom);
        const std::size_t have = std::min(buffer.size(), size);
        body.assign(static_cast<const char*>(buffer.data().data()), have);
        buffer.consume(have);
        if (have < size) {
            if (!co_await continue_if_asked()) co_return std::nullopt;
            asio::steady_timer t = body_timer(timeout);
            body.resize(size);
            std::size_t at = have;
            while (at < size) {
                const auto room = asio::buffer(body.data() + at, size - at);
                auto [rec, got] = co_await c->read_some(room, true);
                c->note_read(room, got);
                at += got;
                if (rec && at < size) {
                    t.cancel();
                    co_return std::nullopt;
                }
            }
            t.cancel();
        }
        read = true;
        co_return body;
    }

    // A client that waits for leave to send its body gets it now, once the
    // request was admitted this far; false when that cannot be written.
    Task<bool> continue_if_asked() {
        auto expect = first_header(fields, "expect");
        if (!expect || !beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) co_return true;
        auto [cec, cn] = co_await asio::async_write(c->socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kTuple);
        co_return !cec;
    }

    // The body's time limit: the socket's reads are cancelled when it passes.
    asio::steady_timer body_timer(Ms timeout) {
        asio::steady_timer t(c->socket.get_executor(), timeout);
        t.async_wait([conn = c](boost::system::error_code e) {
            if (!e) {
                boost::system::error_code ignored;
                conn->socket.cancel(ignored);
            }
        });
        return t;
    }
};

asio::awaitable<void> serve_proxy_connection(std::shared_ptr<ProxyServer::Connection> c,
                                       std::shared_ptr<const ProxyState> state) {
    auto& sock = c->socket;
    const ProxyLimits& limits = state->limits;
    // The whole connection's deadline: the socket is closed wherever it stands.
    asio::steady_timer life(sock.get_executor(), limits.connection);
    life.async_wait([c](boost::system::error_code ec) {
        if (!ec) {
            boost::system::error_code ignored;
            c->socket.close(ignored);
        }
    });
    beast::flat_buffer& buffer = c->buffer;
    c->upstream_limit.notice_long_waits(kClientWatchAfter, [w = std::weak_ptr<ProxyServer::Connection>(c)] {
        if (auto c = w.lock()) ProxyServer::Connection::watch_client(c);
    });
    // Kept across the connection's requests, so a request allocates no list.
    std::vector<HeaderView> headers;
    std::string head_text;
    while (sock.is_open()) {
        // The connection reads from the client itself again.
        ProxyServer::Connection::unwatch_client(c);
        // Whatever the last request's head took from the arena is free now.
        c->head_arena.release();
        // A head that does not arrive in time closes the connection, so idle
        // sockets cannot hold the connection slots.
        ProxyServer::Connection::await_head(c, limits.request_head);
        // The head is read where it stands in the buffer (a pipelined one
        // may be there already), and the socket read only when nothing is
        // there; the body that came with it stays in the buffer.
        boost::system::error_code ec;
        if (buffer.size() == 0) {
            const auto room = buffer.prepare(beast::read_size(buffer, 65'536));
            auto [rec, got] = co_await c->read_some(room, false);
            c->note_read(room, got);
            buffer.commit(got);
            ec = rec;
        }
        // Mostly the whole head came in one piece, of the usual form.
        RequestHead usual;
        const bool usual_head =
            !ec && read_usual_request_head(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
                                           c->head_arena, headers, usual);
        if (usual_head) buffer.consume(usual.size);
        // Any other goes to the general parser, which reads on as it needs.
        std::optional<RequestParser> parser;
        if (!usual_head && !ec) {
            parser.emplace(c->head_arena, headers);
            parser->header_limit(kHeadLimit);
            parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            while (!parser->is_header_done()) {
                if (buffer.size() > 0) {
                    const std::size_t used = parser->put(buffer.data(), ec);
                    buffer.consume(used);
                    if (ec != bhttp::error::need_more) break;
                    ec = {};
                }
                const auto room = buffer.prepare(beast::read_size(buffer, 65'536));
                auto [rec, got] = co_await c->read_some(room, true);
                c->note_read(room, got);
                buffer.commit(got);
                if (rec) {
                    ec = rec;
                    break;
                }
            }
        }
        c->awaiting_head = false;
        if (ec) break;

        RequestBody body = parser ? RequestBody(c, *parser) : RequestBody(c, usual, headers);
        IncomingRequest request;
        request.method = parser ? parser->method_string() : usual.method;
        request.target = parser ? parser->target() : usual.target;
        request.headers = headers;
        request.body = &body;
        request.upstream_limit = &c->upstream_limit;
        const bool keep_alive = keep_alive_asked(headers, parser ? parser->version() : usual.version);
        ProxyResponse response = co_await handle_proxy_request(state, request);
        // A client that left gets nothing more; its request was dropped.
        if (c->client_gone) break;
        const bool close = !keep_alive || !body.read;

        if (!response.relay) {
            const std::string& h =
                response_head(head_text, response.status, response.headers, response.body.size(), close);
            std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::buffer(response.body)};
            boost::system::error_code wec;
            if (http::write_now(sock, out, wec))
                std::tie(wec, std::ignore) = co_await asio::async_write(sock, out, kTuple);
            if (wec) break;
        } else if (auto length = response.relay->length()) {
            // A body of known length goes out as it came, the head with its
            // first bytes (mostly the whole answer) in one write.
            const std::string& h = response_head(head_text, response.status, response.relay->headers(), *length, close);
            bool broken = false, head_sent = false;
            while (true) {
                // A relay that finished gives the End without a wait; the
                // chunk is awaited here, in no frame of its own.
                RelayFrame frame;
                if (!response.relay->finished()) frame = response.relay->take(co_await response.relay->next_chunk());
                if (frame.kind == RelayFrame::Kind::Error) {
                    broken = true;
                    break;
                }
                std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::buffer(frame.data)};
                if (head_sent) out[0] = asio::const_buffer();
                if (frame.kind == RelayFrame::Kind::Data || !head_sent) {
                    boost::system::error_code cec;
                    if (http::write_now(sock, out, cec))
                        std::tie(cec, std::ignore) = co_await asio::async_write(sock, out, kTuple);
                    head_sent = true;
                    if (cec) {
                        broken = true;
                        break;
                    }
                }
                // The data that completes the body is its end: no further frame is awaited.
                if (frame.kind == RelayFrame::Kind::End || frame.last) break;
            }
            response.relay.reset();
            if (broken) break;
        } else {
            const std::string& h = response_head(head_text, response.status, response.relay->headers(), std::nullopt, close);
            std::array<asio::const_buffer, 1> out{asio::buffer(h)};
            boost::system::error_code wec;
            if (http::write_now(sock, out, wec))
                std::tie(wec, std::ignore) = co_await asio::async_write(sock, out, kTuple);
            if (wec) break;
            bool broken = false;
            while (true) {
                RelayFrame frame;
                if (!response.relay->finished()) frame = response.relay->take(co_await response.relay->next_chunk());
                if (frame.kind == RelayFrame::Kind::Data) {
                    char size[24];
                    char* size_end = std::to_chars(size, size + 20, frame.data.size(), 16).ptr;
                    *size_end++ = '\r';
                    *size_end++ = '\n';
                    std::array<asio::const_buffer, 3> out{asio::buffer(size, size_end - size), asio::buffer(frame.data),
                                                          asio::buffer("\r\n", 2)};
                    boost::system::error_code cec;
                    if (http::write_now(sock, out, cec))
                        std::tie(cec, std::ignore) = co_await asio::async_write(sock, out, kTuple);
                    if (cec) {
                        broken = true;
                        break;
                    }
                } else if (frame.kind == RelayFrame::Kind::End) {
                    std::array<asio::const_buffer, 1> last{asio::buffer("0\r\n\r\n", 5)};
                    boost::system::error_code eec;
                    if (http::write_now(sock, last, eec))
                        std::tie(eec, std::ignore) = co_await asio::async_write(sock, last, kTuple);
                    broken = static_cast<bool>(eec);
                    break;
                } else {
                    // A body that failed upstream is cut off: no final chunk.
                    broken = true;
                    break;
                }
            }
            response.relay.reset();
            if (broken) break;
        }
        if (close) break;
    }
    boost::system::error_code ignored;
    ProxyServer::Connection::unwatch_client(c);
    life.cancel();
    c->awaiting_head = false;
    c->head_timer.cancel();
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    sock.close(ignored);
}

}  // namespace

asio::awaitable<void> ProxyServer::run_accept_loop(std::shared_ptr<const ProxyState> state) {
    auto backoff = std::chrono::milliseconds(5);
    asio::steady_timer pause(strand_);
    while (!stopping_) {
        auto conn_strand = make_serial_executor(executor_);
        tcp::socket socket(conn_strand);
        auto [ec] = co_await acceptor_.async_accept(socket, kTuple);
        if (stopping_ || !acceptor_.is_open()) break;
        if (ec) {
            // Running out of descriptors or an aborted handshake must not end
            // the proxy: the error is logged and accepting resumes after a pause.
            spdlog::warn("local proxy accept failed: {}; retrying in {} ms", ec.message(), backoff.count());
            pause.expires_after(backoff);
            co_await pause.async_wait(kTuple);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
            continue;
        }
        backoff = std::chrono::milliseconds(5);
        std::shared_ptr<Connection> c;
        {
            std::lock_guard g(lock_);
            if (connections_.size() < state->limits.max_connections) {
                c = std::make_shared<Connection>(std::move(socket));
                connections_.insert(c);
            }
        }
        if (!c) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        boost::system::error_code ignored;
        c->socket.set_option(tcp::no_delay(true), ignored);
        // Writes take what the socket accepts without waiting (http::write_now).
        c->socket.non_blocking(true, ignored);
        // Reads then say when they empty the socket (async_read_some_ready).
        platform::count_bytes_left(c->socket.native_handle());
        asio::co_spawn(conn_strand, serve_proxy_connection(c, state),
                       [self = shared_from_this(), raw = c.get()](std::exception_ptr) { self->forget(raw); });
    }
    close_connections();
}

void ProxyServer::close_connections() {
    std::set<std::shared_ptr<Connection>> open;
    {
        std::lock_guard g(lock_);
        open = connections_;
    }
    for (const auto& c : open)
        asio::post(c->socket.get_executor(), [c] {
            boost::system::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
        });
}

}  // namespace kavex::proxy
