#include "core/http/plain.hpp"

#include <openssl/crypto.h>

#include "core/json/wipe.hpp"
#include "core/secret.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "core/async/ready_read.hpp"
#include "core/http/engine.hpp"
#include "core/http/head_bytes.hpp"
#include "core/http/write_now.hpp"
#include "core/text.hpp"
#include "platform/socket_read.hpp"
#include "platform/tcp_traffic.hpp"

namespace kavex::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 16 * 1024;
// A body written under a stall limit goes out in steps of this much.
constexpr std::size_t kWriteStep = 64 * 1024;
// As curl: the longest head accepted, the connect time-out by default, and
// the idle connections kept.
constexpr std::size_t kHeadLimit = 100 * 1024;
constexpr Milliseconds kDefaultConnect{300'000};
constexpr std::size_t kIdleLimit = 256;

TransportError timed_out(bool before_connected) {
    return transport_error(ErrorKind::Timeout, "Timeout was reached", before_connected);
}

bool sends_body(const Request& r) {
    return r.method == Method::Post || r.method == Method::Put || r.method == Method::Patch ||
           r.method == Method::Lock || (r.method == Method::Delete && r.body_bytes());
}

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool header_token_char(unsigned char c) { return is_head_byte(c, kHeadTokenByte); }

// What the usual answer head says of its body: HTTP/1.1, a final status
// that has a body, one plain Content-Length and nothing else that bears on
// the framing. Such a head is read here in one pass; any other (or one of
// doubtful form, or one not yet whole) is left to the full parser, which
// judges it as before.
struct CountedHead {
    int status = 0;
    std::uint64_t length = 0;
    bool keep_alive = true;
    std::size_t size = 0;        // the head's bytes, its blank line included
    std::size_t status_end = 0;  // where the status line ends (its CR)
};

std::optional<CountedHead> counted_head(std::string_view in) {
    if (in.size() > kHeadLimit) in = in.substr(0, kHeadLimit);
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    if (n < 13 || !in.starts_with("HTTP/1.1 ") || b[12] != ' ') return std::nullopt;
    CountedHead out;
    for (std::size_t i = 9; i < 12; ++i) {
        if (b[i] < '0' || b[i] > '9') return std::nullopt;
        out.status = out.status * 10 + (b[i] - '0');
    }
    if (out.status < 200 || out.status > 599 || out.status == 204 || out.status == 304) return std::nullopt;
    // Each line ends with CR LF: any other control, or the buffer's end, gives up.
    auto line_end = [&](std::size_t i) -> std::size_t {
        i = skip_words_without_controls(b, i, n);
        while (i < n && is_head_byte(b[i], kHeadValueByte)) ++i;
        return i + 1 < n && b[i] == '\r' && b[i + 1] == '\n' ? i : std::string_view::npos;
    };
    std::size_t at = line_end(13);
    if (at == std::string_view::npos) return std::nullopt;
    out.status_end = at;
    at += 2;
    bool has_length = false;
    while (true) {
        if (at + 1 < n && b[at] == '\r' && b[at + 1] == '\n') break;  // the blank line: the head is whole
        std::size_t colon = at;
        while (colon < n && is_head_byte(b[colon], kHeadTokenByte)) ++colon;
        if (colon == at || colon >= n || b[colon] != ':') return std::nullopt;
        const std::size_t eol = line_end(colon + 1);
        if (eol == std::string_view::npos) return std::nullopt;
        const std::string_view line = in.substr(at, eol - at);
        const std::size_t name_size = colon - at;
        at = eol + 2;
        if (name_size == 14) {
            if (auto digits = value_if_named(line, "content-length")) {
                auto length = has_length ? std::nullopt : content_length_value(*digits);
                if (!length) return std::nullopt;
                out.length = *length;
                has_length = true;
            }
        } else if (name_size == 10) {
            if (auto token = value_if_named(line, "connection")) {
                if (header_name_equals(*token, "close")) out.keep_alive = false;
                else if (!header_name_equals(*token, "keep-alive")) return std::nullopt;
            }
        } else if (name_size == 17 || name_size == 7 || name_size == 16) {
            const std::string_view name = line.substr(0, name_size);
            if (header_name_equals(name, "transfer-encoding") || header_name_equals(name, "upgrade") ||
                header_name_equals(name, "proxy-connection"))
                return std::nullopt;
        }
    }
    if (!has_length) return std::nullopt;
    out.size = at + 2;
    return out;
}

}  // namespace

struct PlainConnection {
    explicit PlainConnection(const asio::any_io_executor& ex) : socket(ex) {}
    tcp::socket socket;
    // What came from the server, answers that held secrets included: wiped
    // whenever the buffer grows or goes.
    beast::basic_flat_buffer<json::WipingAllocator<char>> buffer;
    std::string key;  // host:port
    // The last read took less than its room, so it may have emptied the socket.
    bool read_short = false;
};

namespace {

// The next bytes of the answer into the connection's buffer. The first read
// of an answer, after its request went out, waits for the socket's readiness
// without trying it; a read that goes on with an answer after a read that
// may have emptied the socket asks the kernel for its readiness again, which
// also reports a reset that came with the bytes before (async_read_some_ready).
template <class Handler>
void read_more(PlainConnection& c, bool goes_on, Handler handler) {
    if (goes_on && c.read_short)
        async::async_read_some_rearmed(c.socket, c.buffer.prepare(kReadSize), std::move(handler));
    else
        async::async_read_some_ready(c.socket, c.buffer.prepare(kReadSize), std::move(handler));
}

}  // namespace

// Reads an answer's status and framing, and gathers its body. The head's
// bytes are taken from the connection's buffer as they came, so its fields
// are not kept here (a message's field list costs an allocation per field).
class AnswerParser final : public bhttp::basic_parser<false> {
public:
    std::string body;  // what has come of the body and not been handed out
    int status = 0;
    bool wiped = false;  // the body holds secrets: wiped as it grows and when it goes

    ~AnswerParser() {
        if (wiped) wipe_string(body);
    }

