#pragma once
// The CLI key: the device's own platform key, kept in the CLI key slot (the
// vault entry "cli-key" and the five cli_key_* settings, changed together).
// Minting asks the platform for a new key; adoption proves a pasted key on
// the relay line; listing and revocation work on the account's CLI keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/cli_key_slot.hpp"
#include "account/guard.hpp"
#include "api/records.hpp"

namespace kavex::account {

inline constexpr std::string_view kNoKeysWrite =
    "this deployment does not advertise keys.write yet; paste a key from the web console";
inline constexpr std::string_view kRelayRejectedKey = "the relay rejected this key";
// Under the operation lock. A minted key is stored with source "cli" and only
// its local mask is returned.
async::Task<Result<api::MintedKey>> mint_key(app::App& app, const AccountEnv& env, std::string device_label,
                                             std::optional<std::string> group);
// Under the operation lock: the trimmed key must carry the platform prefix and
// be at least 20 bytes; the relay's model ids are returned.
async::Task<Result<std::vector<std::string>>> adopt_key(app::App& app, const AccountEnv& env, std::string key);

// The account's CLI keys, every full key replaced by its mask.
async::Task<Result<std::vector<api::MintedKey>>> list_keys(app::App& app, const AccountEnv& env);
// Under the operation lock; empties the slot when it held the revoked key.
async::Task<Status> revoke_key(app::App& app, const AccountEnv& env, std::int64_t key_id);

}  // namespace kavex::account
