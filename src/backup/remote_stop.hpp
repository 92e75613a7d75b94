#pragma once
// A stop the window asks of a remote operation under way (its dialog closed
// while the operation ran): the operation ends at its next step as stopped,
// an upload giving back the lock it holds first, as at quit, and the
// transfer under way reset, so that the server drops what it got of it.

#include <atomic>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"

namespace kavex::backup {

class RemoteStop {
public:
    // Any thread.
    void request();
    [[nodiscard]] bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
    // Returns once the stop is asked, at once when it was; a cancelled wait
    // (a race's loser) ends at once.
    async::Task<void> until_requested();

private:
    std::atomic<bool> requested_{false};
    async::Notify asked_;
};

}  // namespace kavex::backup
