#include "account/identity.hpp"

#include "auth/session.hpp"

namespace kavex::account {

async::Task<Result<AccountIdentity>> read_account_identity(app::App& app) {
    AccountIdentity identity;
    {
        auto settings = co_await app.settings.read();
        identity.issuer = settings->issuer;
    }
    auto stored = vault_get(*app.vault, auth::kSessionEntry);
    if (!stored) co_return fail(std::move(stored).error());
    if (*stored) {
        if (auto session = auth::parse_oidc_session_json((*stored)->view())) identity.subject = session->sub;
    }
    co_return identity;
}

async::Task<Status> ensure_same_account(app::App& app, const AccountIdentity& expected) {
    auto current = co_await read_account_identity(app);
    if (!current) co_return fail(std::move(current).error());
    if (!(*current == expected)) co_return fail(ErrorCode::SESSION_EXPIRED, std::string(kAccountChanged));
    co_return Status{};
}

}  // namespace kavex::account
