#include "core/http/engine.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include "core/http/plain.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kavex::http::detail {

namespace asio = boost::asio;

namespace {

// Body bytes held for a reader before the transfer is paused.
constexpr std::size_t kHighWater = 1 << 20;
// A redirect answer's body is read to keep the connection, up to this much.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
// Easy handles kept for reuse, and connections kept open, at the least; both
// grow to the most transfers that were ever in flight at once.
constexpr std::size_t kSpareHandles = 32;

void global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)code;
}

ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ErrorKind::Dns;
        case CURLE_COULDNT_CONNECT:
        case CURLE_PROXY:
            return ErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return ErrorKind::Tls;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_AGAIN:
            return ErrorKind::Reset;
        case CURLE_FILESIZE_EXCEEDED:
            return ErrorKind::TooLarge;
        case CURLE_TOO_MANY_REDIRECTS:
            return ErrorKind::RedirectRefused;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return ErrorKind::InvalidRequest;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::Cancelled;
        case CURLE_FAILED_INIT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_RECURSIVE_API_CALL:
        case CURLE_WRITE_ERROR:
            return ErrorKind::Internal;
        default:
            return ErrorKind::Protocol;
    }
}

int parse_status(std::string_view status_line) {
    auto sp = status_line.find(' ');
    if (sp == std::string_view::npos || status_line.size() < sp + 4) return 0;
    int v = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        char c = status_line[i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool has_body(Method m, int status) {
    return m != Method::Head && status != 204 && status != 304 && !(status >= 100 && status < 200);
}

Microseconds info_time(CURL* easy, CURLINFO what) {
    curl_off_t v = 0;
    if (curl_easy_getinfo(easy, what, &v) != CURLE_OK) return Microseconds{0};
    return Microseconds{v};
}

}  // namespace

asio::io_context* context_of(const asio::any_io_executor& executor) {
    using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                           asio::execution::outstanding_work.tracked));
    if (const auto* io = executor.target<asio::io_context::executor_type>()) return &io->context();
    if (const auto* io = executor.target<Tracked>()) return &io->context();
    if (const auto* s = executor.target<Strand>()) return &s->get_inner_executor().context();
    // A strand made over a type-erased executor (a task's own, as on_one_strand makes).
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>())
        return context_of(s->get_inner_executor());
    return nullptr;
}

Engine::Engine(const Network& network, ClientConfig config)
    : context_holder_(network.context_holder),
      config_(std::move(config)),
      executor_(network.executor),
      strand_(asio::make_strand(context_of(network.executor)->get_executor())),
      ca_pem_(network.ca_bundle_pem),
      proxy_allowed_(network.system_proxy_allowed),
      timer_(strand_),
      poller_(strand_) {
    auto add_pins = [this](const std::vector<PinnedHost>& pins) {
        // IPv6 addresses go in brackets.
        auto address = [](const std::string& a) {
            return a.find(':') != std::string::npos && a.front() != '[' ? '[' + a + ']' : a;
        };
        for (const auto& p : pins) {
            if (p.connect_port != 0 && !p.addresses.empty()) {
                const std::string entry =
                    fmt::format("{}:{}:{}:{}", p.host, p.port, address(p.addresses.front()), p.connect_port);
                connect_to_ = curl_slist_append(connect_to_, entry.c_str());
                continue;
            }
            std::string entry = fmt::format("{}:{}:", p.host, p.port);
            for (std::size_t i = 0; i < p.addresses.size(); ++i) {
                if (i) entry += ',';
                entry += address(p.addresses[i]);
            }
            resolve_ = curl_slist_append(resolve_, entry.c_str());
        }
    };
    add_pins(network.host_overrides);
    add_pins(config_.pinned);
}

Engine::~Engine() {
    closing_ = true;
    for (auto& t : active_) curl_multi_remove_handle(multi_, t->easy);
    if (multi_) curl_multi_cleanup(multi_);
    // curl closes its connections above; a socket of ours it left open is closed here.
    for (std::size_t fd = 0; fd < interests_.size(); ++fd) {
        if (interests_[fd].serial && interests_[fd].owned) ::close(static_cast<int>(fd));
    }
    boost::system::error_code ignored;
    poller_.close(ignored);
    for (auto& t : active_) {
        free_easy(t->easy_state);
        t->easy = nullptr;
    }
    for (Easy& e : spare_) free_easy(e);
    curl_slist_free_all(resolve_);
    curl_slist_free_all(connect_to_);
}

std::optional<TransportError> Engine::init() {
    global_init();
    multi_ = curl_multi_init();
    if (!multi_) return transport_error(ErrorKind::Internal, "the HTTP transport could not be initialised");
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        return transport_error(ErrorKind::Internal, "the HTTP transport could not be initialised", false,
                               std::system_category().message(errno));
    }
    boost::system::error_code ec;
    poller_.assign(epoll_fd_, ec);
    if (ec) {
        ::close(epoll_fd_);
        epoll_fd_ = -1;
        return transport_error(ErrorKind::Internal, "the HTTP transport could not be initialised", false,
                               ec.message());
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(kSpareHandles));
    return std::nullopt;
}

// ---- completion -------------------------------------------------------------

template <class Handler, class Value>
void Engine::complete(asio::any_io_executor ex, Handler handler, Value value) {
    // Held until the strand work that produced it is done with curl (the
    // handler's owner must not run inside curl), then handed over by flush().
    ready_.emplace_back(std::in_place_type<Done<Handler, Value>>, std::move(handler), std::move(value), std::move(ex));
}

void Engine::deliver(Completion& c, bool at_once) {
    // Straight to the handler's own executor, which runs it here when this is its thread.
    std::visit([&](auto& d) { hand_over(d.executor, std::move(d.handler), std::move(d.value), at_once); }, c);
}

