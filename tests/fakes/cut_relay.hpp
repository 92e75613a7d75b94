#pragma once
// A relay on 127.0.0.1 in front of an HTTP/1.1 server on this machine that
// passes every byte on as it came, but can hold an upload halfway while
// something else happens, or cut one off halfway: the
// next PUT reaches the server with its head and only the first `kept` bytes
// of its body, and then the end of its input, as when a connection breaks.
// The client's connection is closed, unanswered, once the server has dealt
// with what it got (answered it or closed) and, where the test can see the
// server's store, once the server has put down what it kept of it (s3rver
// does so after it closed). Requests are told apart by their Content-Length.
// Throttled, it passes at most so many bytes a second from the client on: a
// slow uplink.
//
//   fakes::CutRelay relay(server_port);
//   relay.cut_next_put(406);
//   ... the client speaks to relay.origin() ...
//   EXPECT_EQ(relay.cuts(), 1u);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kavex::fakes {

class CutRelay {
public:
    explicit CutRelay(std::uint16_t upstream_port);
    ~CutRelay();
    CutRelay(const CutRelay&) = delete;
    CutRelay& operator=(const CutRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "http://127.0.0.1:PORT"
    [[nodiscard]] std::string origin() const;
    // `put_down`, when given, says whether the server has stored what it keeps
    // of the cut PUT; it is asked on the relay's thread, for 10 s at most.
    void cut_next_put(std::size_t kept, std::function<bool()> put_down = {});
    // The next PUT's head and first `forwarded` body bytes go through, then
    // `meanwhile` runs on the relay's thread, and then the rest goes: an
    // upload under way while something else happens.
    void hold_next_put(std::size_t forwarded, std::function<void()> meanwhile);
    // The PUTs cut off so far.
    [[nodiscard]] std::size_t cuts() const;
    // From now on at most this many bytes a second from the client (0: as fast as they come).
    void throttle(std::size_t bytes_per_second);
    // The body bytes of PUTs passed on to the server so far.
    [[nodiscard]] std::size_t put_body_bytes() const;
    // Waits until every client's bytes have been passed on and its end with
    // them (its connection closed); false after the time-out.
    bool wait_until_idle(std::chrono::milliseconds limit) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavex::fakes
