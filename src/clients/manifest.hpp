#pragma once
// manifest.json in the data folder: what the system changed outside its own
// folder for the directly managed agents. One record per backup scope (one
// client file: its path, backups, the values replaced, digests of what was
// written), the files installs placed, and the Path entries added. Callers
// load, change their copy and save the whole file.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/time.hpp"

namespace kavex::clients {

struct ManagedFile {
    std::string path;
    std::optional<BackupRecord> pinned_original;
    std::optional<BackupRecord> last_backup;
    json::Value prior_values;  // the writer's record of what it replaced; null when none
    std::optional<std::string> written_sha256;
    std::optional<std::string> connection_sha256;
    std::string strategy;

    static auto json_record() {
        using R = ManagedFile;
        return json::record<R>("ManagedFile", json::lenient, json::field("path", &R::path),
                               json::field("pinned_original", &R::pinned_original),
                               json::field("last_backup", &R::last_backup),
                               json::field("prior_values", &R::prior_values).defaulted(),
                               json::field("written_sha256", &R::written_sha256),
                               json::field("connection_sha256", &R::connection_sha256),
                               json::field("strategy", &R::strategy).defaulted());
    }
    friend bool operator==(const ManagedFile&, const ManagedFile&) = default;
};

// What a way back, once committed, still has to clear: the copies it found
// of the program's own versions of a client file, which hold the key the
// program wrote (by path, with the digest of the bytes found there), the
// Codex homes whose legacy repair backups still hold the site's key, and the
// connection-mode backups of the data folder that the official switch made
// of a file holding it (by backup id, with the digest of that copy). It is
// saved with the way back's own change, so that a kill after that leaves it
// for the next start (clients/key_leftovers.hpp).
struct KeyLeftovers {
    std::map<std::string, std::string> copies;
    std::vector<std::string> legacy_backups;
    std::map<std::string, std::string> mode_backups;

    static auto json_record() {
        using R = KeyLeftovers;
        return json::record<R>("KeyLeftovers", json::lenient, json::field("copies", &R::copies).defaulted(),
                               json::field("legacy_backups", &R::legacy_backups).defaulted(),
                               json::field("mode_backups", &R::mode_backups).defaulted());
    }
    friend bool operator==(const KeyLeftovers&, const KeyLeftovers&) = default;
};

struct Manifest {
    std::map<std::string, ManagedFile> files;  // by scope name
    std::vector<std::string> binaries;
    std::map<std::string, std::string> binary_sha256;
    std::vector<std::string> path_entries;
    std::vector<std::string> shell_profile_lines;
    std::vector<std::string> symlinks;
    std::optional<KeyLeftovers> key_leftovers;

    static auto json_record() {
        using R = Manifest;
        return json::record<R>("Manifest", json::lenient, json::field("files", &R::files).defaulted(),
                               json::field("binaries", &R::binaries).defaulted(),
                               json::field("binary_sha256", &R::binary_sha256).defaulted(),
                               json::field("path_entries", &R::path_entries).defaulted(),
                               json::field("shell_profile_lines", &R::shell_profile_lines).defaulted(),
                               json::field("symlinks", &R::symlinks).defaulted(),
                               json::field("key_leftovers", &R::key_leftovers).omit_when_none());
    }
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The strict reading of manifest.json's text (no side effects).
json::Expected<Manifest> parse_manifest_json(std::string_view text);
// Pretty, two-space indentation, map keys in byte order, no final newline.
Result<std::string> manifest_json_text(const Manifest& manifest);

// An absent file is an empty manifest. A file that cannot be read as one is
// kept aside as manifest.json.damaged-STAMP first, so that the next save
// cannot lose its records, and an empty manifest is used.
Result<Manifest> load_manifest(const Clock& clock = real_clock());
Status save_manifest(const Manifest& manifest);

// The scope's record, created empty with `path` when missing (an existing
// record keeps its path).
ManagedFile& upsert_managed_file(Manifest& manifest, const std::string& scope, std::string_view path);

// Runs a writer that saves the manifest as it goes and keeps `on_disk` (handed
// to it, at first a copy of `manifest`) equal to what each save wrote. When
// the writer fails, `manifest` is set back to what manifest.json holds.
template <class Writer>
auto keeping_manifest_on_failure(Manifest& manifest, Writer&& writer) {
    Manifest on_disk = manifest;
    auto result = writer(on_disk);
    if (!result) manifest = std::move(on_disk);
    return result;
}

// The connection identities of client files, computed by the writers that own
// those files. `current` answers by scope ("codex-config-v2:..." and so on; none
// for an unknown scope or content it cannot read); `older` gives the Codex
// identities of the earlier form, for records written before it.
struct ConnectionIdentities {
    std::function<std::optional<std::string>(std::string_view scope, const std::optional<std::string>& content)>
        current;
    std::function<std::optional<std::string>(std::string_view scope, const std::optional<std::string>& content)>
        older;
};

// The agent's scopes: codex: codex_config, codex_auth; claude and claude_code:
// claude_settings, claude_config; none for any other agent.
std::vector<std::string_view> agent_scopes(std::string_view agent);

// Whether the file was changed since the system wrote it. A record with no
// digest never drifts; a file replaced by a folder or link has drifted.
Result<bool> managed_file_drifted(std::string_view scope, const ManagedFile& file,
                                  const ConnectionIdentities& identities);
// The first of the agent's records that drifted decides.
Result<bool> agent_files_drifted(const Manifest& manifest, std::string_view agent,
                                 const ConnectionIdentities& identities);

}  // namespace kavex::clients
