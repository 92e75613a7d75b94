#pragma once
// The request handler, as a pipeline of stages: admission (admission.cpp),
// the provider walk and upstream dispatch (walk.cpp), and the answer: relay
// of a same-dialect body or the cross-dialect conversion (relay.cpp). Each
// stage hands the next one what it settled; every refusal is an ordinary
// response made by proxy_error_response.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/value.hpp"
#include "proxy/request_body.hpp"
#include "proxy/response.hpp"
#include "proxy/state.hpp"

namespace kavex::proxy {

template <class T>
using Task = boost::asio::awaitable<T>;

// The request's body, read on demand by the admission.
class BodySource {
public:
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
};

struct AdmittedRequest {
    std::shared_ptr<const ProxyState> state;
    std::string client;
    std::string_view endpoint;  // within the request's target
    std::span<const std::string> route;  // the configured route, within `state`
    RequestPermits::Permit permit;
    std::string body_text;  // a JSON object, as the client sent it
    BodyOutline outline;
    json::Value body;  // the same built, once something needs it (null before)
    std::optional<StackTarget> aggregate;  // when set, its provider is the route
    bool stream = false;
    std::string_view dialect;
    std::span<const HeaderView> headers;
};

// The service function of every proxy connection; never fails as a function.
Task<ProxyResponse> handle_proxy_request(std::shared_ptr<const ProxyState> base, IncomingRequest request);

// Stage 1: the checks in their fixed order; a refusal is the response.
Task<std::variant<AdmittedRequest, ProxyResponse>> admit_request(std::shared_ptr<const ProxyState> base,
                                                                 IncomingRequest& request);
// Stage 2: the walk over the route's providers, up to the upstream's head.
Task<ProxyResponse> walk_providers(AdmittedRequest request);

// A usage row of an attempt, naming the provider of `entry`.
UsageWrite usage_row(std::string_view client, const UpstreamEntry& entry, std::uint16_t status,
                     std::optional<TokenUsage> usage, std::optional<Pricing> price, bool complete);

}  // namespace kavex::proxy