void Engine::flush() {
    // Completions run at once when the caller's executor is this thread, which
    // saves a trip through the scheduler per request (a sequential caller's
    // next request then starts in the same turn); nested too deep, they are
    // posted, so answers that are ready at once cannot grow the stack. A
    // handler may start requests, and so a nested flush, while this one runs.
    for (;;) {
        flush_ready();
        // Requests the handlers started wait for one call into curl, made
        // here once they have all run, which starts every one of them.
        if (flush_depth_ > 0 || !settle_deferred_) return;
        settle_deferred_ = false;
        settle();
    }
}

void Engine::flush_ready() {
    while (!ready_.empty()) {
        const bool at_once = flush_depth_ < kInlineDepth;
        ++flush_depth_;
        if (ready_.size() == 1) {
            Completion c = std::move(ready_.front());
            ready_.clear();  // keeps its room for the next one
            deliver(c, at_once);
        } else {
            auto batch = std::move(ready_);
            ready_.clear();
            for (auto& c : batch) deliver(c, at_once);
        }
        --flush_depth_;
    }
}

// ---- entry points (any thread) ----------------------------------------------
// Callers are never inside curl (completions are handed over after curl
// returns), so the strand may run their work inline. The strand's own
// execute does what dispatch would without the copy of the executor (a heap
// allocation) that dispatch makes to ask for "may run inline".

void Engine::watch(std::shared_ptr<Transfer> t, const asio::cancellation_slot& slot) {
    if (!slot.is_connected()) return;
    asio::cancellation_slot(slot).assign([w = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        auto t = w.lock();
        if (!t) return;
        asio::dispatch(t->engine->strand_, [t] {
            if (t->send_handler || t->fetch_handler) {
                t->engine->abort(t, transport_error(ErrorKind::Cancelled, "request cancelled"));
                t->engine->settle();
                t->engine->flush();
            }
        });
    });
}

void Engine::send(std::shared_ptr<Transfer> t, SendHandler handler) {
    watch(t, asio::get_associated_cancellation_slot(handler));
    Engines::note_requester(context_of(t->caller), strand_.get_inner_executor().context(), t);
    // Held here too until the hand-over returns (as a read's is).
    strand_.execute([t, h = std::move(handler)]() mutable {
        t->send_handler.emplace(std::move(h));
        t->engine->begin(t);
        t->engine->settle();
        t->engine->flush();
    });
}

void Engine::fetch(std::shared_ptr<Transfer> t, FetchHandler handler) {
    watch(t, asio::get_associated_cancellation_slot(handler));
    Engines::note_requester(context_of(t->caller), strand_.get_inner_executor().context(), t);
    // Held here too until the hand-over returns (as a read's is).
    strand_.execute([t, h = std::move(handler)]() mutable {
        t->fetch_handler.emplace(std::move(h));
        t->engine->begin(t);
        t->engine->settle();
        t->engine->flush();
    });
}

// How the shared body read reaches this engine's transfers.
struct Engine::ReadOps {
    static Strand& strand(Transfer& t) { return t.engine->strand_; }
    static std::optional<TransportError> refusal(Transfer&) { return std::nullopt; }
    static void serve(const std::shared_ptr<Transfer>& t) {
        t->engine->serve_reader(*t);
        t->engine->settle();
        t->engine->flush();
    }
    static void put_back(Transfer& t, std::string bytes) {
        t.buffered += bytes.size();
        t.chunks.insert(t.chunks.begin(), std::move(bytes));
    }
    static void complete(Transfer& t, asio::any_io_executor ex, ReadHandler h, Expected<std::string> v) {
        t.engine->complete(std::move(ex), std::move(h), std::move(v));
        t.engine->flush();
    }
};

void Engine::read(std::shared_ptr<Transfer> t, bool whole, asio::any_io_executor to, ReadHandler handler) {
    read_body<ReadOps>(std::move(t), whole, std::move(to), std::move(handler));
}

void Engine::stop(std::shared_ptr<Transfer> t) {
    strand_.execute([t] {
        if (!t->in_multi) return;
        t->engine->abort(t, transport_error(ErrorKind::Cancelled, "transfer stopped"));
        t->engine->settle();
        t->engine->flush();
    });
}

namespace {
// A transfer that ended plainly without the head of an answer.
TransportError ended_unanswered() {
    auto e = transport_error(ErrorKind::Protocol, "the connection ended without an answer");
    e.detail = FailureDetail::NothingReceived;
    return e;
}

// What a transfer waiting at quit, or asked for after it, is given back.
TransportError program_closing() { return transport_error(ErrorKind::Cancelled, "the program is closing"); }
}  // namespace

void Engine::close_all(const TransportError& why) {
    closing_ = true;
    auto waiting = active_;
    for (auto& t : waiting) abort(t, why);
    if (plain) plain->close_all(why);
    flush();
}

void Engines::add(const std::shared_ptr<Engine>& engine) {
    std::lock_guard lock(lock_);
    keep_weak(engines_, prune_at_, 16, engine);
}

Strand& Engine::strand_of(Transfer& t) { return t.plain ? PlainTransport::strand_of(t) : t.engine->strand_; }

void Engine::end_for_caller(std::shared_ptr<Transfer> t, TransportError why, std::function<void()> done) {
    Strand& strand = strand_of(*t);
    asio::dispatch(strand, [t, why = std::move(why), done = std::move(done)] {
        if (t->plain) {
            PlainTransport::end(t, why);
        } else if (t->send_handler || t->fetch_handler || t->in_multi) {
            Engine& e = *t->engine;
            e.abort(t, why);
            e.settle();
            e.flush();
        }
        done();
    });
}

void Engines::note_requester(asio::io_context* here, const asio::io_context& runs_on,
                             const std::shared_ptr<Transfer>& t) {
    if (!here || here == &runs_on) return;
    auto& self = asio::use_service<Engines>(*here);
    std::lock_guard lock(self.lock_);
    keep_weak(self.elsewhere_, self.elsewhere_prune_at_, 64, t);
}

