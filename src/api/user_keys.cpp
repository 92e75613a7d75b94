/*
 * Builds the requests for a user's keys, sends them through the shared platform client and turns
 * the replies into records. Ids and bodies are checked before anything is sent, so a bad one costs
 * no request. Failures pass through one mapping that turns a 404 into "not available on this
 * deployment"; creation then also marks a lost answer. Nothing is kept between calls.
 */
#include "api/user_keys.hpp"

#include <algorithm>

#include "api/build_settings.hpp"
#include "api/request.hpp"
#include "core/text.hpp"

namespace kavex::api {

Result<std::string> user_key_path(std::int64_t id) {
    if (id < 1) return fail(ErrorCode::API_ERROR, "invalid user key id");
    return "/api/app-account/keys/" + std::to_string(id);
}

// Applying this twice changes nothing, but the comparison is case-sensitive.
std::string ensure_key_prefix(std::string_view key) {
    std::string_view prefix = build::platform_key_prefix;
    if (key.starts_with(prefix)) return std::string(key);
    return std::string(prefix) + std::string(key);
}

KavexError map_user_key_not_found(KavexError e) {
    const json::Value* status = e.param("status");
    // The number may be held as signed or unsigned, so both forms are tried. An error without a
    // status, or with one that is not an integer, is returned unchanged.
    bool is_404 = status && ((status->if_u64() && *status->if_u64() == 404) || (status->if_i64() && *status->if_i64() == 404));
    if (is_404)
        return new_error(ErrorCode::SCOPE_RECONSENT_REQUIRED, "user key management is not available on this deployment yet");
    return e;
}

UserKeyCreateRequest default_auto_key_request() {
    UserKeyCreateRequest r;
    r.name = "Kavex desktop";
    r.expired_time = -1;
    r.unlimited_quota = true;
    r.group = "default";
    return r;
}

// Only these four fields are known after a creation; the rest keep their defaults. Turning this
// result into an update request would send those defaults over the real values.
UserKey user_key_from_mutation(const UserKeyMutation& m) {
    UserKey k;
    k.id = m.id;
    k.name = m.name;
    k.group = m.group;
    k.status = m.status;
    return k;
}

// Copies every editable field, since an update sends the whole record; change the wanted fields on
// the result.
UserKeyUpdateRequest user_key_to_update_request(const UserKey& key) {
    UserKeyUpdateRequest r;
    r.id = key.id;
    r.name = key.name;
    r.expired_time = key.expired_time;
    r.remain_quota = key.remain_quota;
    r.unlimited_quota = key.unlimited_quota;
    r.model_limits_enabled = key.model_limits_enabled;
    r.model_limits = key.model_limits;
    r.allow_ips = key.allow_ips;
    r.group = key.group;
    r.cross_group_retry = key.cross_group_retry;
    r.status = key.status;
    r.expected_fingerprint = key.editable_fingerprint;
    return r;
}

namespace {

template <class T>
Result<T> not_found_mapped(Result<T> r) {
    if (r) return r;
    return fail(map_user_key_not_found(std::move(r).error()));
}

}  // namespace

// The token is taken by value so the coroutine owns it while suspended. The client is only
// referenced and must outlive the awaited call, here and in the functions below.
boost::asio::awaitable<Result<UserKeyPage>> list_user_keys_page(const ApiClient& client, SecretString token,
                                                                std::int32_t page, std::int32_t page_size) {
    page = std::max(page, 1);
    page_size = std::clamp(page_size, 1, 100);
    std::string path = "/api/app-account/keys?p=" + std::to_string(page) + "&page_size=" + std::to_string(page_size);
    auto r = co_await send_platform_request<UserKeyPage>(client, Method::Get, std::move(path), token);
    co_return not_found_mapped(std::move(r));
}

boost::asio::awaitable<Result<UserKey>> fetch_user_key(const ApiClient& client, SecretString token, std::int64_t id) {
    // A bad id ends the coroutine here with the path's error.
    std::string path = CO_TRY(user_key_path(id));
    auto r = co_await send_platform_request<UserKey>(client, Method::Get, std::move(path), token);
    co_return not_found_mapped(std::move(r));
}

boost::asio::awaitable<Result<UserKey>> create_user_key_request(const ApiClient& client, SecretString token,
                                                                UserKeyCreateRequest request) {
    auto body = json::to_compact(request);
    if (!body) co_return fail(ErrorCode::INTERNAL, body.error().display());
    auto r = co_await send_platform_request<UserKeyMutation>(client, Method::Post, "/api/app-account/keys", token,
                                                             std::move(*body));
    // Creating is not repeatable: a caller told only of a network failure might try again and end
    // up with two keys.
    if (!r) co_return fail(name_unanswered(map_user_key_not_found(std::move(r).error()), kKeyCreationUnanswered));
    co_return user_key_from_mutation(*r);
}

boost::asio::awaitable<Result<UserKey>> update_user_key_request(const ApiClient& client, SecretString token,
                                                                UserKeyUpdateRequest request, bool status_only) {
    auto body = json::to_compact(request);
    if (!body) co_return fail(ErrorCode::INTERNAL, body.error().display());
    // Both forms send the same full body; only the query tells the platform to apply the status
    // alone.
    std::string path = status_only ? "/api/app-account/keys?status_only=true" : "/api/app-account/keys";
    auto r = co_await send_platform_request<UserKey>(client, Method::Put, std::move(path), token, std::move(*body));
    co_return not_found_mapped(std::move(r));
}

boost::asio::awaitable<Status> delete_user_key_request(const ApiClient& client, SecretString token, std::int64_t id) {
    std::string path = CO_TRY(user_key_path(id));
    // The optional type accepts a success reply that carries no data.
    auto r = co_await send_platform_request<std::optional<json::Value>>(client, Method::Delete, std::move(path), token);
    if (!r) co_return fail(map_user_key_not_found(std::move(r).error()));
    co_return Status{};
}

boost::asio::awaitable<Result<SecretString>> reveal_user_key_request(const ApiClient& client, SecretString token,
                                                                     std::int64_t id) {
    std::string path = CO_TRY(user_key_path(id)) + "/key";
    auto r = co_await send_platform_request<RevealedUserKey>(client, Method::Post, std::move(path), token);
    if (!r) co_return fail(map_user_key_not_found(std::move(r).error()));
    // Trimming comes first, or " sk-a" would miss the prefix check and gain a second prefix. The
    // empty check must precede the prefixing, or a blank key would come back as the prefix alone.
    // The view points into r, which has to stay alive until the result is built.
    std::string_view key = trim_unicode_space(r->key.view());
    if (key.empty()) co_return fail(ErrorCode::API_ERROR, "the server returned an empty API key");
    co_return SecretString(ensure_key_prefix(key));
}

}  // namespace kavex::api
