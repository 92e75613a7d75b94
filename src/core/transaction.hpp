#pragma once
// All-or-nothing changes of several client files together with the caller's
// own store file. A journal beside the store records every file's text before
// and after and the digest of the store's new content; the store is written
// last, so at the next load the store's digest tells a finished change (drop
// the journal) from an interrupted one (put the files back).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex {

// One change a caller asks for (in memory only).
struct ConfigChange {
    std::string client;                 // target label, unique in the transaction; the journal keeps it
    std::filesystem::path path;         // the client file, unique in the transaction
    std::optional<std::string> before;  // what the caller saw; none: the file did not exist
    std::optional<std::string> after;   // what to write; none: delete the file
    // The program's own record of the client files (manifest.json), which the
    // clients' writers save more than once on the way: a rollback puts it
    // back to `before` whatever it holds, never refusing it as edited.
    bool own_record = false;
    // A file that holds no secret (a prompt) keeps its permission bits; any
    // other ends 0600, as a key may be written into it.
    bool keeps_mode = false;
};

// One entry of a journal: the path is not stored, the label finds it again.
struct ClientFileChange {
    std::string client;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::optional<bool> own_record;  // written only for an own record
    std::optional<bool> keeps_mode;  // written only for a file that keeps its mode

    [[nodiscard]] bool is_own_record() const { return own_record.value_or(false); }
    [[nodiscard]] bool keeps_its_mode() const { return keeps_mode.value_or(false); }

    static auto json_record() {
        return json::record<ClientFileChange>(
            "Change", json::lenient, json::field("client", &ClientFileChange::client),
            json::field("before", &ClientFileChange::before), json::field("after", &ClientFileChange::after),
            json::field("own_record", &ClientFileChange::own_record).omit_when_none(),
            json::field("keeps_mode", &ClientFileChange::keeps_mode).omit_when_none());
    }
    friend bool operator==(const ClientFileChange&, const ClientFileChange&) = default;
};

struct TransactionJournal {
    std::vector<ClientFileChange> changes;
    std::string store_digest;  // SHA-256 of the store's new content, lower-case hex

    static auto json_record() {
        return json::record<TransactionJournal>("Journal", json::lenient,
                                                json::field("changes", &TransactionJournal::changes),
                                                json::field("store_digest", &TransactionJournal::store_digest));
    }
    friend bool operator==(const TransactionJournal&, const TransactionJournal&) = default;
};

json::Expected<TransactionJournal> parse_config_transaction_json(std::string_view text);

// The store's path with its extension replaced by "transaction.json"
// (settings.json: settings.transaction.json; ".env" or "store": a dot and
// "transaction.json" appended).
std::filesystem::path transaction_journal_path(const std::filesystem::path& store);

// Finds a client file again from its label, or refuses the label.
using TargetResolver = std::function<Result<std::filesystem::path>(std::string_view label)>;

// Checks that every file still holds `before`, writes the journal, the client
// files in order, the store last, then drops the journal. A failure puts the
// files back; when that is impossible the journal stays for the recovery.
Status run_config_transaction(const std::filesystem::path& store, const std::vector<ConfigChange>& changes,
                              std::string_view store_content);

// A transaction whose client files are written by the caller (through the
// clients' own writers) between begin and commit, where run_config_transaction
// would write them itself. begin checks every file against `before` and
// journals the before and planned after texts under a store digest that no
// store can have, so that a crash before commit is rolled back by the
// recovery; commit writes the store's digest into the journal, then the
// store, then drops the journal (a crash in between is settled as committed);
// abort rolls back whatever holds its planned text and drops the journal.
// A file the writers left in a third state stops abort, keeping the journal.
class OpenConfigTransaction {
public:
    static Result<OpenConfigTransaction> begin(const std::filesystem::path& store,
                                               const std::vector<ConfigChange>& changes);
    OpenConfigTransaction(OpenConfigTransaction&&) noexcept;
    OpenConfigTransaction& operator=(OpenConfigTransaction&&) noexcept;
    OpenConfigTransaction(const OpenConfigTransaction&) = delete;
    OpenConfigTransaction& operator=(const OpenConfigTransaction&) = delete;
    ~OpenConfigTransaction();

    Status commit(std::string_view store_content);
    Status abort();
    [[nodiscard]] const std::filesystem::path& journal_path() const { return journal_path_; }

private:
    OpenConfigTransaction() = default;
    std::filesystem::path store_;
    std::filesystem::path journal_path_;
    TransactionJournal journal_;
    std::vector<std::pair<std::string, std::filesystem::path>> targets_;
    bool open_ = false;
};

// Puts every file that holds its `after` back to its `before`, after checking
// that every file is in one of the two states (nothing is written otherwise);
// an own record goes back to its `before` from any state.
Status rollback_config_changes(const std::vector<ClientFileChange>& changes, const TargetResolver& resolve);

// Settles the journal left beside a store, if any: completed when the store
// holds the recorded digest, else rolled back; the journal is then deleted.
// A journal that cannot be read as one (damaged text, not UTF-8, a wrong
// number of changes) can never be settled: it is kept aside as
// NAME.damaged-STAMP and the load fails with the refusal. A journal whose
// files were edited by another program stays in place.
Status recover_config_transaction(const std::filesystem::path& store, const TargetResolver& resolve,
                                  const Clock& clock = real_clock());

// The recovery of settings.json's journal, with the connection targets' resolver.
Status recover_settings_transaction(const std::filesystem::path& settings_path,
                                    const TargetResolver& resolve_connection_target, const Clock& clock = real_clock());

}  // namespace kavex
