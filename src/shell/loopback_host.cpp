/*
 * Serves the front end to a browser over HTTP and keeps the state of a window that exists only as
 * data. start() binds the socket and runs one io thread, on which accept_loop() spawns a session
 * for each connection; a session authenticates the request head, then answers with an asset, a
 * command's result or the event stream. Commands cross to the event loop as tasks, and their
 * answers, like emitted events, come back as handlers posted to the io context. IoGate guards that
 * way back, so that stop() can remove the context while replies are still out.
 */
#include "shell/loopback_host.hpp"

#include <openssl/rand.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/constant_time.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "shell/asset_serving.hpp"
#include "shell/task_loop.hpp"

namespace kavex::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kCookieName = "kavex_token";
// 8,388,608 bytes. A larger body makes the read throw, which ends the connection without a reply.
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;
// Renewed for each request, so it also closes a kept-alive connection that stays idle for 30
// seconds.
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

// 32 random bytes become 64 hex digits. If the generator fails the result is empty, which start()
// reports as an error.
std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return encode_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// An empty token never matches, whatever the request sends.
bool same_secret(std::string_view a, std::string_view b) { return !a.empty() && compare_bytes_constant_time(a, b); }

// The value of one query parameter (no decoding: the token is plain hex).
std::string_view query_param(std::string_view query, std::string_view name) {
    // The first match wins: for "a=1&token=ff" and the name "token", the second pass returns "ff".
    // A bare "token" without "=" gives an empty view, the same as a missing parameter.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Cookies are separated by "; ", so leading spaces go before the name is compared: "a=1;
// kavex_token=ff" yields "ff". The result points into the header text, which must outlive it.
std::string_view cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        auto part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

// One subscriber of /events: a queue of messages and a timer that wakes its writer.
struct EventSubscriber {
    explicit EventSubscriber(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    std::deque<std::string> queue;
    asio::steady_timer wake;
    bool closed = false;
};

// What a reply or an event reaches the io thread through. Shared with the
// replies still out, which may answer from any thread after stop(): `io` is
// cleared under the lock before the io_context goes, so a late answer is
// dropped instead of being posted to a destroyed context.
struct IoGate {
    explicit IoGate(asio::io_context* context) : io(context) {}
    std::mutex mutex;
    asio::io_context* io;
};

// One call waiting for its answer. Owned by the session serving it; the reply
// holds it weakly, so no io object outlives the io_context through a reply.
struct PendingCall {
    // This expiry is never reached, so a wait on the timer ends only when it is cancelled.
    explicit PendingCall(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    // Filled before the timer is cancelled; the waiting session tests it to know that it may go
    // on.
    std::optional<InvokeOutcome> answer;
    asio::steady_timer done;
};

}  // namespace

struct LoopbackHost::Impl {
    // Held by reference, so the application context must outlive the host.
    const ApplicationContext& context;
    HostCallbacks callbacks;
    LoopbackOptions options;
    std::string token;

    TaskLoop loop;
    // Destroyed by stop() while the rest is intact: its pending handlers and
    // suspended sessions refer to members below.
    std::unique_ptr<asio::io_context> io_holder = std::make_unique<asio::io_context>(1);
    // Dangles once stop() resets the holder, so code that may run later goes through the gate
    // instead. The holder must stay declared above both, because their initialisers read it.
    asio::io_context& io = *io_holder;
    std::shared_ptr<IoGate> gate = std::make_shared<IoGate>(io_holder.get());
    std::optional<tcp::acceptor> acceptor;
    std::thread io_thread;
    // Zero until start() has bound the socket, then the real port even when the options asked for
    // 0.
    std::atomic<std::uint16_t> port{0};

    // Touched only on the io thread.
    std::set<std::shared_ptr<EventSubscriber>> subscribers;

    // Guards the window, theme and tray fields below, which are reached from the host's public
    // methods and not from the io thread.
    mutable std::mutex state_mutex;
    WindowState window;
    Theme theme = Theme::System;
    std::optional<TrayMenu> tray;

    Impl(const ApplicationContext& ctx, HostCallbacks cb, LoopbackOptions opts)
        : context(ctx), callbacks(std::move(cb)), options(std::move(opts)) {
        token = options.token.empty() ? random_token() : options.token;
    }

    // Requests are compared with exactly this text, so a Host of "localhost:PORT" is refused
    // although it may reach the same socket.
    [[nodiscard]] std::string host_value() const { return fmt::format("127.0.0.1:{}", port.load()); }
    [[nodiscard]] std::string origin() const { return "http://" + host_value(); }

    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    Response plain(const Request& req, http::status status, std::string text) const {
        Response res{status, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(text);
        // Derives Content-Length from the body, so it has to follow the line that sets the body.
        res.prepare_payload();
        return res;
    }

    // Host, Origin and token; the token's source, or nothing when refused.
    enum class TokenSource { None, Query, Cookie, Header };
    // A missing Origin passes, since browsers leave it out of ordinary navigation; a present one
    // must match. Header and cookie are tried before the query, so a browser that already holds
    // the cookie is served directly even if the address still carries the token. The query counts
    // only for GET, because its use ends in a redirect.
    TokenSource authenticate(const Request& req, std::string_view query) const {
        if (req[http::field::host] != host_value()) return TokenSource::None;
        auto origin_header = req.find(http::field::origin);
        if (origin_header != req.end() && origin_header->value() != origin()) return TokenSource::None;
        if (same_secret(req["X-Kavex-Token"], token)) return TokenSource::Header;
        if (same_secret(cookie_value(req[http::field::cookie], kCookieName), token)) return TokenSource::Cookie;
        if (req.method() == http::verb::get && same_secret(query_param(query, "token"), token)) {
            return TokenSource::Query;
        }
        return TokenSource::None;
    }

    Response serve_asset(const Request& req, std::string_view path) const {
        auto asset = resolve_asset_request(context.assets, context.config.security, path);
        if (!asset) return plain(req, http::status::not_found, "not found");
        Response res{http::status::ok, req.version()};
        res.set(http::field::content_type, asset->media_type);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        if (asset->content_security_policy) res.set("Content-Security-Policy", *asset->content_security_policy);
        res.keep_alive(req.keep_alive());
        res.body() = std::move(asset->body);
        res.prepare_payload();
        return res;
    }

    // Hands the call to the event loop and waits for its answer.
    asio::awaitable<Response> serve_invoke(const Request& req, std::string name) {
        if (req.method() != http::verb::post) co_return plain(req, http::status::method_not_allowed, "POST only");
        auto args = json::parse_json_value(req.body());
        if (!args) co_return plain(req, http::status::bad_request, "arguments must be JSON");

        auto pending = std::make_shared<PendingCall>(co_await asio::this_coro::executor);
        // Runs on whichever thread gives the answer. Holding the lock from the test through the
        // post keeps stop() from destroying the context in between.
        Reply reply([gate = gate, weak = std::weak_ptr<PendingCall>(pending)](InvokeOutcome outcome) {
            std::lock_guard lock(gate->mutex);
            if (!gate->io) return;  // the host stopped: nobody is left to read the answer
            // The answer is stored on the io thread, where the session also reads it, so
            // PendingCall needs no lock. If the session is gone, the weak pointer is empty and the
            // answer is dropped.
            asio::post(*gate->io, [weak, outcome = std::move(outcome)]() mutable {
                auto call = weak.lock();
                if (!call) return;
                call->answer = std::move(outcome);
                call->done.cancel();
            });
        });
        InvokeRequest request{std::move(name), std::move(*args)};
        // The permission check and the command run as a task of the event loop, not on the io
        // thread, so a slow command does not hold up other connections.
        loop.post([this, request = std::move(request), reply = std::make_shared<Reply>(std::move(reply))]() mutable {
            route_front_end_call(context.permissions, callbacks.on_command, std::move(request), std::move(*reply));
        });
        // No answer can slip in between the test and the wait: it arrives as a handler on this
        // same thread, which can run only once the session suspends. Cancelling the timer
        // completes the wait with an error, caught in ec because here it is the normal wake-up.
        while (!pending->answer) {
            beast::error_code ec;
            co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // The HTTP status is 200 whatever the command's outcome; the envelope in the body tells
        // how it went.
        Response res{http::status::ok, req.version()};
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.body() = pending->answer->envelope_text();
        res.prepare_payload();
        co_return res;
    }

    // Keeps the connection for as long as writes succeed and the host runs. Messages leave one at
    // a time in queue order, and the writer sleeps only when its queue is empty.
    asio::awaitable<void> serve_events(beast::tcp_stream& stream, const Request& req) {
        auto subscriber = std::make_shared<EventSubscriber>(co_await asio::this_coro::executor);
        // Registered before the head is sent, so events published during the first writes wait in
        // the queue and follow the opening comment.
        subscribers.insert(subscriber);
        // Removes the subscriber on each way out: a return, a write that throws, or the
        // destruction of the suspended coroutine along with the io context. Because of the last,
        // the set must still exist when stop() resets the context.
        struct Unsubscribe {
            Impl* impl;
            std::shared_ptr<EventSubscriber> s;
            ~Unsubscribe() { impl->subscribers.erase(s); }
        } unsubscribe{this, subscriber};

        http::response<http::empty_body> head{http::status::ok, req.version()};
        head.set(http::field::content_type, "text/event-stream");
        head.set(http::field::cache_control, "no-store");
        // The head carries no Content-Length, so the body lasts until the connection closes and
        // the connection cannot be reused.
        head.keep_alive(false);
        // Lifts the deadline that session() set for reading the request, which would otherwise cut
        // the stream off.
        stream.expires_never();
        http::response_serializer<http::empty_body> serializer(head);
        co_await http::async_write_header(stream, serializer, asio::use_awaitable);
        // A line that begins with a colon is a comment in the event-stream format and raises no
        // event in the page.
        std::string opening = ": connected\n\n";
        co_await asio::async_write(stream, asio::buffer(opening), asio::use_awaitable);
        while (!subscriber->closed) {
            if (subscriber->queue.empty()) {
                beast::error_code ec;
                // The wait ends after 15 seconds or when publish() cancels it. The queue tells the
                // two apart: if it is still empty, nothing was published and a comment goes out;
                // otherwise the next pass sends the message.
                subscriber->wake.expires_after(kKeepAliveComment);
                co_await subscriber->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (subscriber->queue.empty()) {
                    std::string ping = ": keep-alive\n\n";
                    co_await asio::async_write(stream, asio::buffer(ping), asio::use_awaitable);
                }
                continue;
            }
            // Moved into the coroutine's own frame so that the text stays alive while the write is
            // suspended.
            std::string message = std::move(subscriber->queue.front());
            subscriber->queue.pop_front();
            co_await asio::async_write(stream, asio::buffer(message), asio::use_awaitable);
        }
    }

    // Handles the requests of one connection strictly one after another. A failed read or write
    // throws, timeouts included, and leads past the loop to the shutdown at the end.
    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        // Lives outside the loop because a read may already take in the start of the next request,
        // which the next parser must find here.
        beast::flat_buffer buffer;
        try {
            while (true) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(kMaxBody);
                stream.expires_after(kReadTimeout);
                // The head first: a request without the token is refused before its body is read.
                co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
                // A copy, because path and query point into it and are still used after
                // parser.release() has moved the request out.
                std::string target_text(parser.get().target());
                std::string_view target = target_text;
                auto qmark = target.find('?');
                std::string_view path = target.substr(0, qmark);
                std::string_view query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);

                auto source = authenticate(parser.get(), query);
                if (source == TokenSource::None) {
                    // The unread body ends the connection.
                    Response refused = plain(parser.get(), http::status::forbidden, "forbidden");
                    refused.keep_alive(false);
                    co_await http::async_write(stream, refused, asio::use_awaitable);
                    break;
                }
                co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
                Request req = parser.release();
                // For "/a?token=T" the reply is a 303 to "/a" with the cookie set, and the
                // browser's next request authenticates by that cookie. The whole query is dropped,
                // not just the token.
                if (source == TokenSource::Query) {
                    // Trade the token in the address for a cookie the page cannot read. Only a
                    // path of this host: "//name" or "/\\name" would lead a browser elsewhere.
                    bool own_path = path.size() >= 1 && path[0] == '/' &&
                                    (path.size() == 1 || (path[1] != '/' && path[1] != '\\'));
                    Response res = plain(req, http::status::see_other, "");
                    res.set(http::field::location, std::string(own_path ? path : "/"));
                    res.set(http::field::set_cookie,
                            fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, token));
                    res.prepare_payload();
                    co_await http::async_write(stream, res, asio::use_awaitable);
                    if (!req.keep_alive()) break;
                    continue;
                }

                if (path == "/events") {
                    if (req.method() != http::verb::get) {
                        co_await http::async_write(stream, plain(req, http::status::method_not_allowed, "GET only"),
                                                   asio::use_awaitable);
                        continue;
                    }
                    // The event stream uses up the connection, so the session ends when it
                    // returns.
                    co_await serve_events(stream, req);
                    break;
                }
                Response res;
                if (path.starts_with("/ipc/")) {
                    // 5 is the length of "/ipc/", and the decoded rest names the command:
                    // "/ipc/a%20b" calls "a b". This branch comes before the asset branch, so a
                    // GET here is answered with 405 and not looked up as an asset.
                    std::string name = percent_decode_lossy(path.substr(5));
                    res = co_await serve_invoke(req, std::move(name));
                } else if (req.method() == http::verb::get || req.method() == http::verb::head) {
                    res = serve_asset(req, path);
                    if (req.method() == http::verb::head) {
                        // HEAD must report the length that GET would send, so the size is taken
                        // before the body is cleared.
                        auto length = res.body().size();
                        res.body().clear();
                        res.content_length(length);
                    }
                } else {
                    res = plain(req, http::status::method_not_allowed, "method not allowed");
                }
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!res.keep_alive()) break;
            }
        } catch (const std::exception&) {
            // The peer went away or timed out; nothing to report.
        }
        // The peer may have closed the socket already; passing ec keeps shutdown() from throwing
        // then.
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    // Gives each connection a coroutine of its own, so a slow session does not delay the next
    // accept. An aborted accept ends the loop; after another error it tries again.
    asio::awaitable<void> accept_loop() {
        while (acceptor && acceptor->is_open()) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    // Must run on the io thread, which owns the set. Each subscriber gets its own copy, since it
    // later moves the text out. cancel() only schedules the waiting writer, so no session can
    // leave the set during this loop.
    void publish(std::string message) {
        for (const auto& s : subscribers) {
            s->queue.push_back(message);
            s->wake.cancel();
        }
    }
};

LoopbackHost::LoopbackHost(const ApplicationContext& context, HostCallbacks callbacks, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(callbacks), std::move(options))) {}