    // The head was read outside (a usual one): the body is counted by its length.
    void count(const CountedHead& head) {
        counted_ = true;
        status = head.status;
        length_ = head.length;
        left_ = head.length;
        keep_alive_ = head.keep_alive;
        if (head.length <= kReserveLimit) body.reserve(static_cast<std::size_t>(head.length));
    }
    [[nodiscard]] bool counted() const { return counted_; }
    [[nodiscard]] bool head_done() const { return counted_ || is_header_done(); }
    [[nodiscard]] bool ended() const { return counted_ ? left_ == 0 : is_done(); }
    // Whether the connection may carry another exchange once the body has ended.
    [[nodiscard]] bool reusable() const { return counted_ ? keep_alive_ : keep_alive(); }
    [[nodiscard]] std::optional<std::uint64_t> announced_length() const {
        if (counted_) return length_;
        auto n = content_length();
        return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
    }
    // Takes body bytes (or, before the head is done, head bytes); how many it used.
    std::size_t feed(asio::const_buffer bytes, boost::system::error_code& ec) {
        if (!counted_) return put(bytes, ec);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        keep(static_cast<const char*>(bytes.data()), n);
        left_ -= n;
        return n;
    }
    // The peer closed its side.
    void feed_eof(boost::system::error_code& ec) {
        if (!counted_) return put_eof(ec);
        if (left_ > 0) ec = bhttp::error::partial_message;
    }

private:
    void keep(const char* bytes, std::size_t n) {
        if (wiped) append_wiped(body, std::string_view(bytes, n));
        else body.append(bytes, n);
    }

    bool counted_ = false;
    bool keep_alive_ = true;
    std::uint64_t length_ = 0;
    std::uint64_t left_ = 0;

    // Room for a body of announced length, up to this much at once.
    static constexpr std::uint64_t kReserveLimit = 1024 * 1024;

    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         boost::system::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, boost::system::error_code&) override { status = code; }
    void on_field_impl(bhttp::field, beast::string_view, beast::string_view, boost::system::error_code&) override {}
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
        if (length && *length <= kReserveLimit) body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view bytes, boost::system::error_code&) override {
        keep(bytes.data(), bytes.size());
        return bytes.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, boost::system::error_code&) override {
        keep(bytes.data(), bytes.size());
        return bytes.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}
};

// Where a transfer goes and what it sends there.
struct PlainTarget {
    std::string host;  // as in the URL, brackets removed
    std::string host_header;
    std::uint16_t port = 80;
    std::string key;
    std::string head;  // the request head
    std::string url;   // as the answer's head names it
    // The shared URL that host, port and key were planned from: a lane's
    // next request to it plans only its head.
    std::shared_ptr<const SharedUrl> planned;
};

// The state of one transfer; touched on its strand only.
struct PlainExchange {
    PlainExchange(std::shared_ptr<PlainTransport> from, Strand s, bool own)
        : strand(std::move(s)), own_strand(own), transport(std::move(from)) {}
    ~PlainExchange() {
        // A run its context dropped unfinished (at quit) did not reach its end.
        if (holds_secrets) wipe_string(target.head);
        if (own_strand) transport->give_back_strand(std::move(strand));
    }
    PlainExchange(const PlainExchange&) = delete;
    PlainExchange& operator=(const PlainExchange&) = delete;
    Strand strand;
    bool own_strand;  // not the requester's
    std::shared_ptr<PlainTransport> transport;
    std::unique_ptr<PlainConnection> conn;
    std::optional<AnswerParser> parser;
    std::optional<StrandTimer> deadline;  // the total time-out
    // The stall limit: armed once the connection stands, it looks at what
    // moved on the connection a few times a window (stall_progress).
    std::optional<StrandTimer> stall;
    StallMeter meter;
    Milliseconds stall_limit{0};
    // Bytes written and read on this try: what moved where the kernel does not count it.
    std::uint64_t moved = 0;
    std::optional<TransportError> stalled;  // how the stall limit ended it (timed_out too)
    bool answer_window = false;  // the meter counts from when the peer had the whole request
    bool sent_all = false;  // the request was written whole on this try
    Clock::time_point start;
    bool connected = false;
    bool timed_out = false;
    bool finished = false;  // the head went out, or the send failed
    bool body_done = false;
    bool stopped = false;
    bool socket_reading = false;
    bool holds_secrets = false;  // the request's: its connection's buffer is wiped after it
    // The head went out and the body is over: stopping has nothing left to
    // do, so a Response dropped then need not visit the strand (any thread).
    std::atomic<bool> ended{false};
    std::uint64_t received = 0;
    std::optional<TransportError> body_error;
    std::optional<SendHandler> send_handler;
    std::optional<FetchHandler> fetch_handler;
    ResponseHead fetched_head;
    PlainTarget target;
    // The try under way: a kept connection the server closed before any
    // answer byte is replaced once by a fresh one (for a resendable request).
    int attempt = 0;
    bool reused = false;  // this try's connection came from the cache
    bool any = false;     // a byte of the answer came on this try
    // Of the answer head in the connection's buffer, the bytes its parser has taken so far.
    std::size_t head_taken = 0;
    // The lane the transfer runs on, if any: it keeps the connection after.
    std::weak_ptr<LaneState> lane;
    // The requester's context this transfer was noted with (see Engines), so
    // a lane's transfer made over for each request is noted once.
    const asio::io_context* noted_with = nullptr;
};

