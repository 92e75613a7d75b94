#include "auth/session.hpp"

namespace kavex::auth {

json::Expected<Session> parse_oidc_session_json(std::string_view text) { return json::parse_text<Session>(text); }

std::optional<Session> decode_session_claims_opt(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto session = parse_oidc_session_json(*text);
    if (!session) return std::nullopt;
    return std::move(*session);
}

std::optional<std::string> move_session_fields(std::optional<Session> session) {
    if (!session) return std::nullopt;
    return std::move(session->account_route);
}

std::optional<Session> read_stored_oidc_session(const Vault& vault) {
    auto stored = vault_get(vault, kSessionEntry);
    if (!stored || !*stored) return std::nullopt;
    return decode_session_claims_opt((*stored)->view());
}

json::Expected<SecretString> write_oidc_session_json(const Session& session) {
    return json::to_compact_secret(session);
}

}  // namespace kavex::auth