// Stops while impl_ is still whole, because suspended sessions refer to its members until the
// context is destroyed.
LoopbackHost::~LoopbackHost() { stop(); }

Status LoopbackHost::start() {
    if (impl_->token.empty()) return fail(ErrorCode::INTERNAL, "no random token for the loopback host");
    beast::error_code ec;
    // Stays local until each step has succeeded. On failure it closes itself, and neither the
    // member nor the thread is set up.
    tcp::acceptor acceptor(impl_->io);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first error for the
    // message.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ErrorCode::IO, fmt::format("cannot listen on 127.0.0.1:{}: {}", impl_->options.port, ec.message()));
    // Stored before the thread starts, because authenticate() compares the Host header with it.
    // When port 0 was requested, only the bound socket knows the number.
    impl_->port = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
    // Queued before run() is called, which would return at once if it found no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->io_thread = std::thread([this] { impl_->io.run(); });
    return {};
}

// The order matters: the gate closes first so that nothing more is posted, the thread is joined
// before anything it uses goes, and the acceptor goes before its context. A second call finds no
// holder and returns. It must not be called on the io thread, which it joins, and start() must not
// follow it, as the context is gone.
void LoopbackHost::stop() {
    std::lock_guard lock(impl_->gate->mutex);
    if (!impl_->io_holder) return;
    impl_->gate->io = nullptr;
    impl_->io.stop();
    if (impl_->io_thread.joinable()) impl_->io_thread.join();
    impl_->acceptor.reset();
    impl_->io_holder.reset();
}

