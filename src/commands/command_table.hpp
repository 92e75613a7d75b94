#pragma once
// The table of the front end's commands.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavex::commands {

// How an argument is read from the call's JSON object.
enum class ArgType : std::uint8_t {
    String,
    OptString,    // a string, or null/absent for none
    Bool,
    OptBool,
    U64,
    I64,
    I32,
    OptI32,
    StringList,
    MigrationTarget,
    AnyValue,     // handed to the body as it is (`record` may name the keys it knows)
    Record,       // read by the reader of `record`
    OptRecord,    // the same, or null/absent for none
};

// The managed states a command is given (not read from its arguments).
enum class Inject : std::uint8_t { None, Core, App, Proxy, Manager, Updates, State };

enum class Runs : std::uint8_t {
    Inline,    // within the dispatcher's call, on the window loop's thread
    Task,      // as its own task on the runtime
    TaskPool,  // as a task that hands blocking work to the blocking pool
};

struct ArgEntry {
    std::string_view key;  // empty: no argument (end of the list)
    ArgType type = ArgType::String;
    std::string_view record;  // the record's name for Record and OptRecord; the known keys of AnyValue
};

struct CommandEntry {
    std::string_view name;
    std::array<ArgEntry, 4> args;
    std::array<Inject, 3> injected;
    Runs runs;

    [[nodiscard]] std::size_t arg_count() const {
        std::size_t n = 0;
        while (n < args.size() && !args[n].key.empty()) ++n;
        return n;
    }
    [[nodiscard]] bool injects(Inject i) const {
        for (auto x : injected)
            if (x == i) return true;
        return false;
    }
};

// Sorted by name.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

}  // namespace kavex::commands