namespace {

void cancel_timers(PlainExchange& x) {
    if (x.deadline) x.deadline->cancel();
    if (x.stall) x.stall->cancel();
}

// The time-out that ended the exchange once its connection stood: the total
// one, or the stall limit, which says whether the request had gone out whole.
TransportError timed_out_now(const PlainExchange& x) { return x.stalled ? *x.stalled : timed_out(false); }

// What moved on the try's connection, for the stall limit: what the peer
// acknowledged and what it sent, as the kernel counts them (what the system
// took to send may lie unsent for long on a slow link); else what was written
// and read here.
std::uint64_t stall_progress(const PlainExchange& x) {
    if (x.conn) {
        if (auto seen = platform::tcp_traffic(x.conn->socket.native_handle())) return seen->acknowledged + seen->received;
    }
    return x.moved;
}

// Whether the peer has the whole request: written whole, and acknowledged.
bool request_taken(const PlainExchange& x) {
    if (!x.sent_all) return false;
    if (!x.conn) return true;
    const auto seen = platform::tcp_traffic(x.conn->socket.native_handle());
    return !seen || seen->unacknowledged == 0;
}

// The bytes of an answer that held secrets stay in the connection's buffer
// until overwritten: they are wiped when the exchange lets the connection go.
void wipe_received(PlainExchange& x) {
    if (!x.holds_secrets || !x.conn) return;
    auto& b = x.conn->buffer;
    b.consume(b.size());
    auto room = b.prepare(b.capacity());
    OPENSSL_cleanse(room.data(), room.size());
}

void drop_connection(PlainExchange& x) {
    if (!x.conn) return;
    wipe_received(x);
    boost::system::error_code ignored;
    x.conn->socket.close(ignored);
    x.conn.reset();
}

// A connection that may carry another exchange: kept by the transfer's
// lane for its next request, else back in the cache.
void keep_connection(PlainExchange& x) {
    if (auto lane = x.lane.lock(); lane && !lane->kept) {
        lane->kept = std::move(x.conn);
        return;
    }
    x.transport->give_back(std::move(x.conn));
}

// The connection of a try's first attempt: the lane's, when it kept one to
// the same host and port; else one from the cache, or none.
std::unique_ptr<PlainConnection> take_connection(PlainExchange& x) {
    if (auto lane = x.lane.lock(); lane && lane->kept) {
        if (lane->kept->key == x.target.key) return std::move(lane->kept);
        x.transport->give_back(std::move(lane->kept));
    }
    return x.transport->take(x.target.key);
}

void note_if_ended(PlainExchange& x) {
    if (x.finished && x.body_done) x.ended.store(true, std::memory_order_release);
}

void note_end(Transfer& t, PlainExchange& x) {
    std::lock_guard lock(t.timings_mutex);
    t.timings.total = std::chrono::duration_cast<Microseconds>(Clock::now() - x.start);
}

// The body has ended: the connection goes back to the cache when both sides keep it.
void body_ended(Transfer& t, PlainExchange& x) {
    x.body_done = true;
    cancel_timers(x);
    note_end(t, x);
    // A body sent after the head of a HEAD answer is let go, as libcurl does.
    if (x.conn && t.request.method == Method::Head) x.conn->buffer.clear();
    if (x.conn && x.parser && x.parser->reusable() && x.conn->buffer.size() == 0) {
        wipe_received(x);
        keep_connection(x);
    } else {
        drop_connection(x);
    }
    note_if_ended(x);
}

void fail_body(Transfer& t, PlainExchange& x, TransportError e) {
    if (x.body_done) return;
    x.body_done = true;
    cancel_timers(x);
    x.body_error = std::move(e);
    note_end(t, x);
    drop_connection(x);
    note_if_ended(x);
}

// Feeds what is buffered to the parser; the body gathers in the parser's string.
void parse_buffered(Transfer& t, PlainExchange& x) {
    auto& buffer = x.conn->buffer;
    while (buffer.size() > 0 && !x.parser->ended()) {
        boost::system::error_code ec;
        const std::size_t used = x.parser->feed(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) break;
        if (ec) return fail_body(t, x, transport_error(ErrorKind::Protocol, "Weird server reply", false, ec.message()));
        if (used == 0) break;
    }
    auto& body = x.parser->body;
    const auto& limit = t.request.max_body_bytes;
    if (limit && x.received + body.size() > *limit) {
        body.clear();
        return fail_body(t, x, transport_error(ErrorKind::TooLarge,
                                     fmt::format("response body exceeds the limit of {} bytes", *limit)));
    }
    if (x.parser->ended()) body_ended(t, x);
}

void serve_reader(const std::shared_ptr<Transfer>& t);

void read_socket(const std::shared_ptr<Transfer>& t) {
    auto& x = *t->plain;
    if (x.socket_reading || x.body_done || !x.conn) return;
    x.socket_reading = true;
    auto& c = *x.conn;
    read_more(
        c, true, asio::bind_executor(x.strand, [t](boost::system::error_code ec, std::size_t n) {
            auto& x = *t->plain;
            x.socket_reading = false;
            if (x.body_done || !x.conn) return serve_reader(t);
            x.conn->buffer.commit(n);
            x.conn->read_short = n < kReadSize;
            x.moved += n;
            if (ec == asio::error::eof) {
                boost::system::error_code eec;
                x.parser->feed_eof(eec);
                if (eec || !x.parser->ended()) {
                    fail_body(*t, x, transport_error(ErrorKind::Reset, "Transferred a partial file"));
                } else {
                    parse_buffered(*t, x);
                }
            } else if (ec) {
                fail_body(*t, x,
                          x.timed_out ? timed_out_now(x)
                                      : transport_error(ErrorKind::Reset, "Failure when receiving data from the peer",
                                                        false, ec.message()));
            } else {
                parse_buffered(*t, x);
            }
            serve_reader(t);
        }));
}

void serve_reader(const std::shared_ptr<Transfer>& t) {
    auto& x = *t->plain;
    if (x.stopped) return;
    BodyRead& read = t->read;
    const bool fetching = x.fetch_handler && x.finished;
    if (!read.handler && !fetching) return;
    std::string& body = x.parser->body;
    Expected<std::string> out;
    if (fetching || read.whole) {
        x.received += body.size();
        if (x.holds_secrets) {
            append_wiped(read.gathered, body);
            wipe_string(body);
        } else {
            read.gathered += body;
            body.clear();
        }
        if (!x.body_done) return read_socket(t);
        if (fetching) {
            auto h = std::move(*x.fetch_handler);
            x.fetch_handler.reset();
            Timings timings;
            {
                std::lock_guard lock(t->timings_mutex);
                timings = t->timings;
            }
            if (x.body_error) {
                hand_over(std::exchange(t->caller, {}), std::move(h),
                          Expected<FullResponse>(std::unexpected(*x.body_error)));
            } else {
                hand_over(
                    std::exchange(t->caller, {}), std::move(h),
                    Expected<FullResponse>(FullResponse{std::move(x.fetched_head), std::move(read.gathered), timings}));
            }
            return;
        }
        if (x.body_error) out = std::unexpected(*x.body_error);
        else out = std::move(read.gathered);
        read.gathered = std::string();
    } else if (!body.empty()) {
        x.received += body.size();
        out = std::move(body);
        body = std::string();
    } else if (x.body_done) {
        if (x.body_error) out = std::unexpected(*x.body_error);
        else out = std::string();
    } else {
        return read_socket(t);
    }
    auto h = std::move(*read.handler);
    read.handler.reset();
    hand_over(std::exchange(read.executor, {}), std::move(h), std::move(out));
}

// A kept connection closed by its server before any answer byte: a request
// that may be sent again goes out once more on a fresh one.
enum class Step { Done, Retry, Failed };
using Target = PlainTarget;

// Into `out`, whose texts keep their room (a lane's transfer plans each of
// its requests into the same target). `href`: the URL's text when the caller
// has it already (a shared URL's), else empty and made here. `same_host`:
// host, port and key are planned already for this URL.
void plan(Target& out, const PlainTransport& transport, const url::Url& u, std::string_view href, const Request& r,
          bool same_host = false) {
    const ClientConfig& config = transport.config();
    if (!same_host) {
        std::string_view host = u.host();
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        out.host.assign(host);
        out.port = u.port_or_known_default().value_or(80);
        // The cache key is host:port; with the port written in the URL, that is the Host header too.
        out.host_header.assign(u.host());
        if (u.port()) {
            out.host_header += ':';
            append_decimal(out.host_header, *u.port());
            out.key = out.host_header;
        } else {
            out.key = out.host_header;
            out.key += ':';
            append_decimal(out.key, out.port);
        }
    }
    if (href.empty()) out.url = u.href();
    else out.url.assign(href);

    auto named = [&r](std::string_view name) {
        for (const auto& h : r.headers)
            if (header_name_equals(h.name, name)) return true;
        return false;
    };
    auto named_anywhere = [&](std::string_view name) {
        if (named(name)) return true;
        for (const auto& h : config.default_headers)
            if (header_name_equals(h.name, name)) return true;
        return false;
    };
    // The literals go in as views, whose length is known here: appending a
    // bare literal measures it again on every request.
    using namespace std::string_view_literals;
    std::string& head = out.head;
    head.clear();
    head.reserve(256);
    head += method_name(r.method);
    head += ' ';
    head += u.path();
    if (u.query()) {
        head += '?';
        head += *u.query();
    }
    head += " HTTP/1.1\r\n"sv;
    auto add = [&head](std::string_view name, std::string_view value) {
        head += name;
        head += value.empty() ? ":"sv : ": "sv;
        head += value;
        head += "\r\n"sv;
    };
    if (!named_anywhere("host")) add("Host", out.host_header);
    if (!config.user_agent.empty() && !named("user-agent")) add("User-Agent", config.user_agent);
    if (!named_anywhere("accept")) add("Accept", "*/*");
    for (const auto& h : config.default_headers)
        if (!named(h.name)) add(h.name, h.value);
    for (const auto& h : r.headers) add(h.name, h.value);
    if (sends_body(r)) {
        if (!r.content_type.empty() && !named_anywhere("content-type")) add("Content-Type", r.content_type);
        head += "Content-Length: "sv;
        append_decimal(head, r.body_bytes() ? r.body_bytes()->size() : 0);
        head += "\r\n"sv;
    }
    head += "\r\n"sv;
}

// Spawned, so it holds the transfer (and with it the target) itself.
asio::awaitable<std::optional<TransportError>> connect(std::shared_ptr<Transfer> t, const Target& target) {
    auto& x = *t->plain;
    const auto& transport = *x.transport;
    std::vector<tcp::endpoint> endpoints;
    std::uint16_t port = target.port;
    auto add_address = [&](std::string_view text) {
        boost::system::error_code ec;
        auto a = asio::ip::make_address(std::string(text), ec);
        if (!ec) endpoints.emplace_back(a, port);
    };
    if (const PinnedHost* pinned = transport.pinned(target.host, target.port)) {
        if (pinned->connect_port != 0) {
            port = pinned->connect_port;
            if (!pinned->addresses.empty()) add_address(pinned->addresses.front());
        } else {
            for (const auto& a : pinned->addresses) add_address(a);
        }
    } else {
        add_address(target.host);
    }
    const Request& r = t->request;
    Milliseconds limit = r.connect_timeout.value_or(transport.config().connect_timeout);
    if (limit.count() <= 0) limit = kDefaultConnect;
    // The timer's handler may be queued as the wait ends: it holds what it touches.
    auto late = std::make_shared<bool>(false);
    asio::steady_timer timer(x.strand, limit);
    x.conn = std::make_unique<PlainConnection>(transport.executor());
    x.conn->key = target.key;
    if (endpoints.empty()) {
        auto resolver = std::make_shared<tcp::resolver>(x.strand);
        timer.async_wait([late, resolver](boost::system::error_code ec) {
            if (ec) return;
            *late = true;
            resolver->cancel();
        });
        auto [ec, results] = co_await resolver->async_resolve(target.host, std::to_string(target.port), kTuple);
        timer.cancel();
        if (*late) co_return timed_out(true);
        if (ec) co_return transport_error(ErrorKind::Dns, "Couldn't resolve host name", true,
                                fmt::format("Could not resolve host: {}", target.host));
        for (const auto& e : results) endpoints.push_back(e.endpoint());
        timer.expires_after(limit);
    }
    {
        std::lock_guard lock(t->timings_mutex);
        t->timings.dns_done = std::chrono::duration_cast<Microseconds>(Clock::now() - x.start);
    }
    timer.async_wait([late, w = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
        if (ec) return;
        *late = true;
        auto t = w.lock();
        if (t && t->plain->conn) {
            boost::system::error_code ignored;
            t->plain->conn->socket.close(ignored);
        }
    });
    // Each address in turn; the connection may go meanwhile (cancelled, timed out).
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& at : endpoints) {
        if (!x.conn) break;
        boost::system::error_code ignored;
        x.conn->socket.close(ignored);
        auto [cec] = co_await x.conn->socket.async_connect(at, kTuple);
        ec = cec;
        if (!ec || *late || x.timed_out || !x.conn) break;
    }
    timer.cancel();
    if (*late || x.timed_out) co_return timed_out(true);
    if (!x.conn) co_return transport_error(ErrorKind::Cancelled, "request cancelled", true);
    if (ec) {
        auto e = transport_error(ErrorKind::Connect, "Couldn't connect to server", true, ec.message());
        if (ec == boost::asio::error::connection_refused) e.detail = FailureDetail::Refused;
        co_return e;
    }
    boost::system::error_code ignored;
    x.conn->socket.set_option(tcp::no_delay(true), ignored);
    x.conn->socket.non_blocking(true, ignored);
    // Reads then say when they empty the socket (async_read_some_ready).
    platform::count_bytes_left(x.conn->socket.native_handle());
    {
        std::lock_guard lock(t->timings_mutex);
        t->timings.connected = std::chrono::duration_cast<Microseconds>(Clock::now() - x.start);
    }
    co_return std::nullopt;
}

