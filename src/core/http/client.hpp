#pragma once
// The outgoing HTTP client of the system (libcurl over OpenSSL, driven by the
// caller's Asio executor).
//
// A Client is a shared handle: copies share one connection pool, one DNS cache
// and the settings. Requests may be made from any thread and any number at
// once. Awaiting:
//
//     auto r = co_await client.send(http::Request::get(url));   // the head
//     if (!r) ...r.error().kind...
//     while (true) {
//         auto chunk = co_await r->next_chunk();                 // "" at the end
//         ...
//     }
//
// or `co_await client.fetch(request)` for the whole body. Every wait honours
// Asio cancellation (for example `co_await (r->next_chunk() || timer.async_wait(...))`
// with the awaitable operators, through async::on_one_strand on the task
// threads): a cancelled send abandons the request, a
// cancelled read abandons only that wait. Dropping a Response, or stop(),
// ends the transfer early and closes its connection.
//
// The blocking forms (fetch_sync, stream_sync) wait on a thread of their own
// while the executor runs elsewhere; they refuse to run on the executor's
// own thread when they can tell.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/types.hpp"

namespace kavex::http {

namespace detail {
class Engine;
class PlainTransport;
struct Transfer;
struct LaneState;
}  // namespace detail

class Response;

struct FullResponse;
using SendSignature = void(Expected<Response>);
using FetchSignature = void(Expected<FullResponse>);
using ReadSignature = void(Expected<std::string>);

// An answer whose head has arrived; the body is read from it.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    [[nodiscard]] const ResponseHead& head() const noexcept { return head_; }
    [[nodiscard]] int status() const noexcept { return head_.status; }
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const { return head_.header(name); }
    // Timings up to the head; once the body has ended, with its total.
    [[nodiscard]] Timings timings() const;

    // The next chunk of the body (never empty); "" once the body has ended.
    // After a failure every further read gives the same failure.
    template <class Token>
    auto async_next_chunk(Token&& token) {
        return boost::asio::async_initiate<Token, ReadSignature>(
            [](auto handler, std::shared_ptr<detail::Transfer> t, const boost::asio::any_io_executor& ex) {
                boost::asio::any_io_executor to = boost::asio::get_associated_executor(handler, ex);
                // A chunk already read, asked for where the transfer runs,
                // goes to the handler as it is, without its type erased.
                if (auto ready = ready_chunk(t.get(), to)) return std::move(handler)(std::move(*ready));
                start_read(std::move(t), ex, false, std::move(to),
                           boost::asio::any_completion_handler<ReadSignature>(std::move(handler)));
            },
            token, transfer_, executor_);
    }
    boost::asio::awaitable<Expected<std::string>> next_chunk() { return async_next_chunk(boost::asio::use_awaitable); }

    // The rest of the body at once.
    template <class Token>
    auto async_read_rest(Token&& token) {
        return boost::asio::async_initiate<Token, ReadSignature>(
            [](auto handler, std::shared_ptr<detail::Transfer> t, const boost::asio::any_io_executor& ex) {
                boost::asio::any_io_executor to = boost::asio::get_associated_executor(handler, ex);
                start_read(std::move(t), ex, true, std::move(to),
                           boost::asio::any_completion_handler<ReadSignature>(std::move(handler)));
            },
            token, transfer_, executor_);
    }
    boost::asio::awaitable<Expected<std::string>> read_rest() { return async_read_rest(boost::asio::use_awaitable); }

    // Ends the transfer now; later reads give "" when the body had already
    // ended, otherwise a Cancelled failure.
    void stop();

private:
    friend class detail::Engine;
    friend class detail::PlainTransport;
    Response(std::shared_ptr<detail::Transfer> t, ResponseHead head);
    // The next chunk when it is at hand and the caller runs where the
    // transfer does (as a read would be answered at once), else none.
    static std::optional<Expected<std::string>> ready_chunk(detail::Transfer* t,
                                                            const boost::asio::any_io_executor& to);
    // `to` is where the handler runs: its own executor, or the client's.
    static void start_read(std::shared_ptr<detail::Transfer> t, const boost::asio::any_io_executor& ex, bool whole,
                           boost::asio::any_io_executor to, boost::asio::any_completion_handler<ReadSignature> handler);

    std::shared_ptr<detail::Transfer> transfer_;
    ResponseHead head_;
    boost::asio::any_io_executor executor_;  // the client's, for reads after stop()
};

// A whole answer.
struct FullResponse {
    ResponseHead head;
    std::string body;
    Timings timings;

    [[nodiscard]] int status() const noexcept { return head.status; }
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const { return head.header(name); }
};