std::uint16_t LoopbackHost::port() const { return impl_->port; }
const std::string& LoopbackHost::token() const { return impl_->token; }
std::string LoopbackHost::origin() const { return impl_->origin(); }
// Of use only after start(), since the port in it is 0 until then.
std::string LoopbackHost::entry_url() const { return impl_->origin() + "/?token=" + impl_->token; }

int LoopbackHost::run() { return impl_->loop.run(); }
void LoopbackHost::quit(int status) { impl_->loop.quit(status); }
void LoopbackHost::post(std::function<void()> fn) { impl_->loop.post(std::move(fn)); }

// May be called from any thread. The event is dropped if the host has stopped or if no browser is
// subscribed when it is published.
void LoopbackHost::emit(std::string_view event, const json::Value& payload) {
    json::Object message;
    message.insert_or_assign("event", json::Value(event));
    message.insert_or_assign("payload", payload);
    // The blank line ends the event for the browser, so the JSON itself must stay on one line.
    std::string text = "data: " + json::compact_text(json::Value(std::move(message))) + "\n\n";
    std::lock_guard lock(impl_->gate->mutex);
    if (!impl_->gate->io) return;
    // The plain pointer is enough: stop() destroys the context, and with it this handler, before
    // Impl goes.
    asio::post(*impl_->gate->io, [impl = impl_.get(), text = std::move(text)]() mutable { impl->publish(std::move(text)); });
}

