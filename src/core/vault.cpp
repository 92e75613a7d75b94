#include "core/vault.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/atomic.hpp"
#include "core/base64.hpp"
#include "core/credential_chunks.hpp"
#include "core/damaged_file.hpp"
#include "core/json/codec.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/secret.hpp"
#include "core/try.hpp"

namespace kavex {

namespace {

// What the file backend read: each sound entry's base64 text as it stands
// (written back as it is: re-encoding what did not change would cost as much
// as the file), and the original bytes when they could not all be kept (so
// that they are set aside before a rewrite).
struct LoadedFile {
    std::map<std::string, SecretString> encoded;
    std::optional<SecretString> damaged_bytes;
};

// The file's members by handle, as base64 texts (a repeated handle keeps its
// last); none when the bytes do not read as a single object of strings.
std::optional<std::map<std::string, SecretString>> encoded_members(std::string_view bytes) {
    // The base64 texts are as secret as what they encode.
    auto members = json::parse_text<std::map<std::string, SecretString>>(bytes);
    if (!members) return std::nullopt;
    return std::move(*members);
}

// An entry's secret: only canonical base64 of UTF-8 is one the program wrote.
std::optional<SecretString> decoded_entry(std::string_view encoded) {
    auto decoded = base64_decode(encoded);
    if (!decoded) return std::nullopt;
    SecretString secret(std::move(*decoded));
    if (!json::valid_utf8(secret.view())) return std::nullopt;
    return secret;
}

// The base64 text the file holds for one handle, read without keeping or
// decoding the others (the file may hold a whole config.toml from before the
// first change); none when it holds none or the bytes do not read as a whole.
std::optional<SecretString> encoded_entry(std::string_view bytes, std::string_view handle) {
    std::optional<SecretString> found;
    json::Reader r(bytes);
    auto read = json::read_object_with(r, "a map", [&](std::string key) -> json::Expected<void> {
        const int b = r.skip_ws();
        if (b < 0) return std::unexpected(json::eof_value(r));
        if (b != '"') return std::unexpected(r.invalid_type("a string"));
        const std::string_view encoded = TRY(r.read_str());
        if (key == handle) found.emplace(encoded);
        return {};
    });
    if (!read || !r.finish()) return std::nullopt;
    return found;
}

Result<std::optional<SecretString>> read_vault_bytes(const std::filesystem::path& path) {
    auto read = TRY(read_optional_file(path));
    if (!read) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(std::move(*read)));
}

LoadedFile loaded_file(std::optional<SecretString> bytes) {
    if (!bytes) return LoadedFile{};
    LoadedFile out;
    auto members = encoded_members(bytes->view());
    bool complete = members.has_value();
    if (members)
        for (auto& [handle, encoded] : *members) {
            if (decoded_entry(encoded.view())) out.encoded.emplace(handle, std::move(encoded));
            else complete = false;
        }
    // A file of nothing but whitespace holds nothing worth keeping.
    bool blank = bytes->view().find_first_not_of(" \t\n\r") == std::string_view::npos;
    if (!complete && !blank) out.damaged_bytes = std::move(*bytes);
    return out;
}

Result<LoadedFile> load_vault_file(const std::filesystem::path& path) {
    return loaded_file(TRY(read_vault_bytes(path)));
}

// The pretty form, members in byte order, no final newline; "{}" when empty.
SecretString encoded_file_text(const std::map<std::string, SecretString>& encoded) {
    json::TextWriter w(true, json::Buffers::Wiped);
    w.begin_object();
    for (const auto& [handle, text] : encoded) {
        w.key(handle);
        w.string(text.view());
    }
    w.end_object();
    return SecretString(w.take());
}

Status save_vault_file(const std::filesystem::path& path, const LoadedFile& loaded) {
    if (loaded.damaged_bytes) TRY(keep_damaged_copy(path, loaded.damaged_bytes->view()));
    return atomic_write(path, encoded_file_text(loaded.encoded).view(), true);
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
    const auto bytes = TRY(read_vault_bytes(vault.path_));
    const auto encoded = bytes ? encoded_entry(bytes->view(), handle) : std::nullopt;
    return encoded ? decoded_entry(encoded->view()) : std::nullopt;
}

Status vault_put(const Vault& vault, std::string_view handle, std::string_view value) {
    std::lock_guard guard(*vault.lock_);
    TRY(check_text(handle, value));
    if (vault.store_) return write_chunked_value(*vault.store_, kVaultService, handle, value);
    auto bytes = TRY(read_vault_bytes(vault.path_));
    SecretString encoded(base64_encode(value));
    // An entry that holds the value already stays as it stands, and so does
    // the file: a record names its entries by their digest and puts them again.
    if (bytes && encoded_entry(bytes->view(), handle) == encoded) return {};
    LoadedFile loaded = loaded_file(std::move(bytes));
    loaded.encoded.insert_or_assign(std::string(handle), std::move(encoded));
    return save_vault_file(vault.path_, loaded);
}

Status vault_delete(const Vault& vault, std::string_view handle) {
    std::lock_guard guard(*vault.lock_);
    TRY(check_text(handle));
    if (vault.store_) return delete_chunked_value(*vault.store_, kVaultService, handle);
    auto loaded = TRY(load_vault_file(vault.path_));
    loaded.encoded.erase(std::string(handle));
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
    for (const auto& [handle, _] : loaded.encoded) out.push_back(handle);
    return out;
}

VaultFileContent parse_vault_file(std::string_view bytes) {
    VaultFileContent out;
    auto members = encoded_members(bytes);
    if (!members) {
        out.complete = false;
        return out;
    }
    for (const auto& [handle, encoded] : *members) {
        if (auto secret = decoded_entry(encoded.view())) out.secrets.emplace(handle, std::move(*secret));
        else out.complete = false;
    }
    return out;
}

SecretString vault_file_text(const std::map<std::string, SecretString>& secrets) {
    std::map<std::string, SecretString> encoded;
    for (const auto& [handle, secret] : secrets) encoded.emplace(handle, SecretString(base64_encode(secret.view())));
    return encoded_file_text(encoded);
}

}  // namespace kavex