void Engines::shutdown() {
    std::vector<std::weak_ptr<Engine>> engines;
    std::vector<std::weak_ptr<Transfer>> elsewhere;
    {
        std::lock_guard lock(lock_);
        engines.swap(engines_);
        elsewhere.swap(elsewhere_);
    }
    const TransportError why = program_closing();
    for (auto& e : engines)
        if (auto engine = e.lock()) engine->close_all(why);

    // The transfers of this context's requesters that run elsewhere: each is
    // ended on its own strand, whose thread hands the handlers over to this
    // context's queue while it still takes work. The wait is for that thread;
    // one that does not run (its context stopped, or this very thread) is
    // not waited for.
    struct Pending {
        std::mutex lock;
        std::condition_variable ended;
        std::size_t left = 0;
    };
    auto pending = std::make_shared<Pending>();
    for (auto& w : elsewhere) {
        auto t = w.lock();
        if (!t) continue;
        auto& there = Engine::strand_of(*t).get_inner_executor().context();
        if (&there == &context() || there.stopped() || there.get_executor().running_in_this_thread()) continue;
        {
            std::lock_guard lock(pending->lock);
            ++pending->left;
        }
        Engine::end_for_caller(std::move(t), why, [pending] {
            std::lock_guard lock(pending->lock);
            if (--pending->left == 0) pending->ended.notify_all();
        });
    }
    std::unique_lock lock(pending->lock);
    pending->ended.wait_for(lock, std::chrono::seconds(10), [&] { return pending->left == 0; });
}

// ---- transfers (strand) -----------------------------------------------------

void Engine::begin(const std::shared_ptr<Transfer>& t) {
    if (closing_) return finish(t, program_closing());
    Request& r = t->request;
    bool written = false;
    // A shared URL is read where it stands (Transfer::url) until a redirect.
    if (!r.shared_url) {
        auto parsed = r.parsed_url ? url::ParseResult<url::Url>(std::move(*r.parsed_url))
                                   : url::Url::parse(r.url, written);
        r.parsed_url.reset();
        if (!parsed) {
            return finish(t, transport_error(ErrorKind::InvalidRequest,
                                             fmt::format("invalid URL: {}", url::parse_error_text(parsed.error()))));
        }
        t->current = std::move(*parsed);
    }
    const url::Url& u = t->url();
    if (u.scheme() != "http" && u.scheme() != "https") {
        return finish(t, transport_error(ErrorKind::InvalidRequest,
                                         fmt::format("unsupported URL scheme \"{}\"", u.scheme())));
    }
    if (auto e = invalid_request_bytes(config_, r)) return finish(t, std::move(*e));
    // The usual request URL is written as it is sent: it is the target as it stands.
    if (r.shared_url && !u.fragment()) t->target = r.shared_url->href;
    else t->target = written ? std::move(r.url) : u.href_without_fragment();
    Milliseconds total = r.total_timeout.value_or(config_.total_timeout);
    if (total.count() > 0) t->deadline = std::chrono::steady_clock::now() + total;
    if (auto e = start_hop(*t)) return finish(t, std::move(*e));
    add_active(t);
    size_pools();
    if (r.stall_timeout.value_or(Milliseconds{0}).count() > 0) watch_stall(t);
}

// The stall limit, counted here: libcurl's own counts what it handed to the
// system as sent, which may lie unsent for long on a slow link. Once a hop's
// connection stands it looks at what the peer acknowledged and sent a few
// times a window; a head handed to the reader ends the watch, unless the
// whole answer is read here.
void Engine::watch_stall(const std::shared_ptr<Transfer>& t) {
    if (!t->stall) t->stall.emplace(strand_);
    const auto now = std::chrono::steady_clock::now();
    const Milliseconds limit = *t->request.stall_timeout;
    t->stall->expires_at(t->metering ? t->meter.next_look(now) : now + std::max(Milliseconds(1), limit / 10));
    t->stall->async_wait([w = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
        auto t = w.lock();
        if (ec || !t || t->done || !t->in_multi || (t->head_delivered && !t->fetch_handler)) return;
        t->engine->look_at_stall(t);
    });
}

void Engine::look_at_stall(const std::shared_ptr<Transfer>& t) {
    const auto now = std::chrono::steady_clock::now();
    if (!t->connected) {
        t->metering = false;
        return watch_stall(t);
    }
    const bool starting = !t->metering || t->meter_hop != t->hops;
    // What moved: the kernel's counts of the connection, else libcurl's;
    // whichever the hop began with (the kernel's count the connection's
    // earlier requests too).
    const auto seen = traffic_of(*t);
    if (starting) t->kernel_counts = seen.has_value();
    std::uint64_t moved = 0;
    if (t->kernel_counts) {
        moved = seen ? seen->acknowledged + seen->received : 0;
    } else {
        curl_off_t up = 0, down = 0;
        long head = 0;
        curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(t->easy, CURLINFO_HEADER_SIZE, &head);
        moved = static_cast<std::uint64_t>(up) + static_cast<std::uint64_t>(down) + static_cast<std::uint64_t>(head);
    }
    if (starting) {
        t->meter = StallMeter(*t->request.stall_timeout, now, moved);
        t->meter_hop = t->hops;
        t->metering = true;
        t->answer_window = false;
        return watch_stall(t);
    }
    // The answer gets a window of its own once the peer has the whole
    // request, as the plain transport gives it.
    if (!t->answer_window && request_taken(*t)) {
        t->answer_window = true;
        t->meter = StallMeter(*t->request.stall_timeout, now, moved);
    }
    t->meter.count(moved, now);
    if (!t->meter.stalled(now)) return watch_stall(t);
    abort(t, stalled_error(request_taken(*t), t->meter.trickled(), *t->request.stall_timeout));
    settle();
    flush();
}

