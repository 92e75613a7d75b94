#pragma once

// A port on 127.0.0.1 that nothing listens on, for a test to leave closed or
// to have a server listen on later.
//
// The kernel hands out the ports of bind(0) and of outgoing connections from
// its ephemeral range, so a port it chose once and we closed can go to another
// test's listener or connection before ours listens on it (tests run many at a
// time). A port below that range is only ever taken by whoever names it, so
// the ports come from there: a random start per process, then one after
// another, each checked free by binding it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>

namespace kavex::test_ports {

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline bool can_bind_loopback(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a = loopback_address(port);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

inline std::uint16_t kernel_chosen_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback_address(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

inline std::uint16_t unused_loopback_port() {
    // Ports below this are left alone: the well-known ones, and the proxy's
    // default (15721) that some tests start on.
    constexpr unsigned kLowest = 16000;
    constexpr unsigned kSpan = 12000;
    static const unsigned ephemeral_low = [] {
        unsigned low = 32768;
        std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
        in >> low;
        return low;
    }();
    if (ephemeral_low < kLowest + kSpan) return kernel_chosen_port();
    const unsigned first = ephemeral_low - kSpan;
    static std::atomic<unsigned> next{std::random_device{}() % kSpan};
    for (unsigned tries = 0; tries < 512; ++tries) {
        const auto port = static_cast<std::uint16_t>(first + next.fetch_add(1) % kSpan);
        if (can_bind_loopback(port)) return port;
    }
    return kernel_chosen_port();
}

}  // namespace kavex::test_ports
