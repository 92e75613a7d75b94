#pragma once
// Records that let an interrupted change of client files be finished or put
// back: the restore marker beside a locked client file, the vault journals of
// provider changes, and the ledger of a connection mode's backup copies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup.hpp"
#include "core/json/codec.hpp"

namespace kavex::binding {

// Who holds a client file while a provider transaction changes it.
struct Marker {
    std::string owner;        // application identifier, ":" and the client id
    std::string transaction;  // the generation being written

    static auto json_record() {
        return json::record<Marker>("Marker", json::lenient, json::field("owner", &Marker::owner),
                                    json::field("transaction", &Marker::transaction));
    }
    friend bool operator==(const Marker&, const Marker&) = default;
};

// One file of a several-file vault journal. Contents are whole UTF-8 texts;
// none in `before`: the file did not exist; none in `after`: the change removes it.
struct MultiEntry {
    std::string label;
    std::string path_digest;  // SHA-256 hex of the file's absolute path text
    std::optional<std::string> before;
    std::optional<std::string> after;

    static auto json_record() {
        return json::record<MultiEntry>("MultiEntry", json::lenient, json::field("label", &MultiEntry::label),
                                        json::field("path_digest", &MultiEntry::path_digest),
                                        json::field("before", &MultiEntry::before),
                                        json::field("after", &MultiEntry::after));
    }
    friend bool operator==(const MultiEntry&, const MultiEntry&) = default;
};

// Vault entry "community-provider-dsh-journal".
struct MultiJournal {
    std::string transaction;
    std::string committed_digest;  // SHA-256 hex of the new index entry text
    std::vector<MultiEntry> changes;

    static auto json_record() {
        return json::record<MultiJournal>("MultiJournal", json::lenient,
                                          json::field("transaction", &MultiJournal::transaction),
                                          json::field("committed_digest", &MultiJournal::committed_digest),
                                          json::field("changes", &MultiJournal::changes));
    }
    friend bool operator==(const MultiJournal&, const MultiJournal&) = default;
};

// Vault entry "community-provider-<client>-journal": one client file.
struct ClientConfigJournal {
    std::string label;
    std::string path_digest;
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::string committed_digest;
    std::optional<std::string> transaction;

    static auto json_record() {
        using J = ClientConfigJournal;
        return json::record<J>("Journal", json::lenient, json::field("label", &J::label),
                               json::field("path_digest", &J::path_digest), json::field("before", &J::before),
                               json::field("after", &J::after), json::field("committed_digest", &J::committed_digest),
                               json::field("transaction", &J::transaction));
    }
    friend bool operator==(const ClientConfigJournal&, const ClientConfigJournal&) = default;
};

// ledger.json of a connection mode's backup directory, written pretty.
struct OperationBackup {
    std::string id;
    std::vector<BackupRecord> files;

    static auto json_record() {
        return json::record<OperationBackup>("OperationBackup", json::lenient,
                                             json::field("id", &OperationBackup::id),
                                             json::field("files", &OperationBackup::files));
    }
    friend bool operator==(const OperationBackup&, const OperationBackup&) = default;
};

json::Expected<Marker> parse_restore_marker_json(std::string_view text);
json::Expected<MultiJournal> parse_multi_journal_json(std::string_view text);
json::Expected<ClientConfigJournal> parse_client_journal_json(std::string_view text);
json::Expected<OperationBackup> parse_operation_backup_json(std::string_view bytes);

}  // namespace kavex::binding
