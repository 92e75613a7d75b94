#pragma once
// The encrypted resource backup file (the envelope) and the archive inside it.
// All three records refuse unknown keys.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/time.hpp"
#include "core/vault.hpp"
#include "settings/settings_records.hpp"

namespace kavex::backup {

struct BackupEnvelope {
    std::string format;  // "kavex-resource-backup"
    std::uint32_t version = 1;
    std::string kdf;  // "PBKDF2-SHA256/AES-256-GCM"
    std::uint32_t iterations = 0;
    std::string salt;        // base64 of 16 bytes
    std::string nonce;       // base64 of 12 bytes
    std::string ciphertext;  // base64 of the encrypted archive and its tag

    static auto json_record() {
        using E = BackupEnvelope;
        return json::record<E>("Envelope", json::strict, json::field("format", &E::format),
                               json::field("version", &E::version), json::field("kdf", &E::kdf),
                               json::field("iterations", &E::iterations), json::field("salt", &E::salt),
                               json::field("nonce", &E::nonce), json::field("ciphertext", &E::ciphertext));
    }
    friend bool operator==(const BackupEnvelope&, const BackupEnvelope&) = default;
};

// A local provider with its key in clear; it exists only inside the encrypted archive.
struct BackupProvider {
    settings::LocalProvider profile;
    SecretString key;

    static auto json_record() {
        return json::record<BackupProvider>("Provider", json::strict,
                                            json::field("profile", &BackupProvider::profile),
                                            json::field("key", &BackupProvider::key));
    }
    friend bool operator==(const BackupProvider&, const BackupProvider&) = default;
};

// The plaintext of a backup. Whatever it held is overwritten with zero bytes
// when it goes: provider keys, library documents (which may hold an MCP
// server's secrets) and skill contents.
struct Archive {
    std::uint32_t version = 1;
    std::string created_at;
    std::map<std::string, BackupProvider> providers;
    std::map<std::string, settings::ProviderGateway> gateways;
    std::map<std::string, json::Value> stores;  // library file path -> its JSON as read
    std::map<std::string, std::map<std::string, std::string>> skills;  // skill -> file path -> base64
    std::set<std::string> executable;

    static auto json_record() {
        using A = Archive;
        return json::record<A>("Archive", json::strict, json::field("version", &A::version),
                               json::field("created_at", &A::created_at), json::field("providers", &A::providers),
                               json::field("gateways", &A::gateways), json::field("stores", &A::stores),
                               json::field("skills", &A::skills),
                               json::field("executable", &A::executable).defaulted());
    }
    Archive() = default;
    Archive(const Archive&) = default;
    Archive(Archive&&) = default;
    Archive& operator=(const Archive&) = default;
    Archive& operator=(Archive&&) = default;
    ~Archive();

    friend bool operator==(const Archive&, const Archive&) = default;
};

json::Expected<BackupEnvelope> parse_backup_envelope_json(std::string_view bytes);
json::Expected<Archive> parse_backup_archive_json(std::string_view bytes);

// How many MCP servers, prompts and projects the archive's library files hold;
// a library that is missing or not an object of entries counts nothing.
std::size_t count_archive_library_entries(const Archive& archive);

// The resources of this machine: the settings' local providers with their
// keys from the vault and the provider gateways (from the caller's copy of
// the settings), the three library documents as their backup checks return
// them, and every installed skill's files; validated before it is returned.
// The caller holds the four library locks.
Result<Archive> collect_archive(const std::filesystem::path& data_dir, const settings::Settings& settings,
                                const Vault& vault, const Clock& clock = real_clock());

}  // namespace kavex::backup
