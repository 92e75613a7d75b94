#include "proxy/server.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory_resource>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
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
#include "proxy/walk.hpp"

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

// The part of a connection the server keeps: it lists its connections to
// cut them off at a stop.
class ProxyServer::Connection {
public:
    virtual ~Connection() = default;
    // Any thread: the connection is cut off wherever it stands.
    virtual void cut() = 0;
};

namespace {

// A connection's own executor: the io_context's when one thread runs it (the
// program's serving thread), whose steps then follow one another without a
// strand; else a strand of it. Either is the executor's own type, so neither
// its sockets' completions nor its timers' go through a type-erased executor.
using OneThread = asio::io_context::executor_type;
using Strand = asio::strand<asio::io_context::executor_type>;

template <class Executor>
class Served;

// The body of the request being served: mostly it came with the head and is
// taken from the buffer, with no read and no timer. A usual head's body is
// counted by its length; any other head's is read by the general parser that
// read the head. It lives in its connection, which outlives it.
template <class Executor>
struct RequestBody final : BodySource {
    Served<Executor>& c;
    beast::flat_buffer& buffer;
    RequestParser* parser;  // none for a usual head
    std::optional<std::uint64_t> length;  // a usual head's
    std::span<const HeaderView> fields;
    bool read = false;

    RequestBody(Served<Executor>& conn, RequestParser& p)
        : c(conn), buffer(conn.buffer), parser(&p), fields(p.fields()), read(p.is_done()) {}
    RequestBody(Served<Executor>& conn, const RequestHead& head, std::span<const HeaderView> head_fields)
        : c(conn),
          buffer(conn.buffer),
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
        auto& sock = c.socket;
        if (!parser.is_done()) {
            if (!co_await continue_if_asked()) co_return std::nullopt;
            asio::steady_timer t = body_timer(timeout);
            // The parser reads on with Asio's reads, which would wait without
            // asking after a read of ours that emptied the socket.
            if (c.read_short) {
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
                auto [rec, got] = co_await c.read_some(room, true, kTuple);
                c.read_short = got < room.size();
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
        auto [cec, cn] =
            co_await asio::async_write(c.socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kTuple);
        co_return !cec;
    }

    // The body's time limit: the socket's reads are cancelled when it passes.
    asio::steady_timer body_timer(Ms timeout) {
        asio::steady_timer t(c.socket.get_executor(), timeout);
        t.async_wait([conn = c.shared_from_this()](boost::system::error_code e) {
            if (!e) {
                boost::system::error_code ignored;
                conn->socket.cancel(ignored);
            }
        });
        return t;
    }
};

// One client connection, serving its requests one after another (keep-alive,
// a 64 KiB head limit, a time-out for each request head, a deadline for the
// whole connection). Its steps are member functions, each continued by the
// completion of what it starts: the client's next bytes, the provider's
// answer head and body chunks, the writes that do not go out at once. Only
// what is rare waits in a coroutine of its own: a body that did not come with
// its head, an official account's credentials, a cross-dialect answer. What
// a request needs between its steps (the walk, the answer, the head's text)
// lives here, made afresh in the same room for each request: a request costs
// no frame or block of its own.
template <class Executor>
class Served final : public ProxyServer::Connection, public std::enable_shared_from_this<Served<Executor>> {
public:
    using Socket = asio::basic_stream_socket<tcp, Executor>;
    using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             Executor>;

    Served(Socket s, std::shared_ptr<ProxyServer> server, std::shared_ptr<const ProxyState> state)
        : socket(std::move(s)),
          head_timer(socket.get_executor()),
          life(socket.get_executor()),
          upstream_limit(asio::any_io_executor(socket.get_executor())),
          server_(std::move(server)),
          state_(std::move(state)) {}

    void start() {
        guarded([&] {
            // The whole connection's deadline: the socket is closed wherever it stands.
            life.expires_after(state_->limits.connection);
            life.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
                if (!ec) self->close_socket();
            });
            upstream_limit.notice_long_waits(kClientWatchAfter, [w = this->weak_from_this()] {
                if (auto c = w.lock()) c->watch_client();
            });
            next_request();
        });
    }

    void cut() override {
        asio::post(socket.get_executor(), [self = this->shared_from_this()] {
            boost::system::error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
        });
    }

