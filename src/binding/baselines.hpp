#pragma once
// What a client's files held before it was bound to a local provider, and
// which provider revision each application wrote (the generation records).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex::binding {

struct ClientBaselineBinding {
    std::string provider_id;
    std::string revision;     // the provider's revision at binding time
    std::string digest;       // of the connection fields the binding wrote
    std::string baseline_id;  // name of originals/<baseline_id>.json
    std::vector<std::string> labels;

    static auto json_record() {
        using B = ClientBaselineBinding;
        return json::record<B>("Binding", json::lenient, json::field("provider_id", &B::provider_id),
                               json::field("revision", &B::revision), json::field("digest", &B::digest),
                               json::field("baseline_id", &B::baseline_id), json::field("labels", &B::labels));
    }
    friend bool operator==(const ClientBaselineBinding&, const ClientBaselineBinding&) = default;
};

// local-client-bindings/bindings.json: one binding per bound client.
struct ClientBaselineStore {
    std::map<std::string, ClientBaselineBinding> clients;

    static auto json_record() {
        return json::record<ClientBaselineStore>("Store", json::lenient,
                                                 json::field("clients", &ClientBaselineStore::clients));
    }
    friend bool operator==(const ClientBaselineStore&, const ClientBaselineStore&) = default;
};

// A client file as captured; none: it did not exist.
struct Captured {
    std::string label;
    std::optional<std::string> content;

    static auto json_record() {
        return json::record<Captured>("Captured", json::lenient, json::field("label", &Captured::label),
                                      json::field("content", &Captured::content));
    }
    friend bool operator==(const Captured&, const Captured&) = default;
};

// local-client-bindings/originals/<baseline_id>.json.
struct Baseline {
    std::vector<Captured> files;

    static auto json_record() {
        return json::record<Baseline>("Baseline", json::lenient, json::field("files", &Baseline::files));
    }
    friend bool operator==(const Baseline&, const Baseline&) = default;
};

// Vault entry "community-provider-<client>-index": the one client file a
// local provider client's generation wrote.
struct AppliedGenerationBinding {
    std::string generation;
    std::string provider_id;
    std::string revision;
    std::string path_hash;  // client id, ":" and the SHA-256 hex of the file's absolute path
    std::optional<std::string> before;
    std::string applied;
    std::optional<std::string> model;

    static auto json_record() {
        using B = AppliedGenerationBinding;
        return json::record<B>("Binding", json::lenient, json::field("generation", &B::generation),
                               json::field("provider_id", &B::provider_id), json::field("revision", &B::revision),
                               json::field("path_hash", &B::path_hash), json::field("before", &B::before),
                               json::field("applied", &B::applied), json::field("model", &B::model).defaulted());
    }
    friend bool operator==(const AppliedGenerationBinding&, const AppliedGenerationBinding&) = default;
};

struct FileSnapshot {
    std::string path_hash;
    std::optional<std::string> before;
    std::string applied;

    static auto json_record() {
        return json::record<FileSnapshot>("Snapshot", json::lenient,
                                          json::field("path_hash", &FileSnapshot::path_hash),
                                          json::field("before", &FileSnapshot::before),
                                          json::field("applied", &FileSnapshot::applied));
    }
    friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// Vault entry "community-provider-dsh-index": the provider library's files, keyed by label.
struct GenerationFilesBinding {
    std::string generation;
    std::string provider_id;
    std::string revision;
    std::map<std::string, FileSnapshot> files;

    static auto json_record() {
        using B = GenerationFilesBinding;
        return json::record<B>("Binding", json::lenient, json::field("generation", &B::generation),
                               json::field("provider_id", &B::provider_id), json::field("revision", &B::revision),
                               json::field("files", &B::files));
    }
    friend bool operator==(const GenerationFilesBinding&, const GenerationFilesBinding&) = default;
};

json::Expected<ClientBaselineStore> parse_client_baseline_store_json(std::string_view text);
json::Expected<Baseline> parse_baseline_json(std::string_view text);
json::Expected<AppliedGenerationBinding> parse_applied_generation_binding_json(std::string_view text);
json::Expected<GenerationFilesBinding> parse_generation_files_binding_json(std::string_view text);

// Vault entries of a local provider client's generation and its journal.
std::string client_index_entry(std::string_view client_id);
std::string client_journal_entry(std::string_view client_id);
inline constexpr std::string_view kDshIndexEntry = "community-provider-dsh-index";
inline constexpr std::string_view kDshJournalEntry = "community-provider-dsh-journal";

// A suffix no other call in any process makes: the time in microseconds since
// the Unix epoch, "-", the process id, "-" and a process-wide counter. Names
// baselines and generations.
std::string make_unique_suffix(const Clock& clock = real_clock());
// 1 to 100 characters, each an ASCII letter, a digit or "-".
bool is_valid_baseline_id(std::string_view id) noexcept;

}  // namespace kavex::binding
