#pragma once
// Inside of a Client: one libcurl multi handle driven by an Asio strand, and
// the state of each transfer. Every member of Engine and Transfer below the
// "strand only" marks is touched on the strand alone.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/http/stall.hpp"
#include "core/http/transport.hpp"
#include "core/http/client.hpp"
#include "core/http/redirect.hpp"
#include "core/secret.hpp"
#include "core/url.hpp"
#include "platform/tcp_traffic.hpp"

namespace kavex::http::detail {

class PlainTransport;
struct PlainExchange;
using SendHandler = boost::asio::any_completion_handler<SendSignature>;
using FetchHandler = boost::asio::any_completion_handler<FetchSignature>;

// A curl easy handle with what it was last set up for: the request's method,
// body and header lines ("shape"), and the header list curl reads from. A
// handle set up for the same shape is used again as it is, with only the
// options that change per request set anew.
struct Easy {
    CURL* handle = nullptr;
    std::string shape;  // empty: set up for nothing (new, or reset needed)
    curl_slist* headers = nullptr;
    // What curl's callbacks and messages are given: set on the handle once
    // (when it is set up), pointed at each transfer that takes the handle.
    struct Slot {
        Transfer* transfer = nullptr;
        char errbuf[CURL_ERROR_SIZE] = {};
    };
    std::unique_ptr<Slot> slot;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
    explicit Transfer(std::shared_ptr<Engine> e, Request&& r) : engine(std::move(e)), request(std::move(r)) {}
    ~Transfer() {
        if (!request.holds_secrets) return;
        for (auto& h : request.headers) wipe_string(h.value);
        if (request.body) wipe_string(*request.body);
        for (auto& c : chunks) wipe_string(c);
        wipe_string(read.gathered);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::shared_ptr<Engine> engine;  // a transfer keeps its client alive
    Request request;                 // method, body and headers of the current hop

    // Written once before the head is handed over; the timings also at the end.
    std::mutex timings_mutex;
    Timings timings;
    std::atomic<std::uint64_t> read_seq{0};  // numbers the reads, for their cancellation
    std::shared_ptr<PlainExchange> plain;    // set when the plain transport carries it
    boost::asio::any_io_executor caller;     // where the send or fetch handler runs

    // --- strand only ---
    CURL* easy = nullptr;  // easy_state.handle, while the transfer has one
    Easy easy_state;
    bool in_multi = false;
    std::size_t active_slot = SIZE_MAX;  // its place among the engine's active transfers
    url::Url current;    // the URL of this hop, unless it is the request's shared one
    std::string target;  // url() without its fragment, as sent
    // The URL of this hop: the request's shared URL until a redirect, else `current`.
    [[nodiscard]] const url::Url& url() const noexcept {
        return hops == 0 && request.shared_url ? request.shared_url->url : current;
    }
    url::Origin first_origin;  // taken at the first redirect, which is all it is for
    bool credentials_stripped = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    unsigned hops = 0;
    bool connected = false;

    int status = 0;
    ResponseHead arriving;  // the head as its lines come
    bool head_delivered = false;
    std::optional<RedirectStep> redirect;
    std::size_t redirect_body = 0;
    std::optional<TransportError> own_error;  // why we aborted it ourselves

    std::vector<std::string> chunks;  // always handed over all at once
    std::size_t buffered = 0;
    std::uint64_t received = 0;
    bool paused = false;
    bool was_paused = false;
    bool done = false;
    std::optional<TransportError> body_error;

    std::optional<SendHandler> send_handler;
    std::optional<FetchHandler> fetch_handler;  // the whole answer in one completion
    ResponseHead fetched_head;
    BodyRead read;  // the waiting read, or what a fetch gathers

    // The stall limit's watch: its timer, and what moved on the hop's
    // connection since it stood (counted from the hop `meter_hop`).
    std::optional<StrandTimer> stall;
    StallMeter meter;
    unsigned meter_hop = 0;
    bool metering = false;
    bool answer_window = false;  // counting from when the peer had the whole request
    bool kernel_counts = false;  // what moved is the kernel's count, not libcurl's
    // The connection's socket as last found (and its use), where the kernel counts its traffic.
    curl_socket_t stall_socket = CURL_SOCKET_BAD;
    std::uint32_t stall_serial = 0;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(const Network& network, ClientConfig config);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::optional<TransportError> init();

    // The transport of plain http:// requests, when the client's settings allow it.
    std::shared_ptr<PlainTransport> plain;

    [[nodiscard]] const ClientConfig& config() const noexcept { return config_; }
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
    [[nodiscard]] Strand& strand() noexcept { return strand_; }

    // Any thread.
    void send(std::shared_ptr<Transfer> t, SendHandler handler);
    void fetch(std::shared_ptr<Transfer> t, FetchHandler handler);
    void read(std::shared_ptr<Transfer> t, bool whole, boost::asio::any_io_executor to, ReadHandler handler);
    void stop(std::shared_ptr<Transfer> t);

    // The io_context is shutting down (no thread runs it any more): every
    // waiting transfer of both transports is given back with `why`, and no
    // new one starts.
    void close_all(const TransportError& why);
    // On the strand: the transfer's waiting handlers are given back with
    // `why`, as at quit; then `done` runs.
    static void end_for_caller(std::shared_ptr<Transfer> t, TransportError why, std::function<void()> done);
    // The strand a transfer of either transport lives on.
    static Strand& strand_of(Transfer& t);

private:
    struct ReadOps;

    // What curl wants of one of its descriptors, kept by descriptor number.
    // Sockets we opened for curl stay known until curl closes them; another
    // descriptor of curl's (the resolver's wake-up pipe) only while curl asks.
    struct Interest {
        std::uint32_t serial = 0;      // tells this use of the number from a later one; 0: unknown
        std::uint32_t registered = 0;  // the events it is in the epoll set for; 0: not in it
        int wanted = 0;                // CURL_POLL_IN / CURL_POLL_OUT, as curl asked last
        bool owned = false;            // a socket we opened for curl
        CURL* user = nullptr;          // the transfer curl last watched it for, while it does
    };
    // Ready descriptors taken from the epoll set at a time.
    static constexpr int kEventBatch = 128;

    static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
    static curl_socket_t on_open(void* userp, curlsocktype purpose, curl_sockaddr* address);
    static int on_close(void* userp, curl_socket_t s);
    static int on_timer(CURLM* multi, long timeout_ms, void* userp);
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp);
    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp);
    static int on_prereq(void* userp, char*, char*, int, int);

