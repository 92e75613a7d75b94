#pragma once
// Environment variables: the running process's own, and those stored for the
// machine and for the user, read afresh on every call, so that a change made
// after this process started is seen.
// On Windows these are the registry's Environment keys; here they are the
// environment.d folders that the session manager reads at login:
// /etc/environment.d for the machine, $XDG_CONFIG_HOME/environment.d (else
// ~/.config/environment.d) for the user, each the NAME=VALUE lines of its
// "*.conf" files in name order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>
#include <string>
#include <vector>

namespace kavex::platform {

enum class EnvironmentStore : unsigned char { machine, user };

struct StoredVariable {
    std::string name;
    std::string value;
    friend bool operator==(const StoredVariable&, const StoredVariable&) = default;
};

// The running process's environment as NAME=VALUE pairs, in its order.
std::vector<StoredVariable> process_environment();

// The variables in stored order; none when the store cannot be opened.
// Lines that are blank, comments ("#") or without "=" are skipped; a value
// wrapped in one pair of matching quotes loses them.
std::optional<std::vector<StoredVariable>> read_stored_environment(EnvironmentStore store);
// The same, telling a store that is not there (none) from one that cannot be
// read: a folder or a "*.conf" file of it that exists but cannot be listed or
// read is that error.
std::expected<std::optional<std::vector<StoredVariable>>, std::error_code> read_stored_environment_checked(
    EnvironmentStore store);

// The user's own search-path entries, the stand-in of the user's stored Path
// value: the line "PATH=<value>:${PATH}" of the file kPathFile in the user
// store, which puts the entries in front of the PATH a session inherits. None
// when the file or its PATH line is missing.
inline constexpr const char* kPathFile = "90-kavex-path.conf";
std::expected<std::optional<std::string>, std::error_code> read_user_path_value();
// Writes the value through a temporary file and a rename; a value holding a
// line break is refused (EINVAL).
std::error_code write_user_path_value(std::string_view value);

// Sets one variable of the user store, or removes it (none): the file
// "91-kavex-<NAME>.conf" holds the line NAME=VALUE alone, replaced through a
// flushed temporary file and a rename. The file sorts after the PATH file, so
// its value wins over earlier files. Values the session manager would change
// while reading them (line breaks, "$", "\\", quotes, backquotes, blanks at
// either end, NUL) are refused with EINVAL, as are names other than
// [A-Za-z_][A-Za-z0-9_]*.
std::error_code write_user_variable(std::string_view name, const std::optional<std::string>& value);

// Tells running programs that the stored environment changed. Nothing here
// listens (a session reads the store when it starts), so no program ever
// confirms it: false. The count serves tests.
bool announce_environment_change();
std::uint64_t environment_change_count();

}  // namespace kavex::platform
