#include "official/codex_login.hpp"

#include <cerrno>
#include <filesystem>

#include <openssl/crypto.h>

#include "core/client_files.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "official/auth_client.hpp"
#include "official/tokens.hpp"

namespace kavex::official {

namespace fs = std::filesystem;

Result<const json::Value*> chatgpt_login_tokens(const json::Value& login) {
    const json::Value* mode = login.get("auth_mode");
    const json::Value* api_key = login.get("OPENAI_API_KEY");
    if ((mode && mode->is_string() && mode->as_str() != "chatgpt") ||
        (api_key && api_key->is_string() && !trim_unicode_space(api_key->as_str()).empty()))
        return fail(refusal_error("当前 Codex 不是明确的 ChatGPT 会员登录。", RefusalReason::nothing_to_import));
    const json::Value* tokens = login.get("tokens");
    if (!tokens) return fail(refusal_error("当前文件未包含会员登录凭据。", RefusalReason::nothing_to_import));
    return tokens;
}

bool has_chatgpt_member_login(const std::optional<std::string>& auth_json) {
    if (!auth_json) return false;
    auto parsed = json::parse_json_value(*auth_json);
    if (!parsed) return false;
    auto tokens = chatgpt_login_tokens(*parsed);
    if (!tokens) return false;
    auto present = [&](std::string_view name) {
        const json::Value* v = (*tokens)->get(name);
        return v && v->is_string() && !trim_unicode_space(v->as_str()).empty();
    };
    return present("access_token") && present("refresh_token");
}

Result<Account> import_codex_login(const Clock& clock) {
    const fs::path path = codex_auth_path();
    // A link anywhere on the way could hand us another user's file.
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        std::error_code ec;
        auto st = fs::symlink_status(at, ec);
        if (ec) return fail(KavexError(io_failure_from_code(ec)));
        if (fs::is_symlink(st))
            return fail(refusal_error("Codex 认证路径含符号链接，请使用设备授权。", RefusalReason::unsafe_path));
        if (at == at.root_path() || at.parent_path() == at) break;
    }
    auto read = TRY(read_checked_file(path, CheckedRead{kCodexLoginLimit, "Codex 认证文件不是受限大小的普通文件。",
                                                         "Codex 认证文件超过大小限制。"}));
    if (!read) return fail(errno_error(ENOENT));
    std::string bytes = std::move(*read);
    auto parsed = json::parse_json_value(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!parsed) return fail(ErrorCode::CONFIG_AMBIGUOUS, "Codex 认证文件格式无效。");

    const WipedJson login(std::move(*parsed));
    const json::Value* tokens = TRY(chatgpt_login_tokens(*login));
    Account account = TRY(account_from_tokens(*tokens, clock));
    account.refresh.reset();
    account.id_token.reset();
    account.imported = true;
    return account;
}

}  // namespace kavex::official
