#pragma once
// A read of a connected TCP socket that also says whether the socket was left
// empty: the kernel counts what is left to read with each read (TCP_INQ),
// the peer's end of stream included, so that a caller watching the socket
// edge-triggered knows whether its next bytes will be signalled.

#include <cstddef>

namespace kavex::platform {

// Asks the kernel to count what is left with every read of this socket;
// false where it does not (the reads then never say the socket is empty).
bool count_bytes_left(int fd) noexcept;

struct SocketRead {
    long bytes = 0;      // read, or -1 on failure
    int error = 0;       // errno of a failure (EAGAIN: nothing was there)
    bool emptied = false;  // nothing left, not even the peer's end of stream
};

// One non-blocking read into `data` (retried when a signal interrupts it).
SocketRead read_counting_left(int fd, void* data, std::size_t size) noexcept;

// Whether an idle connected socket still stands: nothing waits to be read on
// it, neither bytes nor the peer's end of stream nor a reset. Reads nothing.
bool idle_socket_open(int fd) noexcept;

}  // namespace kavex::platform
