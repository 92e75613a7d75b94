#pragma once
// The one handler of the front end's command calls: finds the command by its
// exact name, gives it the managed states it names, reads its arguments in
// table order before its body runs, runs inline commands in the call itself
// (on the window loop's thread) and every other command as its own task on
// the runtime, and answers with the written result or a rejection. A task
// command may have its body made as the call is received, on the caller's
// thread, so that what the call holds from then on (a stop a later call asks
// of it) exists before any later call runs.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/args.hpp"
#include "commands/command_table.hpp"
#include "commands/result.hpp"
#include "commands/states.hpp"
#include "core/async/runtime.hpp"
#include "shell/shell_host.hpp"

namespace kavex::commands {

// One call as its body sees it.
struct CommandCall {
    const CommandEntry& entry;
    ManagedStates& states;
    Args args;
    async::Runtime& runtime;  // its blocking pool takes the body's file work
};

using InlineBody = std::function<shell::InvokeOutcome(const CommandCall&)>;
using TaskBody = std::function<async::Task<shell::InvokeOutcome>(const CommandCall&)>;
// Makes the body of one call when the call is received, before its
// arguments are read and its task starts.
using ReceivedBody = std::function<TaskBody()>;

// The bodies that exist, by command name. A command without one answers
// INTERNAL "command `name` is not yet built" once its arguments were read.
class CommandBodies {
public:
    // False when the name is not a command or the body's kind does not match how the command runs.
    bool add_inline(std::string_view name, InlineBody body);
    bool add_task(std::string_view name, TaskBody body);
    bool add_received_task(std::string_view name, ReceivedBody make);

    // A body with a typed result: f(call) -> Result<T> (or Status for no value).
    template <class F>
    bool add_inline_result(std::string_view name, F f) {
        using R = std::invoke_result_t<F&, const CommandCall&>;
        return add_inline(name, [f = std::move(f)](const CommandCall& call) { return reply_with(f(call)); }) &&
               typed(name, &ts_reply<R>);
    }
    // f(call) -> async::Task<Result<T>>.
    template <class F>
    bool add_task_result(std::string_view name, F f) {
        using R = typename std::invoke_result_t<F&, const CommandCall&>::value_type;
        return add_task(name, [f = std::move(f)](const CommandCall& call) -> async::Task<shell::InvokeOutcome> {
            co_return reply_with(co_await f(call));
        }) && typed(name, &ts_reply<R>);
    }
    // make() -> f, made for each call on receipt; f(call) -> async::Task<Result<T>>.
    template <class Make>
    bool add_received_task_result(std::string_view name, Make make) {
        using F = std::invoke_result_t<Make&>;
        using R = typename std::invoke_result_t<F&, const CommandCall&>::value_type;
        return add_received_task(name, [make = std::move(make)]() -> TaskBody {
            return [f = make()](const CommandCall& call) -> async::Task<shell::InvokeOutcome> {
                co_return reply_with(co_await f(call));
            };
        }) && typed(name, &ts_reply<R>);
    }

    [[nodiscard]] const InlineBody* find_inline(std::string_view name) const;
    [[nodiscard]] const TaskBody* find_task(std::string_view name) const;
    [[nodiscard]] const ReceivedBody* find_received(std::string_view name) const;
    // The TypeScript of what the command's reply carries; "unknown" for a
    // body of no declared result type, or none.
    [[nodiscard]] std::string ts_result(std::string_view name, TsTypes& types) const;

private:
    bool typed(std::string_view name, TsEmitter result) {
        results_.insert_or_assign(std::string(name), result);
        return true;
    }

    std::map<std::string, TsEmitter, std::less<>> results_;
    std::map<std::string, InlineBody, std::less<>> inline_;
    std::map<std::string, TaskBody, std::less<>> tasks_;
    std::map<std::string, ReceivedBody, std::less<>> received_;
};

class Dispatcher {
public:
    Dispatcher(async::Runtime& runtime, ManagedStates states, CommandBodies bodies, RecordChecks records = {});
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // True when the name is a command: the reply is then sent by the command,
    // now or later. False leaves the reply to the caller. Never blocks on a
    // task command.
    bool dispatch(shell::InvokeRequest& request, shell::Reply& reply);

    // The handler for the host; an unknown name is rejected with "Command {name} not found".
    // The dispatcher must outlive the host.
    shell::CommandHandler handler();

    ManagedStates& states() { return states_; }

private:
    shell::InvokeOutcome run_inline(const CommandEntry& entry, const json::Value& payload);
    // `made`: the body made on receipt, if the command has one.
    async::Task<void> run_task(const CommandEntry& entry, json::Value payload, TaskBody made, shell::Reply reply);

    async::Runtime& runtime_;
    ManagedStates states_;
    CommandBodies bodies_;
    RecordChecks records_;
};

// The rejection of a command whose body is not built yet.
KavexError not_yet_built(std::string_view name);

}  // namespace kavex::commands
