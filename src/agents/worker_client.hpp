#pragma once
// The desktop's side of the install worker: starts the program's own
// executable elevated, waits until the worker connects back and proves itself
// (the nonce, and a connection that is the worker's own), hands over one
// request, relays its progress and returns its outcome. The worker never
// outlives its exchange.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "install/progress.hpp"
#include "install/results.hpp"
#include "install/worker_protocol.hpp"
#include "platform/elevation.hpp"

namespace kavex::agents {

using namespace std::chrono_literals;

// How the desktop starts and reaches its worker; tests replace the launcher
// (a worker started unelevated) and shorten the limits.
struct WorkerLaunch {
    std::function<Result<bool>()> is_elevated;  // none: the operating system decides
    platform::ElevatedLauncher launcher;        // none: pkexec or sudo, keeping HOME
    std::filesystem::path program;              // empty: this executable
    std::chrono::nanoseconds hello_limit = 60s;
    std::chrono::nanoseconds first_line_limit = 5s;
};

// Whether this desktop process runs with administrator rights, as `launch` tells.
Result<bool> desktop_is_elevated(const WorkerLaunch& launch);

// The desktop's hold on a started worker: dropping it closes the connection
// and ends the worker.
class WorkerConnection {
public:
    WorkerConnection(boost::asio::ip::tcp::socket socket, std::string buffered, int pid);
    WorkerConnection(WorkerConnection&&) noexcept;
    WorkerConnection& operator=(WorkerConnection&&) = delete;
    ~WorkerConnection();

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    std::string& buffered() { return buffered_; }
    [[nodiscard]] int pid() const { return pid_; }

private:
    boost::asio::ip::tcp::socket socket_;
    std::string buffered_;  // read beyond the last line
    int pid_ = -1;
};

// None when this process is elevated (the caller installs in place).
// `asking` runs just before the system is asked to start the worker elevated
// (pkexec or sudo then asks the user), and not at all when no one is asked.
async::Task<Result<std::optional<WorkerConnection>>> connect_elevated_worker(const WorkerLaunch& launch,
                                                                            boost::asio::thread_pool& pool,
                                                                            std::function<void()> asking = {});
// Writes the request line whole.
async::Task<Status> send_install_request(WorkerConnection& conn, const install::InstallRequest& request);
async::Task<Result<install::WorkerEvent>> receive_worker_event(WorkerConnection& conn);
// Relays every Progress to `relay` until the expected final event.
async::Task<Result<install::NodeInstallResult>> await_installer_worker_result(WorkerConnection& conn,
                                                                             const install::ProgressSink& relay);
async::Task<Result<install::CodexCliInstallResult>> await_installer_worker_codex_result(
    WorkerConnection& conn, const install::ProgressSink& relay);

}  // namespace kavex::agents