// The kernel's counts of the transfer's connection: the socket curl
// watches for it now, found again when that is no longer the one known.
std::optional<platform::TcpTraffic> Engine::traffic_of(Transfer& t) {
    const Interest* known = interest_of(t.stall_socket);
    if (!known || known->serial != t.stall_serial || known->user != t.easy) {
        t.stall_socket = CURL_SOCKET_BAD;
        for (std::size_t fd = 0; fd < interests_.size(); ++fd) {
            const Interest& in = interests_[fd];
            if (in.serial && in.owned && in.user == t.easy) {
                t.stall_socket = static_cast<curl_socket_t>(fd);
                t.stall_serial = in.serial;
            }
        }
    }
    if (t.stall_socket == CURL_SOCKET_BAD) return std::nullopt;
    return platform::tcp_traffic(t.stall_socket);
}

// Whether libcurl sent the whole body (to the system, at least).
bool Engine::body_sent(Transfer& t) {
    const std::string* body = t.request.body_bytes();
    if (!body) return true;
    curl_off_t sent = 0;
    return curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK &&
           static_cast<std::uint64_t>(sent) >= body->size();
}

// Whether the peer has the whole request: all of it sent, and acknowledged
// (where the kernel says).
bool Engine::request_taken(Transfer& t) {
    if (!body_sent(t)) return false;
    const auto seen = traffic_of(t);
    return !seen || seen->unacknowledged == 0;
}

void Engine::add_active(const std::shared_ptr<Transfer>& t) {
    t->active_slot = active_.size();
    active_.push_back(t);
}

void Engine::remove_active(Transfer& t) {
    const std::size_t i = t.active_slot;
    if (i >= active_.size() || active_[i].get() != &t) return;
    if (i + 1 != active_.size()) {
        active_[i] = std::move(active_.back());
        active_[i]->active_slot = i;
    }
    active_.pop_back();
    t.active_slot = SIZE_MAX;
}

void Engine::size_pools() {
    // curl's own cache limit follows the handles added at the moment, so as
    // transfers end it closes connections the next ones would have reused.
    // Keep one connection (and one handle) for each transfer in flight at the peak.
    if (active_.size() <= peak_in_flight_) return;
    peak_in_flight_ = active_.size();
    if (peak_in_flight_ > kSpareHandles)
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(peak_in_flight_));
}

std::optional<TransportError> Engine::start_hop(Transfer& t) {
    const Request& r = t.request;
    long total_ms = 0;
    if (t.deadline) {
        auto left = std::chrono::duration_cast<Milliseconds>(*t.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            auto e = transport_error(ErrorKind::Timeout, "Timeout was reached");
            e.causes.push_back("the total time-out ran out while following redirects");
            return e;
        }
        total_ms = static_cast<long>(left.count());
    }
    Milliseconds connect = r.connect_timeout.value_or(config_.connect_timeout);

    if (!t.easy && !take_easy(t))
        return transport_error(ErrorKind::Internal, "the HTTP transport could not be initialised");
    CURL* e = t.easy;

    // The shape: method, body or none, then the header lines one per line
    // (names are tokens and values hold no line breaks, both checked before).
    // Headers: the client's defaults unless the request names them, then the request's.
    std::string& shape = shape_;
    shape.clear();
    shape += static_cast<char>('0' + static_cast<int>(r.method));
    shape += r.body_bytes() ? 'b' : '-';
    shape += '\n';
    auto add = [&t, &shape](std::string_view name, std::string_view value) {
        if (t.credentials_stripped && (header_name_equals(name, "authorization") || header_name_equals(name, "cookie")))
            return;
        shape += name;
        // curl sends "Name;" as a header with an empty value ("Name:" would remove it).
        if (value.empty()) {
            shape += ';';
        } else {
            shape += ": ";
            shape += value;
        }
        shape += '\n';
    };
    auto named_by_request = [&r](std::string_view name) {
        for (const auto& h : r.headers) {
            if (header_name_equals(h.name, name)) return true;
        }
        return false;
    };
    if (!config_.user_agent.empty() && !named_by_request("user-agent")) add("User-Agent", config_.user_agent);
    for (const auto& h : config_.default_headers) {
        if (!named_by_request(h.name)) add(h.name, h.value);
    }
    for (const auto& h : r.headers) add(h.name, h.value);
    if (r.body_bytes() && !r.content_type.empty() && !named_by_request("content-type"))
        add("Content-Type", r.content_type);
    if (r.body_bytes() && r.content_type.empty() && !named_by_request("content-type")) shape += "Content-Type:\n";
    shape += "Expect:\n";
    if (shape != t.easy_state.shape) configure(t, shape);
    if (r.holds_secrets) wipe_string(shape);

    // What changes from one request to the next.
    t.easy_state.slot->transfer = &t;
    t.easy_state.slot->errbuf[0] = '\0';
    t.connected = false;
    curl_easy_setopt(e, CURLOPT_URL, t.target.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, total_ms);
    // libcurl sends a request once more when a reused connection gave no
    // answer, and has no switch against it: a write whose precondition the
    // first attempt may have spent takes a connection of its own instead
    // (and `on_prereq` stops the second sending of any other request that
    // may have acted).
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, conditional_write(r) ? 1L : 0L);
    const bool sends_body = r.method == Method::Post || r.method == Method::Put || r.method == Method::Patch ||
                            r.method == Method::Lock || (r.method == Method::Delete && r.body_bytes());
    if (sends_body) {
        static const std::string no_body;
        const std::string& body = r.body_bytes() ? *r.body_bytes() : no_body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }

    CURLMcode mc = curl_multi_add_handle(multi_, e);
    if (mc != CURLM_OK) return transport_error(ErrorKind::Internal, curl_multi_strerror(mc));
    t.in_multi = true;
    return std::nullopt;
}

