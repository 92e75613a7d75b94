/*
 * Carries a named call from lookup to its reply. CommandBodies holds the registered bodies and
 * their result types; Dispatcher looks the name up in the command table, then runs an inline body
 * directly or spawns run_task. Both routes read the arguments first, so bad arguments are rejected
 * even where no body is registered. An exception from a body or its maker becomes an internal
 * error in the reply.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <exception>

namespace kavex::commands {

namespace {

bool runs_inline(const CommandEntry& entry) { return entry.runs == Runs::Inline; }

// A body that ended by an exception answers like a failed background task.
shell::InvokeOutcome ended_abnormally(const CommandEntry& entry, const std::exception_ptr& e) {
    return reply_with_error(
        internal_error(fmt::format("command `{}` failed: {}", entry.name, async::exception_text(e))));
}

}  // namespace

KavexError not_yet_built(std::string_view name) {
    return internal_error(fmt::format("command `{}` is not yet built", name));
}

// Refuses an unknown name, a command that runs as a task, and an empty function. A repeated name
// replaces the earlier body.
bool CommandBodies::add_inline(std::string_view name, InlineBody body) {
    const auto* entry = find_command(name);
    if (entry == nullptr || !runs_inline(*entry) || !body) return false;
    inline_.insert_or_assign(std::string(name), std::move(body));
    // The earlier body's result type no longer applies; the typed variant records its own only
    // after this returns true.
    results_.erase(std::string(name));
    return true;
}

bool CommandBodies::add_task(std::string_view name, TaskBody body) {
    const auto* entry = find_command(name);
    if (entry == nullptr || runs_inline(*entry) || !body) return false;
    tasks_.insert_or_assign(std::string(name), std::move(body));
    // run_task prefers a body made on receipt, so a maker left here would keep shadowing the new
    // body.
    received_.erase(std::string(name));
    results_.erase(std::string(name));
    return true;
}

bool CommandBodies::add_received_task(std::string_view name, ReceivedBody make) {
    const auto* entry = find_command(name);
    if (entry == nullptr || runs_inline(*entry) || !make) return false;
    received_.insert_or_assign(std::string(name), std::move(make));
    tasks_.erase(std::string(name));
    results_.erase(std::string(name));
    return true;
}

// The pointer leads into a map node, which stays put while other names are added.
const InlineBody* CommandBodies::find_inline(std::string_view name) const {
    auto it = inline_.find(name);
    return it == inline_.end() ? nullptr : &it->second;
}

const TaskBody* CommandBodies::find_task(std::string_view name) const {
    auto it = tasks_.find(name);
    return it == tasks_.end() ? nullptr : &it->second;
}

const ReceivedBody* CommandBodies::find_received(std::string_view name) const {
    auto it = received_.find(name);
    return it == received_.end() ? nullptr : &it->second;
}

std::string CommandBodies::ts_result(std::string_view name, TsTypes& types) const {
    auto it = results_.find(name);
    return it == results_.end() ? "unknown" : it->second(types, name);
}

Dispatcher::Dispatcher(async::Runtime& runtime, ManagedStates states, CommandBodies bodies, RecordChecks records)
    : runtime_(runtime), states_(std::move(states)), bodies_(std::move(bodies)), records_(std::move(records)) {}

// Request and reply are moved from only once the name is found, so after false the caller can
// still use both.
bool Dispatcher::dispatch(shell::InvokeRequest& request, shell::Reply& reply) {
    const CommandEntry* entry = find_command(request.name);
    if (entry == nullptr) return false;
    if (runs_inline(*entry)) {
        reply.send(run_inline(*entry, request.args));
    } else {
        // A body made on receipt is made here, in the order the calls came;
        // everything else, argument reading included, happens off this thread.
        TaskBody made;
        if (const ReceivedBody* make = bodies_.find_received(entry->name)) {
            try {
                made = (*make)();
            } catch (...) {
                reply.send(ended_abnormally(*entry, std::current_exception()));
                // True although the maker failed: the reply is already spent, and false would make
                // the handler answer again.
                return true;
            }
        }
        // The task keeps references to this dispatcher and the table entry, so both must outlive
        // it.
        runtime_.spawn(run_task(*entry, std::move(request.args), std::move(made), std::move(reply)),
                       std::string(entry->name));
    }
    return true;
}

shell::CommandHandler Dispatcher::handler() {
    return [this](shell::InvokeRequest request, shell::Reply reply) {
        if (!dispatch(request, reply)) reply.reject(json::Value(fmt::format("Command {} not found", request.name)));
    };
}

shell::InvokeOutcome Dispatcher::run_inline(const CommandEntry& entry, const json::Value& payload) {
    auto args = take_command_args(entry, payload, records_);
    if (!args) return shell::InvokeOutcome::rejected(json::Value(std::move(args).error()));
    const InlineBody* body = bodies_.find_inline(entry.name);
    if (body == nullptr) return reply_with_error(not_yet_built(entry.name));
    CommandCall call{entry, states_, std::move(*args), runtime_};
    try {
        return (*body)(call);
    } catch (...) {
        return ended_abnormally(entry, std::current_exception());
    }
}

async::Task<void> Dispatcher::run_task(const CommandEntry& entry, json::Value payload, TaskBody made,
                                       shell::Reply reply) {
    shell::InvokeOutcome outcome;
    // The arguments keep the one copy, which a command given a secret wipes.
    auto args = take_command_args(entry, std::move(payload), records_);
    if (!args) {
        reply.reject(json::Value(std::move(args).error()));
        co_return;
    }
    // A coroutine lambda reads its captures through its function object, which must therefore stay
    // in place until the body finishes: `made` lives in this coroutine's frame, a registered body
    // in bodies_.
    const TaskBody* body = made ? &made : bodies_.find_task(entry.name);
    if (body == nullptr) {
        reply.send(reply_with_error(not_yet_built(entry.name)));
        co_return;
    }
    // Also kept in this frame, since the body takes the call by reference and may still read it
    // after suspending.
    CommandCall call{entry, states_, std::move(*args), runtime_};
    std::exception_ptr failure;
    try {
        outcome = co_await (*body)(call);
    } catch (...) {
        failure = std::current_exception();
    }
    // Success and failure meet here, so the reply is sent once, outside the try block.
    if (failure) outcome = ended_abnormally(entry, failure);
    reply.send(std::move(outcome));
}

}  // namespace kavex::commands
