#pragma once
// Reading a command's arguments from the call's JSON object, by key, before
// its body runs; every failure becomes the rejection text of the call.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/ts_types.hpp"
#include "core/json/codec.hpp"

namespace kavex::commands {

// Where `migration_recover` moves the Codex conversations.
enum class MigrationTarget : std::uint8_t { Site, Official };

// Checks that a value reads as one argument record; the failure text is the
// record reader's own.
using RecordCheck = std::function<json::Expected<void>(const json::Value&)>;

template <class T>
RecordCheck record_check() {
    return [](const json::Value& v) -> json::Expected<void> {
        TRY(json::from_value<T>(v));
        return {};
    };
}

// The readers of the argument records, by record name.
class RecordChecks {
public:
    void add(std::string_view name, RecordCheck check) { checks_.insert_or_assign(std::string(name), std::move(check)); }
    template <class T>
    void add(std::string_view name) {
        add(name, record_check<T>());
        if constexpr (json::Record<T>)
            ts_.insert_or_assign(std::string(name), &ts_read_record<T>);
        else
            ts_.insert_or_assign(std::string(name), &ts_read_value<T>);
    }
    // The keys a value taken as it is may carry, for its TypeScript only.
    template <class T>
    void describe(std::string_view name) {
        ts_.insert_or_assign(std::string(name), &ts_read_record<T>);
    }
    // Records whose reader is not known yet pass unchecked.
    [[nodiscard]] json::Expected<void> check(std::string_view name, const json::Value& v) const;
    [[nodiscard]] bool has(std::string_view name) const { return checks_.contains(name); }
    // The TypeScript of the record as the front end sends it; any object for
    // a record whose reader is not known.
    [[nodiscard]] std::string ts_type(std::string_view name, TsTypes& types) const;

private:
    std::map<std::string, RecordCheck, std::less<>> checks_;
    std::map<std::string, TsEmitter, std::less<>> ts_;
};

// The arguments of one call, checked against the command's table row.
class Args {
public:
    Args() = default;
    explicit Args(json::Value payload) : payload_(std::move(payload)) {}

    // The raw value of an argument; null for an absent optional one.
    [[nodiscard]] const json::Value& raw(std::string_view key) const;

    [[nodiscard]] std::string string(std::string_view key) const { return std::string(raw(key).as_str()); }
    [[nodiscard]] std::optional<std::string> opt_string(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const { return raw(key).as_bool(); }
    [[nodiscard]] std::optional<bool> opt_bool(std::string_view key) const;
    [[nodiscard]] std::uint64_t u64(std::string_view key) const { return raw(key).as_u64().value_or(0); }
    [[nodiscard]] std::int64_t i64(std::string_view key) const { return raw(key).as_i64().value_or(0); }
    [[nodiscard]] std::int32_t i32(std::string_view key) const { return static_cast<std::int32_t>(i64(key)); }
    [[nodiscard]] std::optional<std::int32_t> opt_i32(std::string_view key) const;
    [[nodiscard]] std::vector<std::string> string_list(std::string_view key) const;
    [[nodiscard]] MigrationTarget migration_target(std::string_view key) const;
    // A record argument, read again by its type's reader (it was checked before the body ran).
    template <class T>
    [[nodiscard]] T record(std::string_view key) const {
        return json::from_value<T>(raw(key)).value();
    }
    template <class T>
    [[nodiscard]] std::optional<T> opt_record(std::string_view key) const {
        const auto& v = raw(key);
        if (v.is_null()) return std::nullopt;
        return json::from_value<T>(v).value();
    }
    // Overwrites every text of the call's arguments with zero bytes where it
    // stands: for a command given a secret (a password), once it has taken
    // what it needs into buffers of its own.
    void wipe() const noexcept;

private:
    mutable json::Value payload_;
};

// Reads every argument of the row in order; the first failure gives the
// rejection text "invalid args `key` for command `name`: ...".
// The payload becomes the Args' own (a caller that moves it in keeps no copy).
std::expected<Args, std::string> take_command_args(const CommandEntry& entry, json::Value payload,
                                                   const RecordChecks& records, bool bytes_payload = false);

// One argument (the step above, for one key).
std::expected<void, std::string> take_command_arg(std::string_view command, const ArgEntry& arg,
                                                  const json::Value& payload, const RecordChecks& records,
                                                  bool bytes_payload = false);

}  // namespace kavex::commands

template <>
struct kavex::json::EnumNames<kavex::commands::MigrationTarget> {
    static constexpr std::array<std::string_view, 2> names{"site", "official"};
};
