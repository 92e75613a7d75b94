#pragma once
// A command invoked as the front end invokes it, waited for on the test's thread.

#include <future>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/provider_tray.hpp"
#include "core/json/reader.hpp"

namespace kavex::commands::test {

inline shell::InvokeOutcome dispatch_call(Dispatcher& dispatcher, std::string name, std::string_view args) {
    std::promise<shell::InvokeOutcome> answer;
    auto future = answer.get_future();
    dispatcher.handler()(shell::InvokeRequest{std::move(name), json::parse_json_value(args).value()},
                         shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
    return future.get();
}

// Provider commands end by starting a tray rebuild that reads every client's
// state; waits for one that runs, so that no task outlives a test.
inline void wait_for_tray_rebuild(async::Runtime& runtime, Dispatcher& dispatcher) {
    const ManagedStates states = dispatcher.states();
    if (!states.tray) return;
    runtime.block_on([](ManagedStates held) -> async::Task<void> {
        auto quiet = co_await held.tray->rebuild_lock.lock();
    }(states));
}

}  // namespace kavex::commands::test
