#pragma once
// Codex's auth.json: the writer takes a global API key out of it (the key
// lives in the provider entry of config.toml), with backups, a read-back check
// and the record of scope "codex_auth"; the reader reports its state; and the
// first-seen file can be put back (config_writer.hpp takes both files back).

#include <optional>
#include <string>
#include <string_view>

#include "binding/client_config_files.hpp"
#include "clients/manifest.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/transaction.hpp"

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
// for emptiness: the key itself goes into config.toml. The file as it was
// before the record's first write goes into the vault (the record keeps a
// reference), and the record reaches manifest.json before the file changes,
// with the digest of what is about to be written; the write itself follows
// the order of the config.toml writer.
Status write_codex_auth_json(std::string_view api_key, clients::Manifest& manifest, const Vault& vault,
                             bool keep_backups);
// auth.json left as another room of the program wrote it (a connection mode
// the official switch takes Codex out of), recorded for the way back: on a
// Codex the manifest keeps no record of auth.json, a record whose copy from
// before the first write is `original` (none inside: there was no file) and
// whose digest is that of `current`, what the file holds now. True when the
// manifest changed; the caller saves it.
Result<bool> record_codex_auth_original(clients::Manifest& manifest, const std::optional<std::string>& original,
                                        const std::optional<std::string>& current, const Vault& vault);
// auth.json's way back on a disconnect (none: nothing to write): a file
// that still holds what a write put there gets back its bytes from before
// the first write (a file the write created goes); one changed since gets
// back the recorded API key when it has none of its own; anything else stays.
// `ahead`: the file as the steps before this one leave it.
Result<std::optional<ConfigChange>> auth_json_disconnect_change(const clients::ManagedFile& record, const Vault& vault,
                                                                const binding::PlannedFiles& ahead = {});
// auth.json changed since a write of the program took its global API key
// out: the key `original` held put back into `now` where it stood, when
// `now` holds none of its own; else `now` as it is.
std::optional<std::string> auth_json_with_key_back(const std::optional<std::string>& now,
                                                   const std::optional<std::string>& original);
// auth.json's way back to its copy from before the first connection (the
// pinned backup, checked against its digest, else the record's own): none
// when there is no such copy; an empty change when it already holds it.
Result<std::optional<std::optional<ConfigChange>>> auth_json_restore_change(const clients::ManagedFile& record,
                                                                            const Vault& vault,
                                                                            const binding::PlannedFiles& ahead = {});

}  // namespace kavex::codex
