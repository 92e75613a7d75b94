#pragma once
// The stored sign-in session, kept in the vault entry "oidc-session".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "core/secret.hpp"
#include "core/vault.hpp"

namespace kavex::auth {

inline constexpr std::string_view kSessionEntry = "oidc-session";

struct Session {
    SecretString refresh_token;
    std::optional<SecretString> id_token;
    std::string sub;
    std::vector<std::string> scopes;
    std::int64_t family_started_at = 0;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::optional<std::string> account_route;

    // Only the refresh token and the family start are needed; the rest default,
    // in the array form too.
    static auto json_record() {
        using S = Session;
        return json::record<S>("Session", json::lenient, json::field("refresh_token", &S::refresh_token),
                               json::field("id_token", &S::id_token).defaulted(),
                               json::field("sub", &S::sub).defaulted(), json::field("scopes", &S::scopes).defaulted(),
                               json::field("family_started_at", &S::family_started_at),
                               json::field("username", &S::username).defaulted(),
                               json::field("display_name", &S::display_name).defaulted(),
                               json::field("account_route", &S::account_route).defaulted());
    }
    friend bool operator==(const Session&, const Session&) = default;
};

json::Expected<Session> parse_oidc_session_json(std::string_view text);
// A stored text read as a Session; absent or unparsable text gives none.
std::optional<Session> decode_session_claims_opt(std::optional<std::string_view> text);
// Of a session, only the route it signed in through.
std::optional<std::string> move_session_fields(std::optional<Session> session);
// The stored session; none when the entry is absent, the vault unreadable or
// the text unparsable, for none of these may stop the caller.
std::optional<Session> read_stored_oidc_session(const Vault& vault);
// The entry's body: compact, all eight keys, absent values as null.
json::Expected<SecretString> write_oidc_session_json(const Session& session);

}  // namespace kavex::auth
