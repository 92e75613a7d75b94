#pragma once
// The answer stage: a same-dialect answer is passed through chunk by chunk by
// a StreamRelay (its usage scanned on the way, the breaker told and the row
// queued at its end); a cross-dialect answer is read whole, converted back
// and answered at once.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/http/client.hpp"
#include "proxy/breaker.hpp"
#include "proxy/handler.hpp"
#include "proxy/usage_scan.hpp"
#include "proxy/wait_limit.hpp"

namespace kavex::proxy {

struct RelayFrame {
    enum class Kind : std::uint8_t { Data, End, Error };
    Kind kind = Kind::End;
    std::string data;
    // A body of known length: this data completes it (the row is written),
    // and the next frame is the End.
    bool last = false;
};

class StreamRelay {
public:
    // `entry` is a record of `state`, which the relay keeps alive. `idle`
    // limits each wait for a chunk; it runs on the caller's executor and
    // outlives the relay (it is the connection's).
    // The ticket and the answer are moved once, straight into the relay,
    // which reads the answer's head where it then stands.
    StreamRelay(std::shared_ptr<const ProxyState> state, const UpstreamEntry& entry, std::string_view client,
                BreakerTicket&& ticket, http::Response&& upstream, RequestPermits::Permit permit, std::uint16_t status,
                WaitLimit& idle);
    // Releases the permit and, unless the relay wrote its row itself, queues
    // an incomplete row (the client went away).
    ~StreamRelay();
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    // The next frame: a chunk as it arrived, the end, or an error after which
    // the response must be cut off (the upstream broke or went quiet). The
    // caller awaits the chunk itself, so a chunk costs no coroutine frame:
    //
    //     RelayFrame f = relay.finished() ? RelayFrame{} : relay.take(co_await relay.next_chunk());
    //
    // Once finished, every further frame is the End.
    [[nodiscard]] bool finished() const noexcept { return finished_; }
    // The wait for the upstream's next chunk, limited by the idle limit.
    auto next_chunk() {
        return with_slot(idle_.arm(state_->limits.chunk_idle),
                         [this](auto handler) { return upstream_.async_next_chunk(std::move(handler)); });
    }
    // The frame of what that wait gave.
    RelayFrame take(http::Expected<std::string> got);

    // The body's length when the upstream announced it for a whole (not
    // event-stream) answer: the client gets the same length, not chunks.
    [[nodiscard]] std::optional<std::uint64_t> length() const noexcept { return length_; }
    // The headers passed on to the client (the first of each of four names,
    // in a fixed order), viewed in the upstream's head, which the relay
    // keeps: valid while it lives.
    [[nodiscard]] std::span<const HeaderView> headers() const noexcept { return {headers_.data(), header_count_}; }

private:
    std::shared_ptr<const ProxyState> state_;
    const UpstreamEntry* entry_;
    std::string client_;
    std::optional<BreakerTicket> ticket_;
    http::Response upstream_;
    // Read from upstream_'s head, before the scanner, which takes its kind.
    std::array<HeaderView, 4> headers_;
    std::size_t header_count_ = 0;
    std::optional<std::uint64_t> length_;
    UsageScanner scanner_;
    RequestPermits::Permit permit_;
    std::uint16_t status_;
    std::uint64_t received_ = 0;
    WaitLimit& idle_;
    bool finished_ = false;

    void write_final_row(std::optional<TokenUsage> usage);
};

// The response of a same-dialect upstream answer: its status and the relay
// (which holds the headers passed on), going on with the limit the head was
// awaited with.
ProxyResponse relay_same_dialect(AdmittedRequest& request, const UpstreamEntry& entry, http::Response&& upstream,
                                 BreakerTicket&& ticket, WaitLimit& limit);

// The response of a cross-dialect 2xx answer, its body read with the
// connection's limit (as the head was).
Task<ProxyResponse> answer_cross_dialect(AdmittedRequest& request, const UpstreamEntry& entry,
                                         std::string provider_dialect, std::string model, http::Response upstream,
                                         BreakerTicket ticket, WaitLimit& limit);

}  // namespace kavex::proxy
