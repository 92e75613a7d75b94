/*
 * Names the signed-in account by a digest of site, issuer and subject, and keeps that account's
 * read state and last fetched list in the app's one announcement store. Both commands take the
 * store's lock and keep it to the end, through file and network waits. The list must be loaded by
 * get_announcements before acknowledge_announcements can work on it. New state is built on a copy
 * and reaches memory after any needed write succeeded, so a failed save leaves the store's state
 * unchanged.
 */
#include "account/announcements.hpp"

#include <algorithm>
#include <set>

#include "api/account.hpp"
#include "auth/session.hpp"
#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"

namespace kavex::account {

namespace {

constexpr std::string_view kSignInFirst = "请先登录账户";
constexpr std::string_view kScopeChanged = "账户已变化，请重新读取公告";
constexpr std::string_view kAnnouncementsChanged = "公告已变化，请刷新后重试";
constexpr std::string_view kUnavailable = "平台公告暂时无法读取";

bool is_item(const std::vector<api::Announcement>& items, std::string_view id) {
    return std::any_of(items.begin(), items.end(), [&](const api::Announcement& a) { return a.id == id; });
}

}  // namespace

std::string announcement_scope_of(std::string_view site_id, std::string_view issuer, std::string_view subject) {
    while (issuer.ends_with('/')) issuer.remove_suffix(1);
    // A JSON array keeps the borders between the parts: "ab", "c" and "a", "bc" hash differently,
    // which plain joining would not ensure. Changing the order or form of the parts would orphan
    // the read-state files already written.
    json::Array parts;
    parts.push_back(json::Value(site_id));
    parts.push_back(json::Value(issuer));
    parts.push_back(json::Value(subject));
    return sha256_hex(json::compact_text(json::Value(std::move(parts))));
}

async::Task<Result<std::string>> announcement_scope(app::App& app, const AccountEnv& env) {
    const Vault& vault = *app.vault;
    auto read = [&vault] { return vault_get(vault, auth::kSessionEntry); };
    Result<std::optional<SecretString>> stored = co_await on_pool(env, std::move(read));
    if (!stored) co_return fail(std::move(stored).error());
    std::optional<auth::Session> session;
    if (*stored) {
        // An entry that does not parse leaves the session empty and ends in the same sign-in error
        // as no entry, while a failed vault read returns its own error above.
        if (auto parsed = auth::parse_oidc_session_json((*stored)->view())) session = std::move(*parsed);
    }
    if (!session || session->sub.empty()) co_return fail(ErrorCode::SESSION_EXPIRED, std::string(kSignInFirst));
    std::string site_id;
    {
        auto site = co_await app.site.read();
        site_id = site->site_id;
    }
    std::string issuer;
    {
        auto settings = co_await app.settings.read();
        issuer = settings->issuer;
    }
    co_return announcement_scope_of(site_id, issuer, session->sub);
}

async::Task<Status> check_announcement_scope(app::App& app, const AccountEnv& env, std::string_view expected) {
    auto scope = co_await announcement_scope(app, env);
    if (!scope) co_return fail(std::move(scope).error());
    if (*scope != expected) co_return fail(ErrorCode::SESSION_EXPIRED, std::string(kScopeChanged));
    co_return Status{};
}

// The scope enters the file name unescaped. Both commands pass a value equal to the hex digest
// computed here, even where the scope came from the caller.
std::filesystem::path read_state_path(const std::filesystem::path& dir, std::string_view scope) {
    return dir / (std::string(scope) + ".json");
}

Status load_read_state(app::AnnouncementStore& store, std::string_view scope) {
    // The scope already held returns without touching the disk, so its list and fetch time
    // survive.
    if (store.scope == scope) return {};
    auto text = TRY(read_optional_file(read_state_path(store.dir, scope), kReadStateFileLimit));
    ReadState state;
    if (text) {
        if (text->size() > kReadStateFileLimit) return fail(ErrorCode::IO, "公告已读记录过大");
        auto parsed = parse_read_state_json(*text);
        if (!parsed) return fail(ErrorCode::IO, "公告已读记录暂时无法读取");
        state = std::move(*parsed);
    }
    // Nothing is assigned until the file has been read and parsed. The list and fetch time belong
    // to the previous scope: if kept, the new account would be shown the old one's items until the
    // interval ran out.
    store.scope = std::string(scope);
    store.state = std::move(state);
    store.items.reset();
    store.last_fetch_start.reset();
    return {};
}

Status save_read_state(const std::filesystem::path& dir, std::string_view scope, const ReadState& state) {
    auto text = json::to_compact(state);
    if (!text) return fail(ErrorCode::INTERNAL, text.error().display());
    return atomic_write(read_state_path(dir, scope), *text, true);
}

void initialize_baseline(ReadState& state, const std::vector<api::Announcement>& items) {
    // The baseline is taken once. If the first list is a, b and a later one a, b, c, then c is
    // unread. An empty first list also counts, so whatever is published next is unread.
    if (state.initialized) return;
    state.baseline_ids.clear();
    for (const auto& a : items) state.baseline_ids.insert(a.id);
    state.initialized = true;
}

Status acknowledge_ids(ReadState& state, const std::vector<std::string>& ids,
                       const std::vector<api::Announcement>& items) {
    if (ids.size() > kAcknowledgeBatchLimit) return fail(ErrorCode::API_ERROR, std::string(kAnnouncementsChanged));
    // The whole batch is checked before the first change, so one unknown id rejects it with the
    // state untouched.
    for (const auto& id : ids)
        if (!is_item(items, id)) return fail(ErrorCode::API_ERROR, std::string(kAnnouncementsChanged));
    for (const auto& id : ids) {
        // The id moves from one set to the other and stays read, as unread_ids looks in both.
        state.baseline_ids.erase(id);
        if (std::find(state.acknowledged_ids.begin(), state.acknowledged_ids.end(), id) == state.acknowledged_ids.end())
            state.acknowledged_ids.push_back(id);
    }
    auto& acked = state.acknowledged_ids;
    while (acked.size() > kAcknowledgedLimit) {
        if (items.empty()) {
            acked.erase(acked.begin());
            continue;
        }
        auto stale = std::find_if(acked.begin(), acked.end(), [&](const std::string& id) { return !is_item(items, id); });
        // With only current items left, the list may stay above the limit, because dropping one
        // would make it unread again. With 4097 ids of which the third is unpublished, that one
        // goes and 4096 remain.
        if (stale == acked.end()) break;
        acked.erase(stale);
    }
    return {};
}

std::vector<std::string> unread_ids(const ReadState& state, const std::vector<api::Announcement>& items) {
    std::vector<std::string> out;
    for (const auto& a : items) {
        if (state.baseline_ids.contains(a.id)) continue;
        if (std::find(state.acknowledged_ids.begin(), state.acknowledged_ids.end(), a.id) != state.acknowledged_ids.end())
            continue;
        out.push_back(a.id);
    }
    return out;
}

AnnouncementView build_announcement_view(const ReadState& state, std::string scope,
                                         const std::vector<api::Announcement>& items) {
    return AnnouncementView{std::move(scope), items, unread_ids(state, items)};
}

async::Task<Result<AnnouncementView>> get_announcements(app::App& app, const AccountEnv& env) {
    auto scope = co_await announcement_scope(app, env);
    if (!scope) co_return fail(std::move(scope).error());
    auto store = co_await app.announcements.lock();
    app::AnnouncementStore& held = *store;
    const std::string& wanted = *scope;
    auto load = [&held, &wanted] { return load_read_state(held, wanted); };
    Status loaded = co_await on_pool(env, std::move(load));
    if (!loaded) co_return fail(std::move(loaded).error());

    const MonoTime now = env.clock->monotonic();
    // With a fetch started at 100 s, a call at 129 s is answered from memory and one at 130 s
    // fetches again.
    const bool due = !held.last_fetch_start || now - *held.last_fetch_start >= kAnnouncementFetchInterval;
    if (!due) {
        auto same = co_await check_announcement_scope(app, env, *scope);
        if (!same) co_return fail(std::move(same).error());
        // A recent start without a list means that attempt failed.
        if (!held.items) co_return fail(ErrorCode::NETWORK_UNREACHABLE, std::string(kUnavailable));
        co_return build_announcement_view(held.state, *scope, *held.items);
    }

    // Set before the token and the request, so a failed attempt also uses up the interval and
    // quick retries do not reach the server.
    held.last_fetch_start = now;
    if (!env.access_token) co_return fail(ErrorCode::SESSION_EXPIRED, std::string(kSignInFirst));
    auto token = co_await env.access_token(app);
    if (!token) co_return fail(std::move(token).error());
    auto same = co_await check_announcement_scope(app, env, *scope);
    if (!same) co_return fail(std::move(same).error());
    api::ApiClient client = co_await copy_api_client(app);
    auto items = co_await api::fetch_published_announcements(client, *token);
    if (!items) co_return fail(std::move(items).error());
    // The account may change during the request; this check keeps a list fetched for one account
    // from being stored under another.
    same = co_await check_announcement_scope(app, env, *scope);
    if (!same) co_return fail(std::move(same).error());

    ReadState next = held.state;
    initialize_baseline(next, *items);
    // Tests the held state, since next is already marked initialized here. Later fetches leave the
    // read state as it was and need no write.
    if (!held.state.initialized) {
        const std::filesystem::path& dir = held.dir;
        auto save = [&dir, &wanted, &next] { return save_read_state(dir, wanted, next); };
        Status saved = co_await on_pool(env, std::move(save));
        if (!saved) co_return fail(std::move(saved).error());
    }
    held.state = std::move(next);
    held.items = std::move(*items);
    co_return build_announcement_view(held.state, *scope, *held.items);
}

async::Task<Result<AnnouncementView>> acknowledge_announcements(app::App& app, const AccountEnv& env,
                                                                std::string scope, std::vector<std::string> ids) {
    auto same = co_await check_announcement_scope(app, env, scope);
    if (!same) co_return fail(std::move(same).error());
    auto store = co_await app.announcements.lock();
    app::AnnouncementStore& held = *store;
    // The caller's scope can be current while the store still holds another account's state, as
    // only get_announcements loads it.
    if (held.scope != scope) co_return fail(ErrorCode::SESSION_EXPIRED, "请先读取当前账户公告");
    if (!held.items) co_return fail(ErrorCode::API_ERROR, "请先读取公告");
    ReadState next = held.state;
    CO_TRY(acknowledge_ids(next, ids, *held.items));
    // Checked again because the account may have changed while waiting for the lock.
    same = co_await check_announcement_scope(app, env, scope);
    if (!same) co_return fail(std::move(same).error());
    const std::filesystem::path& dir = held.dir;
    auto save = [&dir, &scope, &next] { return save_read_state(dir, scope, next); };
    Status saved = co_await on_pool(env, std::move(save));
    if (!saved) co_return fail(std::move(saved).error());
    held.state = std::move(next);
    co_return build_announcement_view(held.state, scope, *held.items);
}

}  // namespace kavex::account