void Engine::configure(Transfer& t, std::string shape) {
    CURL* e = t.easy;
    Easy& es = t.easy_state;
    if (!es.shape.empty() || es.headers) curl_easy_reset(e);
    if (es.headers) curl_slist_free_all(es.headers);
    es.headers = nullptr;
    es.shape = std::move(shape);
    Easy::Slot* slot = es.slot.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, slot);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, slot);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, slot);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, slot);
    std::string_view lines(es.shape);
    lines.remove_prefix(lines.find('\n') + 1);
    std::string line;
    while (!lines.empty()) {
        auto end = lines.find('\n');
        line.assign(lines.substr(0, end));
        es.headers = curl_slist_append(es.headers, line.c_str());
        lines.remove_prefix(end + 1);
    }
    if (t.request.holds_secrets) wipe_string(line);

    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, config_.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, es.headers);
    if (resolve_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
    if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);

    switch (config_.proxy.mode) {
        case ProxyMode::Off:
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            break;
        case ProxyMode::System:
            if (!proxy_allowed_) curl_easy_setopt(e, CURLOPT_PROXY, "");
            break;
        case ProxyMode::Explicit:
            curl_easy_setopt(e, CURLOPT_PROXY, config_.proxy.url.c_str());
            break;
    }
    if (!ca_pem_.empty()) {
        curl_blob blob{ca_pem_.data(), ca_pem_.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }

    const Request& r = t.request;
    switch (r.method) {
        case Method::Get:
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Head:
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
            break;
        case Method::Mkcol:
        case Method::Propfind:
        case Method::Options:
        case Method::Unlock:
        case Method::Move:
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(r.method).data());
            break;
        case Method::Delete:
            if (!r.body_bytes()) {
                curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
                break;
            }
            [[fallthrough]];
        case Method::Post:
        case Method::Put:
        case Method::Patch:
        case Method::Lock:
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            if (r.method != Method::Post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(r.method).data());
            break;
    }
}

void Engine::hop_done(const std::shared_ptr<Transfer>& t, CURLcode code) {
    curl_multi_remove_handle(multi_, t->easy);
    t->in_multi = false;
    remove_active(*t);
    // Only a handle whose transfer ended plainly is used again without a reset.
    if (code != CURLE_OK || t->was_paused) t->easy_state.shape.clear();

    if (t->redirect && !t->own_error && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
        RedirectStep step = std::move(*t->redirect);
        t->redirect.reset();
        t->redirect_body = 0;
        t->hops += 1;
        t->current = std::move(step.target);
        t->target = t->current.href_without_fragment();
        t->request.method = step.method;
        if (step.drop_body) {
            t->request.body.reset();
            t->request.shared_body.reset();
            t->request.content_type.clear();
            std::erase_if(t->request.headers,
                          [](const Header& h) { return header_name_equals(h.name, "content-type"); });
        }
        if (step.strip_credentials) t->credentials_stripped = true;
        t->status = 0;
        t->arriving = ResponseHead();
        if (auto e = start_hop(*t)) return finish(t, std::move(*e));
        add_active(t);
        return;
    }

    std::optional<TransportError> failure;
    if (t->own_error) {
        failure = std::move(t->own_error);
    } else if (code != CURLE_OK) {
        failure = curl_failure(*t, code);
    }
    finish(t, std::move(failure));
}

void Engine::abort(const std::shared_ptr<Transfer>& t, TransportError e) {
    // An upload under a stall limit given up before the server had all of it
    // is reset when curl closes its connection, as the plain transport's is.
    if (t->in_multi && t->connected && t->request.stall_timeout.value_or(Milliseconds{0}).count() > 0) {
        if (auto seen = traffic_of(*t); seen && (!body_sent(*t) || seen->unacknowledged > 0))
            platform::reset_on_close(t->stall_socket);
    }
    if (t->in_multi) {
        curl_multi_remove_handle(multi_, t->easy);
        t->in_multi = false;
        remove_active(*t);
        t->easy_state.shape.clear();
    }
    finish(t, std::move(e));
}

void Engine::finish(const std::shared_ptr<Transfer>& t, std::optional<TransportError> failure) {
    if (t->done) return;
    if (t->stall) t->stall->cancel();
    if (t->easy) {
        if (t->head_delivered) note_timings(*t, true);
        give_back_easy(*t);
    }
    t->done = true;
    if (t->fetch_handler) {
        auto h = std::move(*t->fetch_handler);
        t->fetch_handler.reset();
        if (!failure && !t->head_delivered) failure = ended_unanswered();
        if (failure) {
            complete(std::exchange(t->caller, {}), std::move(h),
                     Expected<FullResponse>(std::unexpected(std::move(*failure))));
        } else {
            Timings timings;
            {
                std::lock_guard lock(t->timings_mutex);
                timings = t->timings;
            }
            complete(
                std::exchange(t->caller, {}), std::move(h),
                Expected<FullResponse>(FullResponse{std::move(t->fetched_head), std::move(t->read.gathered), timings}));
        }
        return;
    }
    if (!t->head_delivered) {
        if (!failure) failure = ended_unanswered();
        if (t->send_handler) {
            auto h = std::move(*t->send_handler);
            t->send_handler.reset();
            complete(std::exchange(t->caller, {}), std::move(h),
                     Expected<Response>(std::unexpected(std::move(*failure))));
        }
        return;
    }
    t->body_error = std::move(failure);
    serve_reader(*t);
}

void Engine::head_ready(Transfer& t) {
    t.head_delivered = true;
    // A fetch hands its head over at the end, with the timings taken then.
    if (!t.fetch_handler) note_timings(t, false);
    ResponseHead head = std::move(t.arriving);
    head.status = t.status;
    head.url = t.url().fragment() ? t.url().href() : std::move(t.target);
    head.redirects = t.hops;
    if (t.request.max_body_bytes && has_body(t.request.method, head.status)) {
        auto length = head.content_length();
        if (length && *length > *t.request.max_body_bytes) {
            t.own_error = transport_error(
                ErrorKind::TooLarge, fmt::format("response body of {} bytes exceeds the limit of {} bytes", *length,
                                                 *t.request.max_body_bytes));
        }
    }
    if (t.fetch_handler) {
        t.fetched_head = std::move(head);
    } else if (t.send_handler) {
        auto h = std::move(*t.send_handler);
        t.send_handler.reset();
        complete(std::exchange(t.caller, {}), std::move(h),
                 Expected<Response>(Response(t.shared_from_this(), std::move(head))));
    }
}

