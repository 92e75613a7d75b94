/*
 * Runs the desktop's half of an exchange with an elevated helper process, one line per message
 * over a loopback TCP connection. connect_elevated_worker listens first, then has the helper
 * started with the port and a nonce, and waits until a connection passes the checks in
 * accept_worker_hello. The resulting WorkerConnection owns the socket and the process id, and
 * keeps bytes read past one line for the next read. After that send_install_request writes the
 * request, and one of the two await functions reads events up to the final one.
 */
#include "agents/worker_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/digest.hpp"
#include "core/paths.hpp"
#include "platform/file.hpp"
#include "platform/loopback_tcp.hpp"

namespace kavex::agents {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing it, so that
// read_line can tell the end of the stream from other failures.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

KavexError permission(std::string message) {
    return new_error(ErrorCode::INSTALL_PERMISSION_REQUIRED, std::move(message));
}
KavexError not_connected() {
    return permission("The administrator installer did not connect. Choose Retry to start again.");
}
KavexError wrong_account() {
    return permission(
        "Approve installation for the current user. Running the installer as another user would install into a "
        "different home folder.");
}

// One line: up to and including the first line feed, at most kMaxLine + 1
// bytes; what came before the end of the stream when it ends first.
async::Task<std::expected<std::string, boost::system::error_code>> read_line(tcp::socket& socket, std::string& buffered) {
    // Bytes already in `buffered` are searched first, so a line that arrived together with the
    // previous one is returned without waiting for the socket. A buffer that fills up without a
    // line feed ends the read with not_found.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffered, install::kMaxLine + 1), '\n',
                                                   kAwait);
    if (!ec) {
        // The read may have gone past the line feed. With "ab\ncd" buffered, n is 3: "ab\n" is
        // returned and "cd" stays for the next call.
        std::string line = buffered.substr(0, n);
        buffered.erase(0, n);
        co_return line;
    }
    // Neither code is an operating system error, and the callers put the codes they receive under
    // system_category, so both are settled here. The cut-off, overlong or even empty text is
    // returned as a line, which the callers must pass to check_line.
    if (ec == asio::error::eof || ec == asio::error::not_found) co_return std::exchange(buffered, {});
    co_return std::unexpected(ec);
}

// `buffered` holds whatever came after the hello line. It has to travel with the socket, or the
// start of the next message would be lost.
struct Accepted {
    tcp::socket socket;
    std::string buffered;
};

// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Connections until one greets with the nonce from the worker's own socket;
// any other is dropped without a word.
async::Task<Result<Accepted>> accept_worker_hello(tcp::acceptor& acceptor, std::string nonce, int worker_pid,
                                                  std::chrono::nanoseconds first_line_limit) {
    const std::uint16_t listener_port = acceptor.local_endpoint().port();
    while (true) {
        auto [accept_error, socket] = co_await acceptor.async_accept(kAwait);
        // A failing acceptor ends the whole wait, while a bad connection only leads to the next
        // turn of the loop.
        if (accept_error) co_return fail(io_error(std::error_code(accept_error.value(), std::system_category())));
        std::string buffered;
        asio::steady_timer timer(socket.get_executor());
        timer.expires_after(first_line_limit);
        // Connections are handled one at a time, so a silent one is given up after
        // first_line_limit. With the defaults that is 5 s out of the 60 s hello_limit that the
        // caller allows for the whole wait.
        auto race = read_line(socket, buffered) || timer.async_wait(asio::use_awaitable);
        auto raced = co_await async::on_one_strand(std::move(race));
        // Index 1 means the timer finished first. Leaving the turn destroys the socket, which
        // closes the connection.
        if (raced.index() == 1) continue;
        auto line = std::get<0>(std::move(raced));
        if (!line || !install::check_line(*line)) continue;
        auto hello = install::parse_hello_json(*line);
        if (!hello || hello->nonce != nonce) continue;
        boost::system::error_code ignored;
        auto peer = socket.remote_endpoint(ignored);
        // Knowing the nonce is not enough: the peer's port and the listener's port together name
        // one loopback connection, and its far end has to belong to the started process.
        auto own = platform::loopback_socket_belongs_to(peer.port(), listener_port, worker_pid);
        // A lookup that failed counts like one that answered no. `ignored` is also read here,
        // because the port of `peer` means nothing when remote_endpoint failed.
        if (ignored || !own || !*own) continue;
        // By now the peer is known to be the started worker, so waiting for another connection
        // would not help: a worker without elevation or with another home folder ends the wait
        // with an error the user can act on.
        if (!hello->elevated || !paths_equal(hello->home, home_dir())) co_return fail(wrong_account());
        co_return Accepted{std::move(socket), std::move(buffered)};
    }
}