void LoopbackHost::show_window() {
    std::lock_guard lock(impl_->state_mutex);
    impl_->window.visible = true;
}

void LoopbackHost::hide_window() {
    std::lock_guard lock(impl_->state_mutex);
    impl_->window.visible = false;
    // A hidden window never keeps the focus; focus_window() holds to the same rule by ignoring a
    // window that is not visible.
    impl_->window.focused = false;
}

void LoopbackHost::unminimize_window() {
    std::lock_guard lock(impl_->state_mutex);
    impl_->window.minimized = false;
}

void LoopbackHost::focus_window() {
    std::lock_guard lock(impl_->state_mutex);
    if (impl_->window.visible) impl_->window.focused = true;
}

WindowState LoopbackHost::window_state() const {
    std::lock_guard lock(impl_->state_mutex);
    return impl_->window;
}

void LoopbackHost::set_theme(Theme theme) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->theme = theme;
}

void LoopbackHost::set_tray_menu(TrayMenu menu) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->tray = std::move(menu);
}

// The callback runs directly on the caller's thread, not as a task of the event loop.
void LoopbackHost::choose_tray_item(const std::string& id) {
    if (impl_->callbacks.on_tray_item) impl_->callbacks.on_tray_item(id);
}

// Without a callback the answer counts as Close, which ends the event loop with status 0. No lock
// is held here, because hide_window() takes the state mutex itself and that mutex is not
// recursive.
void LoopbackHost::request_close() {
    auto action = impl_->callbacks.on_close_requested ? impl_->callbacks.on_close_requested() : CloseAction::Close;
    if (action == CloseAction::Hide) {
        hide_window();
    } else {
        quit(0);
    }
}

}  // namespace kavex::shell
