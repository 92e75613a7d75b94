#include "auth/session.hpp"

namespace kavex::auth {

json::Expected<Session> parse_oidc_session_json(std::string_view text) { return json::parse_text<Session>(text); }

json::Expected<SecretString> write_oidc_session_json(const Session& session) {
    return json::to_compact_secret(session);
}

}  // namespace kavex::auth
