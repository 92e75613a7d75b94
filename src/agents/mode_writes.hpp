#pragma once
// What a connection mode's writes set in the clients' files, kept in the
// clients' record (manifest.json), one record per file: the digest of the
// text the mode last wrote there and, for the files whose parts it changes,
// what it set part by part — config.toml's as its owner records the
// connection's (codex/written_parts.hpp), Claude Code's files member by
// member as their owner does (agents/claude_code.hpp). The parts hold keys:
// they live in the vault, the record names their entry.
//
// The mode's way back gives each file its copy from before the mode while the
// file holds exactly what the mode last wrote; over a file changed since, it
// takes back only what the mode set, where it still holds what was set, so
// the user's changes stay (auth.json gets back the global key the mode took
// out when it has none of its own). A mode whose writes were not recorded (a
// release that kept no such record applied it) goes back to its copies whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/manifest.hpp"
#include "codex/config_writer.hpp"
#include "core/error.hpp"
#include "core/transaction.hpp"
#include "core/vault.hpp"

namespace kavex::agents {

// A change of the mode's records: manifest.json's change to commit with the
// files (none: nothing to change), the vault entries made for it (they go
// when the commit fails) and those of the records it replaces (they go once
// it is committed).
struct ModeRecordChange {
    std::optional<ConfigChange> manifest;
    std::vector<std::string> made;
    std::vector<std::string> released;
};

// One more commit of the client's mode, whose `changes` hold the client's
// files by their target names. `first`: the mode's first apply, which
// starts the records afresh; a later apply adds to them, and records nothing
// for a mode that has none (applied by a release that kept none).
Result<ModeRecordChange> record_mode_writes(std::string_view client, bool first,
                                            const std::vector<ConfigChange>& changes, const Vault& vault);

// Takes the client's mode records out of `manifest`, once the mode is left:
// the vault entries that go once that is committed, and the permissions the
// files had before the mode, which they get back then.
struct ModeRecordsOut {
    std::vector<std::string> released;
    std::vector<std::pair<std::filesystem::path, unsigned>> file_modes;
};
ModeRecordsOut take_out_mode_records(clients::Manifest& manifest, std::string_view client);

// What the client file of target `label` gets at the mode's way back:
// `copy` (its text from before the mode, none: there was no file) while the
// file holds what the mode last wrote, or when the mode's writes are not
// recorded or the file is gone; else `current` with what the mode set taken
// back where it still holds that. A changed file that does not read is
// refused (CONFIG_AMBIGUOUS).
Result<std::optional<std::string>> mode_file_after_way_back(const clients::Manifest& manifest, std::string_view label,
                                                            const std::optional<std::string>& current,
                                                            const std::optional<std::string>& copy,
                                                            const Vault& vault);

// What Codex's mode set in config.toml, for the official switch that takes
// the file over from it, with whether `current` is still what the mode last
// wrote and the file's permissions from before the mode; none: the mode's
// writes are not recorded.
Result<std::optional<codex::ModeWrites>> mode_config_writes(const clients::Manifest& manifest,
                                                            const std::optional<std::string>& current,
                                                            const Vault& vault);

// Drops vault entries (best effort: an entry left is in the vault, not in the clear).
void drop_mode_record_entries(const std::vector<std::string>& handles, const Vault& vault);

// The manifest's change in a transaction that leaves it as `after`.
Result<ConfigChange> manifest_change_to(const clients::Manifest& after);

}  // namespace kavex::agents