bool wanted(const PlainExchange& x) { return x.send_handler || x.fetch_handler; }

// An upload under a stall limit given up before the server had all of it
// is reset, not closed: the server drops it at once instead of taking on
// what the system still holds of it (which a closed socket would still send,
// and which may be the whole rest of the body), and lets go of its locks.
void reset_if_abandoned(PlainExchange& x) {
    if (x.conn && x.connected && x.stall_limit.count() > 0 && !request_taken(x))
        platform::reset_on_close(x.conn->socket.native_handle());
}

void fail(const std::shared_ptr<Transfer>& t, TransportError e) {
    auto& x = *t->plain;
    x.finished = true;
    x.body_done = true;
    cancel_timers(x);
    reset_if_abandoned(x);
    drop_connection(x);
    note_if_ended(x);
    // Only a waiting handler needs it; the transfer keeps nothing of its requester after.
    const asio::any_io_executor ex = std::exchange(t->caller, {});
    if (x.send_handler) {
        auto h = std::move(*x.send_handler);
        x.send_handler.reset();
        hand_over(ex, std::move(h), Expected<Response>(std::unexpected(std::move(e))));
    } else if (x.fetch_handler) {
        auto h = std::move(*x.fetch_handler);
        x.fetch_handler.reset();
        hand_over(ex, std::move(h), Expected<FullResponse>(std::unexpected(std::move(e))));
    }
}