    // --- strand only ---
    Interest* interest_of(curl_socket_t s);
    Interest& track(curl_socket_t s, bool owned);
    int want(curl_socket_t s, Interest& in, int what);
    void leave_set(curl_socket_t s, Interest& in);
    void forget(curl_socket_t s, Interest& in);
    void sockets_ready();
    void wait_for_sockets();
    void arm_timer(std::chrono::steady_clock::time_point due);
    void timer_fired();
    void settle();
    void flush_ready();
    void watch(std::shared_ptr<Transfer> t, const boost::asio::cancellation_slot& slot);
    void drain_messages();
    void begin(const std::shared_ptr<Transfer>& t);
    std::optional<TransportError> start_hop(Transfer& t);
    void hop_done(const std::shared_ptr<Transfer>& t, CURLcode code);
    void finish(const std::shared_ptr<Transfer>& t, std::optional<TransportError> error);
    void abort(const std::shared_ptr<Transfer>& t, TransportError error);
    std::size_t header_line(Transfer& t, std::string_view line);
    std::size_t body_bytes(Transfer& t, const char* data, std::size_t n);
    void head_ready(Transfer& t);
    void serve_reader(Transfer& t);
    void resume_if_drained(Transfer& t);
    void note_timings(Transfer& t, bool at_end);
    TransportError curl_failure(Transfer& t, CURLcode code);
    void watch_stall(const std::shared_ptr<Transfer>& t);
    void look_at_stall(const std::shared_ptr<Transfer>& t);
    std::optional<platform::TcpTraffic> traffic_of(Transfer& t);
    bool body_sent(Transfer& t);
    bool request_taken(Transfer& t);
    bool take_easy(Transfer& t);
    void give_back_easy(Transfer& t);
    static void free_easy(Easy& e);
    void configure(Transfer& t, std::string shape);
    void size_pools();
    void add_active(const std::shared_ptr<Transfer>& t);
    void remove_active(Transfer& t);
    template <class Handler, class Value>
    struct Done {
        Handler handler;
        Value value;
        boost::asio::any_io_executor executor;  // the handler's
    };
    using Completion = std::variant<Done<SendHandler, Expected<Response>>, Done<FetchHandler, Expected<FullResponse>>,
                                    Done<ReadHandler, Expected<std::string>>>;
    template <class Handler, class Value>
    void complete(const boost::asio::any_io_executor& ex, Handler handler, Value value);
    void deliver(Completion& c, bool at_once);
    void flush();

