#pragma once
// The user-key commands of the key pages: list, read, create, select as the
// device's default, update (with the version test), delete, copy to the
// clipboard, and the platform's key options. Every platform request runs
// behind the account guard; the changing commands hold the operation lock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "account/identity.hpp"
#include "api/records.hpp"

namespace kavex::account {

inline constexpr std::string_view kCreatedButUnread = "密钥已创建，但读取详情失败。请刷新列表，勿重复创建。";
inline constexpr std::string_view kClipboardFailed = "无法写入系统剪贴板";

using ClipboardWriter = std::function<Status(std::string_view text)>;

async::Task<Result<api::UserKeyPage>> list_user_keys(app::App& app, AccessTokenSource token,
                                                     std::optional<std::int32_t> page,
                                                     std::optional<std::int32_t> page_size);
// One key by number, behind the account guard, presented.
async::Task<Result<api::UserKey>> resolve_personal_user_key(app::App& app, AccessTokenSource token,
                                                            std::int64_t key_id);
async::Task<Result<api::UserKey>> create_user_key(app::App& app, AccessTokenSource token,
                                                  api::UserKeyCreateRequest request);
async::Task<Result<api::UserKey>> select_user_key(app::App& app, AccessTokenSource token, std::int64_t key_id);
async::Task<Result<api::UserKey>> update_user_key(app::App& app, AccessTokenSource token,
                                                  api::UserKeyUpdateRequest request, bool status_only);
async::Task<Status> delete_user_key(app::App& app, AccessTokenSource token, std::int64_t key_id);
async::Task<Result<api::KeyOptions>> get_user_key_options(app::App& app, AccessTokenSource token);
// Reveals the key afresh, caches it, then (locks released) writes it to the clipboard.
async::Task<Status> copy_user_key(app::App& app, AccessTokenSource token, std::int64_t key_id,
                                  ClipboardWriter clipboard);

}  // namespace kavex::account
