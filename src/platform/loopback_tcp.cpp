#include "platform/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/system_error.hpp"

namespace kavex::platform {

namespace {

timeval as_timeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// EAGAIN of a timed-out blocking call reads as a time-out.
std::error_code io_failure(int e) {
    if (e == EAGAIN || e == EWOULDBLOCK) return std::make_error_code(std::errc::timed_out);
    return last_error(e);
}

struct SocketEntry {
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    int state = 0;
    unsigned long uid = 0;
    unsigned long inode = 0;
};

constexpr int kEstablished = 0x01;
constexpr int kListen = 0x0A;
constexpr unsigned long kLoopbackHex = 0x0100007FUL;  // 127.0.0.1 as the table writes it

// The IPv4 socket table's entry for the socket, when it is there.
std::optional<SocketEntry> find_socket(std::uint16_t local_port, std::uint16_t remote_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        SocketEntry e;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> e.uid)) continue;
        std::string timeout;
        fields >> timeout >> e.inode;
        auto split = [](const std::string& text, unsigned long& addr, std::uint16_t& port) {
            auto colon = text.find(':');
            if (colon == std::string::npos) return false;
            addr = std::stoul(text.substr(0, colon), nullptr, 16);
            port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
            return true;
        };
        unsigned long local_addr = 0, remote_addr = 0;
        try {
            if (!split(local, local_addr, e.local_port) || !split(remote, remote_addr, e.remote_port)) continue;
            e.state = static_cast<int>(std::stoul(state, nullptr, 16));
        } catch (...) {
            continue;
        }
        if (e.local_port != local_port) continue;
        if (remote_port == 0) {
            if (e.state == kListen && (local_addr == kLoopbackHex || local_addr == 0)) return e;
        } else if (e.state == kEstablished && local_addr == kLoopbackHex && remote_addr == kLoopbackHex &&
                   e.remote_port == remote_port) {
            return e;
        }
    }
    return std::nullopt;
}

std::optional<unsigned long> process_uid(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (fields >> real >> effective) return effective;
    }
    return std::nullopt;
}

std::optional<int> parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name may hold anything; the fields after its closing ")" are fixed.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (!(fields >> state >> ppid)) return std::nullopt;
    return ppid;
}

}  // namespace

std::expected<LoopbackConnection, std::error_code> LoopbackConnection::connect(std::uint16_t port,
                                                                               std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    LoopbackConnection conn(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(last_error());
        pollfd p{fd, POLLOUT, 0};
        int rc;
        while ((rc = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
        }
        if (rc < 0) return std::unexpected(last_error());
        if (rc == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) return std::unexpected(last_error(so_error));
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return conn;
}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)) {}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        buffered_ = std::move(other.buffered_);
    }
    return *this;
}

LoopbackConnection::~LoopbackConnection() { close(); }

void LoopbackConnection::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code LoopbackConnection::set_timeouts(std::chrono::milliseconds write, std::chrono::milliseconds read) {
    timeval w = as_timeval(write), r = as_timeval(read);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return last_error();
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return last_error();
    return {};
}

std::error_code LoopbackConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_failure(errno);
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, std::error_code> LoopbackConnection::read_line(std::size_t max) {
    char buffer[8192];
    while (true) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos && nl < max) {
            std::string line = buffered_.substr(0, nl + 1);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (buffered_.size() >= max) {
            std::string line = buffered_.substr(0, max);
            buffered_.erase(0, max);
            return line;
        }
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_failure(errno));
        if (n == 0) return std::exchange(buffered_, {});
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::error_code LoopbackConnection::watch_peer_close(std::function<void()> on_close) {
    int own = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return last_error();
    std::thread([own, on_close = std::move(on_close)] {
        pollfd p{own, POLLIN | POLLRDHUP, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(own);
        on_close();
    }).detach();
    return {};
}

std::uint16_t LoopbackConnection::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

std::expected<bool, std::error_code> loopback_socket_belongs_to(std::uint16_t local_port, std::uint16_t remote_port,
                                                                int pid) {
    auto entry = find_socket(local_port, remote_port);
    if (!entry) return false;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        // Another user's descriptors are closed to us: the socket's owner must be that process's user.
        if (errno != EACCES) return std::unexpected(last_error());
        auto uid = process_uid(pid);
        return uid && *uid == entry->uid;
    }
    const std::string wanted = "socket:[" + std::to_string(entry->inode) + "]";
    bool found = false;
    while (dirent* d = ::readdir(dir)) {
        char target[64];
        ssize_t n = ::readlinkat(::dirfd(dir), d->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool is_ancestor_process(int pid) {
    if (pid <= 1) return false;
    int current = static_cast<int>(::getpid());
    for (int depth = 0; depth < 64; ++depth) {
        auto parent = parent_of(current);
        if (!parent || *parent <= 0) return false;
        if (*parent == pid) return true;
        current = *parent;
    }
    return false;
}

}  // namespace kavex::platform
