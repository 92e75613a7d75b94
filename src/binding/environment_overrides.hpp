#pragma once
// The variables stored for the user and for the machine that would override
// what the program writes into a client's files (a base URL or a key the
// client reads from its environment first).

#include <string>
#include <string_view>
#include <vector>

namespace kavex::binding {

// Where a stored variable was found, named as the system's own keys name them.
inline constexpr std::string_view kUserEnvironmentKeyName = "Environment";
inline constexpr std::string_view kMachineEnvironmentKeyName =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

struct EnvironmentOverride {
    std::string name;  // as stored
    std::string key;   // kUserEnvironmentKeyName or kMachineEnvironmentKeyName
    friend bool operator==(const EnvironmentOverride&, const EnvironmentOverride&) = default;
};

// The stored variables (the user's first, then the machine's, each in stored
// order) whose upper-cased name begins with one of the client's prefixes;
// empty for a client without prefixes. A store that cannot be read is
// skipped; the process's own environment is not consulted. Never fails.
std::vector<EnvironmentOverride> read_machine_environment_value(std::string_view client);

}  // namespace kavex::binding
