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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/client_write_input.hpp"
#include "clients/manifest.hpp"
#include "codex/config_plan.hpp"
#include "core/error.hpp"
#include "core/transaction.hpp"
#include "core/vault.hpp"

namespace kavex::codex {

inline constexpr std::string_view kCodexConfigScope = "codex_config";
inline constexpr std::string_view kCodexConfigStrategy = "toml: format-preserving edit of managed keys";
// The member that stands for a prior value kept in the vault.
inline constexpr std::string_view kVaultRefMember = "__vault_ref";
// The member of a record's prior values with the digest of the text its
// latest write put in the file, recorded before the file changed.
inline constexpr std::string_view kWrittenPriorMember = "written_sha256";

// Called between the write and its read-back; tests stand in for another
// program that changes the file at that moment.
using AfterWriteHook = std::function<void(const std::filesystem::path&)>;

// `keep_backups`: a pinned copy before the first change, an ordinary copy
// before every change. `base_url`: a local endpoint's own URL.
Result<CodexConfigPlan> write_codex_config_toml(const binding::ClientWriteInput& input, clients::Manifest& manifest,
                                                const Vault& vault, bool keep_backups,
                                                const std::optional<std::string>& base_url,
                                                const AfterWriteHook& after_write = {});

// The key each provider entry the writes set held before the first of them,
// by the entry's id (none: no entry there, or one without a key).
using OwnProviderKeys = std::map<std::string, std::optional<std::string>>;

// Taking Codex back out: what config.toml and auth.json are to hold, the
// manifest without the records taken back, and the prior values of those
// records, whose vault entries go once it is done. When config.toml's record
// is taken back, the user's own keys of its entries: the copies of the file
// holding another key there are of versions the program wrote, and go too.
struct CodexTakeBack {
    std::vector<ConfigChange> changes;  // config.toml and auth.json, where they change
    clients::Manifest manifest;
    std::vector<json::Value> released;
    std::optional<OwnProviderKeys> own_keys;
};

// A disconnect: each file gets back its bytes from before the first write
// while it holds what a write put there; one changed since keeps the user's
// changes and gets the managed keys back at their prior values (the provider
// entry removed when it had none: an entry left without its key would fail
// every request). A config.toml the user deleted stays deleted and keeps its record.
Result<CodexTakeBack> plan_codex_disconnect(std::string_view provider_id, const clients::Manifest& manifest,
                                            const Vault& vault);
// A restore of the originals: each file back to its copy from before the
// first connection (the pinned backup, checked against its digest, else the
// record's own), whatever it holds now; a record without any copy is taken
// back as a disconnect does. Refused (CONFIG_RESTORE_FAILED) when the
// manifest holds no Codex record: nothing would be restored.
Result<CodexTakeBack> plan_codex_restore(std::string_view provider_id, const clients::Manifest& manifest,
                                         const Vault& vault);
// Writes the plan in one journaled transaction of settings.json, which holds
// `settings_text` once it is done: an ordinary backup of each file first,
// then the journal (the manifest as its own record), the files, the
// manifest, settings.json. A kill anywhere leaves everything old or
// everything new once the next start settles the journal. `manifest`
// follows what manifest.json holds.
Status run_codex_take_back(const CodexTakeBack& plan, clients::Manifest& manifest, const Vault& vault,
                           std::string_view settings_text);
// plan_codex_disconnect, then run_codex_take_back.
Status disconnect_codex_config(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               std::string_view settings_text);
// plan_codex_restore, then run_codex_take_back.
Status restore_codex_originals(std::string_view provider_id, clients::Manifest& manifest, const Vault& vault,
                               std::string_view settings_text);

// A config.toml change made outside a binding (the switch to the official
// account) on a Codex the manifest keeps no record of: a record whose copy
// from before the first change is `original` (none inside: there was no
// file), a pinned backup of the file when it still holds that copy, and
// whose digest is that of `after`, so that the restore of the originals gives
// the file back byte for byte. Nothing when a record exists: it already keeps
// the copy from before the first change. True when the manifest changed; the
// caller saves it with the file.
Result<bool> record_codex_config_original(clients::Manifest& manifest, const std::optional<std::string>& current,
                                          const std::optional<std::string>& original, std::string_view after,
                                          const Vault& vault);

// Whether a Codex file existed before the record's first change: its pinned
// copy says so, else what the record keeps of it.
bool original_existed(const clients::ManagedFile& record);

// The prior values as the manifest keeps them: each recorded provider entry's
// text moved into the vault, {"__vault_ref": handle} in its place.
Result<json::Value> store_prior_secrets(const json::Value& prior_values, const Vault& vault);
// The prior values with every vault reference read back (a lost entry reads as null).
Result<json::Value> load_prior_secrets(const json::Value& stored, const Vault& vault);
// Deletes the vault entries `old_prior` refers to that `kept` no longer does.
void drop_prior_secrets(const json::Value& old_prior, const json::Value& kept, const Vault& vault);

}  // namespace kavex::codex