void Engine::note_timings(Transfer& t, bool at_end) {
    CURL* e = t.easy;
    std::lock_guard lock(t.timings_mutex);
    t.timings.dns_done = info_time(e, CURLINFO_NAMELOOKUP_TIME_T);
    t.timings.connected = info_time(e, CURLINFO_CONNECT_TIME_T);
    t.timings.tls_done = info_time(e, CURLINFO_APPCONNECT_TIME_T);
    t.timings.first_byte = info_time(e, CURLINFO_STARTTRANSFER_TIME_T);
    long connects = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    t.timings.reused_connection = connects == 0;
    if (at_end) t.timings.total = info_time(e, CURLINFO_TOTAL_TIME_T);
}

void Engine::serve_reader(Transfer& t) {
    if (!t.read.handler) return;
    Expected<std::string> out;
    if (t.read.whole) {
        for (auto& chunk : t.chunks) {
            if (t.request.holds_secrets) {
                append_wiped(t.read.gathered, chunk);
                wipe_string(chunk);
            } else {
                t.read.gathered += chunk;
            }
        }
        t.chunks.clear();
        t.buffered = 0;
        if (!t.done) return resume_if_drained(t);
        if (t.body_error) {
            out = std::unexpected(*t.body_error);
            t.read.gathered.clear();
        } else {
            out = std::move(t.read.gathered);
            t.read.gathered = std::string();
        }
    } else if (!t.chunks.empty()) {
        std::string joined = std::move(t.chunks.front());
        for (std::size_t i = 1; i < t.chunks.size(); ++i) {
            if (t.request.holds_secrets) {
                append_wiped(joined, t.chunks[i]);
                wipe_string(t.chunks[i]);
            } else {
                joined += t.chunks[i];
            }
        }
        t.chunks.clear();
        t.buffered = 0;
        out = std::move(joined);
    } else if (t.done) {
        if (t.body_error) {
            out = std::unexpected(*t.body_error);
        } else {
            out = std::string();
        }
    } else {
        return;
    }
    auto h = std::move(*t.read.handler);
    t.read.handler.reset();
    complete(std::exchange(t.read.executor, {}), std::move(h), std::move(out));
    resume_if_drained(t);
}

void Engine::resume_if_drained(Transfer& t) {
    if (t.paused && t.in_multi && t.buffered < kHighWater) {
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
}

TransportError Engine::curl_failure(Transfer& t, CURLcode code) {
    TransportError e;
    e.kind = kind_of(code);
    e.text = curl_easy_strerror(code);
    e.before_connected = !t.connected;
    std::string detail(without_line_end(t.easy_state.slot->errbuf));
    if (!detail.empty() && detail != e.text) e.causes.push_back(std::move(detail));
    long os_error = 0;
    if (t.easy && curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
        e.causes.push_back(std::system_category().message(static_cast<int>(os_error)));
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) e.detail = FailureDetail::Certificate;
    else if (code == CURLE_GOT_NOTHING) e.detail = FailureDetail::NothingReceived;
    else if (code == CURLE_COULDNT_CONNECT && os_error == static_cast<long>(std::errc::connection_refused))
        e.detail = FailureDetail::Refused;
    return e;
}

bool Engine::take_easy(Transfer& t) {
    if (!spare_.empty()) {
        t.easy_state = std::move(spare_.back());
        spare_.pop_back();
    } else {
        t.easy_state.handle = curl_easy_init();
        if (!t.easy_state.handle) return false;
        t.easy_state.slot = std::make_unique<Easy::Slot>();
    }
    t.easy = t.easy_state.handle;
    return true;
}

void Engine::give_back_easy(Transfer& t) {
    // The handle outlives the transfer; nothing of curl's may reach it now.
    t.easy_state.slot->transfer = nullptr;
    if (t.request.holds_secrets) {
        // Its header lines hold the credential: wiped, and the handle not kept.
        wipe_string(t.easy_state.shape);
        for (curl_slist* line = t.easy_state.headers; line; line = line->next)
            if (line->data) OPENSSL_cleanse(line->data, std::strlen(line->data));
        free_easy(t.easy_state);
    } else if (spare_.size() < std::max(kSpareHandles, peak_in_flight_)) {
        spare_.push_back(std::move(t.easy_state));
    } else {
        free_easy(t.easy_state);
    }
    t.easy_state = Easy{};
    t.easy = nullptr;
}

void Engine::free_easy(Easy& e) {
    if (e.handle) curl_easy_cleanup(e.handle);
    if (e.headers) curl_slist_free_all(e.headers);
    e = Easy{};
}

// ---- curl callbacks (strand, inside curl) -------------------------------------

int Engine::on_prereq(void* userp, char*, char*, int, int) {
    Transfer& t = *static_cast<Easy::Slot*>(userp)->transfer;
    // A second call in one hop is libcurl about to send the request again on
    // a fresh connection, the reused one having given no answer. A request
    // that may have acted goes out once: it fails as the plain transport's does.
    if (t.connected && !resendable(t.request)) {
        t.own_error = nothing_received();
        return CURL_PREREQFUNC_ABORT;
    }
    t.connected = true;
    return CURL_PREREQFUNC_OK;
}

std::size_t Engine::on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Easy::Slot*>(userp)->transfer;
    return t->engine->header_line(*t, std::string_view(data, size * n));
}

