#include "platform/socket_read.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace kavex::platform {

bool count_bytes_left(int fd) noexcept {
    const int on = 1;
    return ::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

SocketRead read_counting_left(int fd, void* data, std::size_t size) noexcept {
    iovec io{data, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    SocketRead out;
    while (true) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        out.bytes = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (out.bytes >= 0 || errno != EINTR) break;
    }
    if (out.bytes < 0) {
        out.error = errno;
        return out;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
            int left = 0;
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
            out.emptied = left == 0;
        }
    return out;
}

bool idle_socket_open(int fd) noexcept {
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace kavex::platform
