#pragma once
// What the kernel knows of a connected TCP socket's traffic: the bytes the
// peer acknowledged and those it sent, and what this side wrote that the
// peer has not acknowledged yet. A transfer's progress is told by these, not
// by what the program handed to the kernel, which may hold megabytes unsent.

#include <cstdint>
#include <optional>

namespace kavex::platform {

struct TcpTraffic {
    std::uint64_t acknowledged = 0;    // of what this side sent, acknowledged by the peer
    std::uint64_t received = 0;        // from the peer, in order
    std::uint64_t unacknowledged = 0;  // written here, not yet acknowledged (sent or still queued)
};

// None where the kernel does not say (not a TCP socket, or too old a kernel).
std::optional<TcpTraffic> tcp_traffic(int fd) noexcept;

// The next close of the socket resets the connection instead of handing
// what is still queued on to the peer.
void reset_on_close(int fd) noexcept;

}  // namespace kavex::platform
