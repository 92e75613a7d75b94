#include "account/user_key_ops.hpp"

#include "account/await_try.hpp"
#include "account/cli_key_slot.hpp"
#include "account/guard.hpp"
#include "account/key_checks.hpp"
#include "account/personal_key_cache.hpp"
#include "api/key_options.hpp"
#include "api/user_keys.hpp"
#include "core/time.hpp"

namespace kavex::account {

namespace {

using app::App;

// What every guarded command starts with: the account guard's first steps.
using Guard = GuardedRequest;
async::Task<Result<Guard>> open_guard(App& app, const AccessTokenSource& token) {
    co_return co_await begin_account_request(app, token);
}

}  // namespace

async::Task<Result<api::UserKeyPage>> list_user_keys(App& app, AccessTokenSource token,
                                                     std::optional<std::int32_t> page,
                                                     std::optional<std::int32_t> page_size) {
    KAVEX_AWAIT_TRY(g, open_guard(app, token));
    KAVEX_AWAIT_TRY(reply, api::list_user_keys_page(g->client, g->token, page.value_or(1), page_size.value_or(20)));
    KAVEX_AWAIT_TRY(same, ensure_same_account(app, g->identity));
    for (auto& item : reply->items)
        if (auto presented = present_user_key(item); !presented) co_return fail(std::move(presented).error());
    co_return std::move(*reply);
}

async::Task<Result<api::UserKey>> resolve_personal_user_key(App& app, AccessTokenSource token, std::int64_t key_id) {
    KAVEX_AWAIT_TRY(g, open_guard(app, token));
    KAVEX_AWAIT_TRY(key, api::fetch_user_key(g->client, g->token, key_id));
    KAVEX_AWAIT_TRY(same, ensure_same_account(app, g->identity));
    CO_TRY(present_user_key(*key));
    co_return std::move(*key);
}

async::Task<Result<api::UserKey>> create_user_key(App& app, AccessTokenSource token,
                                                  api::UserKeyCreateRequest request) {
    auto operation = co_await app.operation_lock.lock();
    KAVEX_AWAIT_TRY(g, open_guard(app, token));
    KAVEX_AWAIT_TRY(created, api::create_user_key_request(g->client, g->token, std::move(request)));
    KAVEX_AWAIT_TRY(same, ensure_same_account(app, g->identity));
    auto key = co_await api::fetch_user_key(g->client, g->token, created->id);
    if (!key)
        co_return fail(KavexError(key.error().code(), std::string(kCreatedButUnread))
                           .with_param("created_key_id", json::Value(static_cast<long long>(created->id))));
    KAVEX_AWAIT_TRY(again, ensure_same_account(app, g->identity));
    CO_TRY(present_user_key(*key));
    co_return std::move(*key);
}

async::Task<Result<api::UserKey>> select_user_key(App& app, AccessTokenSource token, std::int64_t key_id) {
    auto operation = co_await app.operation_lock.lock();
    KAVEX_AWAIT_TRY(g, open_guard(app, token));
    KAVEX_AWAIT_TRY(key, api::fetch_user_key(g->client, g->token, key_id));
    CO_TRY(check_selected_key_usable(*key, now_unix_seconds()));
    const settings::CredentialRef credential = user_key_credential_ref(g->identity, key_id);
    KAVEX_AWAIT_TRY(secret, obtain_user_key_secret(app, credential, token));
    KAVEX_AWAIT_TRY(same, ensure_same_account(app, g->identity));
    KAVEX_AWAIT_TRY(slot, set_cli_key(app, std::move(*secret), std::string("user"), key_id, g->identity));
    CO_TRY(present_user_key(*key));
    co_return std::move(*key);
}

async::Task<Result<api::UserKey>> update_user_key(App& app, AccessTokenSource token,
                                                  api::UserKeyUpdateRequest request, bool status_only) {
    auto operation = co_await app.operation_lock.lock();
    KAVEX_AWAIT_TRY(g, open_guard(app, token));
    KAVEX_AWAIT_TRY(current, api::fetch_user_key(g->client, g->token, request.id));
    CO_TRY(reject_app_managed_key(*current));
    if (!status_only && !request.expected_fingerprint)
        co_return fail(refusal_error("缺少密钥版本信息，请刷新详情后重新保存", RefusalReason::changed_meanwhile));
    CO_TRY(check_key_unchanged(*current, request.expected_fingerprint));
    KAVEX_AWAIT_TRY(same, ensure_same_account(app, g->identity));

    api::UserKeyUpdateRequest body = status_only ? api::user_key_to_update_request(*current) : request;
    body.status = request.status;
    std::optional<async::AsyncMutex::Guard> user_keys;
    if (body.status != 1) {
        user_keys.emplace(co_await app.user_key_lock.lock());
        CO_TRY(forget_cached_user_key(app, g->identity, request.id));
    }
    KAVEX_AWAIT_TRY(updated, api::update_user_key_request(g->client, g->token, std::move(body), status_only));
    KAVEX_AWAIT_TRY(again, ensure_same_account(app, g->identity));
    if (updated->status != 1) {
        KAVEX_AWAIT_TRY(cleared, clear_cli_key_if_matches(app, "user", request.id, g->identity));
    }
    CO_TRY(present_user_key(*updated));
    co_return std::move(*updated);
}

async::Task<Status> delete_user_key(App& app, AccessTokenSource token, std::int64_t key_id) {
    auto operation = co_await app.operation_lock.lock();
    auto user_keys = co_await app.user_key_lock.lock();
    KAVEX_AWAIT_TRY(g, open_guard(app, token));
    {
        KAVEX_AWAIT_TRY(key, api::fetch_user_key(g->client, g->token, key_id));
        CO_TRY(reject_app_managed_key(*key));
    }
    KAVEX_AWAIT_TRY(same, ensure_same_account(app, g->identity));
    CO_TRY(forget_cached_user_key(app, g->identity, key_id));
    KAVEX_AWAIT_TRY(deleted, api::delete_user_key_request(g->client, g->token, key_id));
    KAVEX_AWAIT_TRY(again, ensure_same_account(app, g->identity));
    co_return co_await clear_cli_key_if_matches(app, "user", key_id, g->identity);
}

async::Task<Result<api::KeyOptions>> get_user_key_options(App& app, AccessTokenSource token) {
    KAVEX_AWAIT_TRY(g, open_guard(app, token));
    KAVEX_AWAIT_TRY(options, api::fetch_key_options(g->client, g->token));
    KAVEX_AWAIT_TRY(same, ensure_same_account(app, g->identity));
    co_return std::move(*options);
}

async::Task<Status> copy_user_key(App& app, AccessTokenSource token, std::int64_t key_id, ClipboardWriter clipboard) {
    std::optional<SecretString> value;
    {
        auto operation = co_await app.operation_lock.lock();
        auto user_keys = co_await app.user_key_lock.lock();
        KAVEX_AWAIT_TRY(g, open_guard(app, token));
        KAVEX_AWAIT_TRY(key, api::fetch_user_key(g->client, g->token, key_id));
        CO_TRY(reject_app_managed_key(*key));
        const settings::CredentialRef credential = user_key_credential_ref(g->identity, key_id);
        // Every copy asks the platform; a cached value is not used.
        KAVEX_AWAIT_TRY(revealed, request_personal_key_reveal(app, credential, g->token));
        KAVEX_AWAIT_TRY(same, ensure_same_account(app, g->identity));
        const auto executor = co_await async::asio::this_coro::executor;
        CO_TRY(store_personal_key(app, credential, *revealed, app.login_generation->load(), executor));
        value = std::move(*revealed);
        // The user key lock, then the operation lock, are released here.
    }
    if (!clipboard || !clipboard(value->view())) co_return fail(ErrorCode::IO, std::string(kClipboardFailed));
    co_return Status{};
}

}  // namespace kavex::account
