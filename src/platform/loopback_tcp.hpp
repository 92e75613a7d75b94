#pragma once
// A blocking TCP connection to 127.0.0.1 (the install worker's side of its
// exchange with the desktop), and who owns a loopback TCP socket: the kernel's
// socket table and the processes' descriptor lists tell it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavex::platform {

class LoopbackConnection {
public:
    // Connects to 127.0.0.1:port, giving up after `timeout`.
    static std::expected<LoopbackConnection, std::error_code> connect(std::uint16_t port,
                                                                      std::chrono::milliseconds timeout);

    LoopbackConnection(LoopbackConnection&& other) noexcept;
    LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
    ~LoopbackConnection();

    // Each blocking write and read gives up after its time-out.
    std::error_code set_timeouts(std::chrono::milliseconds write, std::chrono::milliseconds read);
    // Writes every byte (a peer that is gone is an error, never a signal).
    std::error_code write_all(std::string_view bytes);
    // Up to and including the first line feed, at most `max` bytes; what came
    // before the end of the stream when it ends first (possibly nothing).
    std::expected<std::string, std::error_code> read_line(std::size_t max);
    // Calls `on_close` on a thread of its own once the peer closes the
    // connection or sends anything more; the thread keeps its own handle of
    // the connection, so this value may go away first.
    std::error_code watch_peer_close(std::function<void()> on_close);
    // The local port of the connection.
    [[nodiscard]] std::uint16_t local_port() const;
    void close();

private:
    explicit LoopbackConnection(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string buffered_;  // read beyond the last line
};

// Whether the loopback TCP socket bound to local_port, listening when
// `remote_port` is 0 or connected to 127.0.0.1:remote_port otherwise, belongs
// to process `pid`: the socket is among its descriptors, or, where those cannot
// be read for want of rights, its owner is the process's user.
std::expected<bool, std::error_code> loopback_socket_belongs_to(std::uint16_t local_port, std::uint16_t remote_port,
                                                                int pid);

// Whether `pid` is this process's parent, or its parent's parent, and so on.
bool is_ancestor_process(int pid);

}  // namespace kavex::platform
