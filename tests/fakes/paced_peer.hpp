#pragma once
// A loopback HTTP/1.1 peer that takes a request's body at a pace of its
// own: a link as slow as the test makes it, or one whose far end stops
// reading. It reads the head, then the body at `bytes_per_second` (ten steps
// a second), and answers 201 once the body is whole; at 0 it reads nothing
// past the head and never answers, so its receive window fills and stays
// full. Its receive buffer is small: what it has not read stays with the sender.
//
//   fakes::PacedPeer peer(256 * 1024);
//   ... PUT peer.url("/up") ...
//   peer.wait_for_end(5s); EXPECT_EQ(peer.end(), fakes::PacedPeer::End::answered);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavex::fakes {

class PacedPeer {
public:
    explicit PacedPeer(std::size_t bytes_per_second);
    ~PacedPeer();
    PacedPeer(const PacedPeer&) = delete;
    PacedPeer& operator=(const PacedPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "http://127.0.0.1:PORT" + path
    [[nodiscard]] std::string url(std::string_view path) const;

    // How the last request's connection ended: still open; answered (its
    // whole body read); reset by the sender; or closed by it before the whole body.
    enum class End : std::uint8_t { open, answered, reset, closed };
    [[nodiscard]] End end() const;
    // The body bytes of the last request read so far.
    [[nodiscard]] std::size_t body_read() const;
    // Waits until the last request's connection has ended; false after the time-out.
    bool wait_for_end(std::chrono::milliseconds limit) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kavex::fakes
