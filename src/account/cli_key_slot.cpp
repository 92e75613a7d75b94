#include "account/cli_key_slot.hpp"

#include "core/redact.hpp"
#include "settings/settings_file.hpp"

namespace kavex::account {

async::Task<Status> set_cli_key(app::App& app, std::optional<SecretString> key, std::optional<std::string> source,
                                std::optional<std::int64_t> key_id, std::optional<AccountIdentity> identity) {
    auto settings = co_await app.settings.write();
    const settings::Settings rollback = *settings;
    auto previous = vault_get(*app.vault, "cli-key");
    if (!previous) co_return fail(std::move(previous).error());
    Status written = key ? app::store_cli_key(app, key->view()) : app::delete_cli_key(app);
    if (!written) co_return written;

    settings::Settings next = *settings;
    next.cli_key_id = key_id;
    next.cli_key_masked = key ? std::optional<std::string>(mask_secret(key->view())) : std::nullopt;
    next.cli_key_source = std::move(source);
    next.cli_key_issuer = identity ? std::optional<std::string>(identity->issuer) : std::nullopt;
    next.cli_key_subject = identity ? identity->subject : std::nullopt;
    Status saved = settings::save_settings(next);
    if (saved) {
        *settings = std::move(next);
        co_return Status{};
    }
    // Both rollback steps are tried, the second also when the first failed.
    *settings = rollback;
    Status vault_back = *previous ? app::store_cli_key(app, (*previous)->view()) : app::delete_cli_key(app);
    Status file_back = settings::save_settings(rollback);
    if (!vault_back || !file_back) co_return fail(refusal_error(kCliKeyRollbackFailed, RefusalReason::partly_done));
    co_return saved;
}

async::Task<Status> clear_cli_key_if_matches(app::App& app, std::string_view source, std::int64_t key_id,
                                             const AccountIdentity& identity) {
    bool matches = false;
    {
        auto s = co_await app.settings.read();
        matches = s->cli_key_id == key_id && s->cli_key_source == source && s->cli_key_issuer == identity.issuer &&
                  s->cli_key_subject == identity.subject;
    }
    if (!matches) co_return Status{};
    co_return co_await set_cli_key(app, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace kavex::account
