#pragma once
// Puts the config.toml plan on disk: back up, write atomically, read back
// and verify, and keep the record of scope "codex_config" in the agents'
// manifest, which the way back goes by (codex/way_back.hpp). The prior provider entries (which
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
#include <vector>

#include "binding/client_write_input.hpp"
#include "clients/manifest.hpp"
#include "codex/config_plan.hpp"
#include "codex/written_parts.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/value.hpp"
#include "core/vault.hpp"

namespace kavex::codex {

inline constexpr std::string_view kCodexConfigScope = "codex_config";
inline constexpr std::string_view kCodexConfigStrategy = "toml: format-preserving edit of managed keys";
// The member that stands for a prior value kept in the vault.
inline constexpr std::string_view kVaultRefMember = "__vault_ref";
// The member of a record's prior values with the digest of the text its
// latest write put in the file, recorded before the file changed.
inline constexpr std::string_view kWrittenPriorMember = "written_sha256";
// The member that says the first write created the file, so that taking
// everything back removes it again.
inline constexpr std::string_view kCreatedPriorKey = "__created";
// The member with the file before the first write: a vault reference to its
// text, null when there was none.
inline constexpr std::string_view kConfigOriginalMember = "config.toml";

// The member with what the program's writes set, part by part
// (written_parts.hpp): a vault reference to the parts as JSON text, for they
// hold the keys written in provider entries.
inline constexpr std::string_view kPartsMember = "written_parts";
// The member with every key the program's writes put in the file's provider
// entries, kept through later writes (a vault reference to them as a JSON
// array): a copy of the file that holds one of them, as text, whether or not
// it parses, is of a version the program wrote.
inline constexpr std::string_view kWrittenKeysMember = "written_keys";
// The keys the prior values hold, as load_prior_secrets gives them back.
std::vector<std::string> loaded_written_keys(const json::Value& loaded);
// The member that says the parts begin after earlier writes of a release
// that kept none: the managed keys recorded before them are taken back too.
inline constexpr std::string_view kPartsPartialMember = "parts_partial";
// The member that says the file was changed by someone else between two
// writes of the program: the file the program last wrote holds those
// changes, so it no longer stands for a file whose way back is the whole
// text from before the first write; the way back goes part by part.
inline constexpr std::string_view kChangedSinceMember = "changed_since_written";
// The member with the file's permission bits before the first write, which
// the way back gives it again.
inline constexpr std::string_view kFileModeMember = "file_mode";
// The permission bits a file's mode is recorded and given back with: the
// program never gives a file setuid, setgid or sticky bits.
inline constexpr unsigned kPermissionBits = 0777u;
// The permission bits a record's prior values keep; none when they keep none,
// or a value that is not permission bits alone (a record someone else wrote).
std::optional<unsigned> recorded_file_mode(const json::Value& prior_values);
// Whether a record's prior values set one of the flags above (kPartsPartialMember, kChangedSinceMember).
bool prior_flag(const json::Value& prior_values, std::string_view member);

// The vault entry a record's prior values name for their parts (kPartsMember);
// none when they name none.
std::optional<std::string> parts_entry(const json::Value& prior_values);
// The name of the vault entry that keeps `text`, the parts of the record
// `scope`, after its digest.
std::string parts_entry_name(std::string_view scope, std::string_view text);
// The parts a record keeps, read as `Parts` (config.toml's WrittenParts, or
// Claude Code's members); none: it keeps none, the vault lost them, or they
// do not read.
template <class Parts>
Result<std::optional<Parts>> stored_parts_as(const json::Value& prior_values, const Vault& vault) {
    const auto entry = parts_entry(prior_values);
    if (!entry) return std::optional<Parts>();
    auto text = TRY(vault_get(vault, *entry));
    if (!text) return std::optional<Parts>();
    auto parts = json::parse_text<Parts>(text->view());
    if (!parts) return std::optional<Parts>();
    return std::optional<Parts>(std::move(*parts));
}

// Whether the text is the one the record's latest write put in the file (or
// was about to, when a kill stopped it).
bool holds_last_write(const clients::ManagedFile& record, const std::optional<std::string>& text);
// The same for the text of the digest given.
bool holds_written_digest(const clients::ManagedFile& record, const std::string& digest);
// The parts the prior values hold, as load_prior_secrets gives them back;
// none when the record keeps none (an older one) or the vault lost them.
std::optional<WrittenParts> loaded_parts(const json::Value& loaded);

// Called between the write and its read-back; tests stand in for another
// program that changes the file at that moment.
using AfterWriteHook = std::function<void(const std::filesystem::path&)>;

// `keep_backups`: a pinned copy before the first change, an ordinary copy
// before every change. `base_url`: a local endpoint's own URL.
Result<CodexConfigPlan> write_codex_config_toml(const binding::ClientWriteInput& input, clients::Manifest& manifest,
                                                const Vault& vault, bool keep_backups,
                                                const std::optional<std::string>& base_url,
                                                const AfterWriteHook& after_write = {});

// A config.toml change made outside a binding (the switch to the official
// account), recorded with the file's change. On a Codex the manifest keeps
// no record of: a record whose copy from before the first change is
// `original` (none inside: there was no file), a pinned backup of the file
// when it still holds that copy, and whose digest is that of `after`, so that
// the restore of the originals gives the file back byte for byte. Where a
// record exists it keeps the copy from before the first change, and learns
// that `after` is a version the program wrote, and, when the file was
// changed by someone else since the program's last write, that too. Either
// way it records what the write set, part by part, from `original` (the
// file before a connection mode of the program changed it, else `current`)
// through `current` to `after`. True when the manifest changed; the caller
// saves it with the file.
// `mode`: the file went from `original` to `current` through a connection
// mode's writes, which recorded their parts: those stand for that step, and
// a change someone else made in it is kept by every way back. `reads`: the
// texts as the caller's other steps read them.
struct ModeWrites {
    WrittenParts parts;
    bool changed_since = false;  // the file is no longer what the mode last wrote
    // The file's permissions before the mode's first write, which its writes
    // made the owner's alone: the way back gives these back.
    std::optional<unsigned> file_mode;
};
Result<bool> record_codex_config_write(clients::Manifest& manifest, const std::optional<std::string>& current,
                                       const std::optional<std::string>& original, std::string_view after,
                                       const Vault& vault, const std::optional<ModeWrites>& mode = std::nullopt,
                                       ConfigReads* reads = nullptr);

// The member of config.toml's prior values with the ids of the
// connection-mode backups the official switch made of the file (in the data
// folder): they hold the connection's key, and go with its way back.
inline constexpr std::string_view kModeBackupsPriorMember = "mode_backups";
// Adds one such backup to config.toml's record, when there is one; true when
// the manifest changed.
bool note_codex_mode_backup(clients::Manifest& manifest, std::string_view backup_id);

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