// A fresh parser for the next answer head (an interim one is followed by another).
void start_parser(PlainExchange& x, const Request& r) {
    x.parser.emplace();
    x.head_taken = 0;
    x.parser->wiped = r.holds_secrets;
    x.parser->header_limit(kHeadLimit);
    x.parser->body_limit(boost::none);
    if (r.method == Method::Head) x.parser->skip(true);
}

// The answer's head from the bytes read so far, without waiting: Done once
// the answer is handed on, Failed with `failure`, none while the head needs
// more bytes.
std::optional<Step> take_head(const std::shared_ptr<Transfer>& t, TransportError& failure) {
    auto& x = *t->plain;
    Target& target = x.target;
    const Request& r = t->request;
    auto& c = *x.conn;
    while (c.buffer.size() > x.head_taken) {
        boost::system::error_code ec;
        const char* begin = static_cast<const char*>(c.buffer.data().data());
        std::size_t used = 0;
        std::optional<CountedHead> counted;
        if (r.method != Method::Head) {
            counted = counted_head(std::string_view(begin, c.buffer.size()));
            if (counted) {
                x.parser->count(*counted);
                used = counted->size;
            }
        }
        if (!x.parser->counted()) {
            // The parser may take the status line of a head not yet whole:
            // those bytes stay in the buffer, as the head's own, until it is.
            used = x.head_taken +
                   x.parser->put(asio::buffer(begin + x.head_taken, c.buffer.size() - x.head_taken), ec);
        }
        if (ec && ec != bhttp::error::need_more) {
            failure = transport_error(ErrorKind::Protocol, "Weird server reply", false, ec.message());
            return Step::Failed;
        }
        if (x.parser->head_done()) {
            x.head_taken = 0;
            // The head's own bytes, line by line, as they came.
            std::string_view raw(begin, used);
            ResponseHead head;
            // A usual head was checked to be CR LF lines and its blank line:
            // it is taken as it came, in one copy.
            if (counted) {
                head.set_crlf_lines(raw.substr(0, raw.size() - 2), counted->status_end);
                raw = {};
            } else {
                head.reserve(raw.size());
            }
            bool first = true;
            while (!raw.empty()) {
                auto end = raw.find('\n');
                std::string_view line = without_line_end(raw.substr(0, end));
                raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
                if (first) {
                    head.set_status_line(line);
                    first = false;
                } else {
                    head.add_line(line);
                }
            }
            c.buffer.consume(used);
            head.status = x.parser->status;
            if (head.status >= 100 && head.status < 200 && head.status != 101) {  // interim
                start_parser(x, r);
                continue;
            }
            head.url = std::move(target.url);  // the head goes out once: no try follows
            // Unlocked, as the first byte's time: see there.
            t->timings.reused_connection = x.reused;
            x.parser->body.clear();
            // A HEAD's Content-Length names the body a GET would get: this answer has none.
            if (auto length = x.parser->announced_length();
                length && r.method != Method::Head && r.max_body_bytes && *length > *r.max_body_bytes)
                fail_body(*t, x,
                          transport_error(ErrorKind::TooLarge,
                                          fmt::format("response body of {} bytes exceeds the limit of {} bytes",
                                                      *length, *r.max_body_bytes)));
            else
                parse_buffered(*t, x);
            x.finished = true;
            note_if_ended(x);
            if (x.send_handler) {
                // The reader times the body's chunks itself.
                if (x.stall) x.stall->cancel();
                auto h = std::move(*x.send_handler);
                x.send_handler.reset();
                hand_over(std::exchange(t->caller, {}), std::move(h),
                          Expected<Response>(PlainTransport::response(t, std::move(head))));
            } else {
                // A whole answer: read on until the body has ended.
                x.fetched_head = std::move(head);
                serve_reader(t);
            }
            return Step::Done;
        }
        if (used == x.head_taken) break;
        x.head_taken = used;
    }
    return std::nullopt;
}

// The transfer runs as steps on its strand, each continued by the completion
// of the socket operation it starts: as a coroutine it cost a frame and a
// spawn every request. Only a fresh connection's set-up, which a kept
// connection skips, is a coroutine of its own. The transfer's handle is
// passed on from step to step by move: each hand-on of a copy cost a pair of
// atomic count changes.
void try_once(std::shared_ptr<Transfer> t);
void send_head(std::shared_ptr<Transfer> t);
void watch_stall(const std::shared_ptr<Transfer>& t);
void after_send(std::shared_ptr<Transfer> t, boost::system::error_code wec);
void read_head(std::shared_ptr<Transfer> t);
void end_try(const std::shared_ptr<Transfer>& t, Step step, TransportError failure);

// The last step of a run, whatever it came to: the head, which may hold the
// request's credential, is not needed again.
void end_run(Transfer& t, PlainExchange& x) {
    if (x.holds_secrets) wipe_string(x.target.head);
    if (!x.lane.expired()) {
        // The lane keeps the transfer until its next request: the head's
        // room stays for that one, and the body, which nothing sends again,
        // goes now.
        x.target.head.clear();
        if (t.request.body) {
            if (t.request.holds_secrets) wipe_string(*t.request.body);
            t.request.body.reset();
        }
        t.request.shared_body.reset();
        return;
    }
    x.target.head = std::string();
}

// A time-out (the total or the stall limit) ends the transfer: a waiting
// step sees the closed socket and reports it, or the body read fails with it.
void end_timed_out(const std::shared_ptr<Transfer>& t) {
    auto& x = *t->plain;
    x.timed_out = true;
    if (!x.finished) {
        if (x.conn) {
            reset_if_abandoned(x);
            boost::system::error_code ignored;
            x.conn->socket.close(ignored);
        }
        return;
    }
    fail_body(*t, x, timed_out_now(x));
    serve_reader(t);
}

void run(std::shared_ptr<Transfer> t) {
    auto& x = *t->plain;
    const Request& r = t->request;
    x.start = Clock::now();
    std::optional<url::Url> parsed;
    if (!r.shared_url && !r.parsed_url) {
        auto u = url::Url::parse(r.url);
        if (!u) return fail(t, transport_error(ErrorKind::InvalidRequest,
                                     fmt::format("invalid URL: {}", url::parse_error_text(u.error()))));
        parsed = std::move(*u);
    }
    if (auto e = invalid_request_bytes(x.transport->config(), r)) return fail(t, std::move(*e));
    if (r.shared_url) {
        const bool same_host = x.target.planned == r.shared_url;
        plan(x.target, *x.transport, r.shared_url->url, r.shared_url->href, r, same_host);
        if (!same_host) x.target.planned = r.shared_url;
    } else {
        x.target.planned.reset();
        plan(x.target, *x.transport, parsed ? *parsed : *r.parsed_url, {}, r);
    }
    x.holds_secrets = r.holds_secrets;

    Milliseconds total = r.total_timeout.value_or(x.transport->config().total_timeout);
    if (total.count() > 0) {
        x.deadline.emplace(x.strand, total);
        x.deadline->async_wait([t](boost::system::error_code ec) {
            if (!ec && !t->plain->body_done) end_timed_out(t);
        });
    }
    x.stall_limit = r.stall_timeout.value_or(Milliseconds{0});
    try_once(std::move(t));
}

