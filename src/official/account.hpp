#pragma once
// Official ChatGPT and GitHub Copilot accounts that the local proxy can use
// as upstreams. All of them live together in one vault entry, keyed by id.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/vault.hpp"
#include "official/endpoints.hpp"
#include "settings/settings_records.hpp"

namespace kavex::official {

inline constexpr std::string_view kOfficialAccountsEntry = "official-accounts-v1";
inline constexpr std::size_t kMaxOfficialAccounts = 30;

// The current Copilot API token of a GitHub account.
struct Copilot {
    SecretString token;
    std::string endpoint;  // HTTPS base URL of the Copilot API the token is for
    std::int64_t expires = 0;

    static auto json_record() {
        return json::record<Copilot>("Copilot", json::lenient, json::field("token", &Copilot::token),
                                     json::field("endpoint", &Copilot::endpoint),
                                     json::field("expires", &Copilot::expires));
    }
    friend bool operator==(const Copilot&, const Copilot&) = default;
};

struct Account {
    std::string id;     // "official-codex-<64 hex>" or "official-copilot-<GitHub user id>"
    std::string kind;   // "codex" or "copilot"
    std::string label;
    std::optional<std::string> workspace;
    SecretString access;
    std::optional<SecretString> refresh;
    std::optional<SecretString> id_token;
    std::int64_t expires = 0;  // Unix seconds; the largest i64 for a GitHub token
    std::string updated;       // RFC 3339, UTC as +00:00
    std::string model;
    bool imported = false;
    std::optional<Copilot> copilot;

    // The first nine keys are needed in the array form; the last three default.
    static auto json_record() {
        using A = Account;
        return json::record<A>("Account", json::lenient, json::field("id", &A::id), json::field("kind", &A::kind),
                                json::field("label", &A::label), json::field("workspace", &A::workspace),
                                json::field("access", &A::access), json::field("refresh", &A::refresh),
                                json::field("id_token", &A::id_token), json::field("expires", &A::expires),
                                json::field("updated", &A::updated), json::field("model", &A::model).defaulted(),
                                json::field("imported", &A::imported).defaulted(),
                                json::field("copilot", &A::copilot).defaulted());
    }
    friend bool operator==(const Account&, const Account&) = default;
};

// What the front end is shown of an account: no token in any form.
struct AccountView {
    std::string id;
    std::string kind;
    std::string label;
    std::optional<std::string> workspace;
    std::string updated;
    std::string model;
    bool imported = false;

    static auto json_record() {
        using V = AccountView;
        return json::record<V>("OfficialAccountView", json::lenient, json::field("id", &V::id),
                               json::field("kind", &V::kind), json::field("label", &V::label),
                               json::field("workspace", &V::workspace), json::field("updated", &V::updated),
                               json::field("model", &V::model), json::field("imported", &V::imported));
    }
    friend bool operator==(const AccountView&, const AccountView&) = default;
};

AccountView account_view(const Account& account);

// Keyed by the member name as it stands in the entry, in byte order.
using OfficialAccounts = std::map<std::string, Account>;

json::Expected<OfficialAccounts> parse_official_accounts_json(std::string_view text);
// Compact, members in ascending byte order of their names.
json::Expected<SecretString> write_official_accounts_json(const OfficialAccounts& accounts);

// The accounts of the vault entry; a missing entry is none. An entry that does
// not read, or holds more than thirty accounts, is CONFIG_AMBIGUOUS and is left as it is.
// The caller holds official_accounts_lock().
Result<OfficialAccounts> load_official_accounts(const Vault& vault);
// Writes the whole map into the entry. The caller holds official_accounts_lock().
Status save_official_accounts(const Vault& vault, const OfficialAccounts& accounts);

// Puts a signed-in or imported account into the map: an account already kept
// under its id is replaced but keeps its chosen model; a new one beyond the
// thirtieth is refused.
Status put_official_account(OfficialAccounts& accounts, Account account);

// The one lock of the official account table: every load-change-save of it,
// by the account commands, the end of a sign-in and the proxy's start and
// token renewals, holds it. Lock order: the sign-in flows' lock, then this
// one, then the vault's own mutex; the proxy manager's and the settings' locks
// are released before it is taken.
async::AsyncMutex& official_accounts_lock();

// The store as the account operations reach it: the vault, and the pool its
// file or keychain work runs on (none: inline, for tests).
struct AccountStore {
    std::shared_ptr<const Vault> vault;
    boost::asio::thread_pool* blocking = nullptr;
};

// Each of these holds official_accounts_lock() from before the load until
// after the save; a failure saves nothing.
// Adds a new or renewed account (the stored model kept; a 31st id refused).
async::Task<Result<AccountView>> store_official_account(const AccountStore& store, Account account);
// The views of every account, ascending by id.
async::Task<Result<std::vector<AccountView>>> list_official_account_views(const AccountStore& store);
// Removes the account kept under exactly this id ("官方账户已移除。" when none is).
async::Task<Status> remove_official_account(const AccountStore& store, std::string id);
// Sets the model of the account under this id; nothing else of it changes.
// The caller has checked the model with check_official_model.
async::Task<Status> set_official_account_model(const AccountStore& store, std::string id, std::string model);

// 1 to 160 bytes of ASCII letters, digits, ".", "_", "-" and "/".
Status check_official_model(std::string_view model);

// The proxy's provider records of the accounts that have a chosen model,
// keyed by account id: a ChatGPT account as a Codex Responses provider, any
// other as an OpenCode Chat Completions provider; no vault handle (the
// account's own tokens are used).
std::map<std::string, settings::LocalProvider> official_account_presets(const std::vector<AccountView>& accounts,
                                                                       const OfficialEndpoints& endpoints = {});

}  // namespace kavex::official
