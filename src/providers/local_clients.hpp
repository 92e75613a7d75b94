#pragma once
// Gemini CLI and OpenCode bound to a local provider by writing their own
// files: the bindings store (local-client-bindings/bindings.json, one binding
// per client) with the originals of each client's files from before its first
// binding, the labels and digests that name those files across runs, the
// managed fields a binding changes and a restore puts back, and the switch and
// restore themselves. Client files and the store change together through the
// journaled transaction beside the store; an interrupted one is finished or
// rolled back by the next load of the store, before anything else reads it.

#include <cstdint>
#include <span>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/baselines.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "providers/provider_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers {

inline constexpr std::uint64_t kClientTextCap = 16'777'216;
inline constexpr std::uint64_t kOriginalsCap = 67'108'864;
inline constexpr std::string_view kOpenCodeProviderId = "kavex_desktop";

using FileTexts = std::vector<std::optional<std::string>>;

// ---- client files

// The file's text, or none when nothing is at the path. Refuses a link or a
// non-folder on the way, a link, folder or file above `cap` at the path, and
// text that is not UTF-8.
Result<std::optional<std::string>> read_client_config_text(const std::filesystem::path& path, std::uint64_t cap);
// Strict JSON whose root is an object; none counts as "{}".
Result<json::Object> parse_gemini_settings(const std::optional<std::string>& text);
// The .env lines (each with its own line ending) whose key is not managed, or only those whose key is.
std::string strip_managed_env_lines(std::string_view text);
std::string keep_managed_env_lines(std::string_view text);
std::string_view opencode_npm_package(std::string_view api_format);
// opencode.json with the program's provider block and model; `owned`: the
// bindings store already holds OpenCode's binding, so an existing block is ours.
Result<std::string> render_opencode_provider(const std::optional<std::string>& text,
                                             const settings::LocalProvider& provider, std::string_view key,
                                             bool owned);

// ---- managed fields

// SHA-256 hex of the managed fields of the client's files (set order).
Result<std::string> connection_fingerprint(std::string_view client, const FileTexts& files);
// The managed fields back from `before`, every other edit of `current` kept;
// none: the file is to be removed.
Result<FileTexts> merge_restore_files(std::string_view client, const FileTexts& current, const FileTexts& before);
// One key path of `before` set (or removed) in `current`.
Status restore_managed_path(json::Value& current, const json::Value& before, std::span<const std::string_view> path);

// ---- the store

struct LocalClientStore {
    std::filesystem::path root;  // <data folder>/local-client-bindings
    std::filesystem::path gemini_home;
    std::filesystem::path opencode_config;
};

Result<LocalClientStore> open_local_client_store();
Result<std::vector<std::filesystem::path>> local_client_files(const LocalClientStore& store, std::string_view client);
Result<FileTexts> read_local_client_files(const LocalClientStore& store, std::string_view client);
// "<client>:<index>:<SHA-256 hex of the path>".
Result<std::string> client_file_label(std::string_view client, std::size_t index, const std::filesystem::path& path);
Result<std::string> local_client_digest(const LocalClientStore& store, std::string_view client);
Result<std::filesystem::path> client_originals_path(const std::filesystem::path& root, std::string_view baseline_id);
// Settles an interrupted transaction first.
Result<binding::ClientBaselineStore> load_local_client_bindings(const LocalClientStore& store);
Result<bool> provider_has_client_binding(const LocalClientStore& store, std::string_view provider_id);
// "saved", "changed", "pending" or "active".
Result<std::string> local_client_binding_state(const LocalClientStore& store, const settings::LocalProvider& provider);
Result<std::filesystem::path> check_restore_client_path(const LocalClientStore& store, std::string_view label);

// ---- switch and restore

Result<ProviderSwitchResult> bind_local_client(const LocalClientStore& store, const settings::LocalProvider& provider,
                                               std::string_view key, std::string_view expected_digest);
// `force`: the managed fields come back from the originals even when someone
// changed them after the switch (the user saw that change and chose this).
Status restore_local_client_files(const LocalClientStore& store, const settings::LocalProvider& provider,
                                  std::string_view expected_digest, bool force = false);

}  // namespace kavex::providers
