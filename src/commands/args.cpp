#include "commands/args.hpp"

#include "core/json/wipe.hpp"

namespace kavex::commands {

json::Expected<void> RecordChecks::check(std::string_view name, const json::Value& v) const {
    auto it = checks_.find(name);
    if (it == checks_.end()) return {};
    return it->second(v);
}

std::string RecordChecks::ts_type(std::string_view name, TsTypes& types) const {
    auto it = ts_.find(name);
    return it == ts_.end() ? "Record<string, unknown>" : it->second(types, name);
}

namespace {

bool optional_type(ArgType t) {
    return t == ArgType::OptString || t == ArgType::OptBool || t == ArgType::OptI32 || t == ArgType::OptRecord;
}

template <class T>
json::Expected<void> reads_as(const json::Value& v) {
    TRY(json::Codec<T>::from_value(v));
    return {};
}

json::Expected<void> read_by_type(const ArgEntry& arg, const json::Value& v, const RecordChecks& records) {
    switch (arg.type) {
        case ArgType::String: return reads_as<std::string>(v);
        case ArgType::OptString: return reads_as<std::optional<std::string>>(v);
        case ArgType::Bool: return reads_as<bool>(v);
        case ArgType::OptBool: return reads_as<std::optional<bool>>(v);
        case ArgType::U64: return reads_as<std::uint64_t>(v);
        case ArgType::I64: return reads_as<std::int64_t>(v);
        case ArgType::I32: return reads_as<std::int32_t>(v);
        case ArgType::OptI32: return reads_as<std::optional<std::int32_t>>(v);
        case ArgType::StringList: return reads_as<std::vector<std::string>>(v);
        case ArgType::MigrationTarget: return reads_as<MigrationTarget>(v);
        case ArgType::AnyValue: return {};
        case ArgType::Record: return records.check(arg.record, v);
        case ArgType::OptRecord:
            if (v.is_null()) return {};
            return records.check(arg.record, v);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> take_command_arg(std::string_view command, const ArgEntry& arg,
                                                  const json::Value& payload, const RecordChecks& records,
                                                  bool bytes_payload) {
    auto reject = [&](std::string_view why) {
        std::string text = "invalid args `";
        text += arg.key;
        text += "` for command `";
        text += command;
        text += "`: ";
        text += why;
        return std::unexpected(std::move(text));
    };
    if (bytes_payload) {
        return reject("command " + std::string(command) + " expected a value for key " + std::string(arg.key) +
                      " but the IPC call used a bytes payload");
    }
    const json::Value* v = payload.get(arg.key);
    if (!v) {
        if (optional_type(arg.type)) return {};
        return reject("command " + std::string(command) + " missing required key " + std::string(arg.key));
    }
    if (auto r = read_by_type(arg, *v, records); !r) return reject(r.error().display());
    return {};
}

std::expected<Args, std::string> take_command_args(const CommandEntry& entry, json::Value payload,
                                                   const RecordChecks& records, bool bytes_payload) {
    for (std::size_t i = 0; i < entry.arg_count(); ++i) {
        if (auto r = take_command_arg(entry.name, entry.args[i], payload, records, bytes_payload); !r)
            return std::unexpected(std::move(r).error());
    }
    return Args(std::move(payload));
}

void Args::wipe() const noexcept { json::wipe_value(payload_); }

const json::Value& Args::raw(std::string_view key) const {
    static const json::Value null_value;
    const json::Value* v = payload_.get(key);
    return v ? *v : null_value;
}

std::optional<std::string> Args::opt_string(std::string_view key) const {
    const auto& v = raw(key);
    if (auto* s = v.if_string()) return *s;
    return std::nullopt;
}

std::optional<bool> Args::opt_bool(std::string_view key) const {
    const auto& v = raw(key);
    if (auto* b = v.if_bool()) return *b;
    return std::nullopt;
}

std::optional<std::int32_t> Args::opt_i32(std::string_view key) const {
    const auto& v = raw(key);
    if (v.is_null()) return std::nullopt;
    return i32(key);
}

std::vector<std::string> Args::string_list(std::string_view key) const {
    return json::from_value<std::vector<std::string>>(raw(key)).value_or(std::vector<std::string>{});
}

MigrationTarget Args::migration_target(std::string_view key) const {
    return json::from_value<MigrationTarget>(raw(key)).value_or(MigrationTarget::Site);
}

}  // namespace kavex::commands
