#pragma once
// What the connection modes need of the client files themselves: the Codex
// connection catalog, the guarded UTF-8 read of a client file, the digest of
// a client's files, the display text of a planned file change with every
// secret hidden, the environment variables that would override what a mode
// writes, and the backup copies with their ledger taken before a mode changes
// anything.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/command_records.hpp"
#include "binding/journals.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"

namespace kavex::binding {

// connection-catalogs/<client>.json in the data folder: the model catalog
// that the removed aggregate mode wrote for Codex.
std::filesystem::path connection_catalog_path(std::string_view client);

// The file's text exactly as stored, none when missing; a folder or link is
// refused by the guarded read, bytes that are not UTF-8 with "配置不是 UTF-8。".
Result<std::optional<std::string>> read_connection_file_text(const std::filesystem::path& path);

// SHA-256 hex of the compact array of the digests of the client's files
// (null for a missing one): Codex's config.toml, auth.json and connection
// catalog; any other client the Claude Code pair.
Result<std::string> fingerprint_agent_connection(std::string_view client);

// A JSON (or else TOML) text as redacted pretty JSON; any other text the
// fixed notice that the copy is to be looked at in the backup.
std::string preview_config_text(std::string_view text);
// Every member whose name (ASCII letters lower-cased) contains key, token,
// secret, password or authorization, or is env, headers or http_headers,
// becomes "[已隐藏]", at any depth.
void redact_config_value(json::Value& value);

// One entry per planned change, in order: the texts as preview_config_text
// shows them, the secret hidden in the new text first.
std::vector<FilePreview> build_preview_files(const std::vector<ConfigChange>& changes, std::string_view secret);

// Where a stored variable was found, named as the system's own keys name them.
inline constexpr std::string_view kUserEnvironmentKeyName = "Environment";
inline constexpr std::string_view kMachineEnvironmentKeyName =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A stored environment variable whose name begins with one of a client's
// prefixes, and where it is stored.
struct EnvironmentOverride {
    std::string name;
    std::string key;

    static auto json_record() {
        return json::record<EnvironmentOverride>("EnvironmentOverride", json::lenient,
                                                 json::field("name", &EnvironmentOverride::name),
                                                 json::field("key", &EnvironmentOverride::key));
    }
    friend bool operator==(const EnvironmentOverride&, const EnvironmentOverride&) = default;
};

// Where a variable is stored and what is stored there: the user's store, then
// the machine's; none for a store that cannot be read.
struct StoredEnvironment {
    std::string key;
    std::optional<std::vector<std::pair<std::string, std::string>>> variables;
};
using EnvironmentStores = std::function<std::vector<StoredEnvironment>()>;
// The system's stores (environment.d folders of the user and the machine),
// named by the keys that stand for them.
std::vector<StoredEnvironment> system_environment_stores();

// The stored variables that would override the client's configuration (the
// process's own environment is not consulted); names are compared with their
// ASCII letters upper-cased.
std::vector<EnvironmentOverride> read_machine_environment_value(std::string_view client,
                                                                const EnvironmentStores& stores = system_environment_stores);

// Copies each file (its bytes, or nothing for a missing one) to
// <folder>/<i>.backup, then writes ledger.json; the folder is private (0700)
// and every copy owner-only, since client files may hold keys. A folder or
// link in the list ends it with the guarded read's error, before the ledger.
Result<OperationBackup> record_mode_backup(const std::filesystem::path& folder, std::string_view id,
                                           const std::vector<std::filesystem::path>& files,
                                           const Clock& clock = real_clock());
// backups/connection-modes in the data folder.
std::filesystem::path mode_backups_dir();

}  // namespace kavex::binding
