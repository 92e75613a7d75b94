#include "official/tokens.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace kavex::official {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string clean_label(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = utf8_next(text, i);
        if (!is_control(c)) out.append(text.substr(start, i - start));
    }
    return take_chars(out, 180);
}

const json::String* non_empty_string(const json::Value* v) {
    const json::String* s = v ? v->if_string() : nullptr;
    return s && !s->empty() ? s : nullptr;
}

}  // namespace

Result<json::Value> decode_token_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos)
        return refuse("官方授权未返回可识别的身份信息。", RefusalReason::authorization_failed);
    std::string_view payload = token.substr(first + 1);
    if (auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
    while (payload.ends_with('=')) payload.remove_suffix(1);
    auto bytes = base64url_decode(payload);
    if (!bytes) return refuse("官方身份信息格式无效。", RefusalReason::authorization_failed);
    auto claims = json::parse_json_value(*bytes);
    if (!claims) return refuse("官方身份信息格式无效。", RefusalReason::authorization_failed);
    return std::move(*claims);
}

Result<Account> account_from_tokens(const json::Value& tokens, const Clock& clock) {
    const json::String* access = non_empty_string(tokens.get("access_token"));
    if (!access) return refuse("官方授权缺少访问令牌。", RefusalReason::authorization_failed);
    const json::String* refresh = non_empty_string(tokens.get("refresh_token"));
    if (!refresh) return refuse("官方授权缺少刷新令牌。", RefusalReason::authorization_failed);
    const json::Value* id_token = tokens.get("id_token");
    if (!id_token || !id_token->is_string())
        return refuse("官方授权缺少身份信息。", RefusalReason::authorization_failed);
    const json::Value claims = TRY(decode_token_claims(id_token->as_str()));
    const json::String* sub = non_empty_string(claims.get("sub"));
    if (!sub) return refuse("官方身份缺少 subject。", RefusalReason::authorization_failed);

    const json::Value* auth = claims.get(kOpenAiAuthClaim);
    const json::Value* ws = auth && auth->get("chatgpt_account_id") ? auth->get("chatgpt_account_id")
                                                                      : claims.get("chatgpt_account_id");
    std::optional<std::string> workspace;
    if (const json::String* w = non_empty_string(ws)) workspace = *w;

    const json::Value* named = claims.get("email") ? claims.get("email") : claims.get("name");
    std::string label = named && named->is_string() ? std::string(named->as_str()) : "ChatGPT 账户";

    const std::int64_t now = now_unix_seconds(clock);
    std::int64_t expires = now + 3600;
    auto access_claims = decode_token_claims(*access);
    const json::Value* exp = access_claims ? access_claims->get("exp") : nullptr;
    if (exp && exp->as_i64()) {
        expires = *exp->as_i64();
    } else if (const json::Value* in = tokens.get("expires_in"); in && in->as_i64()) {
        // A lifetime that would overflow the clock saturates instead.
        if (__builtin_add_overflow(now, *in->as_i64(), &expires))
            expires = *in->as_i64() < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }

    Account a;
    a.id = "official-codex-" + sha256_hex(*sub + ":" + workspace.value_or(""));
    a.kind = "codex";
    a.label = clean_label(label);
    a.workspace = std::move(workspace);
    a.access = SecretString(access->view());
    a.refresh = SecretString(refresh->view());
    a.id_token = SecretString(std::string(id_token->as_str()));
    a.expires = expires;
    a.updated = clock.rfc3339_utc_now(UtcStyle::numeric);
    return a;
}

}  // namespace kavex::official