// The stall limit's look at the transfer, a few times a window: it ends
// once too little moved over the window. A head handed to the reader ends
// the watch, unless the whole body is read here.
void watch_stall(const std::shared_ptr<Transfer>& t) {
    auto& x = *t->plain;
    x.stall->expires_at(x.meter.next_look(Clock::now()));
    x.stall->async_wait([t](boost::system::error_code ec) {
        auto& x = *t->plain;
        if (ec || x.body_done || (x.finished && !x.fetch_handler)) return;
        const auto now = Clock::now();
        // The answer gets a window of its own once the peer has the whole
        // request, as the server gets time to act on it, and what the
        // request moved does not count as the answer's.
        if (!x.answer_window && request_taken(x)) {
            x.answer_window = true;
            x.meter = StallMeter(x.stall_limit, now, stall_progress(x));
        }
        x.meter.count(stall_progress(x), now);
        if (!x.meter.stalled(now)) return watch_stall(t);
        x.stalled = stalled_error(request_taken(x), x.meter.trickled(), x.stall_limit);
        end_timed_out(t);
    });
}

void try_once(std::shared_ptr<Transfer> t) {
    auto& x = *t->plain;
    x.reused = false;
    if (x.attempt == 0 && !conditional_write(t->request)) {
        x.conn = take_connection(x);
        // A request that is not sent again must not go out on a connection
        // its server has closed meanwhile, which only sending would show.
        while (x.conn && !resendable(t->request) && !platform::idle_socket_open(x.conn->socket.native_handle())) {
            drop_connection(x);
            x.conn = x.transport->take(x.target.key);
        }
        x.reused = x.conn != nullptr;
    }
    if (x.reused) return send_head(std::move(t));
    // Made before the handle moves into the completion.
    auto set_up = connect(t, x.target);
    asio::co_spawn(x.strand, std::move(set_up),
                   asio::bind_executor(x.strand, [t = std::move(t)](std::exception_ptr thrown,
                                                                    std::optional<TransportError> e) mutable {
                       auto& x = *t->plain;
                       if (!wanted(x)) {
                           drop_connection(x);
                           return end_run(*t, x);
                       }
                       // Only memory can run out there.
                       if (thrown && !e) e = transport_error(ErrorKind::Internal, "Out of memory", true);
                       if (e) {
                           fail(t, x.timed_out ? timed_out(true) : std::move(*e));
                           return end_run(*t, x);
                       }
                       send_head(std::move(t));
                   }));
}

// One try on this connection: the request out, the answer's head in.
void send_head(std::shared_ptr<Transfer> t) {
    auto& x = *t->plain;
    const Request& r = t->request;
    x.connected = true;
    x.sent_all = false;
    auto& c = *x.conn;
    std::array<asio::const_buffer, 2> out{asio::buffer(x.target.head),
                                          r.body_bytes() ? asio::buffer(*r.body_bytes()) : asio::const_buffer()};
    if (x.stall_limit.count() > 0) {
        x.moved = 0;
        x.answer_window = false;
        x.meter = StallMeter(x.stall_limit, Clock::now(), stall_progress(x));
        if (!x.stall) {
            x.stall.emplace(x.strand);
            watch_stall(t);
        }
    }
    // A usual request fits the socket's send buffer at once: written here
    // without waiting, it spares the round through the scheduler that an
    // asynchronous write's completion takes. What did not fit goes out as before.
    boost::system::error_code wec;
    const std::size_t whole = asio::buffer_size(out);
    const bool more = write_now(c.socket, out, wec);
    x.moved += whole - asio::buffer_size(out);
    if (!more) return after_send(std::move(t), wec);
    if (x.stall) {
        // Written a step at a time, each step noted for a kernel that does not count.
        PlainExchange* noted = &x;
        auto step = [noted, at = std::uint64_t(0)](const boost::system::error_code& ec, std::size_t n) mutable {
            noted->moved += n - at;
            at = n;
            return ec ? std::size_t(0) : kWriteStep;
        };
        return asio::async_write(c.socket, out, step,
                                 asio::bind_executor(x.strand, [t = std::move(t)](boost::system::error_code ec,
                                                                                  std::size_t) mutable {
                                     after_send(std::move(t), ec);
                                 }));
    }
    asio::async_write(c.socket, out,
                      asio::bind_executor(x.strand, [t = std::move(t)](boost::system::error_code ec,
                                                                       std::size_t) mutable {
                          after_send(std::move(t), ec);
                      }));
}

void after_send(std::shared_ptr<Transfer> t, boost::system::error_code wec) {
    auto& x = *t->plain;
    if (!wanted(x)) return end_try(t, Step::Failed, {});
    if (x.timed_out) return end_try(t, Step::Failed, timed_out_now(x));
    if (wec) {
        // Not all of it went out, so the server cannot have acted on it.
        if (x.reused) return end_try(t, Step::Retry, {});
        return end_try(t, Step::Failed,
                       transport_error(ErrorKind::Reset, "Failed sending data to the peer", false, wec.message()));
    }
    x.sent_all = true;
    start_parser(x, t->request);
    x.any = false;
    read_head(std::move(t));
}

void read_head(std::shared_ptr<Transfer> t) {
    auto& x = *t->plain;
    TransportError failure;
    if (auto step = take_head(t, failure)) return end_try(t, *step, std::move(failure));
    auto& c = *x.conn;
    read_more(
        c, x.any,
        asio::bind_executor(x.strand, [t = std::move(t)](boost::system::error_code rec, std::size_t n) mutable {
            auto& x = *t->plain;
            if (!wanted(x)) return end_try(t, Step::Failed, {});
            if (x.timed_out) return end_try(t, Step::Failed, timed_out_now(x));
            x.conn->buffer.commit(n);
            x.conn->read_short = n < kReadSize;
            x.moved += n;
            if (n > 0 && !x.any) {
                x.any = true;
                // Without the lock: until the head is handed over there is no
                // Response whose timings() could read this from another thread,
                // and the handing over (a post to the requester) publishes it.
                // What runs here before then is on this strand alone.
                t->timings.first_byte = std::chrono::duration_cast<Microseconds>(Clock::now() - x.start);
            }
            if (rec) {
                if (!x.any && x.reused && resendable(t->request)) return end_try(t, Step::Retry, {});
                return end_try(t, Step::Failed,
                               !x.any ? nothing_received()
                                      : transport_error(ErrorKind::Reset, "Failure when receiving data from the peer",
                                                        false, rec.message()));
            }
            read_head(std::move(t));
        }));
}

