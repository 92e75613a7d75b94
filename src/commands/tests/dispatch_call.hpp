#pragma once
// A command invoked as the front end invokes it, waited for on the test's thread.

#include <future>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/json/reader.hpp"

namespace kavex::commands::test {

inline shell::InvokeOutcome dispatch_call(Dispatcher& dispatcher, std::string name, std::string_view args) {
    std::promise<shell::InvokeOutcome> answer;
    auto future = answer.get_future();
    dispatcher.handler()(shell::InvokeRequest{std::move(name), json::parse_json_value(args).value()},
                         shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
    return future.get();
}

}  // namespace kavex::commands::test
