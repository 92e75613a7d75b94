#pragma once
// The official services' token endpoints on loopback: the OpenAI token
// endpoint's refresh grant (POST /oauth/token, form body) and the GitHub
// Copilot token endpoint (GET /copilot_internal/v2/token). Tokens it issues
// are three-part tokens whose payloads carry the claims the accounts read.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scripted_server.hpp"

namespace kavex::fakes {

struct ChatGptIdentity {
    std::string sub;
    std::optional<std::string> workspace;  // the ChatGPT account id
    std::string email;
};

struct OfficialAuthKnobs {
    int token_status = 200;             // the answer of /oauth/token for a known refresh token
    int copilot_status = 200;           // the answer of the Copilot token endpoint for a known token
    Ms delay{0};                        // before each answer
    bool rotate_refresh = true;         // false: the answer carries no "refresh_token"
    std::int64_t access_lifetime = 3600;  // seconds, written as the access token's "exp"
    std::optional<std::string> copilot_api;  // "endpoints.api" of the Copilot answer; none: left out
    std::optional<std::int64_t> copilot_expires_at;  // none: left out
};

// A three-part token ("header.payload.sig") whose payload is the JSON text.
std::string fake_token(const std::string& payload_json);
// The ID token of an identity, as the OpenAI sign-in writes its claims.
std::string fake_id_token(const ChatGptIdentity& who);
// An access token that expires at the Unix second.
std::string fake_access_token(std::int64_t exp);

class FakeOfficialAuth {
public:
    explicit FakeOfficialAuth(std::string client_id = "fake-openai-client");

    [[nodiscard]] std::string origin() const { return server_.origin(); }
    // A refresh token the endpoint accepts for the identity; each use issues
    // a new access token (and, rotating, a new refresh token that is accepted too).
    void add_refresh_token(const std::string& refresh_token, ChatGptIdentity who);
    // A GitHub access token the Copilot endpoint accepts.
    void add_github_token(const std::string& token);
    void set_knobs(OfficialAuthKnobs knobs);

    [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
    [[nodiscard]] std::size_t request_count() const { return server_.request_count(); }

private:
    Reply answer(const RecordedRequest& r);

    std::string client_id_;
    mutable std::mutex lock_;
    std::map<std::string, ChatGptIdentity> refresh_tokens_;
    std::vector<std::string> github_tokens_;
    OfficialAuthKnobs knobs_;
    std::uint64_t issued_ = 0;
    ScriptedServer server_;
};

}  // namespace kavex::fakes