    // The client's next bytes into `room`. The first read of a request, once
    // the answer to the one before went out, waits for the socket's readiness
    // without trying it; a read that goes on with a request after a read that
    // may have emptied the socket asks the kernel for its readiness again,
    // which also reports a reset that came with the bytes before
    // (async_read_some_ready).
    template <class Token>
    auto read_some(asio::mutable_buffer room, bool goes_on, Token&& token) {
        return goes_on && read_short ? async::async_read_some_rearmed(socket, room, std::forward<Token>(token))
                                     : async::async_read_some_ready(socket, room, std::forward<Token>(token));
    }

    Socket socket;
    // What came from the client and was not yet taken: the head being read,
    // and what a client sends ahead while its request is being answered.
    beast::flat_buffer buffer;
    // The last read took less than its room, so it may have emptied the socket.
    bool read_short = false;

private:
    using Step = void (Served::*)();

    // An exception (memory ran out) ends the connection, as it ended the
    // coroutine that served it; it never reaches the loop that runs the handlers.
    template <class F>
    void guarded(F&& f) noexcept {
        try {
            f();
        } catch (...) {
            try {
                finish();
            } catch (...) {
            }
        }
    }

    // ---- the request head ----

    void next_request() {
        if (!socket.is_open()) return finish();
        // The connection reads from the client itself again.
        unwatch_client();
        // Whatever the last request's head took from the arena is free now.
        head_arena.release();
        // A head that does not arrive in time closes the connection, so idle
        // sockets cannot hold the connection slots.
        await_head(state_->limits.request_head);
        // The head is read where it stands in the buffer (a pipelined one
        // may be there already), and the socket read only when nothing is
        // there; the body that came with it stays in the buffer.
        if (buffer.size() > 0) return read_head();
        read_client(false, &Served::read_head);
    }

