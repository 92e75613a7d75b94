#pragma once
// A command invoked as the front end invokes it, waited for on the test's thread.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/provider_tray.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace kavex::commands::test {

inline shell::InvokeOutcome dispatch_call(Dispatcher& dispatcher, std::string name, std::string_view args) {
    std::promise<shell::InvokeOutcome> answer;
    auto future = answer.get_future();
    dispatcher.handler()(shell::InvokeRequest{std::move(name), json::parse_json_value(args).value()},
                         shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
    return future.get();
}

// The answer of a call that must succeed; a rejection fails the test with
// the command's name and the rejection.
inline json::Value dispatch_ok(Dispatcher& dispatcher, std::string name, std::string_view args) {
    auto outcome = dispatch_call(dispatcher, name, args);
    EXPECT_TRUE(outcome.ok) << name << ": " << json::compact_text(outcome.result());
    return outcome.result();
}

// The text of a rejection, which may arrive as a bare text or as an error
// object.
inline std::string message_of(const shell::InvokeOutcome& o) {
    return o.result().is_string() ? std::string(o.result().as_str()) : std::string(o.result()["message"].as_str());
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
