#pragma once
// The request handler, as a pipeline of stages: admission (admission.cpp),
// the provider walk and upstream dispatch (walk.hpp), and the answer: relay
// of a same-dialect body or the cross-dialect conversion (relay.cpp). Each
// stage hands the next one what it settled; every refusal is an ordinary
// response made by proxy_error_response. The connection (server.cpp) runs
// the stages one after the other, awaiting what lies between them.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/json/value.hpp"
#include "proxy/request_body.hpp"
#include "proxy/response.hpp"
#include "proxy/state.hpp"

namespace kavex::proxy {

template <class T>
using Task = boost::asio::awaitable<T>;

// An asynchronous operation for `co_await`, its handler bound to `slot`:
// `start` starts it with a completion handler. Unlike a use_awaitable token,
// which runs the operation in a coroutine frame of its own (an allocation and
// a resumption more), the awaiting coroutine waits for it directly.
template <class Start>
struct SlotBoundOp {
    Start start;
    boost::asio::cancellation_slot slot;

    // Not callable with a pointer: Asio gives such callables its frame.
    template <class Handler>
        requires(!std::is_pointer_v<std::decay_t<Handler>>)
    auto operator()(Handler&& handler) && {
        return std::move(start)(boost::asio::bind_cancellation_slot(slot, std::forward<Handler>(handler)));
    }
};
template <class Start>
SlotBoundOp<std::decay_t<Start>> with_slot(boost::asio::cancellation_slot slot, Start&& start) {
    return {std::forward<Start>(start), slot};
}

class WaitLimit;

// The request's body, taken by the admission once the head passed.
class BodySource {
public:
    // The whole body when it is already at hand (it came with the head) and
    // within `limit` bytes, taken without waiting; none otherwise, and then
    // read_body decides.
    virtual std::optional<std::string> take_buffered(std::size_t limit) = 0;
    // The whole body within `limit` bytes and `timeout`; none when it is
    // larger, unreadable or late.
    virtual Task<std::optional<std::string>> read_body(std::size_t limit, Ms timeout) = 0;

protected:
    ~BodySource() = default;
};

// What the connection hands over: views of the head as the connection holds
// it (valid until the response is done), and the source of the body.
struct IncomingRequest {
    std::string_view method;
    std::string_view target;  // path and query as sent
    std::span<const HeaderView> headers;
    BodySource* body = nullptr;
    // The connection's limit on upstream waits, kept across its requests (so
    // a request sets no timer of its own) and outliving the response.
    WaitLimit* upstream_limit = nullptr;
};

struct AdmittedRequest {
    std::shared_ptr<const ProxyState> state;
    std::string client;
    std::string_view endpoint;  // within the request's target
    std::span<const std::string> route;  // the configured route, within `state`
    RequestPermits::Permit permit;
    std::string body_text;  // a JSON object, as the client sent it
    // The text as sent, edits made, to an attempt that a later one may
    // follow: shared with that attempt's transfer, it gives the client's own
    // text back (its edits undone) when the walk moves on.
    struct LentBody {
        std::string text;
        BodyEdits edits;
    };
    std::shared_ptr<const LentBody> lent;
    BodyOutline outline;
    json::Value body;  // the same built, once something needs it (null before)
    std::optional<StackTarget> aggregate;  // when set, its provider is the route
    bool stream = false;
    std::string_view dialect;
    std::span<const HeaderView> headers;
};

// The admission's checks in their fixed order, in two halves around the body:
// the head's (state in force, token, method, path, route, permit) fill `a`,
// the body's (size, JSON object, aggregate model, stream flag, dialect)
// complete it. A refusal is the response.
std::optional<ProxyResponse> admit_head(const ProxyState& base, const IncomingRequest& request, AdmittedRequest& a);
std::optional<ProxyResponse> admit_body(AdmittedRequest& a, std::optional<std::string> body);

// The status of a usage row whose client left before the provider answered
// (the one nginx logs for such a request).
inline constexpr std::uint16_t kClientClosedStatus = 499;

// The client left while its request waited for the provider: the provider
// request is dropped, no breaker outcome, an unfinished row (with the
// provider's status when its head had come), and a response nobody reads.
ProxyResponse client_left(const AdmittedRequest& a, const UpstreamEntry& entry, std::optional<int> status,
                          BreakerTicket& ticket);

// A usage row of an attempt, naming the provider of `entry`.
UsageWrite usage_row(std::string_view client, const UpstreamEntry& entry, std::uint16_t status,
                     std::optional<TokenUsage> usage, std::optional<Pricing> price, bool complete);
// The same made in `w` (a row made where it waits: UsageWriter::submit_made).
void fill_usage_row(UsageWrite& w, std::string_view client, const UpstreamEntry& entry, std::uint16_t status,
                    std::optional<TokenUsage>&& usage, const std::optional<Pricing>& price, bool complete);

}  // namespace kavex::proxy