#pragma GCC diagnostic pop

// Blocks until the launcher returns, which is why the caller runs it on the thread pool. On
// success the result is the process id that the hello check and the later cleanup rely on.
Result<int> start_elevated_worker(const WorkerLaunch& launch, std::uint16_t port, const std::string& nonce) {
    std::filesystem::path program = launch.program;
    if (program.empty()) {
        // The link is resolved here because /proc/self means whichever process looks at it: read
        // by the launching tool, it would name that tool.
        auto self = platform::canonical_path("/proc/self/exe");
        if (!self) return fail(io_error(self.error()));
        program = *self;
    }
    platform::ElevatedLauncher launcher = launch.launcher ? launch.launcher
                                                          : platform::system_elevated_launcher(home_dir().string());
    // The arguments are positional: the switch, this process's id, the port to connect to, and the
    // nonce to repeat in the hello.
    auto started = launcher(program, {std::string(install::kWorkerSwitch), std::to_string(platform::process_id()),
                                      std::to_string(port), nonce});
    if (started) return *started;
    switch (started.error().kind) {
        case platform::LaunchFailure::Kind::cancelled:
            return fail(permission("Administrator permission was cancelled. Choose Retry and approve the system's authorization prompt."));
        case platform::LaunchFailure::Kind::no_handle:
            return fail(permission("The system's authorization tool did not start the installer."));
        case platform::LaunchFailure::Kind::other: break;
    }
    return fail(permission("Unable to start the administrator installer: " + started.error().text));
}

// Shared loop of the two await functions. `Wanted` is the one final event type accepted, and `T`
// is the value its outcome holds; any other event that is not progress ends the wait with
// `other_message`.
template <class Wanted, class T>
async::Task<Result<T>> await_final(WorkerConnection& conn, const install::ProgressSink& relay,
                                   std::string_view other_message) {
    while (true) {
        auto event = co_await receive_worker_event(conn);
        if (!event) co_return fail(std::move(event.error()));
        if (auto* p = std::get_if<install::WorkerProgress>(&*event)) {
            // An empty sink is allowed: progress is then read and dropped, so that the final event
            // can still be reached.
            if (relay) relay(*p);
            continue;
        }
        if (auto* w = std::get_if<Wanted>(&*event)) {
            if (!w->outcome) co_return fail(std::move(w->outcome.error()));
            co_return std::move(*w->outcome);
        }
        co_return fail(permission(std::string(other_message)));
    }
}

}  // namespace

WorkerConnection::WorkerConnection(tcp::socket socket, std::string buffered, int pid)
    : socket_(std::move(socket)), buffered_(std::move(buffered)), pid_(pid) {}

// The moved-from object is left with -1, so that its destructor does not end the worker the new
// object now holds.
WorkerConnection::WorkerConnection(WorkerConnection&& other) noexcept
    : socket_(std::move(other.socket_)), buffered_(std::move(other.buffered_)), pid_(std::exchange(other.pid_, -1)) {}

WorkerConnection::~WorkerConnection() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    platform::end_launched_process(pid_);
}

// g++ 12 takes the frame of a coroutine that awaits `a || b` for one made by
// another allocator (GCC bug 109224); the frame's own new and delete do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

Result<bool> desktop_is_elevated(const WorkerLaunch& launch) {
    if (launch.is_elevated) return launch.is_elevated();
    auto e = platform::is_process_elevated();
    if (!e) return fail(io_error(e.error()));
    return *e;
}

