#include "codex/auth_json.hpp"

#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace kavex::codex {

AuthJsonState auth_json_state(const std::optional<std::string>& bytes) {
    AuthJsonState state;
    if (!bytes) return state;
    state.exists = true;
    auto parsed = json::parse_json_value(*bytes);
    if (!parsed) {
        state.parse_error = "auth.json is invalid JSON: " + parsed.error().display();
        return state;
    }
    if (!parsed->is_object()) {
        state.parse_error = "auth.json is not a JSON object";
        return state;
    }
    const json::Value* key = parsed->get("OPENAI_API_KEY");
    state.has_api_key = key && key->is_string() && !trim_unicode_space(*key->if_string()).empty();
    if (const json::Value* mode = parsed->get("auth_mode"); mode && mode->is_string()) state.auth_mode = *mode->if_string();
    const json::Value* tokens = parsed->get("tokens");
    state.has_chatgpt_tokens = tokens && !tokens->is_null();
    return state;
}

Result<AuthJsonState> read_codex_auth_json() {
    auto bytes = TRY(read_optional_file(codex_auth_path()));
    return auth_json_state(bytes);
}

}  // namespace kavex::codex
