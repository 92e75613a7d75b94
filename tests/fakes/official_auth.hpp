#pragma once
// The official sign-in services on loopback, as one server:
// - the OpenAI sign-in: the device authorisation (POST
//   /api/accounts/deviceauth/usercode and /deviceauth/token, JSON bodies)
//   and the token endpoint (POST /oauth/token, form body) with its
//   authorization-code and refresh grants;
// - the GitHub web sign-in's device flow (POST /login/device/code and
//   /login/oauth/access_token, form bodies), the GitHub API's user
//   (GET /user) and the Copilot token (GET /copilot_internal/v2/token).
// Tokens it issues are three-part tokens whose payloads carry the claims the
// accounts read. A device flow waits until the test (or, standalone, the
// automatic user) approves or denies its user code, and answers its polls as
// the real services do meanwhile.

#include <cstdint>
#include <deque>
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

struct GitHubUser {
    std::uint64_t id = 0;
    std::string login;
};

struct OfficialAuthKnobs {
    int token_status = 200;             // the answer of /oauth/token for a known refresh token or code
    int copilot_status = 200;           // the answer of the Copilot token endpoint for a known token
    int user_status = 200;              // the answer of GET /user for a known token
    Ms delay{0};                        // before each answer
    bool rotate_refresh = true;         // false: the refresh answer carries no "refresh_token"
    std::int64_t access_lifetime = 3600;  // seconds, written as the access token's "exp"
    std::optional<std::string> copilot_api;  // "endpoints.api" of the Copilot answer; none: left out
    std::optional<std::int64_t> copilot_expires_at;  // none: left out
    // Standalone: every device flow is approved (as `auto_identity` or
    // `auto_user`) once it was polled this many times; none: only by the test.
    std::optional<unsigned> approve_after_polls;
    ChatGptIdentity auto_identity{"fake-user", "ws-fake", "fake@example.com"};
    GitHubUser auto_user{4242, "fake-octocat"};
};

// A three-part token ("header.payload.sig") whose payload is the JSON text.
std::string fake_token(const std::string& payload_json);
// The ID token of an identity, as the OpenAI sign-in writes its claims.
std::string fake_id_token(const ChatGptIdentity& who);
// An access token that expires at the Unix second.
std::string fake_access_token(std::int64_t exp);

class FakeOfficialAuth {
public:
    explicit FakeOfficialAuth(std::string client_id = "fake-openai-client",
                              std::string github_client_id = "Iv1.0123456789abcdef");

    [[nodiscard]] std::string origin() const { return server_.origin(); }
    // A refresh token the endpoint accepts for the identity; each use issues
    // a new access token (and, rotating, a new refresh token that is accepted too).
    void add_refresh_token(const std::string& refresh_token, ChatGptIdentity who);
    // A GitHub access token the Copilot endpoint (and, with a user, GET /user) accepts.
    void add_github_token(const std::string& token, std::optional<GitHubUser> user = std::nullopt);
    void set_knobs(OfficialAuthKnobs knobs);

    // The user confirms (or refuses) the code of a started device flow on the
    // verification page. False when no flow has that code.
    bool approve(const std::string& user_code, ChatGptIdentity who);
    bool approve(const std::string& user_code, GitHubUser user);
    bool deny(const std::string& user_code);
    // The user codes of the device flows started so far, oldest first.
    [[nodiscard]] std::vector<std::string> user_codes() const;
    // A scripted answer for the next request (before the services answer).
    void enqueue(Reply reply) { server_.enqueue(std::move(reply)); }

    [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
    [[nodiscard]] std::size_t request_count() const { return server_.request_count(); }
    bool wait_for_requests(std::size_t n, Ms timeout = Ms(5000)) const { return server_.wait_for_requests(n, timeout); }

private:
    struct Device {
        bool github = false;
        std::string user_code;
        enum class State { Pending, Approved, Denied } state = State::Pending;
        unsigned polls = 0;
        ChatGptIdentity who;
        GitHubUser user;
        bool code_issued = false;  // OpenAI: the authorization code went out
    };

    Reply answer(const RecordedRequest& r);
    Reply openai_start(const RecordedRequest& r);
    Reply openai_poll(const RecordedRequest& r, const OfficialAuthKnobs& knobs);
    Reply token_grant(const RecordedRequest& r, const OfficialAuthKnobs& knobs);
    Reply github_start(const RecordedRequest& r);
    Reply github_poll(const RecordedRequest& r, const OfficialAuthKnobs& knobs);
    Reply chatgpt_tokens(const ChatGptIdentity& who, std::optional<std::string> refresh, const OfficialAuthKnobs& knobs);
    Device* find_device(const std::string& device_code);
    void count_poll(Device& d, const OfficialAuthKnobs& knobs);

    std::string client_id_;
    std::string github_client_id_;
    mutable std::mutex lock_;
    std::map<std::string, ChatGptIdentity> refresh_tokens_;
    std::map<std::string, std::optional<GitHubUser>> github_tokens_;
    std::map<std::string, Device> devices_;  // by device code
    std::vector<std::string> user_codes_;
    std::map<std::string, std::pair<std::string, ChatGptIdentity>> codes_;  // authorization code -> verifier, identity
    OfficialAuthKnobs knobs_;
    std::uint64_t issued_ = 0;
    ScriptedServer server_;
};

}  // namespace kavex::fakes
