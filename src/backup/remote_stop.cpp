/*
 * Sets the flag before waking waiters, so a woken until_requested() finds its condition already
 * true.
 */
#include "backup/remote_stop.hpp"

namespace kavex::backup {

void RemoteStop::request() {
    requested_.store(true, std::memory_order_release);
    asked_.notify_waiters();
}

async::Task<void> RemoteStop::until_requested() {
    co_await asked_.wait_unless([this] { return requested(); });
}

}  // namespace kavex::backup
