#pragma once
// One request from its admission to the answer the connection sends: the
// provider walk (breaker admission, the body for the provider, copied or
// converted, model, headers and credential, the send with a deadline for the
// response head, and the decision: fall back, relay, convert or refuse), as
// steps that do not wait. Only a request that never reached a provider (a
// failed connect), or a configured 429/502/503/504, moves on; nothing that
// may have been received is resent.
//
// The connection runs the steps in this order, awaiting between them:
//
//     admit_head, then take_buffered_body or read_body (a late body);
//     for each index of the route:
//         begin: Next (refused by its breaker), Answer, Official or Send;
//         Official: resolve_official, then
//         prepare_request: Answer or Send;
//         send, then after_send: Next, Answer or Cross (answer_cross);
//     past the route's end: 503.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "core/url.hpp"
#include "proxy/gate.hpp"
#include "proxy/handler.hpp"
#include "proxy/official.hpp"
#include "proxy/response.hpp"
#include "proxy/wait_limit.hpp"

namespace kavex::proxy {

// The walk between its waits. Its steps are member functions that do not
// wait; the connection serving the request awaits what lies between them
// (the provider's answer, mostly) and keeps the walk in its own room, made
// afresh for each request: a request costs no block of its own. The
// attempt's upstream request is built on the stack as its send starts and
// handed straight to the HTTP client.
struct Walk {
    enum class Step : std::uint8_t { Answer, Next, Official, Send, Cross };

    AdmittedRequest a;
    std::span<const std::string> route;
    std::size_t index = 0;
    // The attempt at route[index]: what its later steps and its answer need.
    const UpstreamEntry* entry = nullptr;
    std::optional<BreakerTicket> ticket;
    std::string_view model;  // the provider's, or the aggregate's
    std::string_view provider_dialect;
    std::string_view upstream_endpoint;
    bool cross = false;
    bool edit_text = false;
    json::Value converted_body;
    // Only an official account's attempt has one.
    std::unique_ptr<OfficialUpstream> official;
    // Where the attempt's request goes: the provider's prepared URL, or one
    // built for it (an official account's), held for the attempt.
    std::shared_ptr<const PreparedUrl> prepared;
    std::unique_ptr<url::Url> url;
    std::optional<ProxyResponse> answer;
    // A cross-dialect answer's reading and conversion, once after_send made it.
    std::optional<Task<ProxyResponse>> cross_answer;

    const ProxyState& state() const noexcept { return *a.state; }
    bool last() const noexcept { return index + 1 >= route.size(); }
    Step answer_with(ProxyResponse r) {
        answer.emplace(std::move(r));
        return Step::Answer;
    }

    bool admit_head(const ProxyState& base, const IncomingRequest& request) {
        answer = proxy::admit_head(base, request, a);
        return answer.has_value();
    }
    // The body when it came with the head, admitted; false when it is still to be read.
    bool take_buffered_body(const IncomingRequest& request) {
        std::optional<std::string> body = request.body->take_buffered(state().limits.max_body);
        if (!body) return false;
        admit_body(body);
        return true;
    }
    bool admit_body(std::optional<std::string>& body) {
        answer = proxy::admit_body(a, std::move(body));
        if (answer) return true;
        route = a.aggregate ? std::span<const std::string>(&a.aggregate->provider, 1) : a.route;
        return false;
    }

    Step begin();
    Step prepare_request();
    http::Request make_request();
    // The send of the attempt's request on the connection's lane, made as
    // the send starts (on the stack), with the response head's limit armed.
    auto send(WaitLimit& limit, http::Lane& lane) {
        return with_slot(limit.arm(state().limits.response_head), [this, &lane](auto handler) {
// g++ 12 takes the client's empty initiation object, passed on by Asio's
// cancellation slot binder, for an uninitialised one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
            return lane.async_send(state().http, make_request(), std::move(handler));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        });
    }
    Step after_send(http::Expected<http::Response>& sent, WaitLimit& limit);
    Task<ProxyResponse> answer_cross(http::Response&& upstream, WaitLimit& limit);
};


// An official account's upstream for the attempt (w.official), or the answer
// that ends the request (w.answer, and false), in a frame of its own: only
// the rare official attempt needs room for what the resolution gives.
Task<bool> resolve_official(Walk& w);

// A body that did not come with the head, read and admitted apart from the
// walk; true when that ends the request (w.answer).
Task<bool> read_body(Walk& w, const IncomingRequest& request);

// The answer when the route ran out without one.
ProxyResponse route_exhausted();

}  // namespace kavex::proxy
