#include "official/account.hpp"

#include <algorithm>

namespace kavex::official {

json::Expected<OfficialAccounts> parse_official_accounts_json(std::string_view text) {
    return json::parse_text<OfficialAccounts>(text);
}

json::Expected<SecretString> write_official_accounts_json(const OfficialAccounts& accounts) {
    return json::to_compact_secret(accounts);
}

Result<OfficialAccounts> load_official_accounts(const Vault& vault) {
    auto text = TRY(vault_get(vault, kOfficialAccountsEntry));
    if (!text) return OfficialAccounts{};
    auto accounts = parse_official_accounts_json(text->view());
    if (!accounts) return fail(refusal_error("官方账户 Vault 记录损坏，已保留现场。", RefusalReason::record_damaged));
    if (accounts->size() > kMaxOfficialAccounts)
        return fail(refusal_error("官方账户数量超限。", RefusalReason::record_damaged));
    return std::move(*accounts);
}

Status save_official_accounts(const Vault& vault, const OfficialAccounts& accounts) {
    auto body = write_official_accounts_json(accounts);
    if (!body) return fail(internal_error(body.error().display()));
    return vault_put(vault, kOfficialAccountsEntry, body->view());
}

Status put_official_account(OfficialAccounts& accounts, Account account) {
    auto it = accounts.find(account.id);
    if (it == accounts.end()) {
        if (accounts.size() >= kMaxOfficialAccounts)
            return fail(refusal_error("最多保存 30 个官方账户。", RefusalReason::too_large));
        std::string key = account.id;
        accounts.emplace(std::move(key), std::move(account));
        return {};
    }
    account.model = std::move(it->second.model);
    it->second = std::move(account);
    return {};
}

AccountView account_view(const Account& a) {
    return AccountView{a.id, a.kind, a.label, a.workspace, a.updated, a.model, a.imported};
}

namespace {

// Runs a load-change-save of the store on its pool, under the accounts' lock.
template <class F>
async::Task<std::invoke_result_t<F&, OfficialAccounts&>> with_store(const AccountStore& store, F change) {
    using R = std::invoke_result_t<F&, OfficialAccounts&>;
    auto held = co_await official_accounts_lock().lock();
    auto work = [&store, &change]() -> R {
        if (!store.vault) return fail(internal_error("the official accounts were reached without a vault"));
        auto accounts = TRY(load_official_accounts(*store.vault));
        return change(accounts);
    };
    if (!store.blocking) co_return work();
    co_return co_await async::run_blocking(*store.blocking, work);
}

Result<Account*> stored_account(OfficialAccounts& accounts, const std::string& id) {
    auto it = accounts.find(id);
    if (it == accounts.end()) return fail(refusal_error("官方账户已移除。", RefusalReason::not_found));
    return &it->second;
}

}  // namespace

async::Task<Result<AccountView>> store_official_account(const AccountStore& store, Account account) {
    co_return co_await with_store(store, [&](OfficialAccounts& accounts) -> Result<AccountView> {
        const std::string id = account.id;
        TRY(put_official_account(accounts, std::move(account)));
        TRY(save_official_accounts(*store.vault, accounts));
        return account_view(accounts.at(id));
    });
}

async::Task<Result<std::vector<AccountView>>> list_official_account_views(const AccountStore& store) {
    co_return co_await with_store(store, [](OfficialAccounts& accounts) -> Result<std::vector<AccountView>> {
        std::vector<AccountView> views;
        views.reserve(accounts.size());
        for (const auto& [key, a] : accounts) views.push_back(account_view(a));
        return views;
    });
}

async::Task<Status> remove_official_account(const AccountStore& store, std::string id) {
    co_return co_await with_store(store, [&](OfficialAccounts& accounts) -> Status {
        if (accounts.erase(id) == 0) return fail(refusal_error("官方账户已移除。", RefusalReason::not_found));
        return save_official_accounts(*store.vault, accounts);
    });
}

async::Task<Status> set_official_account_model(const AccountStore& store, std::string id, std::string model) {
    co_return co_await with_store(store, [&](OfficialAccounts& accounts) -> Status {
        Account* account = TRY(stored_account(accounts, id));
        account->model = model;
        return save_official_accounts(*store.vault, accounts);
    });
}

Status check_official_model(std::string_view model) {
    auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/';
    };
    if (model.empty() || model.size() > 160 || !std::all_of(model.begin(), model.end(), allowed))
        return fail(
            refusal_error("模型 ID 仅支持英文字母、数字和 . _ - /，最长 160 字节。", RefusalReason::input_invalid));
    return {};
}

std::map<std::string, settings::LocalProvider> official_account_presets(const std::vector<AccountView>& accounts,
                                                                       const OfficialEndpoints& endpoints) {
    std::map<std::string, settings::LocalProvider> out;
    for (const auto& a : accounts) {
        if (a.model.empty()) continue;
        const bool codex = a.kind == "codex";
        settings::LocalProvider p;
        p.api_format = codex ? "openai_responses" : "openai_chat";
        p.id = a.id;
        p.revision = a.updated;
        p.agent = codex ? "codex" : "opencode";
        p.name = std::string(codex ? "ChatGPT 会员" : "GitHub Copilot") + " · " + a.label;
        p.base_url = codex ? endpoints.chatgpt_codex : endpoints.copilot_api;
        p.model = a.model;
        p.masked_key = "官方账户授权";
        out.insert_or_assign(a.id, std::move(p));
    }
    return out;
}

// Never destroyed: a command still waiting on it while the process exits
// must not find it gone.
async::AsyncMutex& official_accounts_lock() {
    static auto* lock = new async::AsyncMutex;
    return *lock;
}

}  // namespace kavex::official