    // Reads from the client into the buffer, then `then` (or the end of the
    // connection, when the read fails).
    void read_client(bool goes_on, Step then) {
        const auto room = buffer.prepare(beast::read_size(buffer, 65'536));
        read_some(room, goes_on, [self = this->shared_from_this(), size = room.size(), then](
                                     boost::system::error_code ec, std::size_t got) {
            self->guarded([&] {
                self->read_short = got < size;
                self->buffer.commit(got);
                if (ec) {
                    self->awaiting_head = false;
                    return self->finish();
                }
                (self.get()->*then)();
            });
        });
    }

    void read_head() {
        // Mostly the whole head came in one piece, of the usual form.
        if (read_usual_request_head(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
                                    head_arena, headers, usual)) {
            buffer.consume(usual.size);
            return handle_request();
        }
        // Any other goes to the general parser, which reads on as it needs.
        parser.emplace(head_arena, headers);
        parser->header_limit(kHeadLimit);
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        feed_parser();
    }

    void feed_parser() {
        boost::system::error_code ec;
        while (!parser->is_header_done()) {
            if (buffer.size() > 0) {
                const std::size_t used = parser->put(buffer.data(), ec);
                buffer.consume(used);
                if (ec != bhttp::error::need_more) break;
                ec = {};
            }
            return read_client(true, &Served::feed_parser);
        }
        if (ec) {
            awaiting_head = false;
            return finish();
        }
        handle_request();
    }

    // ---- the request ----

    void handle_request() {
        awaiting_head = false;
        if (parser) body.emplace(*this, *parser);
        else body.emplace(*this, usual, headers);
        request.method = parser ? parser->method_string() : usual.method;
        request.target = parser ? parser->target() : usual.target;
        request.headers = headers;
        request.body = &*body;
        request.upstream_limit = &upstream_limit;
        keep_alive = keep_alive_asked(headers, parser ? parser->version() : usual.version);
        Walk& w = walk.emplace();
        if (w.admit_head(*state_, request)) return respond();
        // Mostly the body came with the head and is taken as it stands.
        if (w.take_buffered_body(request)) return w.answer ? respond() : attempt();
        spawn(read_body(w, request), [](Served& c, bool ended) { ended ? c.respond() : c.attempt(); });
    }

    // The attempt at route[index], and those after it, up to a send or an answer.
    void attempt() {
        Walk& w = *walk;
        for (; w.index < w.route.size(); ++w.index) {
            switch (w.begin()) {
                case Walk::Step::Next:
                    continue;
                case Walk::Step::Official:
                    return spawn(resolve_official(w), [](Served& c, bool resolved) { resolved ? c.send() : c.respond(); });
                case Walk::Step::Send:
                    return send();
                default:
                    return respond();
            }
        }
        w.answer.emplace(route_exhausted());
        respond();
    }

    void send() {
        Walk& w = *walk;
        if (w.prepare_request() == Walk::Step::Answer) return respond();
        w.send(upstream_limit, lane)(asio::bind_executor(
            socket.get_executor(), [self = this->shared_from_this()](http::Expected<http::Response> sent) {
                self->guarded([&] { self->after_send(sent); });
            }));
    }

    void after_send(http::Expected<http::Response>& sent) {
        Walk& w = *walk;
        switch (w.after_send(sent, upstream_limit)) {
            case Walk::Step::Next:
                ++w.index;
                return attempt();
            case Walk::Step::Cross:
                return spawn(std::move(*w.cross_answer), [](Served& c, ProxyResponse answer) {
                    c.walk->answer.emplace(std::move(answer));
                    c.respond();
                });
            default:
                return respond();
        }
    }

    // Runs `task` on the connection's executor, then `then` with its result;
    // an exception that ends it ends the connection.
    template <class T, class Then>
    void spawn(Task<T> task, Then then) {
        asio::co_spawn(socket.get_executor(), std::move(task),
                       asio::bind_executor(socket.get_executor(), [self = this->shared_from_this(), then](
                                                                      std::exception_ptr e, T value) {
                           self->guarded([&] {
                               if (e) return self->finish();
                               then(*self, std::move(value));
                           });
                       }));
    }

    // ---- the answer ----

    // The walk's answer goes to the client. The walk ends first: its permit
    // and state are let go now, unless the answer's relay took them.
    void respond() {
        response = std::move(*walk->answer);
        walk.reset();
        // A client that left gets nothing more; its request was dropped.
        if (client_gone) return finish();
        close_after = !keep_alive || !body->read;
        if (!response.relay) {
            const std::string& h =
                response_head(head_text, response.status, response.headers, response.body.size(), close_after);
            return write(std::array<asio::const_buffer, 2>{asio::buffer(h), asio::buffer(response.body)},
                         &Served::answered);
        }
        head_sent = false;
        if (auto length = response.relay->length()) {
            // A body of known length goes out as it came, the head with its
            // first bytes (mostly the whole answer) in one write.
            response_head(head_text, response.status, response.relay->headers(), *length, close_after);
            return relay(&Served::counted_frame);
        }
        const std::string& h = response_head(head_text, response.status, response.relay->headers(), std::nullopt,
                                             close_after);
        write(std::array<asio::const_buffer, 1>{asio::buffer(h)}, &Served::relay_chunked);
    }

    // The relay's next frame into `frame`, then `then`. A relay that finished
    // gives the End without a wait; a chunk is awaited here, in no frame of
    // its own.
    void relay(Step then) {
        if (response.relay->finished()) {
            frame = RelayFrame{};
            return (this->*then)();
        }
        response.relay->next_chunk()(asio::bind_executor(
            socket.get_executor(), [self = this->shared_from_this(), then](http::Expected<std::string> got) {
                self->guarded([&] {
                    self->frame = self->response.relay->take(std::move(got));
                    (self.get()->*then)();
                });
            }));
    }

    void counted_frame() {
        if (frame.kind == RelayFrame::Kind::Error) return finish();
        // The data that completes the body is its end: no further frame is awaited.
        const bool more = frame.kind != RelayFrame::Kind::End && !frame.last;
        if (frame.kind == RelayFrame::Kind::Data || !head_sent) {
            std::array<asio::const_buffer, 2> out{asio::buffer(head_text), asio::buffer(frame.data)};
            if (head_sent) out[0] = asio::const_buffer();
            head_sent = true;
            return write(out, more ? &Served::relay_counted : &Served::relayed);
        }
        more ? relay_counted() : relayed();
    }
    void relay_counted() { relay(&Served::counted_frame); }

    void relay_chunked() { relay(&Served::chunked_frame); }
    void chunked_frame() {
        if (frame.kind == RelayFrame::Kind::Data) {
            char* size_end = std::to_chars(chunk_size, chunk_size + 20, frame.data.size(), 16).ptr;
            *size_end++ = '\r';
            *size_end++ = '\n';
            return write(std::array<asio::const_buffer, 3>{asio::buffer(chunk_size, size_end - chunk_size),
                                                           asio::buffer(frame.data), asio::buffer("\r\n", 2)},
                         &Served::relay_chunked);
        }
        if (frame.kind == RelayFrame::Kind::End)
            return write(std::array<asio::const_buffer, 1>{asio::buffer("0\r\n\r\n", 5)}, &Served::relayed);
        // A body that failed upstream is cut off: no final chunk.
        finish();
    }

    void relayed() {
        response.relay.reset();
        answered();
    }

    // The answer is out: the next request, unless the connection ends with it.
    void answered() {
        response = ProxyResponse();
        frame = RelayFrame{};
        body.reset();
        parser.reset();
        if (close_after) return finish();
        next_request();
    }

    // What the socket takes at once goes now; the rest is awaited (the
    // buffers stay where they are until then), then `then`. A write that
    // fails ends the connection.
    template <std::size_t N>
    void write(std::array<asio::const_buffer, N> out, Step then) {
        boost::system::error_code ec;
        if (!http::write_now(socket, out, ec)) return ec ? finish() : (this->*then)();
        asio::async_write(socket, out, [self = this->shared_from_this(), then](boost::system::error_code wec,
                                                                                 std::size_t) {
            self->guarded([&] { wec ? self->finish() : (self.get()->*then)(); });
        });
    }

    // The end of the connection, whatever brought it: what the request held
    // goes (a relay cut off writes its unfinished row), the socket closes and
    // the server forgets the connection. Handlers still queued (a cancelled
    // timer's, a read's) hold the connection until they have run.
    void finish() {
        if (finished_) return;
        finished_ = true;
        boost::system::error_code ignored;
        unwatch_client();
        life.cancel();
        awaiting_head = false;
        head_timer.cancel();
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        response = ProxyResponse();
        walk.reset();
        body.reset();
        parser.reset();
        if (auto server = server_.lock()) server->forget(this);
    }

    void close_socket() {
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // ---- the head's time limit ----

    // The head's deadline moves with every request while the timer stays
    // armed at an earlier one and catches up when it fires, so a kept-alive
    // connection does not set and cancel a timer for each request.
    void await_head(Ms limit) {
        head_deadline = std::chrono::steady_clock::now() + limit;
        awaiting_head = true;
        if (!head_timer_armed) arm_head_timer();
    }
    void arm_head_timer() {
        head_timer_armed = true;
        head_timer.expires_at(head_deadline);
        head_timer.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            self->head_timer_armed = false;
            if (ec || !self->awaiting_head) return;
            if (std::chrono::steady_clock::now() < self->head_deadline) return self->arm_head_timer();
            self->close_socket();
        });
    }

    // ---- the client, watched while its request waits ----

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
    void watch_client() {
        if (client_gone || buffer.size() >= kHeadLimit) return;
        watching = true;
        if (watch_pending) return;
        watch_pending = true;
        socket.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](boost::system::error_code ec) {
            self->guarded([&] { self->watched(ec); });
        });
    }
    void watched(boost::system::error_code ec) {
        watch_pending = false;
        if (!watching) return;
        bool gone = !socket.is_open() || (ec && ec != asio::error::operation_aborted);
        if (!gone && !ec) {
            // Readable: the end of the stream, a failure, or bytes sent ahead.
            boost::system::error_code rec;
            const std::size_t got = socket.read_some(buffer.prepare(kHeadLimit - buffer.size()), rec);
            buffer.commit(got);
            if (rec == asio::error::would_block || rec == asio::error::try_again) rec = {};
            gone = static_cast<bool>(rec);
        }
        if (gone) {
            client_gone = true;
            upstream_limit.abandon();
            return;
        }
        // Watched on, unless more was sent ahead than a request head may
        // take (the head's own limit refuses that later).
        watching = false;
        watch_client();
    }
    // Before the connection reads from the client itself.
    void unwatch_client() { watching = false; }

    // ---- state ----

    Timer head_timer;
    std::chrono::steady_clock::time_point head_deadline;
    bool head_timer_armed = false;
    // Set while a request head is awaited; a head timer that fires after the
    // head arrived (its handler already queued) must not close the socket.
    bool awaiting_head = false;
    Timer life;
    // Each request's waits for its upstream, one after the other.
    WaitLimit upstream_limit;
    // Its requests' upstream transfers, one after the other.
    http::Lane lane;
    // Whether the client is still there is watched from the first long wait
    // of a request until its answer is done (watch_client).
    bool watching = false;
    bool watch_pending = false;  // a wait for readability is queued
    bool client_gone = false;
    bool finished_ = false;
    // Not held: the server lists its connections, and a connection that
    // held it would keep both alive, with the client's socket open, when the
    // runtime's shutdown ends the connection's steps without its finish().
    std::weak_ptr<ProxyServer> server_;
    std::shared_ptr<const ProxyState> state_;
    // A request head's text lives in the arena, given back whole before the
    // next request, so a usual head costs no allocation of its own.
    alignas(std::max_align_t) std::byte head_space[kHeadArenaBytes];
    std::pmr::monotonic_buffer_resource head_arena{head_space, sizeof head_space};
    // Kept across the connection's requests, so a request allocates no list.
    std::vector<HeaderView> headers;
    std::string head_text;

    // The request being served.
    RequestHead usual;
    std::optional<RequestParser> parser;  // a head of another form
    std::optional<RequestBody<Executor>> body;
    IncomingRequest request;
    bool keep_alive = false;
    bool close_after = false;
    std::optional<Walk> walk;
    // Its answer, and the relay's last frame while it is being written.
    ProxyResponse response;
    RelayFrame frame;
    bool head_sent = false;
    char chunk_size[24];

};

}  // namespace