async::Task<Result<std::optional<WorkerConnection>>> connect_elevated_worker(const WorkerLaunch& launch,
                                                                            asio::thread_pool& pool,
                                                                            std::function<void()> asking) {
    auto elevated = desktop_is_elevated(launch);
    if (!elevated) co_return fail(std::move(elevated.error()));
    // An empty optional is a success, not an error: nothing was started and there is no connection
    // to use.
    if (*elevated) co_return std::optional<WorkerConnection>();

    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    // Port 0 lets the system choose a free port, so the number can be read only after the bind.
    // Listening comes before the start, since the worker may connect as soon as it runs.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(io_error(std::error_code(ec.value(), std::system_category())));
    const std::uint16_t port = acceptor.local_endpoint().port();
    // 32 random bytes give 64 hex digits, new for each attempt.
    const std::string nonce = encode_hex(random_bytes(32));

    if (asking) asking();
    // `launch` and `nonce` are captured by reference and used on a pool thread. This coroutine
    // waits for that call, so the nonce stays alive, but the caller must keep `launch` alive until
    // the coroutine ends.
    auto start = [&launch, port, &nonce] { return start_elevated_worker(launch, port, nonce); };
    Result<int> pid = fail(permission("the installer start did not finish"));
    try {
        pid = co_await async::run_blocking(pool, start);
    } catch (const std::exception& e) {
        co_return fail(permission(e.what()));
    }
    if (!pid) co_return fail(std::move(pid.error()));

    asio::steady_timer timer(executor);
    timer.expires_after(launch.hello_limit);
    auto race = accept_worker_hello(acceptor, nonce, *pid, launch.first_line_limit) ||
                timer.async_wait(asio::use_awaitable);
    auto raced = co_await async::on_one_strand(std::move(race));
    if (raced.index() == 1) {
        // No WorkerConnection holds the process id yet, so each failure from here on has to end
        // the worker itself.
        platform::end_launched_process(*pid);
        co_return fail(not_connected());
    }
    auto accepted = std::get<0>(std::move(raced));
    if (!accepted) {
        platform::end_launched_process(*pid);
        co_return fail(std::move(accepted.error()));
    }
    // From here the connection object owns the process, and its destructor ends it.
    co_return std::optional<WorkerConnection>(
        WorkerConnection(std::move(accepted->socket), std::move(accepted->buffered), *pid));
}

#pragma GCC diagnostic pop

async::Task<Status> send_install_request(WorkerConnection& conn, const install::InstallRequest& request) {
    auto line = install::encode_install_request_line(request);
    // An encoding failure returns before anything is written, so the worker never sees part of
    // that request.
    if (!line) co_return fail(std::move(line.error()));
    auto [ec, n] = co_await asio::async_write(conn.socket(), asio::buffer(*line), kAwait);
    if (ec) co_return fail(io_error(std::error_code(ec.value(), std::system_category())));
    co_return Status{};
}

async::Task<Result<install::WorkerEvent>> receive_worker_event(WorkerConnection& conn) {
    auto line = co_await read_line(conn.socket(), conn.buffered());
    if (!line) co_return fail(io_error(std::error_code(line.error().value(), std::system_category())));
    // A stream that ended early arrives here as a partial or empty line, so the check has to come
    // before the parsing.
    if (auto checked = install::check_line(*line); !checked) co_return fail(std::move(checked.error()));
    co_return install::parse_worker_event_json(*line);
}

async::Task<Result<install::NodeInstallResult>> await_installer_worker_result(WorkerConnection& conn,
                                                                             const install::ProgressSink& relay) {
    co_return co_await await_final<install::WorkerNodeFinished, install::NodeInstallResult>(
        conn, relay, "Unexpected Codex installer response");
}

async::Task<Result<install::CodexCliInstallResult>> await_installer_worker_codex_result(
    WorkerConnection& conn, const install::ProgressSink& relay) {
    co_return co_await await_final<install::WorkerFinished, install::CodexCliInstallResult>(
        conn, relay, "Unexpected Node.js installer response");
}

}  // namespace kavex::agents
