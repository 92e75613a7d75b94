#pragma once
// The signed-in user's personal keys on the platform: one page, one key,
// create, update (all editable fields or the status alone), delete and reveal.
// Every failure that came with status 404 means the deployment does not offer
// user key management.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/api_client.hpp"
#include "api/records.hpp"
#include "core/error.hpp"

namespace kavex::api {

// "/api/app-account/keys/<id>"; API_ERROR "invalid user key id" below 1.
Result<std::string> user_key_path(std::int64_t id);
// The key with the platform key prefix in front unless its first three bytes are it.
std::string ensure_key_prefix(std::string_view key);
// SCOPE_RECONSENT_REQUIRED for an error whose `status` is the integer 404.
KavexError map_user_key_not_found(KavexError e);

UserKeyCreateRequest default_auto_key_request();
UserKey user_key_from_mutation(const UserKeyMutation& mutation);
UserKeyUpdateRequest user_key_to_update_request(const UserKey& key);

// Page below 1 becomes 1; page size clamped to 1..100.
boost::asio::awaitable<Result<UserKeyPage>> list_user_keys_page(const ApiClient& client, SecretString token,
                                                                std::int32_t page, std::int32_t page_size);
boost::asio::awaitable<Result<UserKey>> fetch_user_key(const ApiClient& client, SecretString token, std::int64_t id);
inline constexpr std::string_view kKeyCreationUnanswered =
    "创建密钥时没有收到回答，密钥可能已经创建。请刷新密钥列表确认，勿重复创建。";
// A creation whose answer was lost says so (kKeyCreationUnanswered, params.unanswered).
boost::asio::awaitable<Result<UserKey>> create_user_key_request(const ApiClient& client, SecretString token,
                                                                UserKeyCreateRequest request);
boost::asio::awaitable<Result<UserKey>> update_user_key_request(const ApiClient& client, SecretString token,
                                                                UserKeyUpdateRequest request, bool status_only);
boost::asio::awaitable<Status> delete_user_key_request(const ApiClient& client, SecretString token, std::int64_t id);
// The full key, trimmed and with the platform prefix. Errors never hold it.
boost::asio::awaitable<Result<SecretString>> reveal_user_key_request(const ApiClient& client, SecretString token,
                                                                    std::int64_t id);

}  // namespace kavex::api
