#include "official/account.hpp"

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
    if (!accounts) return fail(ErrorCode::CONFIG_AMBIGUOUS, "官方账户 Vault 记录损坏，已保留现场。");
    if (accounts->size() > kMaxOfficialAccounts) return fail(ErrorCode::CONFIG_AMBIGUOUS, "官方账户数量超限。");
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
        if (accounts.size() >= kMaxOfficialAccounts) return fail(ErrorCode::CONFIG_AMBIGUOUS, "最多保存 30 个官方账户。");
        std::string key = account.id;
        accounts.emplace(std::move(key), std::move(account));
        return {};
    }
    account.model = std::move(it->second.model);
    it->second = std::move(account);
    return {};
}

std::map<std::string, settings::LocalProvider> official_account_presets(const OfficialAccounts& accounts,
                                                                       const OfficialEndpoints& endpoints) {
    std::map<std::string, settings::LocalProvider> out;
    for (const auto& [key, a] : accounts) {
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