void end_try(const std::shared_ptr<Transfer>& t, Step step, TransportError failure) {
    auto& x = *t->plain;
    if (step == Step::Done) return end_run(*t, x);
    drop_connection(x);
    if (!wanted(x)) return end_run(*t, x);
    if (step == Step::Failed) {
        fail(t, std::move(failure));
        return end_run(*t, x);
    }
    if (++x.attempt < 2) return try_once(t);
    fail(t, nothing_received());
    end_run(*t, x);
}

void watch(const std::shared_ptr<Transfer>& t, const asio::cancellation_slot& slot) {
    if (!slot.is_connected()) return;
    asio::cancellation_slot(slot).assign([w = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        auto t = w.lock();
        if (!t) return;
        asio::dispatch(t->plain->strand, [t] {
            if (wanted(*t->plain)) fail(t, transport_error(ErrorKind::Cancelled, "request cancelled"));
        });
    });
}

// The transfer's state, its cancellation, and its run on its strand. A
// lane's transfer made over for its next request has its state already.
template <class Handler>
void start_exchange(std::shared_ptr<PlainTransport> transport, std::shared_ptr<Transfer> t, Handler handler,
                    std::optional<Handler> PlainExchange::*waiting, const std::shared_ptr<LaneState>& lane = {}) {
    if (!t->plain) {
        // A requester on a strand has the transfer run there, which spares a
        // strand of its own and a hop between the two for every completion.
        if (const auto* s = t->caller.target<Strand>()) {
            t->plain = std::make_shared<PlainExchange>(std::move(transport), *s, false);
        } else if (lane) {
            if (!lane->strand) lane->strand = transport->take_strand();
            t->plain = std::make_shared<PlainExchange>(std::move(transport), *lane->strand, false);
        } else {
            Strand own = transport->take_strand();
            t->plain = std::make_shared<PlainExchange>(std::move(transport), std::move(own), true);
        }
    }
    t->plain->lane = lane;
    watch(t, asio::get_associated_cancellation_slot(handler));
    auto& strand = t->plain->strand;
    if (auto* here = context_of(t->caller); here && here != t->plain->noted_with) {
        Engines::note_requester(here, strand.get_inner_executor().context(), t);
        t->plain->noted_with = here;
    }
    // Held here too until the hand-over returns (as a read's is).
    asio::dispatch(strand, [t, h = std::move(handler), waiting]() mutable {
        ((*t->plain).*waiting).emplace(std::move(h));
        run(std::move(t));
    });
}

// Whether a lane's last transfer may be made over for its next request:
// nothing else holds it (its answer is gone, no handler of it is queued),
// its exchange is over, and it is this client's.
bool reusable(const std::shared_ptr<Transfer>& t, const Engine& engine) {
    return t && t.use_count() == 1 && t->engine.get() == &engine && t->plain && t->plain.use_count() == 1 &&
           t->plain->ended.load(std::memory_order_acquire);
}

// The transfer and its exchange made afresh where they stand, as a new
// transfer of `request` would be made, keeping only what is not the
// request's: the exchange's strand and the room of its target's texts, and
// the numbering of the reads (a cancellation handler of an earlier read
// must not take a later one for itself).
void make_over(Transfer& t, std::shared_ptr<Engine> engine, Request&& request) {
    std::shared_ptr<PlainExchange> x = std::move(t.plain);
    const std::uint64_t reads = t.read_seq.load();
    std::destroy_at(&t);
    std::construct_at(&t, std::move(engine), std::move(request));
    t.read_seq = reads;
    Strand strand = x->strand;
    const bool own = std::exchange(x->own_strand, false);
    std::shared_ptr<PlainTransport> transport = x->transport;
    PlainTarget target = std::move(x->target);
    const asio::io_context* noted_with = x->noted_with;
    std::destroy_at(x.get());
    std::construct_at(x.get(), std::move(transport), std::move(strand), own);
    x->target = std::move(target);
    x->noted_with = noted_with;
    t.plain = std::move(x);
}

// How the shared body read reaches a plain transfer.
struct PlainReadOps {
    static Strand& strand(Transfer& t) { return t.plain->strand; }
    static std::optional<TransportError> refusal(Transfer& t) {
        if (t.plain->stopped) return transport_error(ErrorKind::Cancelled, "transfer stopped");
        return std::nullopt;
    }
    static void serve(const std::shared_ptr<Transfer>& t) { serve_reader(t); }
    static void put_back(Transfer& t, std::string bytes) {
        auto& x = *t.plain;
        x.received -= bytes.size();
        x.parser->body.insert(0, bytes);
    }
    static void complete(Transfer&, asio::any_io_executor ex, ReadHandler h, Expected<std::string> v) {
        hand_over(ex, std::move(h), std::move(v));
    }
};

}  // namespace

std::optional<TransportError> invalid_request_bytes(const ClientConfig& config, const Request& r) {
    auto valid = [&](const Header& h) {
        if (h.name.empty()) return false;
        for (unsigned char c : h.name)
            if (!header_token_char(c)) return false;
        for (unsigned char c : h.value)
            if (c == '\r' || c == '\n' || c == '\0') return false;
        return true;
    };
    for (const auto* list : {&config.default_headers, &r.headers})
        for (const auto& h : *list)
            if (!valid(h))
                return transport_error(ErrorKind::InvalidRequest, fmt::format("invalid header \"{}\"", h.name));
    // A byte at a time: find_first_of searches its set once per byte.
    auto breaks_line = [](std::string_view v) {
        return std::any_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; });
    };
    if (breaks_line(r.content_type) || breaks_line(config.user_agent))
        return transport_error(ErrorKind::InvalidRequest, "invalid header value");
    return std::nullopt;
}

std::shared_ptr<PlainTransport> PlainTransport::create(const Network& network, const ClientConfig& config) {
    if (config.redirects.mode != RedirectMode::None) return nullptr;
    if (config.proxy.mode == ProxyMode::Explicit) return nullptr;
    // The environment's proxy settings stay with libcurl, which reads them.
    if (config.proxy.mode == ProxyMode::System && network.system_proxy_allowed &&
        (env_set("http_proxy") || env_set("HTTP_PROXY") || env_set("all_proxy") || env_set("ALL_PROXY")))
        return nullptr;
    return std::make_shared<PlainTransport>(network, config);
}

