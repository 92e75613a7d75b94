#include "core/vault.hpp"

#include <cstdlib>

#include "core/atomic.hpp"
#include "core/base64.hpp"
#include "core/credential_chunks.hpp"
#include "core/damaged_file.hpp"
#include "core/json/codec.hpp"
#include "core/paths.hpp"

namespace kavex {

namespace {

// What the file backend read: the secrets, and the original bytes when they
// could not all be kept (so that they are set aside before a rewrite).
struct LoadedFile {
    std::map<std::string, SecretString> secrets;
    std::optional<SecretString> damaged_bytes;
};

Result<LoadedFile> load_vault_file(const std::filesystem::path& path) {
    auto read = TRY(read_optional_file(path));
    if (!read) return LoadedFile{};
    SecretString bytes(std::move(*read));
    VaultFileContent content = parse_vault_file(bytes.view());
    LoadedFile out{std::move(content.secrets), std::nullopt};
    // A file of nothing but whitespace holds nothing worth keeping.
    bool blank = bytes.view().find_first_not_of(" \t\n\r") == std::string_view::npos;
    if (!content.complete && !blank) out.damaged_bytes = std::move(bytes);
    return out;
}

Status save_vault_file(const std::filesystem::path& path, const LoadedFile& loaded) {
    if (loaded.damaged_bytes) TRY(keep_damaged_copy(path, loaded.damaged_bytes->view()));
    return atomic_write(path, vault_file_text(loaded.secrets).view(), true);
}

// Handles become JSON member names and credential attributes, values become
// UTF-16 or JSON text: neither can carry bytes that are not UTF-8.
Status check_text(std::string_view handle, std::string_view value = {}) {
    if (!json::valid_utf8(handle)) return fail(ErrorCode::INTERNAL, "vault handle is not valid UTF-8");
    if (!json::valid_utf8(value)) return fail(ErrorCode::INTERNAL, "vault value is not valid UTF-8");
    return {};
}

// Reads the probe entry, never writes it: any failure but "not found" means
// the store cannot serve the vault. A locked store still serves (unlocking
// may prompt later); choosing the file then would split the secrets in two.
bool store_usable(platform::CredentialStore& store) {
    if (store.reachable_but_locked()) return true;
    auto entry = store.open(kVaultService, kVaultProbeUser);
    if (!entry) return false;
    return store.read(*entry).has_value();
}

}  // namespace

Vault::Vault(std::filesystem::path path, std::shared_ptr<platform::CredentialStore> store)
    : path_(std::move(path)), store_(std::move(store)), lock_(std::make_unique<std::mutex>()) {}

Vault open_vault(std::shared_ptr<platform::CredentialStore> store, const std::filesystem::path& data_folder) {
    if (const char* file = std::getenv("KAVEX_VAULT_FILE"); file && *file) return Vault(file, nullptr);
    if (store && !store_usable(*store)) store.reset();
    return Vault(data_folder / kVaultFileName, std::move(store));
}

Vault open_vault() {
    if (const char* file = std::getenv("KAVEX_VAULT_FILE"); file && *file) return Vault(file, nullptr);
    return open_vault(platform::make_secret_service_store(), data_dir());
}

Result<std::optional<SecretString>> vault_get(const Vault& vault, std::string_view handle) {
    std::lock_guard guard(*vault.lock_);
    TRY(check_text(handle));
    if (vault.store_) return read_chunked_value(*vault.store_, kVaultService, handle);
    auto loaded = TRY(load_vault_file(vault.path_));
    auto it = loaded.secrets.find(std::string(handle));
    if (it == loaded.secrets.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(std::move(it->second));
}

Status vault_put(const Vault& vault, std::string_view handle, std::string_view value) {
    std::lock_guard guard(*vault.lock_);
    TRY(check_text(handle, value));
    if (vault.store_) return write_chunked_value(*vault.store_, kVaultService, handle, value);
    auto loaded = TRY(load_vault_file(vault.path_));
    loaded.secrets.insert_or_assign(std::string(handle), SecretString(value));
    return save_vault_file(vault.path_, loaded);
}

Status vault_delete(const Vault& vault, std::string_view handle) {
    std::lock_guard guard(*vault.lock_);
    TRY(check_text(handle));
    if (vault.store_) return delete_chunked_value(*vault.store_, kVaultService, handle);
    auto loaded = TRY(load_vault_file(vault.path_));
    loaded.secrets.erase(std::string(handle));
    return save_vault_file(vault.path_, loaded);
}

Result<std::vector<std::string>> vault_handles(const Vault& vault) {
    std::lock_guard guard(*vault.lock_);
    std::vector<std::string> out;
    if (vault.store_) {
        auto users = vault.store_->list_users(kVaultService);
        if (!users) return fail(credential_error(users.error()));
        for (std::string& user : *users)
            if (!user.starts_with(kChunkUserPrefix) && user != kVaultProbeUser) out.push_back(std::move(user));
        return out;
    }
    const auto loaded = TRY(load_vault_file(vault.path_));
    for (const auto& [handle, _] : loaded.secrets) out.push_back(handle);
    return out;
}

VaultFileContent parse_vault_file(std::string_view bytes) {
    VaultFileContent out;
    // The base64 texts are as secret as what they encode.
    auto members = json::parse_text<std::map<std::string, SecretString>>(bytes);
    if (!members) {
        out.complete = false;
        return out;
    }
    for (auto& [handle, encoded] : *members) {
        auto decoded = base64_decode(encoded.view());
        if (!decoded) {
            out.complete = false;
            continue;
        }
        SecretString secret(std::move(*decoded));
        if (!json::valid_utf8(secret.view())) {
            out.complete = false;
            continue;
        }
        out.secrets.emplace(handle, std::move(secret));
    }
    return out;
}

SecretString vault_file_text(const std::map<std::string, SecretString>& secrets) {
    json::TextWriter w(true, json::Buffers::Wiped);
    w.begin_object();
    for (const auto& [handle, secret] : secrets) {
        w.key(handle);
        SecretString encoded(base64_encode(secret.view()));
        w.string(encoded.view());
    }
    w.end_object();
    return SecretString(w.take());
}

}  // namespace kavex
