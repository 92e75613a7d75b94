#pragma once
// Journaled changes of client files that other assistant applications may
// change too. The caller holds the file's shared provider lock; the change is
// marked by the restore marker beside the lock, journaled in this
// application's vault, committed by updating an index entry in the vault, and
// then settled: finished or rolled back. A crash anywhere leaves a state that
// the next settling (with the same owner) takes to either the old or the new
// text of every file. A file that someone else edited meanwhile is never
// overwritten: settling stops and keeps marker and journal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/journals.hpp"
#include "core/error.hpp"
#include "core/transaction.hpp"
#include "core/vault.hpp"

namespace kavex::binding {

// Where one change's records live.
struct JournalPlace {
    std::filesystem::path marker_path;  // the held lock's marker
    std::string owner;                  // "com.morvane.desktop:" and the client or library id
    std::string journal_entry;          // vault entry of the journal
    std::string index_entry;            // vault entry of the committed index value
};

// The journal of a place: with the credential store it is one of the vault's
// entries; with the vault file it is a file of its own in "client-journals"
// beside it (0600 in a 0700 folder), so that the vault file is not rewritten
// with every file's two texts at each step. A journal an earlier version left
// inside the vault file is still found and settled.
Result<std::optional<SecretString>> read_client_journal(const Vault& vault, const JournalPlace& place);
// The file that holds the journal with the vault file; empty with the credential store.
std::filesystem::path client_journal_file(const Vault& vault, const JournalPlace& place);

// ---- one file

// Replaces (after: none removes) the file that must now hold `before`,
// journaled, committed by `new_index` (which must differ from the stored
// one), then settled.
Status write_client_config_with_journal(const Vault& vault, const JournalPlace& place, std::string_view transaction,
                                        std::string_view label, const std::filesystem::path& client_file,
                                        const std::optional<std::string>& before,
                                        const std::optional<std::string>& after, std::string_view new_index);
// Settles whatever a write left for this label and file.
Status restore_client_config_with_journal(const Vault& vault, const JournalPlace& place, std::string_view label,
                                          const std::filesystem::path& client_file);

// ---- several files

struct ClientConfigChange {
    std::string label;
    std::filesystem::path path;
    std::optional<std::string> before;  // none: the file must not exist
    std::optional<std::string> after;   // none: the file is removed
};

// 1 to 16 files as one transaction, settled at the end.
Status begin_client_config_transaction(const Vault& vault, const JournalPlace& place, std::string_view transaction,
                                       const std::vector<ClientConfigChange>& changes, std::string_view new_index);
// Settles what a transaction left; `resolve` maps the journal's labels back
// to the files (and refuses labels it does not know).
Status recover_client_config_transaction(const Vault& vault, const JournalPlace& place,
                                         const TargetResolver& resolve);
// Puts one file back to `before` when it holds `after`; leaves it when it
// holds `before`; refuses anything else.
Status restore_client_config_file(const MultiEntry& entry, const std::filesystem::path& path);

}  // namespace kavex::binding
