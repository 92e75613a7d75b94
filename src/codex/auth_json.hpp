#pragma once
// Codex's auth.json: the writer takes a global API key out of it (the key
// lives in the provider entry of config.toml), with backups, a read-back check
// and the record of scope "codex_auth"; the reader reports its state; and the
// first-seen config.toml and auth.json can be put back from pinned backups.

#include <optional>
#include <string>
#include <string_view>

#include "clients/manifest.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace kavex::codex {

inline constexpr std::string_view kCodexAuthScope = "codex_auth";

struct AuthJsonState {
    bool exists = false;
    bool has_api_key = false;
    std::optional<std::string> auth_mode;
    bool has_chatgpt_tokens = false;
    std::optional<std::string> parse_error;

    static auto json_record() {
        using R = AuthJsonState;
        return json::record<R>("AuthJsonState", json::lenient, json::field("exists", &R::exists),
                               json::field("has_api_key", &R::has_api_key), json::field("auth_mode", &R::auth_mode),
                               json::field("has_chatgpt_tokens", &R::has_chatgpt_tokens),
                               json::field("parse_error", &R::parse_error));
    }
    friend bool operator==(const AuthJsonState&, const AuthJsonState&) = default;
};

// The state of auth.json's bytes (none: no file).
AuthJsonState auth_json_state(const std::optional<std::string>& bytes);
Result<AuthJsonState> read_codex_auth_json();

}  // namespace kavex::codex

namespace kavex {
class Vault;
}

namespace kavex::codex {

// Removes a global OPENAI_API_KEY string from auth.json (or writes an empty
// object in place of a missing or unreadable file). `api_key` is only checked
// for emptiness: the key itself goes into config.toml.
Status write_codex_auth_json(std::string_view api_key, clients::Manifest& manifest, bool keep_backups);
// Puts the pinned originals of config.toml and auth.json back and drops their
// records (with the vault entries the config.toml record referred to).
Status restore_codex_originals(clients::Manifest& manifest, const Vault& vault);

}  // namespace kavex::codex