    ClientConfig config_;
    boost::asio::any_io_executor executor_;
    Strand strand_;
    std::string ca_pem_;
    bool proxy_allowed_ = true;
    curl_slist* resolve_ = nullptr;
    curl_slist* connect_to_ = nullptr;
    CURLM* multi_ = nullptr;
    StrandTimer timer_;
    // curl's sockets sit in an epoll set of our own, level-triggered, changed
    // only when curl changes what it wants of one; the io_context waits for
    // the set as a whole, so a wait costs it one registration, not one per socket.
    int epoll_fd_ = -1;
    boost::asio::posix::basic_stream_descriptor<Strand> poller_;
    std::vector<Interest> interests_;  // by descriptor number
    std::uint32_t serials_ = 0;
    std::size_t watched_ = 0;  // descriptors curl wants something of
    std::size_t in_set_ = 0;   // descriptors in the epoll set
    curl_socket_t sole_ = CURL_SOCKET_BAD;  // the last one curl asked to watch
    bool poller_waiting_ = false;
    std::uint64_t poller_wait_ = 0;  // numbers the waits, so a cancelled one is told apart
    // The transfers curl holds; each knows its place, so adding and removing
    // one allocates nothing once the vector has grown.
    std::vector<std::shared_ptr<Transfer>> active_;
    std::string shape_;  // the next request's shape, built here to keep its room
    std::vector<Easy> spare_;
    std::size_t peak_in_flight_ = 0;
    bool timer_armed_ = false;
    std::optional<std::chrono::steady_clock::time_point> timer_due_;  // when curl wants its timeout handling
    bool kick_ = false;  // curl asked for its timeout handling at once
    bool closing_ = false;
    // Completions waiting for the strand work that made them to leave curl.
    static constexpr int kInlineDepth = 8;
    std::vector<Completion> ready_;
    int flush_depth_ = 0;
    bool settle_deferred_ = false;  // asked for while handlers ran; the outer flush does it
};

// The engines of one io_context. Its shutdown comes before the scheduler's
// and the strands' (this service is registered after them), so the handlers
// given back reach their queues while those still take work, and end there
// within the shutdown: a task frame waiting on a transfer then ends while
// what it refers to still exists, not with the context's destruction.
// Without this a waiting handler would keep its transfer, and so its frame,
// alive for good (transfer, handler and frame hold one another).
//
// A requester on this context may also wait on a transfer that runs on
// another one (a client of its own loop, as the platform's is). Its handlers
// run here and refer to this context, so they must not outlive it: the
// shutdown gives them back here, through that transfer's strand, and waits
// for it, and the scheduler's shutdown then ends them with their frames.
class Engines : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;
    explicit Engines(boost::asio::execution_context& context) : service(context) {}
    void add(const std::shared_ptr<Engine>& engine);
    // A transfer whose handlers run on `here` (the requester's context, if
    // its executor is one's) while it runs on `runs_on`; nothing is kept when
    // the two are one.
    static void note_requester(boost::asio::io_context* here, const boost::asio::io_context& runs_on,
                               const std::shared_ptr<Transfer>& t);

private:
    void shutdown() override;

    std::mutex lock_;
    std::vector<std::weak_ptr<Engine>> engines_;
    std::size_t prune_at_ = 16;
    std::vector<std::weak_ptr<Transfer>> elsewhere_;
    std::size_t elsewhere_prune_at_ = 64;
};

}  // namespace kavex::http::detail
