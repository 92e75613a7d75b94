#pragma once
// The owner's write of config.toml and its put-back as the rooms' own tests
// give them: the connection's record belongs to the codex room, which these
// rooms do not reach. As the owner does, the file is replaced only while it
// holds what the room read.

#include <filesystem>
#include <optional>
#include <string>

#include "core/atomic.hpp"
#include "core/error.hpp"
#include "migrate/migration_journal.hpp"

namespace kavex::migrate::test {

inline Status replace_config_holding(const std::filesystem::path& config, const std::optional<std::string>& expected,
                                     const std::optional<std::string>& text) {
    auto held = [&]() -> Status {
        if (TRY(read_optional_file(config)) != expected)
            return fail(refusal_error("config.toml changed meanwhile", RefusalReason::changed_meanwhile));
        return {};
    };
    TRY(held());
    if (!text) return remove_file_if_exists(config);
    return atomic_write_checked(config, *text, true, held);
}

// Gives a MigrationEnv or a TransitionEnv the test owner's write and put-back.
template <class Env>
Env& with_config_owner(Env& env) {
    env.write_config = [](const std::filesystem::path& config, const std::optional<std::string>& before,
                          const std::string& after) { return replace_config_holding(config, before, after); };
    env.put_back_config = [](const std::filesystem::path& config, const std::string& written,
                             const std::optional<std::string>& before) {
        return replace_config_holding(config, written, before);
    };
    return env;
}

}  // namespace kavex::migrate::test
