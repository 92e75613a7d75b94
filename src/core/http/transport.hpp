#pragma once
// What the two transports of a Client share: their strands, how a failure is
// worded, how a completion reaches its handler, and the read of an answer's
// body (numbered, one waiting at a time, a cancellation giving up only the wait).

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/http/client.hpp"
#include "core/http/stall.hpp"

namespace kavex::http::detail {

using ReadHandler = boost::asio::any_completion_handler<ReadSignature>;

// Strands over the io_context's own executor: a strand over the type-erased
// executor is too big to sit inside an any_io_executor, so every copy of it
// (work tracking, each handler's hand-over) allocated, and every hand-over
// asked the type-erased executor how it blocks, which allocates as well.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using StrandTimer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                      boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;
// The io_context behind an executor, when it is one's.
boost::asio::io_context* context_of(const boost::asio::any_io_executor& executor);

// Room for the head of a usual answer, taken at once.
inline constexpr std::size_t kHeadBytes = 1024;

inline TransportError transport_error(ErrorKind kind, std::string text, bool before_connected = false,
                                      std::string cause = {}) {
    TransportError e;
    e.kind = kind;
    e.text = std::move(text);
    e.before_connected = before_connected;
    if (!cause.empty()) e.causes.push_back(std::move(cause));
    return e;
}

// The stall limit ended the transfer: `answer_awaited`, the peer had taken
// the whole request; `trickled`, bytes still moved, too few.
inline TransportError stalled_error(bool answer_awaited, bool trickled, Milliseconds limit) {
    const char* what = answer_awaited ? "of the answer came" : "of the request reached the peer";
    auto e = transport_error(ErrorKind::Timeout, "Timeout was reached", false,
                             trickled ? fmt::format("fewer than {} bytes {} in {} ms", kStallFloor, what, limit.count())
                                      : fmt::format("no byte {} for {} ms", what, limit.count()));
    e.detail = answer_awaited ? FailureDetail::StalledAnswer : FailureDetail::StalledSending;
    e.trickled = trickled;
    return e;
}

// The connection closed before a byte of the answer came.
inline TransportError nothing_received() {
    auto e = transport_error(ErrorKind::Reset, "Server returned nothing (no headers, no data)");
    e.detail = FailureDetail::NothingReceived;
    return e;
}

inline std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Whether work for this executor may run right here, as dispatch would run it.
inline bool runs_here(const boost::asio::any_io_executor& ex) {
    if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return io->running_in_this_thread();
    if (const auto* s = ex.target<Strand>())
        return s->running_in_this_thread();
    return false;
}

// Runs a handler with its outcome on `ex`, the handler's executor: at once
// when that is this thread's (and `at_once`), else queued there. It goes in a
// plain function, so the type-erased handler is never asked for its executor,
// which costs two allocations each time.
template <class Handler, class Value>
void hand_over(const boost::asio::any_io_executor& ex, Handler handler, Value value, bool at_once = true) {
    if (at_once && runs_here(ex)) return std::move(handler)(std::move(value));
    auto run = [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); };
    if (at_once) {
        boost::asio::dispatch(ex, std::move(run));
    } else {
        boost::asio::post(ex, std::move(run));
    }
}

// The waiting read of a transfer; touched on the transfer's strand only.
struct BodyRead {
    std::optional<ReadHandler> handler;
    boost::asio::any_io_executor executor;  // the handler's
    std::uint64_t id = 0;  // which read of the transfer it is
    bool whole = false;    // the rest of the body at once
    std::string gathered;  // what a whole read (or a fetch) has taken so far
};

// Adds `item` to a list of weak references kept for a later sweep; the ended
// ones are dropped whenever the list has doubled since the last pruning (a
// weak reference keeps the room of what it names, made with make_shared).
template <class T>
void keep_weak(std::vector<std::weak_ptr<T>>& list, std::size_t& prune_at, std::size_t least,
               const std::shared_ptr<T>& item) {
    if (list.size() >= prune_at) {
        std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
        prune_at = std::max(least, 2 * list.size());
    }
    list.push_back(item);
}

// Starts a read of the transfer's body (any thread). The transport says, in
// Ops, on the transfer's strand:
//   Ops::strand(t)             the strand the transfer lives on;
//   Ops::refusal(t)            why no read may wait now, if none may;
//   Ops::serve(t)              answer the waiting read as far as it can be;
//   Ops::put_back(t, bytes)    bytes a cancelled whole read had taken, to be read again first;
//   Ops::complete(t, ex, h, v) hand the read's outcome to its handler, which runs on ex.
template <class Ops, class T>
void read_body(std::shared_ptr<T> t, bool whole, boost::asio::any_io_executor to, ReadHandler handler) {
    namespace asio = boost::asio;
    const std::uint64_t id = ++t->read_seq;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign([w = std::weak_ptr<T>(t), id](asio::cancellation_type) {
            auto t = w.lock();
            if (!t) return;
            asio::dispatch(Ops::strand(*t), [t, id] {
                BodyRead& r = t->read;
                if (!r.handler || r.id != id) return;
                auto h = std::move(*r.handler);
                r.handler.reset();
                if (!r.gathered.empty()) Ops::put_back(*t, std::exchange(r.gathered, std::string()));
                Ops::complete(*t, std::move(r.executor), std::move(h),
                              Expected<std::string>(
                                  std::unexpected(transport_error(ErrorKind::Cancelled, "read cancelled"))));
            });
        });
    }
    // The strand's own execute runs the work here when it may, as dispatch
    // would, without the copy of the executor dispatch makes.
    auto& strand = Ops::strand(*t);
    strand.execute([t = std::move(t), whole, id, to = std::move(to), h = std::move(handler)]() mutable {
        BodyRead& r = t->read;
        std::optional<TransportError> refusal;
        if (r.handler) {
            refusal = transport_error(ErrorKind::InvalidRequest, "a read is already waiting");
        } else {
            refusal = Ops::refusal(*t);
        }
        if (refusal) {
            return Ops::complete(*t, std::move(to), std::move(h),
                                 Expected<std::string>(std::unexpected(std::move(*refusal))));
        }
        r.id = id;
        r.whole = whole;
        r.executor = std::move(to);
        r.handler.emplace(std::move(h));
        Ops::serve(t);
    });
}

}  // namespace kavex::http::detail
