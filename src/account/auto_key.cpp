#include "account/auto_key.hpp"

#include <algorithm>

#include "account/await_try.hpp"
#include "account/credential_checks.hpp"
#include "account/key_checks.hpp"
#include "account/user_key_ops.hpp"
#include "api/user_keys.hpp"
#include "app/ops.hpp"
#include "auth/session.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "core/time.hpp"

namespace kavex::account {

namespace {

using app::App;

constexpr std::string_view kRecordPrefix = "assistant-auto-key-v2-";
constexpr std::string_view kOlderPrefix = "assistant-auto-key-v1-";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kPendingPrefix = "pending:";

void write_subject(json::TextWriter& w, const std::optional<std::string>& subject) {
    if (subject) w.string(*subject);
    else w.null();
}

KavexError account_needed() { return KavexError(ErrorCode::AUTH_FAILED, "请登录后继续自动配置。"); }

struct Run {
    App& app;
    AccountIdentity identity;
    SecretString token;
    api::ApiClient client;
    std::string handle;
};

async::Task<Result<api::UserKey>> stored_key_road(Run& run, std::int64_t n) {
    KAVEX_AWAIT_TRY(key, api::fetch_user_key(run.client, run.token, n));
    KAVEX_AWAIT_TRY(same, ensure_same_account(run.app, run.identity));
    if (key->id != n) co_return fail(ErrorCode::API_ERROR, "平台返回的密钥编号与本机保存的选择不一致");
    CO_TRY(check_selected_key_usable(*key, now_unix_seconds()));
    CO_TRY(present_user_key(*key));
    CO_TRY(vault_put(*run.app.vault, run.handle, "ready:" + std::to_string(n)));
    co_return std::move(*key);
}

async::Task<Result<std::vector<api::UserKey>>> list_all_keys(Run& run) {
    std::vector<api::UserKey> all;
    for (std::int32_t page = 1;; ++page) {
        if (page > kAutoKeyListingPageLimit)
            co_return fail(ErrorCode::API_ERROR, "密钥列表分页不完整，已停止自动创建，请刷新后重试。");
        KAVEX_AWAIT_TRY(reply, api::list_user_keys_page(run.client, run.token, page, 100));
        KAVEX_AWAIT_TRY(same, ensure_same_account(run.app, run.identity));
        const bool empty = reply->items.empty();
        for (auto& k : reply->items) all.push_back(std::move(k));
        const std::int64_t s = reply->page_size >= 2 ? reply->page_size : 1;
        if (s * static_cast<std::int64_t>(page) >= reply->total) co_return all;
        if (empty || reply->page_size <= 0)
            co_return fail(ErrorCode::API_ERROR, "密钥列表分页不完整，已停止自动创建，请刷新后重试。");
    }
}

async::Task<Result<api::UserKey>> pending_road(Run& run, std::string_view record, std::vector<api::UserKey> keys) {
    std::string wanted;
    if (record == kPending) wanted = std::string(kAutoKeyName);
    else if (record.starts_with(kPendingPrefix)) wanted = std::string(record.substr(kPendingPrefix.size()));
    else
        co_return fail(refusal_error("本机自动密钥记录无效，请手动选择已有密钥。", RefusalReason::record_damaged));
    const api::UserKey* match = nullptr;
    int matches = 0;
    for (const auto& k : keys)
        if (k.name == wanted && is_auto_group_key(k)) {
            match = &k;
            ++matches;
        }
    if (matches != 1)
        co_return fail(
            refusal_error("上次 auto 密钥创建结果尚未确认，已避免重复创建。请刷新密钥列表后重试，或手动选择已有密钥。",
                          RefusalReason::changed_meanwhile));
    CO_TRY(check_selected_key_usable(*match, now_unix_seconds()));
    api::UserKey key = *match;
    CO_TRY(present_user_key(key));
    CO_TRY(vault_put(*run.app.vault, run.handle, "ready:" + std::to_string(key.id)));
    co_return key;
}

async::Task<Result<api::UserKey>> creation_road(Run& run, const std::vector<api::UserKey>& keys) {
    const std::string name = choose_auto_key_name(keys);
    CO_TRY(vault_put(*run.app.vault, run.handle, std::string(kPendingPrefix) + name));
    api::UserKeyCreateRequest request = api::default_auto_key_request();
    request.name = name;
    request.group = std::string(kAutoKeyGroup);
    auto created = co_await api::create_user_key_request(run.client, run.token, std::move(request));
    if (!created) {
        if (is_definite_refusal(created.error())) CO_TRY(vault_delete(*run.app.vault, run.handle));
        co_return fail(std::move(created).error());
    }
    const std::int64_t id = created->id;
    if (id < 1)
        co_return fail(
            refusal_error("平台未返回有效的 auto 密钥编号，请刷新后确认创建结果。", RefusalReason::remote_failed));
    CO_TRY(vault_put(*run.app.vault, run.handle, std::to_string(id)));
    KAVEX_AWAIT_TRY(same, ensure_same_account(run.app, run.identity));
    KAVEX_AWAIT_TRY(key, api::fetch_user_key(run.client, run.token, id));
    KAVEX_AWAIT_TRY(again, ensure_same_account(run.app, run.identity));
    CO_TRY(check_selected_key_usable(*key, now_unix_seconds()));
    if (key->id != id || key->name != name || !is_auto_group_key(*key))
        co_return fail(ErrorCode::API_KEY_INVALID,
                       "平台返回的密钥不是可用的 auto 分组助手密钥，请检查平台分组与密钥策略。");
    CO_TRY(present_user_key(*key));
    CO_TRY(vault_put(*run.app.vault, run.handle, "ready:" + std::to_string(id)));
    co_return std::move(*key);
}

}  // namespace

Result<std::string> digest_string_set(const AccountIdentity& identity, std::vector<std::string> tools) {
    std::sort(tools.begin(), tools.end());
    tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
    json::TextWriter w;
    w.begin_array();
    w.begin_array();
    w.string(identity.issuer);
    write_subject(w, identity.subject);
    w.end_array();
    w.begin_array();
    for (const auto& t : tools) w.string(t);
    w.end_array();
    w.end_array();
    return std::string(kRecordPrefix) + sha256_hex(w.text());
}

Result<std::string> digest_auto_key_scope(const AccountIdentity& identity) {
    json::TextWriter w;
    w.begin_array();
    w.string(identity.issuer);
    write_subject(w, identity.subject);
    w.end_array();
    return std::string(kOlderPrefix) + sha256_hex(w.text());
}

async::Task<Result<ResolvedToolKey>> ensure_auto_user_key(App& app, AccessTokenSource token,
                                                          std::vector<std::string> tools) {
    // Two overlapping runs would both find no record and both create a key.
    auto serialised = co_await app.auto_key_lock.lock();
    KAVEX_AWAIT_TRY(identity, read_account_identity(app));
    if (!identity->subject || identity->subject->empty()) co_return fail(account_needed());
    KAVEX_AWAIT_TRY(access, token());
    KAVEX_AWAIT_TRY(same, ensure_same_account(app, *identity));
    const std::string handle = CO_TRY(digest_string_set(*identity, tools));
    auto record = CO_TRY(vault_get(*app.vault, handle));
    if (!record) record = CO_TRY(vault_get(*app.vault, CO_TRY(digest_auto_key_scope(*identity))));

    std::optional<api::ApiClient> client;
    {
        auto held = co_await app.api_client.read();
        client.emplace(api::clone_api_client(*held));
    }
    Run run{app, *identity, std::move(*access), std::move(*client), handle};
    std::optional<Result<api::UserKey>> key;
    const auto stored = record ? app::parse_ready_prefixed_int(record->view()) : std::nullopt;
    if (stored && *stored > 0) {
        key.emplace(co_await stored_key_road(run, *stored));
    } else {
        KAVEX_AWAIT_TRY(keys, list_all_keys(run));
        if (record) key.emplace(co_await pending_road(run, record->view(), std::move(*keys)));
        else key.emplace(co_await creation_road(run, *keys));
    }
    if (!*key) co_return fail(std::move(*key).error());
    KAVEX_AWAIT_TRY(again, ensure_same_account(app, run.identity));
    co_return ResolvedToolKey{user_key_credential_ref(run.identity, (*key)->id), std::move(**key)};
}

namespace {

constexpr std::string_view kAcceptedTools[] = {"codex", "claude", "gemini", "workbuddy", "antigravity",
                                               "claude_desktop"};

bool belongs_to_account(const settings::CredentialRef& ref, std::string_view issuer,
                        const std::optional<std::string>& sub) {
    if (ref.issuer != issuer) return false;
    if (ref.source == "external" && ref.subject.empty()) return true;
    return !ref.subject.empty() && sub && ref.subject == *sub;
}

}  // namespace

async::Task<Result<ResolvedToolKey>> resolve_shared_tool_key(App& app, AccessTokenSource token,
                                                             std::vector<std::string> tools) {
    const bool valid = !tools.empty() && std::all_of(tools.begin(), tools.end(), [](const std::string& t) {
        return std::find(std::begin(kAcceptedTools), std::end(kAcceptedTools), t) != std::end(kAcceptedTools);
    });
    if (!valid) co_return fail(refusal_error("请选择有效的编程工具", RefusalReason::input_invalid));
    std::optional<settings::CredentialRef> chosen;
    bool default_is_ours = false;
    {
        auto s = co_await app.settings.read();
        auto session = auth::read_stored_oidc_session(*app.vault);
        std::optional<std::string> sub = session ? std::optional<std::string>(session->sub) : std::nullopt;
        for (const auto& tool : tools) {
            const std::string id = tool == "claude" ? "claude_code" : tool;
            std::optional<settings::CredentialRef> candidate;
            if (auto it = s->configuration_keys.find(id);
                it != s->configuration_keys.end() && belongs_to_account(it->second, s->issuer, sub))
                candidate = it->second;
            else if (auto a = s->agents.find(id); a != s->agents.end() && a->second.applied_binding &&
                                                  belongs_to_account(a->second.applied_binding->credential_ref,
                                                                     s->issuer, sub))
                candidate = a->second.applied_binding->credential_ref;
            if (!candidate) continue;
            if (chosen && !(*chosen == *candidate))
                co_return fail(refusal_error("所选工具保存了不同密钥，请分别配置，或明确选择本次共用的密钥。",
                                             RefusalReason::input_invalid));
            chosen = std::move(candidate);
        }
        default_is_ours = app::read_cli_key(app).has_value() && s->cli_key_issuer == s->issuer &&
                          (s->cli_key_source == "external" ||
                           (s->cli_key_subject && !s->cli_key_subject->empty() && sub && *s->cli_key_subject == *sub));
    }
    if (!chosen && default_is_ours) {
        KAVEX_AWAIT_TRY(fallback, resolve_default_credential(app));
        chosen = std::move(*fallback);
    }
    if (!chosen) co_return co_await ensure_auto_user_key(app, std::move(token), std::move(tools));
    if (chosen->source != "user") co_return ResolvedToolKey{std::move(*chosen), std::nullopt};
    if (!chosen->id || *chosen->id < 1) co_return fail(ErrorCode::API_KEY_INVALID, "保存的密钥编号无效，请重新选择。");
    KAVEX_AWAIT_TRY(key, resolve_personal_user_key(app, token, *chosen->id));
    CO_TRY(check_selected_key_usable(*key, now_unix_seconds()));
    co_return ResolvedToolKey{std::move(*chosen), std::move(*key)};
}

}  // namespace kavex::account
