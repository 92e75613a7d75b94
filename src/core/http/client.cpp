/*
 * Connects the public HTTP handles to the two transports behind them. A request is offered to the
 * plain transport, if there is one, and goes to the engine when that does not accept it. The
 * Transfer made for it is the shared state: its plain member later decides which transport reads
 * and stops it, and a Response holds it until stop() or a move takes it away. The blocking calls
 * are the asynchronous ones waited on through futures, which is why they refuse to run on the
 * executor's threads.
 */
#include "core/http/client.hpp"

#include <future>

#include <boost/asio/append.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/http/engine.hpp"
#include "core/http/plain.hpp"

namespace kavex::http {

namespace asio = boost::asio;

namespace {

// A blocking call on the executor's own thread would wait for itself.
// Whatever form of the io_context's executor the client was given (plain,
// work-tracked or a strand), it is that context's threads that would wait.
bool on_executor_thread(const detail::Engine& engine) {
    // True on any thread now running the io_context, even if other threads could do the work
    // meanwhile.
    auto* io = detail::context_of(engine.executor());
    return io && io->get_executor().running_in_this_thread();
}

}  // namespace

// ---- Response ---------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Transfer> t, ResponseHead head)
    : transfer_(std::move(t)), head_(std::move(head)), executor_(transfer_->engine->executor()) {}

// The executor is copied, so a moved-from Response still answers reads.
Response::Response(Response&& other) noexcept
    : transfer_(std::move(other.transfer_)), head_(std::move(other.head_)), executor_(other.executor_) {}

Response& Response::operator=(Response&& other) noexcept {
    // Without this test a self-move would stop the very transfer it is meant to keep. The old
    // transfer is stopped before it is replaced, because overwriting the pointer alone would not
    // go through stop().
    if (this != &other) {
        stop();
        transfer_ = std::move(other.transfer_);
        head_ = std::move(other.head_);
        executor_ = other.executor_;
    }
    return *this;
}

Response::~Response() { stop(); }

void Response::stop() {
    if (transfer_) {
        // Taking the pointer out first makes a second call do nothing, so an explicit stop()
        // followed by the destructor ends the transfer once.
        auto t = std::move(transfer_);
        if (t->plain) return detail::PlainTransport::stop(std::move(t));
        t->engine->stop(std::move(t));
    }
}

Timings Response::timings() const {
    // Timings go with the transfer: after stop() or a move they are empty, so read them before.
    // The copy is made while the lock is held.
    if (!transfer_) return {};
    std::lock_guard lock(transfer_->timings_mutex);
    return transfer_->timings;
}

std::optional<Expected<std::string>> Response::ready_chunk(detail::Transfer* t, const asio::any_io_executor& to) {
    // nullopt does not mean the end of the body but that the read must take the ordinary route
    // through start_read. Transfers of the engine always take it.
    if (!t || !t->plain) return std::nullopt;
    return detail::PlainTransport::ready_chunk(*t, to);
}

void Response::start_read(std::shared_ptr<detail::Transfer> t, const asio::any_io_executor& ex, bool whole,
                          asio::any_io_executor to, asio::any_completion_handler<ReadSignature> handler) {
    if (!t) {
        // Through the client's executor, as every answer goes: a hop through
        // a thread of its own would hold work on the reader's executor that
        // its owner cannot wait for, and could outlive it.
        asio::post(ex, asio::append(std::move(handler), Expected<std::string>(std::unexpected(detail::transport_error(
                                                            ErrorKind::Cancelled, "transfer stopped")))));
        return;
    }
    if (t->plain) return detail::PlainTransport::read(std::move(t), whole, std::move(to), std::move(handler));
    // The engine is reached through the transfer, so its pointer is read out before t is given
    // away in the call.
    auto* engine = t->engine.get();
    engine->read(std::move(t), whole, std::move(to), std::move(handler));
}

// ---- Client -----------------------------------------------------------------

Expected<Client> Client::create(const Network& network, ClientConfig config) {
    if (!network.executor)
        return std::unexpected(detail::transport_error(ErrorKind::Internal, "no executor for the HTTP client"));
    // Transfers run on strands of the io_context itself, so it must be one's.
    if (!detail::context_of(network.executor))
        return std::unexpected(
            detail::transport_error(ErrorKind::Internal, "the HTTP client needs an io_context's executor"));
    // The config is moved into the engine here, so later steps read it back from engine->config().
    auto engine = std::make_shared<detail::Engine>(network, std::move(config));
    // init() returns the failure itself, so a value here means that it failed.
    if (auto e = engine->init()) return std::unexpected(std::move(*e));
    engine->plain = detail::PlainTransport::create(network, engine->config());
    // Registered after the engine made its strand and timers, so that the
    // context shuts this service down before those (see Engines).
    asio::use_service<detail::Engines>(*detail::context_of(network.executor)).add(engine);
    return Client(std::move(engine));
}

const ClientConfig& Client::config() const noexcept { return engine_->config(); }

const asio::any_io_executor& Client::executor_of(const detail::Engine& engine) noexcept { return engine.executor(); }

void Client::start_send(std::shared_ptr<detail::Engine> engine, Request&& request, asio::any_io_executor to,
                        asio::any_completion_handler<SendSignature> handler) {
    // Asked before the request is moved into the transfer, which would leave nothing to judge. The
    // transfer takes its own share of the engine, and the caller's executor is set on it before
    // either transport gets it.
    const bool plain = engine->plain && engine->plain->accepts(request);
    auto t = std::make_shared<detail::Transfer>(engine, std::move(request));
    t->caller = std::move(to);
    if (plain) return engine->plain->send(std::move(t), std::move(handler));
    engine->send(std::move(t), std::move(handler));
}

void Client::start_fetch(std::shared_ptr<detail::Engine> engine, Request&& request, asio::any_io_executor to,
                         asio::any_completion_handler<FetchSignature> handler) {
    const bool plain = engine->plain && engine->plain->accepts(request);
    auto t = std::make_shared<detail::Transfer>(engine, std::move(request));
    t->caller = std::move(to);
    if (plain) return engine->plain->fetch(std::move(t), std::move(handler));
    engine->fetch(std::move(t), std::move(handler));
}

Lane::Lane() : state_(std::make_shared<detail::LaneState>()) {}
Lane::~Lane() = default;

void Lane::start_send(std::shared_ptr<detail::Engine> engine, Request&& request, asio::any_io_executor to,
                      asio::any_completion_handler<SendSignature> handler) {
    // accepts() only looks at the request, so the fallback still passes it on whole. No Transfer
    // is made here for a plain request: the lane's state goes along instead, so that the one used
    // before can serve again.
    if (!engine->plain || !engine->plain->accepts(request))
        return Client::start_send(std::move(engine), std::move(request), std::move(to), std::move(handler));
    // Copied out because the engine is given away as an argument of the same call.
    auto plain = engine->plain;
    plain->send_on_lane(state_, std::move(engine), std::move(request), std::move(to), std::move(handler));
}

Expected<FullResponse> Client::fetch_sync(Request request) const {
    if (on_executor_thread(*engine_)) {
        return std::unexpected(
            detail::transport_error(ErrorKind::Internal, "blocking HTTP request on the executor's own thread"));
    }
    // get() blocks until another thread running the io_context completes the request; if none runs
    // it, the wait does not end. A failed request comes back as the Expected's error.
    return async_fetch(std::move(request), asio::use_future).get();
}

Expected<StreamedResponse> Client::stream_sync(Request request, const HeadSink& on_head,
                                               const ChunkSink& on_chunk) const {
    if (on_executor_thread(*engine_)) {
        return std::unexpected(
            detail::transport_error(ErrorKind::Internal, "blocking HTTP request on the executor's own thread"));
    }
    auto r = async_send(std::move(request), asio::use_future).get();
    if (!r) return std::unexpected(std::move(r.error()));
    StreamedResponse out{r->head(), {}, false};
    // An empty sink counts as consent to go on. On an early return r is destroyed, and its
    // destructor stops the transfer with the body unread.
    if (on_head && !on_head(out.head)) {
        out.stopped = true;
        out.timings = r->timings();
        return out;
    }
    for (;;) {
        auto chunk = r->async_next_chunk(asio::use_future).get();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        // The empty chunk marks the end and is tested before the sink, which therefore never sees
        // it. With chunks "ab", "c" and "", the sink is called twice; if it returns false on "ab",
        // stopped is set and "c" is not delivered. False on "c" sets stopped too, although no data
        // was left. A failure midway returns only the error, but chunks already delivered stay
        // with the sink.
        if (chunk->empty()) break;
        if (on_chunk && !on_chunk(*chunk)) {
            out.stopped = true;
            break;
        }
    }
    // Read while r still holds its transfer, for both ways out of the loop.
    out.timings = r->timings();
    return out;
}

}  // namespace kavex::http
