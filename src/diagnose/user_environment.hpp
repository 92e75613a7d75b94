#pragma once
// Codex's environment as the user's sessions see it: CODEX_HOME and the CA
// bundle read from the user's stored environment first and this process's
// second, handed to a Codex process the system starts; and the check that the
// app execution alias of the Codex desktop app names the official package.
//
// The alias stand-in: %LOCALAPPDATA%/Microsoft/WindowsApps/chatgpt-desktop.exe
// is a small JSON file holding the link's four strings ("package_family",
// "app_user_model_id", "target", "app_type"), opened without following links.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace kavex::diagnose {

// The user's stored value (blank counts as unset); none when unset.
Result<std::optional<std::string>> read_user_environment_value(std::string_view name);
// The user's value, else this process's (blank or not UTF-8 counts as unset).
Result<std::optional<std::string>> read_environment_value(std::string_view name);
// The CA bundle in effect: the user's CODEX_CA_CERTIFICATE, else the process's
// unless it names the system's own repair bundle, else SSL_CERT_FILE.
Result<std::optional<std::string>> resolve_ca_certificate_path();
// The Codex home both environments agree on, canonical; an existing folder.
Result<std::filesystem::path> resolve_recovery_codex_home();
// The refusal for a Codex home that does not exist yet: Codex makes it on its
// first run, so that run is the next step.
std::string codex_home_missing_text(const std::filesystem::path& home);
// Passes while the Codex home still resolves to `home`.
Status ensure_recovery_home_unchanged(const std::filesystem::path& home);
// Sets CODEX_CA_CERTIFICATE in the user's stored environment, or removes it
// (none; a missing value is fine), then tells running programs. The result:
// whether that announcement was confirmed (`broadcast` stands in for it when
// given); on Linux nothing confirms it, so the user is sent to the reopen
// entry, which hands the variable to Codex itself.
Result<bool> write_user_ca_certificate_variable(const std::optional<std::string>& value,
                                                const std::function<bool()>& broadcast = {});
// Sets CODEX_CA_CERTIFICATE on the command to the canonical bundle in effect, or removes it.
Status apply_ca_certificate_to_command(platform::ChildCommand& command);

// The checked alias: its path and target, and the two open files that pin it
// (the alias folder, the alias itself) while the caller starts the app.
struct VerifiedAlias {
    std::filesystem::path alias;
    std::filesystem::path target;
    platform::File folder;
    platform::File link;
};
Result<VerifiedAlias> verify_codex_app_alias(const std::filesystem::path& expected_target);

}  // namespace kavex::diagnose
