/*
 * Carries one message and one answer per connection over a Unix stream socket, where the end of
 * the sender's stream, not a length, marks the end of a message. The listener takes peers of the
 * same user one after another, reads a whole message and hands it out with its connection, on
 * which the answer goes back. The sending side connects, writes, ends its writing direction and
 * collects the answer until the peer closes. A pipe polled next to the socket lets stop() wake a
 * waiting listener.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/system_error.hpp"

namespace kavex::platform {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll would then wait without end; a passed deadline gives 0, which
    // only looks once.
    return left <= 0 ? 0 : static_cast<int>(left);
}

std::expected<sockaddr_un, std::error_code> socket_address(const std::filesystem::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = p.native();
    // Leaves room for the final zero byte, which the zeroed `addr` supplies. With the 108 bytes
    // Linux has, a path of 107 fits and one of 108 is refused, as is an empty one.
    if (s.empty() || s.size() >= sizeof(addr.sun_path)) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(addr.sun_path, s.data(), s.size());
    return addr;
}

// Reads until the peer closes its side, `limit` bytes or the deadline.
std::expected<std::string, std::error_code> read_until_end(int fd, std::size_t limit, Clock::time_point deadline) {
    std::string out;
    char buf[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // The wait is worked out anew on each pass, so a peer that sends a little at a time cannot
        // stretch the total beyond the deadline.
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return out;
        // A message over the limit is an error and is not cut short. With limit 10 and 8 bytes
        // held, 2 more fit and 3 fail.
        if (out.size() + static_cast<std::size_t>(n) > limit)
            return std::unexpected(std::make_error_code(std::errc::message_size));
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::error_code send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; without it SIGPIPE would
        // end the process by default.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::error_code check_private_dir(const std::filesystem::path& dir) noexcept {
    struct stat st{};
    // lstat does not follow a link, so a link to a private folder is refused as not being a
    // folder.
    if (::lstat(dir.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return std::make_error_code(std::errc::permission_denied);
    return {};
}

std::expected<std::filesystem::path, std::error_code> private_runtime_dir(std::string_view fallback_name) {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        std::filesystem::path dir(xdg);
        // A folder that fails the check is passed over for the one under /tmp, and its error is
        // dropped.
        if (!check_private_dir(dir)) return dir;
    }
    std::filesystem::path dir = "/tmp/" + std::string(fallback_name) + "-" + std::to_string(::getuid());
    // An earlier run may have left the folder, so EEXIST is accepted. The check below is then
    // needed, because any user can create names in /tmp.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    if (auto ec = check_private_dir(dir)) return std::unexpected(ec);
    return dir;
}

// Held by pointer, so a moved-from listener has none and its destructor does not remove the name
// that the new owner still uses.
struct LocalListener::State {
    std::filesystem::path path;
    File socket;
    File stop_read;
    File stop_write;
};

LocalListener::LocalListener(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
LocalListener::LocalListener(LocalListener&&) noexcept = default;
LocalListener& LocalListener::operator=(LocalListener&&) noexcept = default;

LocalListener::~LocalListener() {
    // Removes only the name; the descriptors close when the File members go.
    if (state_ && state_->socket.is_open()) ::unlink(state_->path.c_str());
}

std::expected<LocalListener, std::error_code> LocalListener::bind(const std::filesystem::path& socket_path) {
    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    auto state = std::make_unique<State>();
    state->path = socket_path;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    state->socket = File(fd);
    // bind fails on an existing name even if the process that made it is gone, so a leftover is
    // removed first.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
        return std::unexpected(last_error());
    // The mode is set before listen, since no peer can connect until then.
    if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
        // Saved first because unlink may change errno.
        auto ec = last_error();
        ::unlink(socket_path.c_str());
        return std::unexpected(ec);
    }
    int pipe_fds[2];
    // Non-blocking, so that stop() cannot hang on a full pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        auto ec = last_error();
        ::unlink(socket_path.c_str());
        return std::unexpected(ec);
    }
    state->stop_read = File(pipe_fds[0]);
    state->stop_write = File(pipe_fds[1]);
    return LocalListener(std::move(state));
}

std::optional<File> LocalListener::accept_peer() {
    while (true) {
        pollfd fds[2] = {{state_->socket.fd(), POLLIN, 0}, {state_->stop_read.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // Looked at before the socket, so stopping wins over waiting peers. The byte is never
        // read, so later calls return at once too.
        if (fds[1].revents != 0) return std::nullopt;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int conn = ::accept4(state_->socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        File connection(conn);
        ucred peer{};
        socklen_t len = sizeof peer;
        // Drops peers of other users; `connection` closes theirs when the loop goes on.
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) continue;
        return connection;
    }
}

std::optional<LocalMessage> read_local_message(File connection, std::size_t limit, std::chrono::milliseconds timeout) {
    // The time runs from this call, not from the accept. On failure the connection closes with no
    // answer sent.
    auto text = read_until_end(connection.fd(), limit, Clock::now() + timeout);
    if (!text) return std::nullopt;
    return LocalMessage{std::move(connection), std::move(*text)};
}

std::optional<LocalMessage> LocalListener::accept_next(std::size_t limit, std::chrono::milliseconds read_timeout) {
    // A peer whose message fails or comes late is skipped; only an empty result from accept_peer
    // ends the loop.
    while (auto connection = accept_peer()) {
        if (auto message = read_local_message(std::move(*connection), limit, read_timeout)) return message;
    }
    return std::nullopt;
}

void LocalListener::stop() noexcept {
    if (!state_) return;
    char b = 1;
    // The result can be ignored: if the pipe is full, it already holds a byte that wakes poll.
    [[maybe_unused]] auto n = ::write(state_->stop_write.fd(), &b, 1);
}

std::error_code LocalMessage::answer(std::string_view text) {
    auto ec = send_all(connection.fd(), text);
    // Closes even after a failed send, since the close is what tells the peer that the answer is
    // complete. The send error comes first in the result.
    auto closed = connection.close();
    return ec ? ec : closed;
}

std::expected<std::string, std::error_code> send_local_message(const std::filesystem::path& socket_path,
                                                                std::string_view message, std::size_t limit,
                                                                std::chrono::milliseconds timeout) {
    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    auto deadline = Clock::now() + timeout;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    File socket(fd);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    if (auto ec = send_all(fd, message)) return std::unexpected(ec);
    // Ends the message for the peer but keeps the reading direction open. Without it the peer
    // would go on waiting for more while this side waits for the answer.
    if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected(last_error());
    return read_until_end(fd, limit, deadline);
}

}  // namespace kavex::platform
