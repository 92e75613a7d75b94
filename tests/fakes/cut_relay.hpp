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
//
//   fakes::CutRelay relay(server_port);
//   relay.cut_next_put(406);
//   ... the client speaks to relay.origin() ...
//   EXPECT_EQ(relay.cuts(), 1u);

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

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavex::fakes