ProxyServer::ProxyServer(asio::any_io_executor executor, asio::io_context::executor_type io, tcp::acceptor acceptor,
                         std::uint16_t port, bool one_thread)
    : executor_(executor),
      io_(io),
      one_thread_(one_thread),
      strand_(acceptor.get_executor()),
      acceptor_(std::move(acceptor)),
      port_(port) {}

ProxyServer::~ProxyServer() = default;

Result<std::shared_ptr<ProxyServer>> ProxyServer::listen(asio::any_io_executor executor, std::uint16_t port,
                                                         bool one_thread) {
    // Connections run on the io_context's own executor or strands of it.
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (!io) return std::unexpected(KavexError(ErrorCode::INTERNAL, "本地代理需要 io_context 的执行器。"));
    tcp::acceptor acceptor(make_serial_executor(executor));
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return refuse("代理端口被占用或无法监听，请修改端口。", RefusalReason::busy);
    auto bound = acceptor.local_endpoint(ec).port();
    return std::shared_ptr<ProxyServer>(new ProxyServer(executor, *io, std::move(acceptor), bound, one_thread));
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

template <class Executor>
asio::awaitable<bool> ProxyServer::accept_one(Executor executor, const std::shared_ptr<const ProxyState>& state,
                                              std::chrono::milliseconds& backoff, asio::steady_timer& pause) {
    asio::basic_stream_socket<tcp, Executor> socket(executor);
    auto [ec] = co_await acceptor_.async_accept(socket, kTuple);
    if (stopping_ || !acceptor_.is_open()) co_return false;
    if (ec) {
        // Running out of descriptors or an aborted handshake must not end
        // the proxy: the error is logged and accepting resumes after a pause.
        spdlog::warn("local proxy accept failed: {}; retrying in {} ms", ec.message(), backoff.count());
        pause.expires_after(backoff);
        co_await pause.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        co_return true;
    }
    backoff = std::chrono::milliseconds(5);
    std::shared_ptr<Served<Executor>> c;
    {
        std::lock_guard g(lock_);
        if (connections_.size() < state->limits.max_connections) {
            c = std::make_shared<Served<Executor>>(std::move(socket), shared_from_this(), state);
            connections_.insert(c);
        }
    }
    if (!c) {
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return true;
    }
    boost::system::error_code ignored;
    c->socket.set_option(tcp::no_delay(true), ignored);
    // Writes take what the socket accepts without waiting (http::write_now).
    c->socket.non_blocking(true, ignored);
    // Reads then say when they empty the socket (async_read_some_ready).
    platform::count_bytes_left(c->socket.native_handle());
    asio::dispatch(c->socket.get_executor(), [c] { c->start(); });
    co_return true;
}

asio::awaitable<void> ProxyServer::run_accept_loop(std::shared_ptr<const ProxyState> state) {
    auto backoff = std::chrono::milliseconds(5);
    asio::steady_timer pause(strand_);
    while (!stopping_) {
        const bool go_on = one_thread_ ? co_await accept_one(io_, state, backoff, pause)
                                       : co_await accept_one(asio::make_strand(io_), state, backoff, pause);
        if (!go_on) break;
    }
    close_connections();
}

void ProxyServer::close_connections() {
    std::set<std::shared_ptr<Connection>> open;
    {
        std::lock_guard g(lock_);
        open = connections_;
    }
    for (const auto& c : open) c->cut();
}

}  // namespace kavex::proxy
