#pragma once
// The secret vault: every secret of the system, named by a handle of the
// caller's choosing, kept either in the desktop's credential store (label
// "keychain") or in the vault file (label "file"). The backend is chosen once
// when the vault is opened; one mutex serialises every operation.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "platform/credential_store.hpp"

namespace kavex {

inline constexpr std::string_view kVaultService = "com.morvane.desktop";
inline constexpr std::string_view kVaultProbeUser = "__probe__";
inline constexpr std::string_view kVaultFileName = "vault.json";

class Vault {
public:
    Vault(std::filesystem::path path, std::shared_ptr<platform::CredentialStore> store);

    // "file" or "keychain", as the snapshot shows it.
    [[nodiscard]] std::string_view backend_label() const noexcept { return store_ ? "keychain" : "file"; }
    [[nodiscard]] bool file_backend() const noexcept { return !store_; }
    // The vault file; used only by the file backend.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // No call waits on the user any more (see CredentialStore): for a quit.
    // Takes no lock, as the call waiting holds it.
    void stop_waiting_for_user() const {
        if (store_) store_->stop_waiting_for_user();
    }

private:
    friend Result<std::optional<SecretString>> vault_get(const Vault& vault, std::string_view handle);
    friend Status vault_put(const Vault& vault, std::string_view handle, std::string_view value);
    friend Status vault_delete(const Vault& vault, std::string_view handle);
    friend Result<std::vector<std::string>> vault_handles(const Vault& vault);

    std::filesystem::path path_;
    std::shared_ptr<platform::CredentialStore> store_;  // none: the file backend
    std::unique_ptr<std::mutex> lock_;
};

// Opens the vault over the desktop's Secret Service, else the file in the data
// folder; KAVEX_VAULT_FILE (when not empty) names the file and skips the store.
// Never fails.
Vault open_vault();
// The same choice over a given store and data folder.
Vault open_vault(std::shared_ptr<platform::CredentialStore> store, const std::filesystem::path& data_folder);

// None when nothing is stored under the handle.
Result<std::optional<SecretString>> vault_get(const Vault& vault, std::string_view handle);
// Stores the value (any UTF-8 text, the empty one included), replacing an earlier one.
Status vault_put(const Vault& vault, std::string_view handle, std::string_view value);
// Deleting a handle that holds nothing succeeds.
Status vault_delete(const Vault& vault, std::string_view handle);
// The handle of every entry, in byte order (the credential store's chunks of
// long values and its probe left out).
Result<std::vector<std::string>> vault_handles(const Vault& vault);

// The vault file's content: handle to secret, in byte order of the handles.
struct VaultFileContent {
    std::map<std::string, SecretString> secrets;
    // False when the text did not parse or members were left out.
    bool complete = true;
};
// Reads a single JSON object of base64 strings; a text that does not parse
// gives an empty map, members whose value is not canonical base64 of UTF-8
// are left out.
VaultFileContent parse_vault_file(std::string_view bytes);
// The pretty form, members in byte order, no final newline; "{}" when empty.
SecretString vault_file_text(const std::map<std::string, SecretString>& secrets);

}  // namespace kavex
