/*
 * Reads which personal key options the platform offers and reduces the answers that mean "not
 * offered here" to one fixed value. The fetch makes one exchange, hands status and body to the
 * decoder, and removes the token from an error before it leaves. The decoder sorts out special
 * statuses first, then checks protocol, scope and groups.
 */
#include "api/key_options.hpp"

#include <cmath>

#include "api/request.hpp"
#include "core/text.hpp"

namespace kavex::api {

namespace {

constexpr std::string_view kAppTokenRefusal = "this endpoint is not accessible with an application access token";

bool is_app_token_refusal(std::string_view body) {
    auto value = json::parse_json_value(body);
    if (!value) return false;
    const json::Value* message = json::pointer(*value, "/error/message");
    if (!message || !message->is_string()) return false;
    std::string_view text = message->as_str();
    // The request id differs from reply to reply, so the text is cut before it. Without that
    // marker find returns npos and the whole message is compared.
    text = text.substr(0, text.find(" (request id:"));
    return text == kAppTokenRefusal;
}

// An error envelope or error body that refuses the caller, as opposed to a
// deployment that merely lacks the endpoint.
bool is_refusal_body(std::string_view body) {
    auto value = json::parse_json_value(body);
    if (!value) return false;
    const json::Object* o = value->if_object();
    if (!o) return false;
    const json::Value* success = o->find("success");
    // {"success": false} and an object with an `error` member count; {"success": true} and a
    // `success` that is not a boolean do not.
    return o->contains("error") || (success && success->if_bool() && !*success->if_bool());
}

bool group_ratio_ok(const std::optional<double>& ratio) {
    // No ratio is fine, and so is 0; NaN, infinity and negative numbers are not.
    return !ratio || (std::isfinite(*ratio) && *ratio >= 0.0);
}

}  // namespace

KeyOptions unsupported_key_options() {
    KeyOptions o;
    o.schema_version = 1;
    o.scope = "personal_keys";
    o.available = false;
    o.unavailable_reason = "deployment_unsupported";
    return o;
}

Result<KeyOptions> decode_key_options(std::uint16_t status, std::string_view body) {
    // Must come before the general decoding, which would turn this refusal into an error.
    if (status == 403 && is_app_token_refusal(body)) return unsupported_key_options();
    if (status == 404 || status == 405) {
        auto decoded = decode_envelope<KeyOptions>(status, body);
        // Under 404 or 405 even a readable success counts as unsupported.
        if (decoded) return unsupported_key_options();
        ErrorCode code = decoded.error().code();
        // The code alone is not enough: an empty 404 also decodes to AUTH_FAILED, yet has no
        // refusal body, so it ends as unsupported.
        if ((code == ErrorCode::AUTH_FAILED || code == ErrorCode::SCOPE_RECONSENT_REQUIRED) && is_refusal_body(body))
            return fail(std::move(decoded).error());
        return unsupported_key_options();
    }
    auto decoded = decode_envelope<KeyOptions>(status, body);
    if (!decoded) {
        KavexError e = std::move(decoded).error();
        // The body excerpt is dropped and the message redacted; the other parameters move over
        // unchanged.
        e.params_mut().swap_remove("body");
        KavexError out(e.code(), redact_secrets(e.message()));
        out.params_mut() = std::move(e.params_mut());
        return fail(std::move(out));
    }
    // Decoding goes by the body and accepts a success under any status, so the status has to be
    // tested here.
    if (status != 200 || decoded->schema_version != 1 || decoded->scope != "personal_keys")
        return fail(ErrorCode::API_ERROR, "个人密钥选项返回了不受支持的协议或作用域");
    if (!decoded->available) return unsupported_key_options();
    const auto& groups = decoded->groups;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        bool bad = trim_unicode_space(groups[i].id).empty() || !group_ratio_ok(groups[i].ratio);
        // Compares with the groups before it: for ids a, b, a the third matches at j = 0. One bad
        // group refuses the whole reply.
        for (std::size_t j = 0; j < i && !bad; ++j) bad = groups[j].id == groups[i].id;
        if (bad) return fail(ErrorCode::API_ERROR, "个人密钥选项包含无效的分组元数据");
    }
    return std::move(*decoded);
}

boost::asio::awaitable<Result<KeyOptions>> fetch_key_options(const ApiClient& client, SecretString token) {
    auto reply = co_await platform_exchange(client, Method::Get, "/api/app-account/keys/options", token, std::nullopt);
    if (!reply) co_return fail(std::move(reply).error());
    auto options = decode_key_options(reply->status, reply->body);
    if (!options) co_return fail(redact_api_error(std::move(options).error(), token.view()));
    co_return std::move(*options);
}

}  // namespace kavex::api