// The outcome of a streamed blocking request.
struct StreamedResponse {
    ResponseHead head;
    Timings timings;
    bool stopped = false;  // a sink said stop before the body ended
};

// Called with each chunk of a streamed body; false stops reading.
using ChunkSink = std::function<bool(std::string_view chunk)>;
// Called once with the head before any chunk; false stops before the body.
using HeadSink = std::function<bool(const ResponseHead& head)>;

class Client {
public:
    // Fails (Internal) only when the transport cannot be set up.
    static Expected<Client> create(const Network& network, ClientConfig config);

    [[nodiscard]] const ClientConfig& config() const noexcept;

    // Sends the request and completes when the head of the final answer has
    // arrived (redirects followed as the policy allows).
    template <class Token>
    auto async_send(Request request, Token&& token) const {
        return boost::asio::async_initiate<Token, SendSignature>(
            [](auto handler, std::shared_ptr<detail::Engine> engine, Request req) {
                // The handler's executor is taken here, where its type is known:
                // asked of the type-erased handler, it costs two allocations.
                boost::asio::any_io_executor to = boost::asio::get_associated_executor(handler, executor_of(*engine));
                start_send(std::move(engine), std::move(req), std::move(to),
                           boost::asio::any_completion_handler<SendSignature>(std::move(handler)));
            },
            token, engine_, std::move(request));
    }
    boost::asio::awaitable<Expected<Response>> send(Request request) const {
        return async_send(std::move(request), boost::asio::use_awaitable);
    }

    // Sends and reads the whole body.
    template <class Token>
    auto async_fetch(Request request, Token&& token) const {
        return boost::asio::async_initiate<Token, FetchSignature>(
            [](auto handler, std::shared_ptr<detail::Engine> engine, Request req) {
                // The handler's executor is taken here, where its type is known:
                // asked of the type-erased handler, it costs two allocations.
                boost::asio::any_io_executor to = boost::asio::get_associated_executor(handler, executor_of(*engine));
                start_fetch(std::move(engine), std::move(req), std::move(to),
                            boost::asio::any_completion_handler<FetchSignature>(std::move(handler)));
            },
            token, engine_, std::move(request));
    }
    boost::asio::awaitable<Expected<FullResponse>> fetch(Request request) const {
        return async_fetch(std::move(request), boost::asio::use_awaitable);
    }

    // Blocking forms, for threads that are not the executor's.
    Expected<FullResponse> fetch_sync(Request request) const;
    // Streams the body into the sinks (either may be empty); done once the
    // body has ended or a sink said stop.
    Expected<StreamedResponse> stream_sync(Request request, const HeadSink& on_head, const ChunkSink& on_chunk) const;

private:
    friend class Lane;
    explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
    static const boost::asio::any_io_executor& executor_of(const detail::Engine& engine) noexcept;
    static void start_fetch(std::shared_ptr<detail::Engine> engine, Request&& request, boost::asio::any_io_executor to,
                            boost::asio::any_completion_handler<FetchSignature> handler);
    static void start_send(std::shared_ptr<detail::Engine> engine, Request&& request, boost::asio::any_io_executor to,
                           boost::asio::any_completion_handler<SendSignature> handler);

    std::shared_ptr<detail::Engine> engine_;
};

// The requests of one requester that sends them one after another, each once
// the answer before it is done with (the local proxy's connection). A plain
// request (one the client sends over its own kept-alive sockets) is the same
// exchange as Client::async_send, with the same checks, failures and
// answer, but it reuses what the one before it used instead of making and
// taking it anew: its transfer, the connection (kept by the lane rather than
// in the client's shared cache) and the strand. Any other request is sent as
// Client::async_send sends it.
//
// A lane is used on one strand, or on the one thread that runs its client's
// io_context; its connection goes back to the client's cache when it ends.
class Lane {
public:
    Lane();
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    template <class Token>
    auto async_send(const Client& client, Request request, Token&& token) {
        return boost::asio::async_initiate<Token, SendSignature>(
            [](auto handler, Lane* lane, std::shared_ptr<detail::Engine> engine, Request&& req) {
                boost::asio::any_io_executor to = boost::asio::get_associated_executor(handler, Client::executor_of(*engine));
                lane->start_send(std::move(engine), std::move(req), std::move(to),
                                 boost::asio::any_completion_handler<SendSignature>(std::move(handler)));
            },
            token, this, client.engine_, std::move(request));
    }

private:
    void start_send(std::shared_ptr<detail::Engine> engine, Request&& request, boost::asio::any_io_executor to,
                    boost::asio::any_completion_handler<SendSignature> handler);
    std::shared_ptr<detail::LaneState> state_;
};

}  // namespace kavex::http