std::size_t Engine::header_line(Transfer& t, std::string_view raw) {
    const std::size_t all = raw.size();
    if (t.head_delivered) return all;  // trailers
    std::string_view line = without_line_end(raw);
    if (line.starts_with("HTTP/")) {
        t.arriving.reserve(kHeadBytes);
        t.arriving.set_status_line(line);
        t.status = parse_status(line);
        return all;
    }
    if (!line.empty()) {
        t.arriving.add_line(line);
        return all;
    }
    // End of a head.
    if (t.status >= 100 && t.status < 200 && t.status != 101) return all;
    if (t.status >= 300 && t.status < 400) {
        if (t.hops == 0) t.first_origin = t.url().origin();
        auto decision = plan_redirect(config_.redirects, t.hops, t.status, t.arriving.header("location"), t.url(),
                                      t.first_origin, t.request.method);
        if (auto* step = std::get_if<RedirectStep>(&decision)) {
            t.redirect = std::move(*step);
            return all;
        }
        if (auto* refusal = std::get_if<RedirectRefusal>(&decision)) {
            t.own_error = transport_error(ErrorKind::RedirectRefused, std::move(refusal->text));
            return 0;
        }
    }
    head_ready(t);
    return t.own_error ? 0 : all;
}

std::size_t Engine::on_write(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Easy::Slot*>(userp)->transfer;
    return t->engine->body_bytes(*t, data, size * n);
}

std::size_t Engine::body_bytes(Transfer& t, const char* data, std::size_t n) {
    if (t.redirect) {
        t.redirect_body += n;
        return t.redirect_body > kRedirectBodyLimit ? 0 : n;  // the hop ends either way
    }
    if (!t.head_delivered) {
        t.own_error = transport_error(ErrorKind::Protocol, "body without an answer head");
        return 0;
    }
    if (t.request.max_body_bytes && t.received + n > *t.request.max_body_bytes) {
        t.own_error = transport_error(ErrorKind::TooLarge,
                            fmt::format("response body exceeds the limit of {} bytes", *t.request.max_body_bytes));
        return 0;
    }
    if (t.fetch_handler) {
        if (t.request.holds_secrets) append_wiped(t.read.gathered, std::string_view(data, n));
        else t.read.gathered.append(data, n);
        t.received += n;
        return n;
    }
    if (t.buffered >= kHighWater) {
        t.paused = true;
        t.was_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.chunks.emplace_back(data, n);
    t.buffered += n;
    t.received += n;
    serve_reader(t);
    return n;
}

// ---- socket and timer glue (strand) -------------------------------------------

curl_socket_t Engine::on_open(void* userp, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Engine*>(userp);
    if (purpose != CURLSOCKTYPE_IPCXN || self->closing_) return CURL_SOCKET_BAD;
    if ((address->family != AF_INET && address->family != AF_INET6) || address->socktype != SOCK_STREAM)
        return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    self->track(fd, true);
    return fd;
}

int Engine::on_close(void* userp, curl_socket_t s) {
    auto* self = static_cast<Engine*>(userp);
    if (Interest* in = self->interest_of(s)) self->forget(s, *in);
    ::close(s);
    return 0;
}

int Engine::on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Engine*>(userp);
    Interest* in = self->interest_of(s);
    if (what == CURL_POLL_REMOVE) {
        if (!in) return 0;
        if (in->owned) {
            // The connection may wait in the pool for the next request, which
            // most often wants it read again: it stays in the set until it
            // turns ready while unwatched, or is closed.
            in->user = nullptr;
            self->want(s, *in, 0);
        } else {
            // curl says so before it closes the descriptor, so the number is still this one.
            self->forget(s, *in);
        }
        return 0;
    }
    if (self->closing_) return 0;
    if (!in) in = &self->track(s, false);
    // Which transfer the connection carries now, for its stall limit.
    if (in->owned) in->user = easy;
    return self->want(s, *in, what);
}

Engine::Interest* Engine::interest_of(curl_socket_t s) {
    if (s < 0 || static_cast<std::size_t>(s) >= interests_.size()) return nullptr;
    Interest& in = interests_[static_cast<std::size_t>(s)];
    return in.serial ? &in : nullptr;
}

Engine::Interest& Engine::track(curl_socket_t s, bool owned) {
    const auto at = static_cast<std::size_t>(s);
    if (at >= interests_.size()) interests_.resize(at + 1);
    Interest& in = interests_[at];
    // A number curl closed behind our back may still be in the set: the
    // kernel took it out when it was closed, so it is not counted as in it.
    if (in.serial && in.wanted) --watched_;
    if (in.serial && in.registered) --in_set_;
    if (++serials_ == 0) ++serials_;
    in = Interest{serials_, 0, 0, owned};
    return in;
}

int Engine::want(curl_socket_t s, Interest& in, int what) {
    what &= CURL_POLL_INOUT;
    if ((in.wanted != 0) != (what != 0)) what ? ++watched_ : --watched_;
    in.wanted = what;
    if (!what) return 0;
    sole_ = s;
    const std::uint32_t events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    if (events == in.registered) return 0;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (static_cast<std::uint64_t>(in.serial) << 32) | static_cast<std::uint32_t>(s);
    int op = in.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = ::epoll_ctl(epoll_fd_, op, s, &ev);
    // Out of step with the kernel (a number closed and opened anew without
    // our knowing): the other operation puts it right.
    if (rc != 0 && ((op == EPOLL_CTL_MOD && errno == ENOENT) || (op == EPOLL_CTL_ADD && errno == EEXIST))) {
        op = op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        rc = ::epoll_ctl(epoll_fd_, op, s, &ev);
    }
    if (rc != 0) {
        if (in.registered) --in_set_;
        in.registered = 0;
        return -1;
    }
    if (!in.registered) ++in_set_;
    in.registered = events;
    return 0;
}

void Engine::leave_set(curl_socket_t s, Interest& in) {
    if (!in.registered) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
    in.registered = 0;
    --in_set_;
}