PlainTransport::PlainTransport(const Network& network, const ClientConfig& config)
    : context_holder_(network.context_holder),
      config_(config),
      executor_(network.executor),
      context_(*context_of(network.executor)),
      pins_(config.pinned) {
    pins_.insert(pins_.end(), network.host_overrides.begin(), network.host_overrides.end());
}

PlainTransport::~PlainTransport() = default;

bool PlainTransport::accepts(const Request& request) const {
    std::string_view u = request.url_text();
    if (u.size() < 7 || !header_name_equals(u.substr(0, 7), "http://")) return false;
    // User information asks for authentication, which libcurl does.
    // The authority ends at the first '/', '?' or '#' (a byte at a time:
    // find_first_of searches its set once per byte).
    for (char c : u.substr(7)) {
        if (c == '/' || c == '?' || c == '#') return true;
        if (c == '@') return false;
    }
    return true;
}

const PinnedHost* PlainTransport::pinned(std::string_view host, std::uint16_t port) const {
    for (const auto& p : pins_)
        if (p.port == port && header_name_equals(p.host, host)) return &p;
    return nullptr;
}

std::unique_ptr<PlainConnection> PlainTransport::take(const std::string& key) {
    std::lock_guard lock(lock_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    --idle_count_;
    return c;
}

Strand PlainTransport::take_strand() {
    {
        std::lock_guard lock(lock_);
        if (!spare_strands_.empty()) {
            Strand s = std::move(spare_strands_.back());
            spare_strands_.pop_back();
            return s;
        }
    }
    return asio::make_strand(context_);
}

void PlainTransport::give_back_strand(Strand s) {
    // A strand only keeps work apart: one whose transfer has ended serves the
    // next as well as a new one would.
    std::lock_guard lock(lock_);
    if (spare_strands_.size() < kIdleLimit) spare_strands_.push_back(std::move(s));
}

void PlainTransport::give_back(std::unique_ptr<PlainConnection> c) {
    std::lock_guard lock(lock_);
    if (idle_count_ >= kIdleLimit) return;
    idle_[c->key].push_back(std::move(c));
    ++idle_count_;
}

void PlainTransport::note_started(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(lock_);
    keep_weak(started_, prune_at_, 64, t);
}

void PlainTransport::close_all(const TransportError& why) {
    std::vector<std::weak_ptr<Transfer>> started;
    {
        std::lock_guard lock(lock_);
        started.swap(started_);
    }
    for (auto& w : started) {
        auto t = w.lock();
        if (!t || !t->plain) continue;
        auto& x = *t->plain;
        // A transfer on a requester's strand of another context is that context's to end.
        if (&x.strand.get_inner_executor().context() != &context_) continue;
        end(t, why);
    }
}

Strand& PlainTransport::strand_of(Transfer& t) { return t.plain->strand; }

void PlainTransport::end(const std::shared_ptr<Transfer>& t, const TransportError& why) {
    auto& x = *t->plain;
    if (wanted(x) && !x.finished) {
        fail(t, why);
    } else {
        // The head went out: a waiting read (or the rest of a fetch) gets the failure.
        fail_body(*t, x, why);
        serve_reader(t);
    }
}

void PlainTransport::send(std::shared_ptr<Transfer> t, asio::any_completion_handler<SendSignature> handler) {
    note_started(t);
    start_exchange(shared_from_this(), std::move(t), std::move(handler), &PlainExchange::send_handler);
}

void PlainTransport::send_on_lane(const std::shared_ptr<LaneState>& lane, std::shared_ptr<Engine> engine,
                                  Request&& request, asio::any_io_executor to,
                                  asio::any_completion_handler<SendSignature> handler) {
    lane->bind(shared_from_this());
    std::shared_ptr<Transfer> t = std::move(lane->transfer);
    if (reusable(t, *engine)) {
        make_over(*t, std::move(engine), std::move(request));
    } else {
        t = std::make_shared<Transfer>(std::move(engine), std::move(request));
        note_started(t);
    }
    lane->transfer = t;
    t->caller = std::move(to);
    start_exchange(shared_from_this(), std::move(t), std::move(handler), &PlainExchange::send_handler, lane);
}

LaneState::LaneState() = default;

LaneState::~LaneState() { bind(nullptr); }

void LaneState::bind(const std::shared_ptr<PlainTransport>& to) {
    if (transport == to) return;
    if (transport) {
        if (kept) transport->give_back(std::move(kept));
        if (strand) transport->give_back_strand(std::move(*strand));
    }
    kept.reset();
    strand.reset();
    transfer.reset();
    transport = to;
}

void PlainTransport::fetch(std::shared_ptr<Transfer> t, asio::any_completion_handler<FetchSignature> handler) {
    note_started(t);
    start_exchange(shared_from_this(), std::move(t), std::move(handler), &PlainExchange::fetch_handler);
}

void PlainTransport::read(std::shared_ptr<Transfer> t, bool whole, asio::any_io_executor to,
                          asio::any_completion_handler<ReadSignature> handler) {
    read_body<PlainReadOps>(std::move(t), whole, std::move(to), std::move(handler));
}

std::optional<Expected<std::string>> PlainTransport::ready_chunk(Transfer& t, const asio::any_io_executor& to) {
    auto& x = *t.plain;
    // Off the strand, or with the handler's executor elsewhere, the read
    // would be queued: it goes the usual way.
    if (!x.strand.running_in_this_thread() || !runs_here(to)) return std::nullopt;
    // A read waiting already, a stopped transfer or one not past its head is refused or waits there.
    if (t.read.handler || x.stopped || !x.finished || x.fetch_handler || !x.parser) return std::nullopt;
    std::string& body = x.parser->body;
    if (!body.empty()) {
        x.received += body.size();
        return Expected<std::string>(std::exchange(body, std::string()));
    }
    if (!x.body_done) return std::nullopt;
    if (x.body_error) return Expected<std::string>(std::unexpected(*x.body_error));
    return Expected<std::string>(std::string());
}

void PlainTransport::stop(std::shared_ptr<Transfer> t) {
    if (t->plain->ended.load(std::memory_order_acquire)) return;
    auto& strand = t->plain->strand;
    asio::dispatch(strand, [t] {
        auto& x = *t->plain;
        if (x.stopped) return;
        x.stopped = true;
        if (!x.finished) return fail(t, transport_error(ErrorKind::Cancelled, "transfer stopped"));
        if (!x.body_done) {
            x.body_done = true;
            cancel_timers(x);
            drop_connection(x);
            note_if_ended(x);
        }
    });
}

}  // namespace kavex::http::detail
