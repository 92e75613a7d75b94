#include "platform/tcp_traffic.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace kavex::platform {

namespace {

// The kernel's tcp_info as far as the counts read here: glibc's struct ends
// before them. The kernel only ever appends fields, and fills as much as
// the caller's size asks for.
struct KernelTcpInfo {
    tcp_info base;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
    std::uint64_t bytes_received;
};
static_assert(offsetof(KernelTcpInfo, bytes_acked) == 120 && offsetof(KernelTcpInfo, bytes_received) == 128);

}  // namespace

std::optional<TcpTraffic> tcp_traffic(int fd) noexcept {
    KernelTcpInfo info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info) return std::nullopt;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return TcpTraffic{info.bytes_acked, info.bytes_received, static_cast<std::uint64_t>(queued)};
}

void reset_on_close(int fd) noexcept {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

}  // namespace kavex::platform
