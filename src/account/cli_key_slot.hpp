#pragma once
// The device's default key: the vault entry "cli-key" and the five settings
// fields that describe it, always changed together under the settings write
// lock, with the previous slot put back when settings.json cannot be saved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/identity.hpp"
#include "core/secret.hpp"

namespace kavex::account {

inline constexpr std::string_view kCliKeyRollbackFailed =
    "默认密钥保存失败，恢复原选择也未完成。请在诊断中心检查凭据存储。";

// With a key: fills the slot (source, number and the identity's account);
// without one: empties it. Callers hold the operation lock and no settings lock.
async::Task<Status> set_cli_key(app::App& app, std::optional<SecretString> key, std::optional<std::string> source,
                                std::optional<std::int64_t> key_id, std::optional<AccountIdentity> identity);
// Empties the slot only when it names this key of this source for this account.
async::Task<Status> clear_cli_key_if_matches(app::App& app, std::string_view source, std::int64_t key_id,
                                             const AccountIdentity& identity);

}  // namespace kavex::account
