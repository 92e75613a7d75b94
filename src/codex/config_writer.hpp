#pragma once
// Puts the config.toml plan on disk and takes it back: back up, write
// atomically, read back and verify, and keep the record of scope
// "codex_config" in the agents' manifest. The prior provider entries (which
// can hold a bearer token) are kept in the vault; the manifest holds only a
// reference to them.
//
// The record reaches manifest.json before the file changes, and it keeps the
// values from before the first write through every later write, so that a
// disconnect always returns to the file as it was before it, whenever the
// program was stopped. The file is replaced only while it still holds what was
// read. A read-back that fails puts the earlier bytes back when the file still
// holds what was written; when it does not, or the put-back fails, the record
// stays and the failure says so.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "binding/client_write_input.hpp"
#include "clients/manifest.hpp"
#include "codex/config_plan.hpp"
#include "core/error.hpp"
#include "core/vault.hpp"

namespace kavex::codex {

inline constexpr std::string_view kCodexConfigScope = "codex_config";
inline constexpr std::string_view kCodexConfigStrategy = "toml: format-preserving edit of managed keys";
// The member that stands for a prior value kept in the vault.
inline constexpr std::string_view kVaultRefMember = "__vault_ref";

// Called between the write and its read-back; tests stand in for another
// program that changes the file at that moment.
using AfterWriteHook = std::function<void(const std::filesystem::path&)>;

// `keep_backups`: a pinned copy before the first change, an ordinary copy
// before every change. `base_url`: a local endpoint's own URL.
Result<CodexConfigPlan> write_codex_config_toml(const binding::ClientWriteInput& input, clients::Manifest& manifest,
                                                const Vault& vault, bool keep_backups,
                                                const std::optional<std::string>& base_url,
                                                const AfterWriteHook& after_write = {});

// Puts the recorded prior values back and drops the record, then does the same
// for auth.json (disconnect_codex_auth_json). `keep_provider` leaves
// model_provider and the provider entry (without its token). A file that
// already holds its prior values is not written.
Status disconnect_codex_config(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               bool keep_provider);

// The prior values as the manifest keeps them: each recorded provider entry's
// text moved into the vault, {"__vault_ref": handle} in its place.
Result<json::Value> store_prior_secrets(const json::Value& prior_values, const Vault& vault);
// The prior values with every vault reference read back (a lost entry reads as null).
Result<json::Value> load_prior_secrets(const json::Value& stored, const Vault& vault);
// Deletes the vault entries `old_prior` refers to that `kept` no longer does.
void drop_prior_secrets(const json::Value& old_prior, const json::Value& kept, const Vault& vault);

}  // namespace kavex::codex
