#pragma once
// DeepSeek Harness ("dsh") bound to a saved local provider. Its home holds a
// root patch, four profiles and a credentials file; a binding writes the
// credentials and the profiles in one journaled transaction, under the shared
// provider lock of the credentials file and a process-id lock per file (taken
// in path order), and keeps in the vault what each file held before without
// the program's entries, so that a restore, or the next binding, takes out
// exactly what was written. Every operation first settles a write that an
// earlier run left unfinished.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "binding/baselines.hpp"
#include "binding/dsh_digest.hpp"
#include "binding/shared_provider_lock.hpp"
#include "codex/dsh_config_lock.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "providers/client_adapters.hpp"
#include "providers/provider_records.hpp"
#include "settings/settings_records.hpp"

namespace kavex::providers {

inline constexpr std::string_view kDshOwner = "com.morvane.desktop:dsh";
inline constexpr std::string_view kDshAddedNote = "供应商已添加，请在客户端中选择对应模型。";

// The targets in the order the file list gives them.
inline constexpr std::string_view kDshTargets[] = {"credentials", "web", "desktop", "headless", "acp", "home"};

// DSH_HOME when set and not empty, else ".dsh" in the home folder; must be absolute.
Result<std::filesystem::path> dsh_home();
Result<std::filesystem::path> dsh_target_path(const std::filesystem::path& home, std::string_view target);
Result<std::vector<std::filesystem::path>> dsh_target_paths();

// The six files read under their locks, held until the value goes away.
struct LockedDshConfig {
    std::filesystem::path home;
    binding::DshTexts texts;  // every target, none for a missing file
    binding::SharedProviderLock credentials_lock;
    std::vector<codex::DshConfigLock> file_locks;
};

Result<LockedDshConfig> lock_dsh_config(const app::App& app);
// None when there is no index, or only the one a restore left.
Result<std::optional<binding::GenerationFilesBinding>> read_dsh_index(const Vault& vault);
Result<std::string> dsh_path_hash(const std::filesystem::path& path);
// The file's text with the program's entries taken out; none: the file goes.
Result<std::optional<std::string>> dsh_restore_text(std::string_view target, const std::optional<std::string>& current,
                                                    const binding::FileSnapshot& snapshot);
// The digest the front end is shown as the client's configuration.
Result<std::string> current_dsh_digest(const app::App& app);

Result<bool> dsh_provider_is_bound(const app::App& app, std::string_view provider_id);
// "saved", "registered", "pending" or "changed".
Result<std::string> dsh_binding_state(const app::App& app, const settings::LocalProvider& provider);
Result<ProviderSwitchResult> write_dsh_provider(const app::App& app, const settings::LocalProvider& provider,
                                                std::string_view key, std::string_view expected_digest);
Status restore_dsh_client(const app::App& app, const settings::LocalProvider& provider,
                          std::string_view expected_digest);

// The operations of the provider commands for "dsh"; blocking work runs on `pool`.
ClientAdapter dsh_provider_adapter(std::shared_ptr<app::App> app, async::asio::thread_pool& pool);

}  // namespace kavex::providers