void Engine::forget(curl_socket_t s, Interest& in) {
    // Taken out before it is closed: a copy of it in a child between its
    // fork and exec would keep it in the set.
    leave_set(s, in);
    if (in.wanted) --watched_;
    in = Interest{};
}

void Engine::wait_for_sockets() {
    if (watched_ > 0 && !poller_waiting_ && !closing_) {
        poller_waiting_ = true;
        poller_.async_wait(asio::posix::descriptor_base::wait_read,
                           [w = weak_from_this(), id = ++poller_wait_](boost::system::error_code ec) {
                               auto self = w.lock();
                               if (!self) return;
                               if (id == self->poller_wait_) self->poller_waiting_ = false;
                               if (!ec) self->sockets_ready();
                           });
    } else if (watched_ == 0 && poller_waiting_) {
        // Nothing left to wait for: the io_context may run out of work.
        poller_waiting_ = false;
        ++poller_wait_;
        boost::system::error_code ignored;
        poller_.cancel(ignored);
    }
}

namespace {
// What curl is told is ready, of what it wants watched (CURL_POLL_*).
int ready_for(int wanted) noexcept {
    return ((wanted & CURL_POLL_IN) ? CURL_CSELECT_IN : 0) | ((wanted & CURL_POLL_OUT) ? CURL_CSELECT_OUT : 0);
}
}  // namespace

void Engine::sockets_ready() {
    int running = 0;
    // The set holds one socket, which curl watches (one transfer at a time on
    // a kept connection, most often): the set is ready because it is, so it
    // is handed to curl without asking the set. At worst curl finds nothing
    // to read; the next wait asks the kernel afresh.
    if (in_set_ == 1 && watched_ == 1) {
        const Interest* in = interest_of(sole_);
        if (in && in->wanted && in->registered) {
            curl_multi_socket_action(multi_, sole_, ready_for(in->wanted), &running);
            drain_messages();
            settle();
            flush();
            return;
        }
    }
    // Level-triggered: what is not taken now (more than a batch) keeps the
    // set ready, and the next wait finds it at once.
    std::array<epoll_event, kEventBatch> events;
    const int n = ::epoll_wait(epoll_fd_, events.data(), kEventBatch, 0);
    for (int i = 0; i < n; ++i) {
        const auto s = static_cast<curl_socket_t>(static_cast<std::uint32_t>(events[i].data.u64));
        Interest* in = interest_of(s);
        // Closed (and perhaps opened anew) by an earlier action of the batch.
        if (!in || in->serial != static_cast<std::uint32_t>(events[i].data.u64 >> 32)) continue;
        if (!in->wanted) {
            // A kept connection curl is not watching turned ready (the server
            // closed it, most likely): out of the set until curl asks again.
            leave_set(s, *in);
            continue;
        }
        // An error or hang-up counts as ready both ways, so curl finds out by
        // reading or writing; only what curl still wants is passed on (an
        // earlier action of the batch may have changed it).
        const std::uint32_t got = events[i].events;
        int action = 0;
        if (got & (EPOLLIN | EPOLLERR | EPOLLHUP)) action |= CURL_CSELECT_IN;
        if (got & (EPOLLOUT | EPOLLERR | EPOLLHUP)) action |= CURL_CSELECT_OUT;
        action &= ready_for(in->wanted);
        if (action) curl_multi_socket_action(multi_, s, action, &running);
    }
    drain_messages();
    settle();
    flush();
}

int Engine::on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeout_ms < 0 || self->closing_) {
        self->timer_due_.reset();
        if (self->timer_armed_) {
            self->timer_armed_ = false;
            self->timer_.cancel();
        }
        return 0;
    }
    if (timeout_ms == 0) {
        // "At once" (once per new transfer, mostly): handled when the strand
        // work that called into curl settles, with no timer to set and clear.
        // A later deadline already set stays: at worst curl is asked once
        // more than needed.
        self->kick_ = true;
        return 0;
    }
    const auto due = std::chrono::steady_clock::now() + Milliseconds(timeout_ms);
    self->timer_due_ = due;
    // curl moves its deadline on with every transfer that ends; a wait set
    // for sooner is left alone and, when it fires, waits on for the rest.
    if (self->timer_armed_ && self->timer_.expiry() <= due) return 0;
    self->arm_timer(due);
    return 0;
}

void Engine::arm_timer(std::chrono::steady_clock::time_point due) {
    timer_armed_ = true;
    timer_.expires_at(due);
    timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        auto self = w.lock();
        if (!self) return;
        self->timer_armed_ = false;
        if (!self->timer_due_) return;
        if (std::chrono::steady_clock::now() < *self->timer_due_) return self->arm_timer(*self->timer_due_);
        self->timer_due_.reset();
        self->timer_fired();
    });
}

void Engine::timer_fired() {
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain_messages();
    settle();
    flush();
}

void Engine::settle() {
    if (flush_depth_ > 0) {
        settle_deferred_ = true;
        return;
    }
    while (kick_) {
        kick_ = false;
        int running = 0;
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        drain_messages();
    }
    // Every strand work that called into curl ends here, so the wait for the
    // sockets follows what curl wants now.
    wait_for_sockets();
}

void Engine::drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        char* owner = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
        const auto* slot = reinterpret_cast<const Easy::Slot*>(owner);
        const Transfer* p = slot ? slot->transfer : nullptr;
        if (!p || p->active_slot >= active_.size() || active_[p->active_slot].get() != p) continue;
        std::shared_ptr<Transfer> t = active_[p->active_slot];
        hop_done(t, msg->data.result);
    }
}

}  // namespace kavex::http::detail

namespace kavex::http {

std::optional<std::string> default_ca_file() {
    detail::global_init();
    CURL* e = curl_easy_init();
    if (e == nullptr) return std::nullopt;
    char* file = nullptr;
    std::optional<std::string> out;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr && *file != '\0') out = file;
    curl_easy_cleanup(e);
    return out;
}

}  // namespace kavex::http
