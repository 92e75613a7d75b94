#pragma once
// A loop of its own for clients whose owner runs none: an io_context and the
// one thread that runs it, both ended with the loop's owner.

#include <memory>
#include <thread>

#include "core/http/types.hpp"

namespace kavex::http {

// Its end gives every transfer still waiting on it back to its requester
// ("the program is closing"), drops the work still queued (a request or read
// asked for as the loop ends: its task ends on its own executor) and joins
// the thread. The clients made on its network keep its context (not its
// thread), so one may outlive the loop; what it is asked after the loop's end
// is dropped the same way, as a context that has shut down drops all work.
class ClientLoop {
public:
    ClientLoop();
    // Stops the thread, which ends what waits, and joins it (from the loop's
    // own thread, which cannot be joined, it ends once the work it runs returns).
    ~ClientLoop();
    ClientLoop(const ClientLoop&) = delete;
    ClientLoop& operator=(const ClientLoop&) = delete;

    // For Client::create; add trust roots, overrides and proxy rules to taste.
    [[nodiscard]] Network network() const;

private:
    struct Context;
    std::shared_ptr<Context> context_;
    std::thread thread_;
};

}  // namespace kavex::http
